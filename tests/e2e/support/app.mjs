// Starting the real program under the test display with a fresh HOME, and waiting on it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { findWindows, shownWindow } from './x11.mjs';

export const BINARY = process.env.VELMORA_BIN;
// The program refuses this machine as a payment provider or an endpoint, judged by the address.
// The tests' relays and payment providers listen on 127.0.0.2, which every program these tests
// start (its environment is copied from this one) takes for another machine's address; every
// other loopback address stays this machine's.
process.env.VELMORA_NOT_LOCAL_ADDRESSES = '127.0.0.2';
export const SOURCE_DIR = process.env.VELMORA_SOURCE_DIR || path.resolve(import.meta.dirname, '../../..');
export const CONFIG_FOLDER = 'top.halvorin.velmora';
export const SOCKET_NAME = '.velmora-instance.sock';
// The keychain service of the program's items.
export const KEYCHAIN_SERVICE = 'top.halvorin.velmora';

// The X instance name of the program's windows, and its main window's title.
export const WINDOW_INSTANCE = 'velmora';
export const MAIN_WINDOW_TITLE = 'Velmora Linux';

// The program's one main window among `windows`; null when there is none, or more than one.
export function mainWindowOf(windows) {
  const main = windows.filter((w) => w.name === MAIN_WINDOW_TITLE);
  return main.length === 1 ? main[0] : null;
}

export function mainWindow() {
  return mainWindowOf(findWindows(WINDOW_INSTANCE));
}

// The main window once it is mapped, with the place it has then; null until then.
export function shownMainWindow() {
  return shownWindow(WINDOW_INSTANCE, mainWindowOf);
}

// Removes the program's items from the test run's keyring. Every test of the run shares that
// keyring (a HOME of its own does not give it one), so a test that starts the program clears
// them before and after: none starts signed in with the account that another one left there.
export function clearKeychain() {
  const r = spawnSync('secret-tool', ['clear', 'service', KEYCHAIN_SERVICE], { encoding: 'utf8', timeout: 60000 });
  if (r.error) throw r.error;
  // Status 1 without a message: there was nothing to clear.
  if (r.status !== 0 && !(r.status === 1 && r.stderr.trim() === '')) {
    throw new Error(`secret-tool clear ended with ${r.status ?? r.signal}: ${r.stderr}`);
  }
}

// A fresh HOME with its own XDG_CONFIG_HOME and no items of the program in the keyring, then
// and after the test; `env` is the program's environment.
export function makeHome(t) {
  clearKeychain();
  t.after(clearKeychain);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-home-'));
  const config = path.join(home, 'config');
  fs.mkdirSync(config);
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: config };
  return { home, config, configDir: path.join(config, CONFIG_FOLDER), env };
}

export async function waitFor(what, probe, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

// A failure handler that adds the program's last output to the error's message.
export function withProgramOutput(app) {
  return (error) => {
    throw new Error(`${error.message}\nthe program's output:\n${app.stderr.slice(-4000)}`);
  };
}

// Starts the program; the returned handle collects its output and stops it at the end.
export function launch(t, env, args = []) {
  const child = spawn(BINARY, args, { env, cwd: env.HOME || os.tmpdir(), stdio: ['ignore', 'pipe', 'pipe'] });
  const app = {
    child,
    stdout: '',
    stderr: '',
    exited: new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))),
    running: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (app.running()) child.kill('SIGTERM');
      return app.exited;
    },
  };
  child.stdout.on('data', (d) => (app.stdout += d));
  child.stderr.on('data', (d) => (app.stderr += d));
  t.after(() => app.stop());
  return app;
}

// Every path below `root`, relative to it, sorted.
export function listTree(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      out.push(path.relative(root, full));
      if (entry.isDirectory()) walk(full);
    }
  };
  walk(root);
  return out.sort();
}

// The processes below `pid` (the program's, or those of the WebDriver that started it) whose
// name starts with `name`.
export function descendants(pid, name) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .map(([p, pp, comm]) => ({ pid: +p, ppid: +pp, comm }));
  const below = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) {
      if (below.has(r.ppid) && !below.has(r.pid)) {
        below.add(r.pid);
        grew = true;
      }
    }
  }
  return rows.filter((r) => below.has(r.pid) && r.comm.startsWith(name)).map((r) => r.pid);
}
