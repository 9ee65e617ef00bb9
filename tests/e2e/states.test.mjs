// What the real window says after the work has ended, under WebDriver: the system's own texts,
// failures that name themselves, a session the relay has ended, a top-up amount out of reach,
// a sign-out while the relay is slow and the signed-out state. Each step leaves a screenshot
// of the window in VELMORA_SHOTS_DIR (a temporary folder unless given).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { BINARY, waitFor, clearKeychain } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { startRelay } from './support/relay.mjs';
import { shotsDir, screenshot } from './support/screen.mjs';

const LOGIN_AND_WAIT = `
  const [payload, done] = arguments;
  const off = (e) => { if (e.data && e.data.type === 'balance' && e.data.loggedIn) done(true); };
  window.chrome.webview.addEventListener('message', off);
  window.chrome.webview.postMessage(payload);
`;

describe('the real window tells what happened', () => {
  let home;
  let relay;
  let driver;
  let session;
  const dir = shotsDir();

  const text = (id) => session.execute('return document.getElementById(arguments[0]).textContent.trim()', [id]);
  const attr = (id, name) => session.execute('return document.getElementById(arguments[0]).getAttribute(arguments[1])', [id, name]);

  // The window alone, cropped from the test display.
  async function shot(name) {
    await session.painted();
    const rect = await session.windowRect();
    const file = path.join(dir, `${name}.png`);
    screenshot(file);
    const w = Math.round(rect.width);
    const h = Math.round(rect.height);
    execFileSync('convert', [file, '-crop', `${w}x${h}+${Math.max(0, Math.round(rect.x))}+${Math.max(0, Math.round(rect.y))}`, '+repage', file]);
    return file;
  }

  // Each step starts with no dialog open, whatever the step before it left.
  const closeDialogs = () =>
    session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");

  async function signIn() {
    await session.executeAsync(LOGIN_AND_WAIT, [
      { action: 'login', baseUrl: relay.base, username: 'alice', password: 'correct horse', debugPort: 9230 },
    ]);
    await waitFor('the signed-in state', async () => (await text('login-pill')) === '已登录');
  }

  before(async () => {
    clearKeychain();
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-states-'));
    relay = await startRelay({ username: 'alice', password: 'correct horse', payUrl: '' });
    const env = { ...process.env, HOME: home, VELMORA_DEFAULT_BASE_URL: relay.base, VELMORA_RELEASE_API_URL: 'http://127.0.0.1:9/releases/latest' };
    for (const name of ['XDG_CONFIG_HOME', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY']) delete env[name];
    driver = await Driver.start(env);
    session = await driver.newSession(BINARY);
    await waitFor('the start-up messages', async () => (await text('codex-pill')).includes('启动器就绪'));
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    if (relay) await relay.stop();
    fs.rmSync(home, { recursive: true, force: true });
    clearKeychain();
  });

  test('texts name this system, its keyring, file manager, editor and folders', async () => {
    await closeDialogs();
    await shot('3-start');
    const seen = await session.execute(`return {
      title: document.querySelector('.app-title').textContent,
      status: document.getElementById('codex-pill').textContent,
      hints: [...document.querySelectorAll('#files-menu .menu-hint')].map((e) => e.textContent),
      tile: document.getElementById('step-install-codex').title,
      note: document.querySelector('.install-note').textContent,
      guide: document.querySelector('.guide-steps').textContent,
    }`);
    const balance = await text('balance-value');
    await session.click('#step-install-codex');
    await shot('3-install-dialog');
    await session.click('[data-close-modal="install-codex"]');
    assert.equal(seen.title, 'Velmora · Linux');
    // Signed out after a fresh start there is no balance to show.
    assert.equal(balance, '$--');
    assert.equal(seen.status, 'Linux Shell 启动器就绪');
    assert.deepEqual(seen.hints, ['打开 ~/.codex', '使用默认文本编辑器打开 config.toml']);
    assert.equal(seen.tile, '获取 Codex 的 macOS 安装包');
    assert.match(seen.note, /文件管理器/);
    const all = JSON.stringify(seen);
    for (const foreign of ['Finder', '%USERPROFILE%', '记事本', '微软商店', 'Velmora · macOS']) {
      assert.ok(!all.includes(foreign), `"${foreign}" is shown`);
    }
  });

  test('starting Codex without Codex names the failure and the control to use', async () => {
    await closeDialogs();
    await session.click('[data-action="start-codex"]');
    try {
      await waitFor('the failure in the status', async () => (await text('codex-pill')).startsWith('启动 Codex 失败'));
    } finally {
      await shot('1-4-start-codex-failed');
    }
    assert.equal(await text('status-meta'), '启动 Codex 失败：未找到 Codex，请先点击“获取 Codex”。');
    assert.match(await attr('codex-pill', 'class'), /\berr\b/);
    assert.equal((await session.execute("return document.querySelector('.setup-item .setup-text').textContent")), '获取 Codex');
  });

  test('a failed import shows its reason in the status and the progress panel', async () => {
    await closeDialogs();
    await session.click('#step-import-api');
    try {
      await waitFor('the failure in the status', async () => (await text('codex-pill')).startsWith('导入 API 失败'));
    } finally {
      await shot('1-import-failed');
    }
    const reason = (await text('status-meta')).replace(/^导入 API 失败：/, '');
    assert.ok(reason && !reason.startsWith('正在'), reason);
    assert.equal(await text('setup-progress-label'), '导入 API 失败');
    assert.equal(await text('setup-progress-meta'), reason);
  });

  test('a session that the relay has ended shows the login again', async () => {
    await closeDialogs();
    await signIn();
    relay.revokeSessions();
    await session.click('#refresh-balance-btn');
    try {
      await waitFor('the signed-out state', async () => (await text('login-pill')) === '未登录');
    } finally {
      await shot('2-session-ended');
    }
    assert.equal(await text('balance-value'), '$--');
    assert.equal(await text('login-toggle-btn'), '登录');
    assert.equal(await text('user-value'), '未登录');
  });

  test('a top-up amount beyond reach is told at once and cannot be confirmed', async () => {
    await closeDialogs();
    await signIn();
    await session.click('[data-action="open-topup"]');
    await waitFor('the top-up form', () => session.execute("return !document.getElementById('topup-form').hidden"));
    await session.type('#topup-amount', '99999999999999999999');
    try {
      await waitFor('the refusal', async () => (await text('topup-payable')) === '金额过大');
    } finally {
      await shot('5-topup-huge');
    }
    assert.equal(await session.execute("return document.getElementById('topup-submit-btn').disabled"), true);
    assert.match(await text('topup-note'), /充值金额过大/);
    await session.click('[data-close-modal="topup"]');
  });

  test('a sign-out while the relay is slow shows that it runs and runs once', async () => {
    await closeDialogs();
    // The refresh holds the session while the relay takes its time; the sign-out waits for it.
    relay.selfDelayMs = 4000;
    const asked = relay.requestsTo('/api/user/self').length;
    await session.click('#refresh-balance-btn');
    await waitFor('the slow refresh', () => relay.requestsTo('/api/user/self').length > asked);
    await session.click('#login-toggle-btn');
    const busy = await session.execute("const b = document.getElementById('login-toggle-btn'); return [b.textContent, b.disabled]");
    await shot('6-signing-out');
    await session.execute("document.getElementById('login-toggle-btn').click()");
    assert.deepEqual(busy, ['退出中…', true]);
    relay.selfDelayMs = 0;
    await waitFor('the signed-out state', async () => (await text('login-pill')) === '未登录');
    const lines = await session.execute("return [...document.querySelectorAll('#log .line')].map((l) => l.textContent)");
    assert.equal(lines.filter((l) => l.endsWith('已退出登录。')).length, 1, lines.join('\n'));
  });

  test('signed out: no balance, no balance time, no outline of the last import; dialogs clear of the window buttons', async () => {
    await closeDialogs();
    // The last account's import left its outline; its balance time was in the status line.
    await signIn();
    await session.execute("document.getElementById('step-import-api').classList.add('success')");
    await session.click('#refresh-balance-btn');
    await waitFor('the balance time', async () => (await text('status-meta')).startsWith('余额更新于'));
    await session.click('#login-toggle-btn');
    await waitFor('the signed-out state', async () => (await text('login-pill')) === '未登录');
    await shot('7-signed-out');
    const shown = [await text('balance-value'), await text('status-meta'), await attr('step-import-api', 'class')];
    await session.click('[data-action="open-usage-guide"]');
    // The dialog slides in and overshoots its place a little: it is measured once it has come to rest.
    await waitFor('the guide to come to rest', () =>
      session.execute("return document.querySelector('#usage-guide-backdrop .dialog').getAnimations().length === 0"));
    await shot('7-usage-guide');
    const top = await session.execute("return document.querySelector('#usage-guide-backdrop .dialog').getBoundingClientRect().top");
    await session.click('[data-close-modal="usage-guide"]');
    assert.equal(shown[0], '$--');
    assert.ok(!shown[1].startsWith('余额更新于'), shown[1]);
    assert.equal(shown[2], 'setup-item');
    assert.ok(top >= 50, `the guide starts ${top} px from the top, under the window buttons`);
  });
});
