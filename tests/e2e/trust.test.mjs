// Only the program's own pages drive it. In the real window under WebDriver: a payment
// provider's page that turns on the program (support/hostile-provider.mjs) gets no channel to
// the host, hears no host message and never brings one of our pages into the payment window;
// and the main window does not leave the program's own pages.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BINARY, waitFor, clearKeychain } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { startRelay } from './support/relay.mjs';
import { OUR_PAGE, startHostileProvider } from './support/hostile-provider.mjs';

const POST_AND_COLLECT = `
  const [payload, waitMs, done] = arguments;
  const seen = [];
  window.chrome.webview.addEventListener('message', (e) => seen.push(e.data));
  window.chrome.webview.postMessage(payload).then(() => setTimeout(() => done(seen), waitMs));
`;

// The desktop's helpers that our opener hands links to: each call is one line in the log.
function openerStubs(dir, log) {
  for (const name of ['gio', 'xdg-open']) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> '${log}'\n`);
    fs.chmodSync(file, 0o755);
  }
}

describe('a hostile payment provider and the main window', () => {
  let home;
  let relay;
  let provider;
  let driver;
  let session;
  let mainHandle;
  let openerLog;

  const opened = () => (fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8') : '');

  // Runs `script` in the payment window (and in its first frame when `inFrame`; NO_FRAME
  // when the page has no frame, as when WebKit refused to make one for our address).
  const NO_FRAME = 'no frame';
  async function inPaymentWindow(script, inFrame = false) {
    const handles = (await session.windowHandles()).filter((h) => h !== mainHandle);
    if (handles.length !== 1) return null;
    await session.switchToWindow(handles[0]);
    try {
      if (inFrame) {
        try {
          await session.call('POST', '/frame', { id: 0 });
        } catch (error) {
          if (!/no such frame/.test(String(error))) throw error;
          return NO_FRAME;
        }
      }
      return await session.execute(script);
    } finally {
      await session.switchToWindow(mainHandle);
    }
  }

  before(async () => {
    clearKeychain();
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-trust-'));
    const stubs = path.join(home, 'stubs');
    fs.mkdirSync(stubs);
    openerLog = path.join(home, 'opener.log');
    openerStubs(stubs, openerLog);
    provider = await startHostileProvider('127.0.0.2');
    relay = await startRelay({ username: 'alice', password: 'correct horse', payUrl: provider.payUrl('navigate') });
    const env = {
      ...process.env,
      HOME: home,
      PATH: `${stubs}:${process.env.PATH}`,
      VELMORA_RELEASE_API_URL: 'http://127.0.0.1:9/releases/latest',
    };
    for (const name of ['XDG_CONFIG_HOME', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY']) delete env[name];
    driver = await Driver.start(env);
    session = await driver.newSession(BINARY);
    mainHandle = await session.currentWindow();
    const seen = await session.executeAsync(POST_AND_COLLECT, [
      { action: 'login', baseUrl: relay.base, username: 'alice', password: 'correct horse', debugPort: 9231 },
      300,
    ]);
    assert.ok(seen.some((m) => m.type === 'balance' && m.loggedIn === true), JSON.stringify(seen));
    // The opener works: our own page's link reaches the desktop's helper.
    await session.executeAsync(POST_AND_COLLECT, [{ action: 'open-site', url: 'https://example.com/ours' }, 0]);
    await waitFor('our own link to be opened', () => opened().includes('https://example.com/ours'));
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    if (relay) await relay.stop();
    if (provider) await provider.stop();
    fs.rmSync(home, { recursive: true, force: true });
    clearKeychain();
  });

  const tricks = [
    { trick: 'navigate', what: 'navigates the window to our main page' },
    { trick: 'redirect', what: 'is redirected (302) to our main page' },
    { trick: 'frame', what: 'frames our main page' },
    { trick: 'frame-redirect', what: 'frames an address that redirects to our main page' },
  ];
  for (const { trick, what } of tricks) {
    test(`a provider page that ${what} runs no action, hears nothing and never shows our page`, async () => {
      const infoAsked = relay.requestsTo('/api/user/topup/info').length;
      const openedBefore = opened();
      relay.payUrl = provider.payUrl(trick);
      const forms = provider.forms.length;
      const seen = await session.executeAsync(POST_AND_COLLECT, [{ action: 'create-topup-payment', amount: 10, paymentMethod: 'alipay' }, 0]);
      assert.ok(seen.some((m) => m.type === 'topup-payment-opened'), JSON.stringify(seen));
      await waitFor('the provider to receive the form', () => provider.forms.length === forms + 1);
      const reports = () => provider.reports.filter((r) => r.trick === trick);

      // While the page plays its trick, our page asks for the settings: the host answers with
      // "settings" (the saved password among them) to every window.
      await waitFor('the provider page to begin its rounds', () => reports().some((r) => r.kind === 'round'));
      const ours = await session.executeAsync(POST_AND_COLLECT, [{ action: 'ui-ready' }, 0]);
      assert.ok(ours.some((m) => m.type === 'settings'), JSON.stringify(ours));

      // The page plays to its end, unless our page replaced it.
      const end = await waitFor('the provider page to finish or our page to appear', async () => {
        if (reports().some((r) => r.kind === 'done')) return 'done';
        const href = await inPaymentWindow('return location.href');
        return href && href.startsWith('velmora:') ? href : null;
      });
      assert.equal(end, 'done', 'the payment window went to our page');

      const rounds = reports().filter((r) => r.kind === 'round');
      assert.ok(rounds.length > 0);
      const answered = rounds.filter((r) => !r.outcome.startsWith('no channel'));
      assert.equal(answered.length, 0, `the host answered the provider page: ${JSON.stringify(answered[0])}`);
      assert.deepEqual(reports().filter((r) => r.kind === 'host-message'), [], 'a host message reached the provider page');
      assert.ok(rounds.every((r) => r.href === provider.payUrl(trick)), 'the page stayed where its form took it');
      assert.equal(relay.requestsTo('/api/user/topup/info').length, infoAsked, 'an action reached the relay');
      assert.equal(opened(), openedBefore, 'the opener was run');

      const page = await inPaymentWindow('return { href: location.href, title: document.title }');
      assert.deepEqual(page, { href: provider.payUrl(trick), title: `provider ${provider.forms.length}` });
      if (trick.startsWith('frame')) {
        const framed = await inPaymentWindow('return location.href', true);
        assert.ok(framed === NO_FRAME || !framed.startsWith('velmora:'), `the frame shows ${framed}`);
      }
    });
  }

  // Every kind of request a page can make, from the provider's page to our scheme: none is
  // answered, whatever it asks for (the main page, the bridge script, the logo).
  test('a provider page reads and loads nothing of our scheme, by any kind of request', async () => {
    relay.payUrl = provider.payUrl('read');
    const forms = provider.forms.length;
    const seen = await session.executeAsync(POST_AND_COLLECT, [{ action: 'create-topup-payment', amount: 10, paymentMethod: 'alipay' }, 0]);
    assert.ok(seen.some((m) => m.type === 'topup-payment-opened'), JSON.stringify(seen));
    await waitFor('the provider to receive the form', () => provider.forms.length === forms + 1);
    const reports = () => provider.reports.filter((r) => r.trick === 'read');
    await waitFor('the provider page to try every kind of request', () => reports().some((r) => r.kind === 'done'), 180000);
    const table = Object.fromEntries(reports().filter((r) => r.kind === 'read').map((r) => [r.request, r.outcome]));
    console.log(JSON.stringify(table, null, 2));
    const kinds = ['xhr-sync', 'xhr-async', 'fetch', 'fetch-no-cors', 'img', 'script', 'link', 'iframe'];
    assert.deepEqual(Object.keys(table).sort(), [...kinds].sort());
    const answered = kinds.filter((k) => table[k].startsWith('answered'));
    assert.deepEqual(answered, [], `answered: ${JSON.stringify(table)}`);
    // The page itself is the provider's and our own main page still loads its files.
    const page = await inPaymentWindow('return location.href');
    assert.equal(page, provider.payUrl('read'));
    const ours = await session.executeAsync(`
      const done = arguments[0];
      const img = new Image();
      img.onload = () => done('loaded ' + img.naturalWidth);
      img.onerror = () => done('error');
      img.src = 'app-logo.png?' + Date.now();`);
    assert.equal(ours, 'loaded 128');
  });

  const departures = [
    { name: 'a navigation of the page', script: (url) => `location.href = ${JSON.stringify(url)};` },
    {
      name: 'a frame of another origin',
      script: (url) => `const f = document.createElement('iframe'); f.src = ${JSON.stringify(url)}; document.body.appendChild(f);`,
    },
  ];
  for (const { name, script } of departures) {
    test(`the main window refuses to leave our pages: ${name}`, async () => {
      const target = `${provider.origin}/page?${encodeURIComponent(name)}`;
      await session.execute(`window.__stayed = true; ${script(target)}`);
      // Forty answered actions later the page is still ours and the provider was never asked.
      const rounds = await session.executeAsync(`
        const done = arguments[0];
        (async () => {
          for (let i = 0; i < 40; i++) await window.__VELMORA_SHELL__.invoke('handle_action', { payload: { action: 'clear-logs' } });
          return 40;
        })().then(done, (e) => done(String(e)));`);
      assert.equal(rounds, 40);
      assert.ok(!provider.gets.includes(`/page?${encodeURIComponent(name)}`), `the provider served ${target}`);
      assert.deepEqual(await session.execute('return [location.href, window.__stayed === true]'), [OUR_PAGE, true]);
    });
  }
});
