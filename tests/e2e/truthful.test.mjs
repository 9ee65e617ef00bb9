// The real window says what happened, under WebDriver, against the fake relay and the stand-in
// Codex (road_peers), in one program run as a user walks it: sign-in failures that stay under
// the form; an import on a slow relay that says which token it is at; route and official
// switches without Codex that say only the start failed, with the route line against Codex's
// files; a re-import under another account that leaves Codex's files on the route the page
// names; the tray's "打开 Codex" failing while the window is hidden; a failed download; a
// backup counted in conversations and a restore of a large data set whose validation and
// safety backup move the bar; a start of Codex that waits for its port without calling it a
// retry; a start on a slow relay that shows the stored account at once. Screenshots of each
// state go to VELMORA_SHOTS_DIR (or a temporary folder named in the output).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { BINARY, mainWindow, waitFor } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { findWindows, mapState, sendDeleteWindow, shownWindow, cardinals } from './support/x11.mjs';
import { screenshot, shotsDir } from './support/screen.mjs';
import { Peers } from './support/peers.mjs';
import { clickTrayItem, programPid, trayMenu } from './support/tray.mjs';

// Limits of the waits: a page update, and a whole start of the stand-in Codex or a large
// backup on a loaded machine.
const PAGE_MS = 60000;
const LONG_MS = 180000;

// Keeps what the page shows while work runs: every state of the progress panel, every status
// and every toast, in order.
const RECORDER = `
  const progress = () => ({
    label: document.getElementById('setup-progress-label').textContent,
    pct: document.getElementById('setup-progress-pct').textContent,
    meta: document.getElementById('setup-progress-meta').textContent,
    failed: document.getElementById('setup-progress').classList.contains('failed'),
  });
  window.__seen = { progress: [], status: [], toasts: [] };
  new MutationObserver(() => {
    const p = progress();
    const last = window.__seen.progress[window.__seen.progress.length - 1];
    if (!last || last.label !== p.label || last.pct !== p.pct || last.meta !== p.meta || last.failed !== p.failed)
      window.__seen.progress.push(p);
  }).observe(document.getElementById('setup-progress'), { childList: true, characterData: true, subtree: true, attributes: true });
  new MutationObserver(() => window.__seen.status.push(document.getElementById('codex-pill').textContent))
    .observe(document.getElementById('codex-pill'), { childList: true, characterData: true, subtree: true });
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        window.__seen.toasts.push({ text: node.textContent.trim(), error: node.classList.contains('error') });
  }).observe(document.getElementById('toast-stack'), { childList: true });`;

function xdotool(...args) {
  execFileSync('xdotool', args.map(String));
}

// The drawn area of a window inside its client-side frame.
function contentArea(win) {
  const [x, y, width, height] = cardinals(win.id, '_NET_WM_OPAQUE_REGION');
  return width ? { x: win.x + x, y: win.y + y, width, height } : win;
}

describe('the real window tells the truth', { concurrency: false }, () => {
  let home;
  let peers;
  let driver;
  let session;
  let env;
  let shots;
  let failed = false;
  let bundleAway = '';

  const text = (css) => session.text(css);
  const seen = () => session.execute('return window.__seen;');
  const forget = () => session.execute('window.__seen.progress = []; window.__seen.status = []; window.__seen.toasts = [];');
  const codexDir = () => path.join(home, '.codex');
  const authJson = () => fs.readFileSync(path.join(codexDir(), 'auth.json'), 'utf8');

  async function shot(name) {
    await session.painted().catch(() => {});
    const file = path.join(shots, `truthful-${name}.png`);
    screenshot(file);
    return file;
  }

  const waitText = async (css, expected, ms = PAGE_MS) => {
    let last;
    await waitFor(`${css} to read "${expected}"`, async () => {
      last = await text(css);
      return expected instanceof RegExp ? expected.test(last ?? '') : last === expected;
    }, ms).catch((error) => {
      throw new Error(`${error.message}; it reads "${last}"`);
    });
    return last;
  };
  // A state of the progress panel seen since the last forget(); the step's end may follow it.
  const waitProgress = (label, ms = LONG_MS) =>
    waitFor(`the progress "${label}"`, async () => (await seen()).progress.some((p) => p.label === label) || null, ms);
  const waitToast = (expected, ms = LONG_MS) =>
    waitFor(`the toast "${expected}"`, async () => (await seen()).toasts.some((x) => x.text === expected) || null, ms);
  // Clicks a control once it can be clicked; a finished progress panel is let go first, since
  // the cards below it move up when it leaves.
  const click = (css, ms = PAGE_MS) =>
    waitFor(`${css} to take a click`, async () => {
      const ready = await session.execute(`
        const e = document.querySelector(arguments[0]);
        const panel = document.getElementById('setup-progress');
        const settled = !panel.classList.contains('show') || panel.classList.contains('failed') ||
          document.getElementById('setup-progress-pct').textContent !== '100%';
        return settled && !!e && !e.disabled && e.getClientRects().length > 0;`, [css]);
      if (!ready) return null;
      await session.click(css);
      return true;
    }, ms);
  const launcherIdle = () =>
    waitFor('the launcher to be idle', async () =>
      (await session.execute('return !document.querySelector(\'[data-action="start-codex"]\').disabled')) || null, LONG_MS);
  async function menuAction(button, action) {
    const entry = `.tool-menu.open [data-action="${action}"]`;
    const usable = () => session.execute(
      'const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.getClientRects().length > 0;', [entry]);
    await waitFor(`the menu entry ${action}`, async () => {
      if (!(await usable())) await session.click(button);
      return (await usable()) || null;
    }, LONG_MS);
    await session.click(entry);
  }
  async function signIn(username, password) {
    await click('#login-toggle-btn');
    await waitFor('the login dialog', () => session.execute("return document.getElementById('login-backdrop').classList.contains('open');"));
    await session.type('#username', username);
    await session.type('#password', password);
    await click('#login-submit-btn');
  }
  async function chooseRoute(name) {
    await click('#route-select-btn');
    const index = await waitFor(`the route ${name} in the menu`, () => session.execute(`
      const options = [...document.querySelectorAll('#route-menu .route-option')];
      const i = options.findIndex((o) => o.querySelector('.route-name').textContent === arguments[0]);
      return i >= 0 && document.getElementById('route-menu').classList.contains('open') ? i + 1 : null;`, [name]));
    await session.click(`#route-menu .route-option:nth-child(${index})`);
  }
  async function startProgram() {
    session = await driver.newSession(BINARY);
    await waitFor('the start-up messages', async () => (await text('#codex-pill')).includes('启动器就绪'), PAGE_MS);
    await session.execute(RECORDER);
  }

  // Each step runs only while the ones before it passed: they build on each other.
  const step = (name, body) =>
    test(name, async (t) => {
      if (failed) return t.skip('an earlier step failed');
      try {
        await body(t);
      } catch (error) {
        failed = true;
        if (session) t.diagnostic(await shot(`failed-${name.slice(0, 2).replace(/\W/g, '')}`).catch(() => ''));
        throw new Error(`${error.message}\nseen: ${JSON.stringify(await seen().catch(() => null))?.slice(-3000)}`);
      }
    });

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-truthful-'));
    shots = shotsDir();
    peers = await Peers.start(home);
    env = {
      ...process.env,
      HOME: home,
      PATH: `${peers.stubs}:${process.env.PATH}`,
      VELMORA_DEFAULT_BASE_URL: peers.relay,
      // Nothing listens there: a download fails at once.
      VELMORA_INSTALLER_HOST: 'http://127.0.0.1:9',
      VELMORA_RELEASE_API_URL: 'http://127.0.0.1:9/releases/latest',
    };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY']) delete env[name];
    driver = await Driver.start(env);
    await startProgram();
    console.log(`# screenshots in ${shots}`);
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    // A program that a failed step left running, and the stand-in Codex a step started (it
    // runs on after the program): every process whose command line names the bundle.
    const left = home && programPid(BINARY, home);
    if (left) process.kill(left, 'SIGKILL');
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || !peers) continue;
      try {
        if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(peers.bundle)) process.kill(Number(entry), 'SIGKILL');
      } catch {
        // gone
      }
    }
    if (peers) await peers.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  step('1. a sign-in that fails stays under the form: the relay down, a wrong password', async () => {
    const error = () => session.execute(`
      const box = document.getElementById('login-error');
      return box.hidden ? null : box.textContent;`);
    await peers.command('down 1');
    await signIn(peers.account.username, peers.account.password);
    const down = await waitFor('the failure under the form', error, PAGE_MS);
    // The toast has its 2.6 s; the text under the form stays after it.
    await waitFor('the toast to go', async () => (await session.execute("return document.querySelectorAll('#toast-stack .toast').length")) === 0, PAGE_MS);
    assert.equal(await error(), down);
    assert.equal(await text('#login-pill'), '未登录');
    await shot('1-login-relay-down');

    await peers.command('down 0');
    await session.type('#password', 'not the password');
    await click('#login-submit-btn');
    const wrong = await waitFor('the next failure under the form', async () => {
      const e = await error();
      return e && e !== down ? e : null;
    }, PAGE_MS);
    assert.match(wrong, /密码/);
    await shot('1-login-wrong-password');

    await session.type('#password', peers.account.password);
    await click('#login-submit-btn');
    await waitText('#login-pill', '已登录');
    assert.equal(await error(), null, 'a sign-in that went through leaves no failure behind');
  });

  step('2. an import on a slow relay says which page and token it is at', async () => {
    await peers.command('delay 400');
    await forget();
    await click('#step-import-api');
    // While it runs the text under the bar changes with each request, and the bar moves.
    await waitFor('the token writes to be told', async () =>
      (await seen()).progress.filter((p) => /令牌 GPT-/.test(p.meta)).length >= 3 || null, LONG_MS);
    await shot('2-import-on-a-slow-relay');
    await waitProgress('导入 API 完成');
    await peers.command('delay 0');
    const states = (await seen()).progress;
    const metas = [...new Set(states.map((p) => p.meta))];
    for (const pattern of [/^创建令牌 GPT-PLUS-1（1\/8）…$/, /（8\/8）…$/, /^核对已写入的令牌…（第 1 页）$/, /的密钥…$/]) {
      assert.ok(metas.some((m) => pattern.test(m)), `${pattern} among ${JSON.stringify(metas)}`);
    }
    const percents = states.map((p) => parseInt(p.pct, 10)).filter((n) => Number.isFinite(n) && n < 100);
    assert.ok(new Set(percents).size >= 5, `the bar moved: ${percents}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'and only forward');
    await waitText('#route-meta', '当前：GPT-PLUS-1');
  });

  step('3. switches without Codex: the status names the start as what failed, the route line is what Codex\'s files select', async () => {
    const bundle = peers.bundle;
    bundleAway = `${bundle}.away`;
    fs.renameSync(bundle, bundleAway);
    const alice = await peers.command(`keys ${peers.account.username}`);

    const cases = [
      { act: () => chooseRoute('GPT-PLUS-2'), done: '令牌已切换', shot: '3-route-switched-no-codex', meta: '当前：GPT-PLUS-2' },
      { act: () => click('#official-switch-label'), done: '已切换到官方渠道', shot: '3-official-on-no-codex', meta: '当前使用官方登录，下方 API 暂不生效' },
      { act: () => click('#official-switch-label'), done: '已恢复 API', shot: '3-official-off-no-codex', meta: '当前：GPT-PLUS-2' },
    ];
    for (const c of cases) {
      await launcherIdle();
      await forget();
      await c.act();
      const status = await waitText('#codex-pill', new RegExp(`^${c.done}，但启动 Codex 失败：`), LONG_MS);
      assert.equal(status, `${c.done}，但启动 Codex 失败：未找到 Codex，请先点击“获取 Codex”。`);
      const all = (await seen()).status;
      assert.ok(!all.some((s) => /^切换(令牌|渠道)失败/.test(s)), JSON.stringify(all));
      assert.equal(await text('#route-meta'), c.meta);
      await shot(c.shot);
    }
    // Codex's files select the route the page names.
    assert.ok(authJson().includes(alice['GPT-PLUS-2']), 'auth.json holds the key of GPT-PLUS-2');
  });

  step('4. the same import under another account: Codex\'s files follow the route the page names', async () => {
    await peers.command('account bob bob-password');
    await launcherIdle();
    await click('#login-toggle-btn'); // "退出"
    await waitText('#login-pill', '未登录');
    await signIn('bob', 'bob-password');
    await waitText('#login-pill', '已登录');
    await forget();
    await click('#step-import-api');
    await waitProgress('导入 API 完成');
    await waitText('#route-meta', '当前：GPT-PLUS-2');
    const bob = await peers.command('keys bob');
    const alice = await peers.command(`keys ${peers.account.username}`);
    assert.ok(bob['GPT-PLUS-2'] && bob['GPT-PLUS-2'] !== alice['GPT-PLUS-2']);
    await waitFor('auth.json to hold bob\'s key', () => authJson().includes(bob['GPT-PLUS-2']) || null, PAGE_MS);
    assert.ok(!authJson().includes(alice['GPT-PLUS-2']), 'the other account\'s key is gone from auth.json');
    await shot('4-reimported-under-another-account');
  });

  step('5. the tray\'s "打开 Codex" fails while the window is hidden: the window comes back with the failure', async () => {
    await launcherIdle();
    const win = mainWindow();
    assert.ok(win, 'the main window exists');
    await sendDeleteWindow(win.id);
    await waitFor('the window to be hidden', () => mapState(win.id) === 'IsUnMapped', PAGE_MS);
    const pid = programPid(BINARY, home);
    const menu = await waitFor('the tray menu on the session bus', () => trayMenu(pid), PAGE_MS);
    await forget();
    clickTrayItem(menu, '打开 Codex');
    await waitFor('the window to be shown again', () => mapState(win.id) === 'IsViewable', PAGE_MS);
    await waitText('#codex-pill', '启动 Codex 失败：未找到 Codex，请先点击“获取 Codex”。', PAGE_MS);
    assert.ok((await seen()).toasts.some((x) => x.error && /未找到 Codex/.test(x.text)));
    await shot('5-tray-start-failed-window-shown');
  });

  step('6. a failed download shows its failure, not a full bar at "100%"', async () => {
    await forget();
    await click('#step-install-codex');
    await click('[data-action="install-apple-silicon"]');
    await waitProgress('Codex 下载失败', PAGE_MS);
    // The bar from the download's first message on (the end of the step before may land late).
    const all = (await seen()).progress;
    const first = all.findIndex((p) => p.label === '正在准备下载 Codex 安装包…');
    assert.ok(first >= 0, JSON.stringify(all));
    const states = all.slice(first);
    const last = states[states.length - 1];
    assert.equal(last.pct, '失败');
    assert.equal(last.failed, true);
    assert.match(last.meta, /无法连接服务器/, 'the reason, as the user reads it');
    assert.ok(states.some((p) => p.label === '下载 Codex Apple 芯片版' && p.pct !== '失败'), JSON.stringify(states));
    assert.ok(!states.some((p) => p.pct === '100%'), JSON.stringify(states));
    await shot('6-download-failed');
  });

  step('7. a backup counts conversations; a large restore moves the bar through its validation and safety backup', async () => {
    const seeded = await peers.command('conversations');
    // About 150 MB of conversation text in the three rollouts.
    for (const file of seeded.files) {
      const fd = fs.openSync(path.join(codexDir(), file), 'a');
      for (let i = 0; i < 50; i++) {
        const blob = crypto.randomBytes(768 * 1024).toString('base64');
        fs.writeSync(fd, JSON.stringify({ type: 'event_msg', payload: { type: 'agent_message', message: blob } }) + '\n');
      }
      fs.closeSync(fd);
    }
    await forget();
    await menuAction('#conversation-tools-btn', 'backup-conversations');
    await waitToast('已备份 3 个对话（共 6 个对话文件）');
    await waitProgress('对话备份完成');
    await shot('7-backed-up');

    await forget();
    const before = new Set(findWindows('velmora').map((w) => w.id));
    await menuAction('#conversation-tools-btn', 'restore-conversations');
    const dialog = await waitFor('the restore confirmation', () => shownWindow('velmora', (windows) =>
      windows.find((w) => !before.has(w.id) && w.width >= 200 && w.height >= 80 && mapState(w.id) === 'IsViewable')), PAGE_MS);
    const area = contentArea(dialog);
    xdotool('mousemove', area.x + Math.round(area.width * 0.75), area.y + area.height - 22);
    xdotool('click', '1');
    xdotool('mousemove', 1, 1);
    let shotTaken = false;
    await waitFor('the restore to end', async () => {
      const s = await seen();
      if (!shotTaken && s.progress.some((p) => p.meta.startsWith('正在写入安全备份'))) {
        shotTaken = true;
        await shot('7-restore-safety-backup');
      }
      return s.toasts.some((x) => x.text === '本地对话恢复完成') || null;
    }, LONG_MS);
    const states = (await seen()).progress.filter((p) => p.label === '恢复本地对话');
    const at = (prefix) => states.filter((p) => p.meta.startsWith(prefix)).map((p) => parseInt(p.pct, 10));
    const validating = at('正在验证备份：已校验 ');
    const safety = at('正在写入安全备份（');
    assert.ok(validating.length >= 1 && validating.every((n) => n > 5 && n <= 20), `validation: ${validating}`);
    assert.ok(new Set(safety).size >= 2 && safety.every((n) => n >= 20 && n <= 35), `safety backup: ${safety}`);
    await shot('7-restored');
  });

  step('8. a start of Codex waits for its port without calling it a retry', async () => {
    fs.renameSync(bundleAway, peers.bundle);
    await launcherIdle();
    await forget();
    await click('[data-action="start-codex"]');
    await waitText('#codex-pill', 'Codex 已启动', LONG_MS);
    const statuses = (await seen()).status;
    assert.ok(statuses.includes('正在启动 Codex…'), JSON.stringify(statuses));
    assert.ok(!statuses.some((s) => s.includes('重试')), JSON.stringify(statuses));
    await shot('8-codex-started');
  });

  step('9. a start on a slow relay shows the stored account and its routes at once, and that the balance is being read', async () => {
    await launcherIdle();
    await session.delete();
    session = null;
    await waitFor('the program to end', () => programPid(BINARY, home) === null, PAGE_MS);
    await peers.command('delay 20000');
    session = await driver.newSession(BINARY);
    const early = await waitFor('the stored account with its routes', async () => {
      const s = await session.execute(`return {
        user: document.getElementById('user-value').textContent,
        pill: document.getElementById('login-pill').textContent,
        note: document.getElementById('balance-note').hidden ? null : document.getElementById('balance-note').textContent,
        route: document.getElementById('route-meta').textContent,
      };`);
      return s.note === '正在读取余额…' && s.route === '当前：GPT-PLUS-2' ? s : null;
    }, PAGE_MS);
    assert.equal(early.user, 'bob');
    assert.equal(early.pill, '已登录');
    await shot('9-slow-relay-at-start');
    await peers.command('delay 0');
    await waitFor('the balance to land', async () =>
      (await session.execute("return document.getElementById('balance-note').hidden")) || null, LONG_MS);
  });
});
