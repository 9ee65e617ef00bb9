// The whole road as a new user walks it, in the real window under the test display, driven
// through WebKitWebDriver by clicks on the page's own controls, against the fake relay, the
// session's real keyring and the stand-in Codex (road_peers): a first start on a clean HOME;
// registering with the mailed code and signing in; importing the routes; starting Codex and
// looking into its page over its DevTools port; switching routes and the official mode; a
// top-up through the payment window; backing up, damaging, restoring and repairing the
// conversations and opening the three folders; closing, relaunching and quitting from the tray.
// Each step leaves screenshots in VELMORA_SHOTS_DIR (or a temporary folder named in the output).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { BINARY, CONFIG_FOLDER, SOCKET_NAME, mainWindow, shownMainWindow, waitFor } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { cardinals, findWindows, mapState, sendDeleteWindow, shownWindow } from './support/x11.mjs';
import { screenshot, shotsDir } from './support/screen.mjs';
import { Peers } from './support/peers.mjs';
import { startProvider } from './support/provider.mjs';
import { browserVersion, evaluate, evaluateInWorld, pageScreenshot } from './support/devtools.mjs';
import { clickTrayItem, programPid, trayMenu } from './support/tray.mjs';

// Limits of the waits: a page update, and a whole start of the stand-in Codex (quit, launch,
// attach) on a loaded machine.
const PAGE_MS = 30000;
const CODEX_MS = 120000;

// The script world the program keeps its page scripts in.
const PAGE_WORLD = 'corvane-page-enhancement';

// What the injected scripts put into the stand-in's page.
const MOUNT_PROBE = `(() => {
  const balance = document.getElementById('corvane-balance-overlay');
  const rows = document.querySelectorAll('[data-app-action-sidebar-thread-row]');
  return {
    title: document.title,
    bridge: typeof window.__corvaneRequest === 'function',
    balance: balance ? balance.querySelector('.cl-value')?.textContent : null,
    balanceLoggedIn: balance ? balance.getAttribute('data-logged-in') : null,
    context: !!document.getElementById('corvane-context-bar'),
    contextLabel: document.querySelector('#corvane-context-bar .cl-ctx-label')?.textContent ?? null,
    rows: rows.length,
    deleteButtons: document.querySelectorAll('.corvane-thread-delete').length,
  };
})()`;

// Keeps the text of every toast the page shows, in order, in window.__roadToasts.
const TOAST_RECORDER = `
  window.__roadToasts = [];
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        window.__roadToasts.push({ text: node.textContent.trim(), error: node.classList.contains('error') });
  }).observe(document.getElementById('toast-stack'), { childList: true });`;

// Resolves once the dialogs and menus have ended their opening animations (toasts, spinners
// and sweeping bars go on), at most 3 s later.
const SETTLED = `
  const done = arguments[0];
  const settling = document.getAnimations().filter((a) => a.playState === 'running' &&
    a.effect && a.effect.getTiming().iterations !== Infinity &&
    !(a.effect.target && a.effect.target.closest && a.effect.target.closest('#toast-stack')));
  Promise.race([Promise.all(settling.map((a) => a.finished.catch(() => {}))), new Promise((r) => setTimeout(r, 3000))])
    .then(() => done(true));`;

// The drawn area of a window inside its client-side frame (x, y, width, height).
function contentArea(win) {
  const [x, y, width, height] = cardinals(win.id, '_NET_WM_OPAQUE_REGION');
  return width ? { x: win.x + x, y: win.y + y, width, height } : win;
}

// A shown window of the program that is not among `known` and is no tooltip or menu.
function newWindow(known) {
  return shownWindow('velmora', (windows) =>
    windows.find((w) => !known.has(w.id) && w.width >= 200 && w.height >= 80 && mapState(w.id) === 'IsViewable'));
}

function xdotool(...args) {
  execFileSync('xdotool', args.map(String));
}

function readText(file) {
  return fs.readFileSync(file, 'utf8');
}

function mode(file) {
  return fs.statSync(file).mode & 0o777;
}

describe('the whole road in the real window', { concurrency: false }, () => {
  let home;
  let peers;
  let driver;
  let session;
  let env;
  let shots;
  let shotCount = 0;
  let failed = false;
  const codex = {};

  // A screenshot of the display once the page has drawn its last change.
  async function shot(name, { painted = true } = {}) {
    if (session && painted) {
      await session.executeAsync(SETTLED);
      await session.painted();
    }
    const file = path.join(shots, `${String(++shotCount).padStart(2, '0')}-${name}.png`);
    screenshot(file);
    return file;
  }

  const text = (css) => session.text(css);
  // Waits for the text; the error names the last text seen. `refuse` ends the wait at once
  // when the text matches it (a failure the page already shows).
  const waitText = async (css, expected, ms = PAGE_MS, refuse = null) => {
    let last;
    const end = Date.now() + ms;
    for (;;) {
      last = await text(css);
      if (last === expected) return true;
      if (refuse && refuse.test(last ?? '')) break;
      if (Date.now() > end) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const toasts = await session.execute('return window.__roadToasts;').catch(() => []);
    throw new Error(`${css} reads "${last}", not "${expected}"; toasts: ${JSON.stringify(toasts.slice(-4))}`);
  };
  // A finished task's progress panel leaves 1.5 s after it fills, and every card below it moves
  // up with it: a click aimed before that lands where the control was, and a menu under the
  // pointer closes. Clicks wait for such a panel to go first (a failed task's panel stays).
  const progressGone = () =>
    waitFor('the finished progress panel to go', () => session.execute(`
      const panel = document.getElementById('setup-progress');
      const label = document.getElementById('setup-progress-label').textContent;
      const pct = document.getElementById('setup-progress-pct').textContent;
      return !panel.classList.contains('show') || pct !== '100%' || label.includes('失败');`), PAGE_MS);
  // Clicks a control once it can be clicked (dialogs fade in, buttons are enabled by the host).
  const click = (css, ms = PAGE_MS) =>
    waitFor(`${css} to take a click`, async () => {
      await progressGone();
      const ready = await session.execute(
        'const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.getClientRects().length > 0;', [css]);
      if (!ready) return null;
      await session.click(css);
      return true;
    }, ms);
  // Waits for a toast with the text, shown since the toast count `since`.
  const waitToast = (expected, since = 0, ms = CODEX_MS) =>
    waitFor(`the toast "${expected}"`, async () => {
      const toasts = (await session.execute('return window.__roadToasts;')).slice(since);
      const errors = toasts.filter((x) => x.error);
      if (errors.length) throw new Error(`error toast: ${errors.map((x) => x.text).join(' | ')}`);
      return toasts.some((x) => x.text === expected) || null;
    }, ms);
  const toastCount = async () => (await session.execute('return window.__roadToasts.length;'));
  // An entry of the files menu or the history menu, opened by its button as a user does. The
  // menu closes after every click in it and when the pointer or the focus leaves it, so the
  // button is clicked again until the entry shows and can be used.
  async function menuAction(button, action) {
    const entry = `.tool-menu.open [data-action="${action}"]`;
    const usable = () => session.execute(
      'const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.getClientRects().length > 0;', [entry]);
    await waitFor(`the menu entry ${action}`, async () => {
      await progressGone();
      if (!(await usable())) await session.click(button);
      return (await usable()) || null;
    }, CODEX_MS);
    await session.click(entry);
  }
  const launcherIdle = () =>
    waitFor('the launcher to be idle', async () =>
      (await session.execute('return !document.querySelector(\'[data-action="start-codex"]\').disabled')) || null, CODEX_MS);

  // The stand-in's launches so far: each one made its own profile folder.
  const launches = () => fs.readdirSync(path.join(codex.bundle, 'Contents')).filter((n) => n.startsWith('profile-')).length;
  const launchArgs = () => readText(path.join(codex.bundle, 'Contents', 'launch-args')).split('\n').filter(Boolean);
  const launchedPort = () => Number(/^--remote-debugging-port=(\d+)$/.exec(launchArgs()[0] ?? '')?.[1] ?? 0);
  const codexDir = () => path.join(home, '.codex');

  // Waits for the launch after `before` launches to be attached and reported, and for the
  // injected page scripts on its port; returns the port and what the page shows.
  async function waitForCodexStarted(before) {
    await waitFor('the stand-in Codex to be launched again', () => launches() > before || null, CODEX_MS);
    const port = launchedPort();
    // The scripts are in the new page once the program attached; every status of this start
    // but the last was sent before that, so the pill cannot show the previous start's text.
    const page = await waitFor('the page scripts in the stand-in', async () => {
      const p = await evaluateInWorld(port, PAGE_WORLD, MOUNT_PROBE);
      // The pill shows "--" until the program pushes the balance into the page.
      const balanced = p.balance !== null && p.balance !== '--';
      return p.bridge && balanced && p.context && p.deleteButtons === p.rows ? p : null;
    }, CODEX_MS);
    await waitText('#codex-pill', 'Codex 已启动', CODEX_MS, /失败|未连接/);
    await launcherIdle();
    // The Codex before it was quit first: one stand-in runs.
    assert.equal(standInBrowsers().length, 1, 'one stand-in browser runs');
    return { port, page };
  }

  // Every process started under this HOME (the stand-in Chromium and its helpers), by pid.
  function codexPids() {
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
        if (cmdline.includes(codex.bundle)) pids.push(Number(entry));
      } catch {
        // gone
      }
    }
    return pids;
  }

  // The stand-in browsers themselves (not their helper processes).
  function standInBrowsers() {
    return codexPids().filter((pid) => {
      // Chromium rewrites its command line as one text beginning with its executable.
      const line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
      return line.startsWith('/usr/lib/chromium/chromium ') && !line.includes(' --type=');
    });
  }

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-road-'));
    shots = shotsDir();
    peers = await Peers.start(home);
    codex.bundle = peers.bundle;
    // A clean first run: configuration, caches and data all come from HOME. The desktop
    // helpers' stand-ins come first on PATH, so the opener's calls are recorded.
    env = { ...process.env, HOME: home, PATH: `${peers.stubs}:${process.env.PATH}`, VELMORA_DEFAULT_BASE_URL: peers.relay };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[name];
    driver = await Driver.start(env);
    session = await driver.newSession(BINARY);
    console.log(`# screenshots in ${shots}`);
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    // A program that a failed step left running (the session's end did not reach it).
    const left = home && programPid(BINARY, home);
    if (left) process.kill(left, 'SIGKILL');
    for (const pid of codexPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    if (peers) await peers.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // Each step builds on the one before: after a failure the rest are skipped, not failed again.
  function step(name, body) {
    test(name, async (t) => {
      if (failed) return t.skip('an earlier step failed');
      try {
        await body(t);
      } catch (error) {
        failed = true;
        await shot('failure', { painted: false }).then((f) => t.diagnostic(`failure screenshot: ${f}`)).catch(() => {});
        throw error;
      }
    });
  }

  step('1. first start on a clean HOME: signed out, no routes, "v1.0.30"', async (t) => {
    const win = await waitFor('the main window to be shown', shownMainWindow);
    assert.ok(win);
    await waitText('#app-version', 'v1.0.30');
    // Toasts vanish after 2.6 s: the page's own stack is watched so that none is missed.
    await session.execute(TOAST_RECORDER);
    // Signed out there is no balance to show.
    await waitText('#balance-value', '$--');
    assert.equal(await text('#login-pill'), '未登录');
    assert.equal(await text('#user-value'), '未登录');
    assert.equal(await text('#login-toggle-btn'), '登录');
    // The routes arrive in a message of their own after the page is ready.
    await waitText('#route-select-label', '选择 API 令牌');
    assert.equal(await text('#route-meta'), '当前没有可用 API');
    assert.equal(await session.execute('return document.getElementById("route-select-btn").disabled'), true);
    // Nothing of Codex's was written, and the program keeps to its configuration folder.
    assert.equal(fs.existsSync(codexDir()), false);
    assert.ok(fs.existsSync(path.join(home, '.config', CONFIG_FOLDER, SOCKET_NAME)));
    t.diagnostic(await shot('first-start'));
  });

  step('2. register (code sent, form filled), then sign in: the balance shows', async (t) => {
    const user = { username: 'newcomer', password: 'pass-word-8', email: 'new.comer+road@example.com' };
    const open = (kind) => session.execute(`return document.getElementById("${kind}-backdrop").classList.contains("open")`);
    await click('[data-action="open-register"]');
    await waitFor('the register dialog', () => open('register'));
    await session.type('#reg-username', user.username);
    await session.type('#reg-password', user.password);
    await session.type('#reg-password2', user.password);
    await session.type('#reg-email', user.email);
    let since = await toastCount();
    await click('#send-code-btn');
    await waitToast('验证码已发送，请查收邮箱', since, PAGE_MS);
    // The button counts down while the mail is on its way.
    await waitFor('the countdown', async () => /^\d+s$/.test(await text('#send-code-btn')) || null);
    // The address went out form-encoded: the plus sign as %2B, the at sign as %40.
    const asked = await peers.requests('/api/verification');
    assert.deepEqual(asked.map((r) => r.target), ['/api/verification?email=new.comer%2Broad%40example.com']);
    const code = await peers.command(`code ${user.email}`);
    assert.match(code, /^\d{6}$/);
    await session.type('#reg-code', code);
    t.diagnostic(await shot('register-dialog'));
    since = await toastCount();
    await click('#register-submit-btn');
    await waitToast('注册成功，已自动登录', since, PAGE_MS);
    await waitText('#login-pill', '已登录');
    await waitText('#user-value', user.username);
    assert.equal(await open('register'), false);
    // A new account has nothing on it yet.
    assert.equal(await text('#balance-value'), '$0');
    t.diagnostic(await shot('registered'));

    // The account gets its first credit; the user signs out and in again with the filled form.
    assert.equal(typeof (await peers.command(`grant ${user.username} 2500000`)), 'number');
    await click('#login-toggle-btn'); // "退出"
    await waitText('#login-pill', '未登录');
    await click('#login-toggle-btn'); // "登录"
    await waitFor('the login dialog', () => open('login'));
    assert.deepEqual(await session.execute('return [username.value, password.value]'), [user.username, user.password]);
    t.diagnostic(await shot('login-form-filled'));
    await click('#login-submit-btn');
    await waitText('#login-pill', '已登录');
    // 2 500 000 quota units at 500 000 a dollar.
    await waitText('#balance-value', '$5');
    assert.equal(await text('#user-value'), user.username);
    assert.equal(await text('#login-toggle-btn'), '退出');
    assert.equal(await open('login'), false);
    const logins = (await peers.requests('/api/user/login')).map((r) => JSON.parse(r.body));
    assert.deepEqual(logins, [user, user].map(({ username, password }) => ({ username, password })));
    t.diagnostic(await shot('signed-in'));
  });

  step('3. "导入 API": the routes appear; the chosen one is in config.toml and auth.json', async (t) => {
    await click('#step-import-api');
    await waitFor('the imported routes', async () => (await text('#route-meta')) === '当前：GPT-PLUS-1' || null, CODEX_MS);
    await launcherIdle();
    const options = await session.execute(
      'return [...document.querySelectorAll("#route-menu .route-option")].map((o) => ({ id: o.dataset.route, name: o.textContent.trim(), active: o.classList.contains("active") }));');
    assert.equal(options.length, 8, JSON.stringify(options));
    assert.deepEqual(options.filter((o) => o.active).map((o) => o.name), ['GPT-PLUS-1']);
    const tokens = await peers.requests('/api/token/');
    assert.equal(tokens.filter((r) => r.method === 'POST').length, 8, 'one token created per route');

    // Choose another route from the menu: its files are written, and Codex is opened with them.
    const chosen = options[2];
    const before = launches();
    await click('#route-select-btn');
    await click(`#route-menu .route-option[data-route="${chosen.id}"]`);
    await waitText('#route-meta', `当前：${chosen.name}`);
    codex.first = await waitForCodexStarted(before);
    const config = readText(path.join(codexDir(), 'config.toml'));
    const auth = JSON.parse(readText(path.join(codexDir(), 'auth.json')));
    assert.match(config, /^model_provider = "custom"$/m);
    assert.ok(config.includes(`base_url = "${peers.relay}/v1"`), config);
    assert.equal(auth.auth_mode, 'apikey');
    assert.match(auth.OPENAI_API_KEY, /^sk-/);
    codex.firstKey = auth.OPENAI_API_KEY;
    assert.equal(mode(path.join(codexDir(), 'config.toml')), 0o600);
    assert.equal(mode(path.join(codexDir(), 'auth.json')), 0o600);
    t.diagnostic(await shot('routes-imported'));
  });

  step('4. "启动 Codex": the stand-in starts and its page carries the balance, context bar and delete buttons', async (t) => {
    const before = launches();
    await click('[data-action="start-codex"]');
    const { port, page } = await waitForCodexStarted(before);
    codex.port = port;
    // The restart keeps the port of the start before it.
    assert.equal(port, codex.first.port);
    const args = launchArgs();
    assert.deepEqual(args, [`--remote-debugging-port=${port}`, '--remote-debugging-address=127.0.0.1']);
    assert.equal(await text('#codex-pill'), 'Codex 已启动');
    // The line under the pill shows the newest of the status and the balance's time stamp: a
    // balance refresh that lands after the start (the page push asks for one) replaces it.
    assert.match(await text('#status-meta'), /^(Codex 已启动|余额更新于 .+)$/);
    // The port that worked is remembered.
    const settings = JSON.parse(readText(path.join(home, '.config', CONFIG_FOLDER, 'settings.json')));
    assert.equal(settings.debugPort, port);
    // The page as Codex shows it, seen over its own DevTools port.
    assert.equal(page.title, 'Codex');
    assert.equal(page.balance, '$5');
    assert.equal(page.balanceLoggedIn, 'true');
    assert.equal(page.contextLabel, '上下文');
    assert.ok(page.rows > 0 && page.deleteButtons === page.rows, JSON.stringify(page));
    codex.browser = (await browserVersion(port)).webSocketDebuggerUrl;
    // The delete buttons show on hover or focus of their row: focus the first for the picture.
    await evaluate(port, 'document.querySelector("[data-app-action-sidebar-thread-row]").focus()');
    const codexShot = path.join(shots, `${String(++shotCount).padStart(2, '0')}-codex-page.png`);
    fs.writeFileSync(codexShot, await pageScreenshot(port));
    t.diagnostic(codexShot);
    t.diagnostic(await shot('codex-started'));
  });

  step('5. switching the route, then the official mode, restarts the stand-in with the right files, on the same port', async (t) => {
    // Another route from the menu.
    const options = await session.execute(
      'return [...document.querySelectorAll("#route-menu .route-option")].map((o) => ({ id: o.dataset.route, name: o.textContent.trim(), active: o.classList.contains("active") }));');
    const next = options.find((o) => !o.active && o.name !== 'GPT-PLUS-1');
    let before = launches();
    await click('#route-select-btn');
    await click(`#route-menu .route-option[data-route="${next.id}"]`);
    const switched = await waitForCodexStarted(before);
    assert.equal(await text('#route-meta'), `当前：${next.name}`);
    const auth = JSON.parse(readText(path.join(codexDir(), 'auth.json')));
    assert.match(auth.OPENAI_API_KEY, /^sk-/);
    assert.notEqual(auth.OPENAI_API_KEY, codex.firstKey, 'auth.json holds the new route\'s key');
    assert.notEqual((await browserVersion(switched.port)).webSocketDebuggerUrl, codex.browser, 'a new stand-in process');
    t.diagnostic(await shot('route-switched'));

    // The official switch.
    before = launches();
    await click('#official-switch-label');
    const official = await waitForCodexStarted(before);
    assert.equal(await session.execute('return document.getElementById("official-mode-toggle").checked'), true);
    assert.equal(await text('#route-select-label'), '官方渠道');
    assert.equal(await text('#route-meta'), '当前使用官方登录，下方 API 暂不生效');
    const config = readText(path.join(codexDir(), 'config.toml'));
    assert.match(config, /^model_provider = "openai"$/m);
    assert.ok(!config.includes('[model_providers.custom]'), config);
    const authPath = path.join(codexDir(), 'auth.json');
    assert.ok(!fs.existsSync(authPath) || !readText(authPath).includes('sk-'), 'no API key is left for the official sign-in');
    assert.equal(official.page.balance, '$5');
    codex.port = official.port;
    // Codex keeps its port through every restart.
    assert.deepEqual([switched.port, official.port], [codex.first.port, codex.first.port]);
    t.diagnostic(await shot('official-mode'));
  });

  step('6. top up: the payment window opens and posts the order to the provider\'s page', async (t) => {
    const provider = await startProvider('127.0.0.2');
    t.after(() => provider.stop());
    // The relay sends the payer to our provider page (its form handler is URL/submit.php).
    await peers.command(`pay-address ${new URL(provider.url).origin}`);
    await click('[data-action="open-topup"]');
    await waitFor('the top-up form', () => session.execute('return !document.getElementById("topup-form").hidden && document.querySelectorAll(".topup-preset").length > 0'));
    await click('#topup-presets .topup-preset[data-amount="20"]');
    await click('#topup-methods .topup-method[data-method="alipay"]');
    // 20 at 7.30 each, as the relay prices it.
    await waitText('#topup-payable', '146.00');
    t.diagnostic(await shot('topup-dialog'));
    const before = new Set(findWindows('velmora').map((w) => w.id));
    const since = await toastCount();
    await click('#topup-submit-btn');
    await waitToast('付款页面已打开，请扫码完成支付', since, PAGE_MS);
    await waitFor('the provider to receive the form', () => provider.forms.length === 1 || null);
    const form = provider.forms[0];
    assert.equal(form.method, 'POST');
    assert.equal(form.path, '/submit.php');
    const fields = Object.fromEntries(form.entries);
    assert.equal(fields.money, '146.00');
    assert.equal(fields.name, 'TUC20');
    assert.equal(fields.type, 'alipay');
    // The order's fields arrive in ascending name order.
    const names = form.entries.map(([k]) => k);
    assert.deepEqual(names, [...names].sort());
    assert.equal(await session.execute('return document.getElementById("topup-backdrop").classList.contains("open")'), false);
    const payment = await waitFor('the payment window', () => newWindow(before));
    const area = contentArea(payment);
    assert.deepEqual([area.width, area.height], [820, 760]);
    t.diagnostic(await shot('payment-window', { painted: false }));
    // Closing the payment window closes it for good; the main window stays.
    await sendDeleteWindow(payment.id);
    await waitFor('the payment window to go', () => !findWindows('velmora').some((w) => w.id === payment.id) || null);
    assert.ok(mainWindow());
  });

  step('7. back up, damage, restore (confirmed), repair the sidebar; open the three folders', async (t) => {
    const seeded = await peers.command('conversations');
    const backupDir = path.join(codexDir(), 'backups', 'velmora-conversations');

    let since = await toastCount();
    await menuAction('#conversation-tools-btn', 'backup-conversations');
    await waitToast('已备份 3 个对话（共 6 个对话文件）', since);
    await waitText('#setup-progress-label', '对话备份完成');
    const archives = fs.readdirSync(backupDir).filter((n) => /^velmora-conversations-\d{8}T\d{6}Z-[0-9a-f]{8}\.zip$/.test(n));
    assert.equal(archives.length, 1, JSON.stringify(fs.readdirSync(backupDir)));
    assert.equal(await text('#setup-progress-meta'), archives[0]);
    assert.equal(mode(path.join(backupDir, archives[0])), 0o600);
    // Codex was quit first: nothing answers on its port any more.
    // Codex was quit first: nothing runs of it any more. (Its port is not asked: on a shared
    // machine another program may take it as soon as it is free.)
    assert.deepEqual(codexPids(), []);
    t.diagnostic(await shot('backed-up'));

    const damage = await peers.command('damage');
    for (const file of damage.removed) assert.equal(fs.existsSync(path.join(codexDir(), file)), false);

    // The restore asks first, in a dialog of the desktop; its OK button is on the right.
    since = await toastCount();
    const before = new Set(findWindows('velmora').map((w) => w.id));
    await menuAction('#conversation-tools-btn', 'restore-conversations');
    const dialog = await waitFor('the restore confirmation', () => newWindow(before));
    const area = contentArea(dialog);
    t.diagnostic(await shot('restore-confirmation', { painted: false }));
    xdotool('mousemove', area.x + Math.round(area.width * 0.75), area.y + area.height - 22);
    xdotool('click', '1');
    // The pointer goes out of the way, so that no tooltip comes up in later pictures.
    xdotool('mousemove', 1, 1);
    await waitToast('本地对话恢复完成', since);
    await waitText('#setup-progress-label', '对话恢复完成');
    for (const file of damage.removed) assert.ok(fs.existsSync(path.join(codexDir(), file)), `${file} is back`);
    let threads = await peers.command('threads');
    assert.deepEqual(Object.keys(threads).sort(), [...seeded.threads].sort(), 'every thread row is back');
    // Two files and one row of the threads table were missing.
    assert.equal(await text('#setup-progress-meta'), '恢复 3 项');
    t.diagnostic(await shot('restored'));

    since = await toastCount();
    await menuAction('#conversation-tools-btn', 'repair-conversation-sidebar');
    await waitToast('侧边栏修复完成，更新 2 条记录', since);
    threads = await peers.command('threads');
    assert.deepEqual(Object.values(threads), [0, 0, 0], JSON.stringify(threads));
    t.diagnostic(await shot('sidebar-repaired'));

    // The three folders, each handed to the desktop's default handler by our opener.
    const folders = [
      ['#codex-files-btn', 'open-codex-root', codexDir()],
      ['#codex-files-btn', 'open-codex-config', path.join(codexDir(), 'config.toml')],
      ['#conversation-tools-btn', 'open-backup-folder', backupDir],
    ];
    for (const [button, action, target] of folders) {
      await menuAction(button, action);
      await waitFor(`the opener's call for ${action}`, () => peers.openerCalls().includes(`gio open ${target}`) || null);
    }
    assert.deepEqual(peers.openerCalls(), folders.map(([, , target]) => `gio open ${target}`));
    t.diagnostic(await shot('folders-opened'));
  });

  step('8. close the window (hidden), launch again (shown), open Codex and quit from the tray (Codex keeps running)', async (t) => {
    const win = mainWindow();
    assert.ok(win, 'the main window exists');
    await sendDeleteWindow(win.id);
    await waitFor('the window to be hidden', () => mapState(win.id) === 'IsUnMapped');
    // A hidden page draws no frames: the display is shot as it is.
    t.diagnostic(await shot('window-hidden', { painted: false }));

    let started = Date.now();
    const second = spawnSync(BINARY, [], { env, cwd: home, encoding: 'utf8', timeout: 60000 });
    t.diagnostic(`the second launch ended after ${Date.now() - started} ms`);
    assert.equal(second.error, undefined);
    assert.equal(second.status, 0, second.stderr);
    await waitFor('the window to be shown again', () => mapState(win.id) === 'IsViewable');
    assert.equal(mainWindow()?.id, win.id, 'the same window came back');
    t.diagnostic(await shot('window-shown-again'));

    const pid = programPid(BINARY, home);
    assert.ok(pid, 'the program is running');
    started = Date.now();
    const menu = await waitFor('the tray menu on the session bus', () => trayMenu(pid), 60000);
    t.diagnostic(`the tray menu was found after ${Date.now() - started} ms`);
    assert.deepEqual(menu.items.filter((i) => i.type !== 'separator').map((i) => i.label), ['打开 Velmora', '打开 Codex', '退出']);
    // The tray's "打开 Codex" opens Codex as the page's button does.
    const before = launches();
    clickTrayItem(menu, '打开 Codex');
    codex.port = (await waitForCodexStarted(before)).port;
    assert.equal(codex.port, codex.first.port);
    t.diagnostic(await shot('codex-from-tray'));

    started = Date.now();
    clickTrayItem(menu, '退出');
    const socket = path.join(home, '.config', CONFIG_FOLDER, SOCKET_NAME);
    await waitFor('the program to end', () => !fs.existsSync(socket) && programPid(BINARY, home) === null, PAGE_MS);
    t.diagnostic(`the program ended ${Date.now() - started} ms after "退出"`);
    session = null; // the driver's browser has gone with it
    // Codex was left running: the same browser still answers on its port.
    assert.equal((await browserVersion(codex.port)).webSocketDebuggerUrl !== undefined, true);
    const page = await evaluate(codex.port, 'document.title');
    assert.equal(page, 'Codex');
    t.diagnostic(await shot('quit-from-tray', { painted: false }));
    const codexShot = path.join(shots, `${String(++shotCount).padStart(2, '0')}-codex-after-quit.png`);
    fs.writeFileSync(codexShot, await pageScreenshot(codex.port));
    t.diagnostic(codexShot);
  });
});
