// Top-up in the real program under WebDriver: the dialog filled from the service's options,
// the payable sum following the amount, and the window "payment" whose page posts the order
// as a form to the payment provider.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BINARY, WINDOW_INSTANCE, waitFor, clearKeychain, descendants } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { startRelay } from './support/relay.mjs';
import { startProvider } from './support/provider.mjs';
import { findWindows, openDisplay } from './support/x11.mjs';
import { dominantColour } from './support/screen.mjs';

// Sends one action and resolves with the host messages seen within the wait.
const POST_AND_COLLECT = `
  const [payload, waitMs, done] = arguments;
  const seen = [];
  window.chrome.webview.addEventListener('message', (e) => seen.push(e.data));
  window.chrome.webview.postMessage(payload).then(() => setTimeout(() => done(seen), waitMs));
`;

// The provider's host: on the loopback network, but none of the names the program refuses.
const address = '127.0.0.2';

describe('top-up in the real window', () => {
  let home;
  let relay;
  let provider;
  let driver;
  let session;
  let mainHandle;

  const visible = (selector) => session.execute(`const e = document.querySelector(${JSON.stringify(selector)}); return !!e && !e.hidden && !e.closest('[hidden]') && e.offsetParent !== null;`);
  const payable = () => session.execute("return document.getElementById('topup-payable').textContent");

  async function openDialog() {
    await session.click('[data-action="open-topup"]');
    await waitFor('the top-up form', () => visible('#topup-form'));
    await session.click('#topup-methods [data-method="alipay"]');
  }

  // The payment window's handle, once it shows `title`.
  async function paymentWindow(title) {
    return waitFor(`the payment window showing ${title}`, async () => {
      const handles = (await session.windowHandles()).filter((h) => h !== mainHandle);
      if (handles.length !== 1) return null;
      await session.switchToWindow(handles[0]);
      try {
        return (await session.execute('return document.title')) === title ? handles[0] : null;
      } finally {
        await session.switchToWindow(mainHandle);
      }
    });
  }

  before(async () => {
    clearKeychain();
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-topup-'));
    provider = await startProvider(address);
    relay = await startRelay({ username: 'alice', password: 'correct horse', payUrl: provider.url });
    const env = { ...process.env, HOME: home, VELMORA_RELEASE_API_URL: 'http://127.0.0.1:9/releases/latest' };
    for (const name of ['XDG_CONFIG_HOME', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY']) delete env[name];
    driver = await Driver.start(env);
    session = await driver.newSession(BINARY);
    mainHandle = await session.currentWindow();
    const seen = await session.executeAsync(POST_AND_COLLECT, [
      { action: 'login', baseUrl: relay.base, username: 'alice', password: 'correct horse', debugPort: 9230 },
      300,
    ]);
    assert.ok(seen.some((m) => m.type === 'balance' && m.loggedIn === true), JSON.stringify(seen));
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    if (relay) await relay.stop();
    if (provider) await provider.stop();
    fs.rmSync(home, { recursive: true, force: true });
    clearKeychain();
  });

  test('"充值" fills the dialog from "topup-info" and the payable sum follows the amount', async () => {
    await openDialog();
    const presets = await session.execute(
      "return [...document.querySelectorAll('#topup-presets .topup-preset')].map((b) => b.getAttribute('data-amount'))");
    assert.deepEqual(presets, ['10', '20', '50']);
    const methods = await session.execute(
      "return [...document.querySelectorAll('#topup-methods .topup-method')].map((b) => b.getAttribute('data-method'))");
    assert.deepEqual(methods, ['alipay', 'wxpay']);

    // Every text the sum shows from now on.
    await session.execute(`window.__sums = [];
      new MutationObserver(() => window.__sums.push(document.getElementById('topup-payable').textContent))
        .observe(document.getElementById('topup-payable'), { childList: true, characterData: true, subtree: true });`);
    // The price of 10 comes late: it is asked first, answered after 20 was typed.
    relay.amountDelays.set(10, 1500);
    await session.type('#topup-amount', '10');
    await waitFor('the price of 10 to be asked', () => relay.requestsTo('/api/user/amount').some((r) => r.body.amount === 10));
    await session.execute('window.__sums = [];');
    await session.type('#topup-amount', '20');
    await waitFor('the sum of 20', async () => (await payable()) === '146.00');
    const asked = relay.requestsTo('/api/user/amount').map((r) => r.body.amount);
    assert.ok(asked.indexOf(10) < asked.lastIndexOf(20), `10 was asked before 20: ${asked}`);
    const sums = await session.execute('return window.__sums');
    assert.ok(!sums.includes('73.00'), `the late answer for 10 was ignored: ${sums}`);
    relay.amountDelays.clear();
  });

  test('"确认充值" opens the window "payment" at 820 x 760 whose page posts the order to the provider', async () => {
    const fields = {
      '"><script>': '</script><script>alert(1)</script>',
      money: '146.00',
      name: '充值 20 & more=yes',
      out_trade_no: 'USR7NO1',
      sign: "a'b\"c<d>",
      zero: 0,
    };
    relay.payFields = fields;
    await session.click('#topup-submit-btn');
    await waitFor('the provider to receive the form', () => provider.forms.length === 1);
    const form = provider.forms[0];
    assert.equal(form.method, 'POST');
    assert.equal(form.type, 'application/x-www-form-urlencoded');
    // Every field with its value, in ascending name order, byte for byte.
    assert.deepEqual(form.entries, Object.keys(fields).sort().map((k) => [k, String(fields[k])]));

    const handle = await paymentWindow('provider 1');
    await session.switchToWindow(handle);
    try {
      const rect = await session.windowRect();
      assert.deepEqual([rect.width, rect.height], [820, 760]);
      const page = await session.execute(
        'return { href: location.href, text: document.body.textContent, width: innerWidth, height: innerHeight, api: typeof window.__VELMORA_SHELL__, order: typeof window.__SHELL_PAYMENT__ }');
      // The provider's page fills the 820 x 760 view and sees neither the page API nor the order.
      assert.deepEqual(page, { href: provider.url, text: 'form 1 received', width: 820, height: 760, api: 'undefined', order: 'undefined' });
      // Nothing of the order ran as script: no dialog is waiting.
      await assert.rejects(session.call('GET', '/alert/text'), /no such alert/);
    } finally {
      await session.switchToWindow(mainHandle);
    }
    // The dialog closed on "topup-payment-opened".
    assert.equal(await visible('#topup-backdrop .dialog'), false);
  });

  test('a second order replaces the payment window', async () => {
    relay.payFields = null;
    await openDialog();
    await session.type('#topup-amount', '50');
    await waitFor('the sum of 50', async () => (await payable()) === '365.00');
    await session.click('#topup-submit-btn');
    await waitFor('the provider to receive the second form', () => provider.forms.length === 2);
    assert.deepEqual(provider.forms[1].entries, [
      ['money', '365.00'],
      ['name', 'TUC50'],
      ['out_trade_no', `USR7NO${relay.trades}`],
      ['pid', '1001'],
      ['sign_type', 'MD5'],
      ['type', 'alipay'],
    ]);
    // One payment window, showing the provider's page for the second order.
    await paymentWindow('provider 2');
  });

  test('a provider address on the loopback host opens no window and sends no top-up message', async () => {
    const before = (await session.windowHandles()).length;
    relay.payUrl = provider.url.replace(address, 'localhost');
    try {
      const seen = await session.executeAsync(POST_AND_COLLECT, [{ action: 'create-topup-payment', amount: 10, paymentMethod: 'alipay' }, 500]);
      assert.deepEqual(seen.filter((m) => String(m.type).startsWith('topup-')), []);
      assert.ok(seen.some((m) => m.type === 'toast' && m.error === true && m.message === '付款页面地址无效。'), JSON.stringify(seen));
    } finally {
      relay.payUrl = provider.url;
    }
    assert.equal((await session.windowHandles()).length, before);
    assert.equal(provider.forms.length, 2);
  });

  // Last, for WebKit ends the WebDriver session of a page whose web process crashed: from the
  // crash on, the window is watched from outside, by the provider's count of forms, the
  // program's log and the window's pixels.
  test('when the provider page\'s web process crashes, the order is not posted again and the window says so', async () => {
    relay.payFields = null;
    const [program] = descendants(driver.child.pid, 'velmora');
    assert.ok(program, 'the program runs under the driver');
    const webProcesses = () => descendants(program, 'WebKitWebProces');
    const before = new Set(webProcesses());
    const posted = provider.forms.length;
    await openDialog();
    await session.type('#topup-amount', '10');
    await waitFor('the sum of 10', async () => (await payable()) === '73.00');
    await session.click('#topup-submit-btn');
    await waitFor('the provider to receive the form', () => provider.forms.length === posted + 1);
    await paymentWindow(`provider ${posted + 1}`);
    // The provider's page (white) fills the payment window, 820 x 760.
    const x = await openDisplay();
    try {
      const win = await waitFor('the payment window on the display', () =>
        findWindows(WINDOW_INSTANCE).find((w) => w.width === 820 && w.height === 760));
      const shows = async () => dominantColour(await x.pixels(await x.geometry(win.id)));
      await waitFor('the provider\'s page to paint', async () => (await shows()).colour === 'FFFFFF');

      // The provider's page runs in a process that did not exist before the order. Killed from
      // outside, a process ends as a crash does.
      const killed = webProcesses().filter((pid) => !before.has(pid));
      assert.ok(killed.length > 0, 'the payment window has a web process of its own');
      for (const pid of killed) process.kill(pid, 'SIGKILL');

      // Whichever comes first: the provider receiving the form again, or the window showing
      // its text (the card on the payment page's background) after the log said why.
      const seen = await waitFor('the payment window to show what happened', async () => {
        if (provider.forms.length !== posted + 1) return { posted: provider.forms.length - posted };
        if (!/the page of window `payment` crashed; it is not reloaded/.test(driver.log)) return null;
        const { colour, share } = await shows();
        return colour === 'F5F8FC' && share > 0.5 ? { posted: 1, shown: true } : null;
      }, 60000).catch((error) => {
        error.message += `\nprogram's log:\n${driver.log.slice(-4000)}`;
        throw error;
      });
      assert.deepEqual(seen, { posted: 1, shown: true }, 'the provider received the order form exactly once');
      assert.equal(provider.forms.length, posted + 1);
    } finally {
      x.close();
      // The driver has dropped the session, and with it the program.
      process.kill(program, 'SIGTERM');
      await waitFor('the program to end', () => !descendants(driver.child.pid, 'velmora').includes(program));
    }
  });
});
