// The real program's page side, driven through WebKitWebDriver: the window as the page sees
// it, the asset scheme, the page API and the command round trip, and what a first run writes.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { BINARY, CONFIG_FOLDER, SOCKET_NAME, SOURCE_DIR, listTree, waitFor, clearKeychain } from './support/app.mjs';
import { Driver } from './support/webdriver.mjs';
import { findWindows, mapState } from './support/x11.mjs';

// Collects host messages in the page and sends one action; resolves with what postMessage
// resolved to and the messages seen within the wait.
const POST_AND_COLLECT = `
  const [payload, waitMs, done] = arguments;
  const seen = [];
  window.chrome.webview.addEventListener('message', (e) => seen.push(e.data));
  window.chrome.webview.postMessage(payload).then(
    (value) => setTimeout(() => done({ resolved: true, value: value === undefined ? 'undefined' : value, seen }), waitMs),
    (error) => done({ resolved: false, error: String(error), seen }));
`;

const FETCH_BASE64 = `
  const [address, done] = arguments;
  fetch(address).then(async (r) => {
    const bytes = new Uint8Array(await r.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    done({ status: r.status, type: r.headers.get('content-type'), base64: btoa(text) });
  }, (e) => done({ error: String(e) }));
`;

const INVOKE = `
  const [command, args, done] = arguments;
  window.__VELMORA_SHELL__.invoke(command, args).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, type: typeof error, error }));
`;

function xdotool(...args) {
  execFileSync('xdotool', args.map(String));
}

describe('the program under WebDriver', () => {
  let home;
  let driver;
  let session;
  let env;

  before(async () => {
    clearKeychain();
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-home-'));
    // A clean first run: the configuration folder comes from HOME, and so would every cache or
    // data folder that WebKit or GTK might want.
    env = { ...process.env, HOME: home };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[name];
    driver = await Driver.start(env);
    session = await driver.newSession(BINARY);
  });

  after(async () => {
    if (session) await session.delete().catch(() => {});
    if (driver) await driver.stop();
    fs.rmSync(home, { recursive: true, force: true });
    clearKeychain();
  });

  test('the page round trip works and a first run writes only the configuration folder', async () => {
    const answer = await session.executeAsync(POST_AND_COLLECT, [{ action: 'clear-logs' }, 300]);
    assert.equal(answer.resolved, true, JSON.stringify(answer));
    assert.equal(answer.value, 'undefined');
    assert.deepEqual(listTree(home), [
      '.config',
      `.config/${CONFIG_FOLDER}`,
      `.config/${CONFIG_FOLDER}/${SOCKET_NAME}`,
    ]);
  });

  test('an unknown action comes back as a host log message, its text unchanged', async () => {
    const name = 'no-such "引号" \u2028 </script> \\';
    const answer = await session.executeAsync(POST_AND_COLLECT, [JSON.stringify({ action: name }), 500]);
    assert.equal(answer.resolved, true);
    const logs = answer.seen.filter((m) => m.type === 'log' && m.message === `暂不支持的操作：${name}`);
    assert.equal(logs.length, 1, JSON.stringify(answer.seen));
    assert.equal(logs[0].level, 'error');
  });

  test('the page API rejects with the error text as a string', async () => {
    const cases = [
      { command: 'no_such_command', args: {}, error: 'command no_such_command not found' },
      {
        command: 'handle_action',
        args: {},
        error: 'invalid args `payload` for command `handle_action`: command handle_action missing required key payload',
      },
    ];
    for (const c of cases) {
      const answer = await session.executeAsync(INVOKE, [c.command, c.args]);
      assert.deepEqual(answer, { ok: false, type: 'string', error: c.error }, c.command);
    }
    const ok = await session.executeAsync(INVOKE, ['handle_action', { payload: { action: 'clear-logs' } }]);
    assert.deepEqual(ok, { ok: true, value: null });
  });

  test('the asset scheme serves the embedded files decompressed, and 404 for anything else', async () => {
    const table = [
      { key: '/inject/usage-core.js', file: 'frontend/inject/usage-core.js', type: 'text/javascript; charset=utf-8' },
      { key: '/shell-bridge.js', file: 'frontend/shell-bridge.js', type: 'text/javascript; charset=utf-8' },
      { key: '/payment.html', file: 'frontend/payment.html', type: 'text/html; charset=utf-8' },
      { key: '/app-logo.png', file: 'frontend/app-logo.png', type: 'image/png' },
      { key: '/support-qr.png', file: 'frontend/support-qr.png', type: 'image/png' },
    ];
    for (const entry of table) {
      // Relative to the main page, as the page itself addresses them.
      const answer = await session.executeAsync(FETCH_BASE64, [entry.key.slice(1)]);
      const expected = fs.readFileSync(path.join(SOURCE_DIR, entry.file));
      assert.equal(answer.status, 200, entry.key);
      assert.equal(answer.type, entry.type, entry.key);
      assert.ok(Buffer.from(answer.base64, 'base64').equals(expected), `${entry.key} is byte-equal to ${entry.file}`);
    }
    for (const missing of ['/inject/nothing.js', '/', '/index.html/']) {
      const answer = await session.executeAsync(FETCH_BASE64, [missing]);
      assert.equal(answer.status, 404, missing);
    }
  });

  test('the main window is 480 x 760, centred, no smaller than 420 x 620', async () => {
    const page = await session.execute(
      'return { href: location.href, width: innerWidth, height: innerHeight, api: typeof window.__VELMORA_SHELL__.listen }');
    assert.deepEqual(page, { href: 'velmora://localhost/index.html', width: 480, height: 760, api: 'function' });
    assert.deepEqual(await session.windowRect(), { x: 400, y: 132, width: 480, height: 760 });
    const shrunk = await session.setWindowRect({ width: 300, height: 300 });
    assert.deepEqual([shrunk.width, shrunk.height], [420, 620]);
  });

  test('"drag-window" sent on a mouse press moves the window with the pointer', async () => {
    // What the page's title bar does: a press sends "drag-window" while the button is held.
    await session.execute(`document.addEventListener('mousedown', (e) => {
      e.stopPropagation();
      window.chrome.webview.postMessage({ action: 'drag-window' }).then(() => {
        window.__drags = (window.__drags || 0) + 1;
      });
    }, true);`);
    const before = await session.windowRect();
    const start = { x: before.x + 200, y: before.y + 25 };
    xdotool('mousemove', start.x, start.y);
    xdotool('mousedown', 1);
    // The action has been answered once the shell started the drag.
    await waitFor('the drag to start', async () => (await session.execute('return window.__drags || 0')) === 1);
    const moves = [[60, 40], [120, 90], [150, 140]];
    for (const [dx, dy] of moves) xdotool('mousemove', start.x + dx, start.y + dy);
    xdotool('mouseup', 1);
    const [dx, dy] = moves.at(-1);
    const after = await waitFor('the window to follow the pointer', async () => {
      const r = await session.windowRect();
      return r.x === before.x + dx && r.y === before.y + dy ? r : null;
    }, 10000);
    assert.deepEqual([after.width, after.height], [before.width, before.height]);
  });

  test('"window-close" from the page hides the window and a second launch brings it back', async () => {
    const [win] = findWindows('velmora').filter((w) => w.name === 'Velmora Linux');
    assert.ok(win, 'the main window exists');
    assert.equal(mapState(win.id), 'IsViewable');
    const answer = await session.executeAsync(POST_AND_COLLECT, [{ action: 'window-close' }, 0]);
    assert.equal(answer.resolved, true);
    await waitFor('the window to be hidden', () => mapState(win.id) === 'IsUnMapped');

    const second = spawnSync(BINARY, [], { env, cwd: home, encoding: 'utf8', timeout: 20000 });
    assert.equal(second.status, 0, second.stderr);
    await waitFor('the window to be shown again', () => mapState(win.id) === 'IsViewable');
    // The page survived being hidden.
    assert.equal(await session.execute('return location.href'), 'velmora://localhost/index.html');
  });

  test('ending the WebDriver session ends the program', async () => {
    const socket = path.join(home, '.config', CONFIG_FOLDER, SOCKET_NAME);
    assert.ok(fs.existsSync(socket));
    await session.delete();
    session = null;
    // The program removes its single-instance socket as its loop ends.
    await waitFor('the program to end', () => !fs.existsSync(socket));
  });
});
