// The real program on a desktop whose keyring cannot be used at first: a session bus without a
// Secret Service, and a gnome-keyring daemon whose login keyring is locked, where the desktop's
// own prompter (gcr-prompter, started by the bus) asks for the password on the test display and
// the test types it or cancels. Either way the page leaves its first state (balance, status,
// log); when the keyring stays unusable it names the cause once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { BINARY, waitFor } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { screenshot, shotsDir } from './support/screen.mjs';

const LOCKED =
  '系统钥匙串已锁定，未能解锁。登录和 API 令牌需要它来保存密钥，' +
  '请解锁钥匙串后重新打开 Velmora。';
const NOT_AVAILABLE =
  '系统钥匙串不可用：没有找到正在运行的 Secret Service（例如 GNOME 钥匙串）。' +
  '登录和 API 令牌需要它来保存密钥，请启动钥匙串服务后重新打开 Velmora。';

// Stops a child process and waits for its end.
function stopper(child) {
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
}

// A session bus of its own. Bare, no service can be started on it; otherwise it starts the
// desktop's services (the prompter among them) on the test display.
async function startBus(dir, { bare }) {
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    config,
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
      '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>unix:path=${path.join(dir, 'bus')}</listen>` +
      (bare ? '' : '<servicedir>/usr/share/dbus-1/services</servicedir>') +
      '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  const stop = stopper(bus);
  try {
    await waitFor('the bus address', () => address.includes('\n'), 60000);
  } catch (error) {
    await stop();
    throw error;
  }
  return { address: address.trim(), stop };
}

const LOGIN_PASSWORD = 'velmora-login';

// gnome-keyring-daemon on that bus with a login keyring made from LOGIN_PASSWORD, locked.
async function startLockedKeyring(dir, address) {
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: address,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
  };
  fs.mkdirSync(env.XDG_DATA_HOME);
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--components=secrets', '--unlock'], {
    env, stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end(LOGIN_PASSWORD);
  const stop = stopper(daemon);
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
    '--object-path', '/org/freedesktop/secrets', ...args], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const login = '/org/freedesktop/secrets/collection/login';
  // Asking the bus, not the name: a call to a name nobody owns yet would have the bus start a
  // second keyring daemon of its own.
  const owned = () => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
    'org.freedesktop.secrets'], { env, encoding: 'utf8' }).includes('true');
  try {
    await waitFor('the keyring daemon', owned, 60000);
    await waitFor('the login keyring', () => gdbus('--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default')
      .includes(login), 60000);
    gdbus('--method', 'org.freedesktop.Secret.Service.Lock', `['${login}']`);
  } catch (error) {
    await stop();
    throw error;
  }
  return { stop };
}

// The desktop prompter's window on the test display, once it is there.
function prompterWindow() {
  try {
    return execFileSync('xdotool', ['search', '--name', '^Unlock Login Keyring$'], { encoding: 'utf8' })
      .trim().split('\n')[0] || null;
  } catch {
    return null; // xdotool search exits 1 while nothing matches
  }
}

// What the page shows, read from its own elements.
const PAGE_STATE = `
  const text = (id) => (document.getElementById(id) || {}).textContent || '';
  return {
    balance: text('balance-value'),
    status: text('codex-pill'),
    version: text('app-version'),
    note: document.getElementById('balance-note').hidden ? null : text('balance-note'),
    log: Array.from(document.querySelectorAll('#log .line')).map((l) => ({ text: l.textContent, err: l.classList.contains('err') })),
  };
`;

const cases = [
  { name: 'without a Secret Service the page starts and names the missing keyring once',
    bare: true, failure: NOT_AVAILABLE, shot: 'keyring-missing' },
  { name: 'a locked keyring is unlocked at the desktop\'s own prompt and the page starts clean',
    answer: 'password', failure: null, shot: 'keyring-unlocked' },
  { name: 'a locked keyring whose prompt is cancelled: the page starts and names the locked keyring once',
    answer: 'cancel', failure: LOCKED, shot: 'keyring-cancelled' },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-keyring-'));
    let bus;
    let keyring;
    let driver;
    let session;
    t.after(async () => {
      // The session first: deleting it closes the window, which ends the program; its bus last.
      if (session) await session.delete().catch(() => {});
      if (driver) await driver.stop();
      if (keyring) await keyring.stop();
      if (bus) await bus.stop();
      fs.rmSync(home, { recursive: true, force: true });
    });
    bus = await startBus(home, { bare: !!c.bare });
    if (c.answer) keyring = await startLockedKeyring(home, bus.address);
    const env = { ...process.env, HOME: home, DBUS_SESSION_BUS_ADDRESS: bus.address };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[name];

    driver = await Driver.start(env);
    // The start reads the keyring in the background: the page is up while the prompt waits,
    // and the prompt is answered after the page has been read. The program waits two minutes
    // for an answer, and so may the session.
    const opening = driver.newSession(BINARY, { limitMs: 150000 });
    let openingFailed = null;
    opening.catch((error) => (openingFailed = error));
    if (c.answer) {
      const seen = await waitFor('the desktop\'s unlock prompt', () => (openingFailed ? { openingFailed } : prompterWindow()), 120000)
        .catch((error) => ({ error }));
      if (typeof seen !== 'string') {
        t.diagnostic(`the display without a prompt: ${screenshot(path.join(shotsDir(), `${c.shot}-no-prompt.png`))}`);
        throw seen.error ?? new Error(`the program's start ended before its unlock prompt was seen: ${seen.openingFailed}`);
      }
      const win = seen;
      // While the prompt waits the page is there and says what it waits for.
      session = await opening;
      const waiting = await waitFor('the page to say the keyring waits', async () => {
        const s = await session.execute(PAGE_STATE);
        return s.note && s.note.startsWith('正在等待系统钥匙串解锁') ? s : null;
      }, 60000);
      assert.equal(waiting.status, '正在等待系统钥匙串…');
      await session.painted();
      t.diagnostic(`prompt: ${screenshot(path.join(shotsDir(), `${c.shot}-prompt.png`))}`);
      try {
        execFileSync('xdotool', ['windowfocus', '--sync', win]);
      } catch {
        // Without a window manager the prompter already has the keyboard.
      }
      if (c.answer === 'password') execFileSync('xdotool', ['type', '--delay', '20', LOGIN_PASSWORD]);
      execFileSync('xdotool', ['key', c.answer === 'password' ? 'Return' : 'Escape']);
    }
    if (!session) session = await opening;

    const ready = 'Velmora Linux Shell 启动器就绪。';
    const state = await waitFor(
      'the page to show its started state',
      async () => {
        const s = await session.execute(PAGE_STATE);
        return s.log.some((l) => l.text.endsWith(ready)) ? s : null;
      },
      120000,
    );
    await session.executeAsync(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    );
    t.diagnostic(`screenshot: ${screenshot(path.join(shotsDir(), `${c.shot}.png`))}`);

    assert.equal(state.balance, '$--', 'signed out, the page shows no balance');
    assert.equal(state.status, 'Linux Shell 启动器就绪');
    assert.equal(state.version, 'v1.0.30');
    const failures = state.log.filter((l) => l.err).map((l) => l.text.replace(/^\[[^\]]*\] /, ''));
    assert.deepEqual(failures, c.failure ? [`操作失败：${c.failure}`] : [], 'the cause is told once, in Chinese');
    const toasts = await session.execute(
      `return Array.from(document.querySelectorAll('#toast-stack .toast')).map((e) => e.textContent);`,
    );
    assert.ok(toasts.every((x) => x === c.failure), JSON.stringify(toasts));
    // After its toast the failure stays where the user looks: under the balance, and in the
    // login dialog, which needs the keyring.
    await waitFor('the toasts to go', async () => (await session.execute(
      "return document.querySelectorAll('#toast-stack .toast').length")) === 0, 60000);
    assert.equal((await session.execute(PAGE_STATE)).note, c.failure);
    await session.click('#login-toggle-btn');
    const dialogError = await session.execute(
      "const e = document.getElementById('login-error'); return e.hidden ? null : e.textContent;");
    assert.equal(dialogError, c.failure);
    await session.painted();
    t.diagnostic(`screenshot: ${screenshot(path.join(shotsDir(), `${c.shot}-card-and-dialog.png`))}`);
    if (c.answer) {
      assert.equal(prompterWindow(), null, 'the prompt was shown once and is gone');
      // The vault's upkeep stored the vault exactly when the keyring was unlocked.
      const found = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
        '--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems',
        "{'service': 'top.halvorin.velmora', 'account': 'token-vault-v2'}"],
      { env, encoding: 'utf8' });
      assert.equal(/collection\/login\/\d+/.test(found), c.answer === 'password', found);
    }
  });
}
