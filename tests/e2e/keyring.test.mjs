// The real program on a desktop without a keyring: its session bus has no Secret Service. The
// page still leaves its first state (balance, status, log) and names the missing keyring once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { BINARY, waitFor } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { screenshot, shotsDir } from './support/screen.mjs';

const NOT_AVAILABLE =
  '系统钥匙串不可用：没有找到正在运行的 Secret Service（例如 GNOME 钥匙串）。' +
  '登录和 API 令牌需要它来保存密钥，请启动钥匙串服务后重新打开 Velmora。';

// A session bus of its own, with no service that could be started on it. The program is
// stopped before its bus.
async function startBareBus(dir) {
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    config,
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
      '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>unix:path=${path.join(dir, 'bus')}</listen>` +
      '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  const exited = new Promise((resolve) => bus.once('exit', resolve));
  const stop = () => {
    if (bus.exitCode === null && bus.signalCode === null) bus.kill('SIGTERM');
    return exited;
  };
  try {
    await waitFor('the bus address', () => address.includes('\n'), 60000);
  } catch (error) {
    await stop();
    throw error;
  }
  return { address: address.trim(), stop };
}

// What the page shows, read from its own elements.
const PAGE_STATE = `
  const text = (id) => (document.getElementById(id) || {}).textContent || '';
  return {
    balance: text('balance-value'),
    status: text('codex-pill'),
    version: text('app-version'),
    log: Array.from(document.querySelectorAll('#log .line')).map((l) => ({ text: l.textContent, err: l.classList.contains('err') })),
  };
`;

test('without a Secret Service the page starts and names the missing keyring once', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-keyring-'));
  let bus;
  let driver;
  let session;
  t.after(async () => {
    // The session first: deleting it closes the window, which ends the program; its bus last.
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    if (bus) await bus.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  bus = await startBareBus(home);
  const env = { ...process.env, HOME: home, DBUS_SESSION_BUS_ADDRESS: bus.address };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[name];

  driver = await Driver.start(env);
  session = await driver.newSession(BINARY);

  const ready = 'Velmora macOS Shell 启动器就绪。';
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
  const shot = screenshot(path.join(shotsDir(), 'keyring-missing.png'));
  t.diagnostic(`screenshot: ${shot}`);

  assert.equal(state.balance, '$0', 'the balance left its first state');
  assert.equal(state.status, 'macOS Shell 启动器就绪');
  assert.equal(state.version, 'v1.0.30');
  const failures = state.log.filter((l) => l.err).map((l) => l.text.replace(/^\[[^\]]*\] /, ''));
  assert.deepEqual(failures, [`操作失败：${NOT_AVAILABLE}`], 'the cause is told once, in Chinese');
  const toasts = await session.execute(
    `return Array.from(document.querySelectorAll('#toast-stack .toast')).map((e) => e.textContent);`,
  );
  assert.ok(toasts.every((x) => x === NOT_AVAILABLE), JSON.stringify(toasts));
});
