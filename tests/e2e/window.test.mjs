// The real program under the X display: its main window, what it shows before the page has
// painted, closing it, a second launch and the single-instance socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { BINARY, SOCKET_NAME, descendants, launch, mainWindow, makeHome, shownMainWindow, waitFor, withProgramOutput } from './support/app.mjs';
import { cardinals, findWindows, mapState, openDisplay, sendDeleteWindow } from './support/x11.mjs';
import { dominantColour, pixel, screenshot, shotsDir } from './support/screen.mjs';

const SCREEN = { width: 1280, height: 1024 };
// The window's background, the page's own.
const BACKGROUND = 'F5F5F7';

// The page area inside the window's client-side frame: _NET_WM_OPAQUE_REGION is x, y, w, h.
function contentArea(win) {
  const [x, y, width, height] = cardinals(win.id, '_NET_WM_OPAQUE_REGION');
  return { x: win.x + x, y: win.y + y, width, height };
}

function canConnect(socket) {
  return new Promise((resolve) => {
    const c = net.createConnection(socket);
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

async function startAndWaitForMain(t, env) {
  const app = launch(t, env);
  const win = await waitFor('the main window to be shown', () => {
    assert.ok(app.running(), `the program ended: ${app.stderr}`);
    return shownMainWindow();
  });
  return { app, win };
}

test('the main window opens centred at 480 x 760 in #F5F5F7 with its window buttons at (16, 17)', async (t) => {
  const { env } = makeHome(t);
  const { app, win } = await startAndWaitForMain(t, env);
  const area = contentArea(win);
  assert.equal(area.width, 480);
  assert.equal(area.height, 760);
  assert.ok(Math.abs(area.x + area.width / 2 - SCREEN.width / 2) <= 1, `centred horizontally: ${JSON.stringify(area)}`);
  assert.ok(Math.abs(area.y + area.height / 2 - SCREEN.height / 2) <= 1, `centred vertically: ${JSON.stringify(area)}`);

  // The close button (12 px across) sits at (16, 17) of the page area. GTK draws it over the
  // page; the rest is the window's background colour until the page paints, and the page's own
  // after that (its title bar, a card, its bottom bar), whichever the screenshot caught.
  const file = path.join(shotsDir(), 'main-window.png');
  const points = {
    besideButtons: { at: [8, 23], page: 'F6F6F8' },
    middle: { at: [240, 380], page: 'FEFEFE' },
    corner: { at: [470, 750], page: 'F6F6F8' },
  };
  const colours = await waitFor('the window buttons to be drawn', () => {
    assert.ok(app.running(), `the program ended: ${app.stderr}`);
    screenshot(file);
    const button = pixel(file, area.x + 16 + 6, area.y + 17 + 6);
    // Thrown, the colour seen last is in the message of a wait that times out.
    if (button !== 'FF5F57') throw new Error(`the close button's middle is #${button} in ${file}`);
    return Object.fromEntries(
      Object.entries(points).map(([name, { at: [dx, dy] }]) => [name, pixel(file, area.x + dx, area.y + dy)]),
    );
  }).catch(withProgramOutput(app));
  for (const [name, { page }] of Object.entries(points)) {
    assert.ok([BACKGROUND, page].includes(colours[name]), `${name} is #${colours[name]} (${file})`);
  }
});

function savePng(frame, file) {
  execFileSync('convert', ['-size', `${frame.width}x${frame.height}`, '-depth', '8', 'bgra:-', '-alpha', 'off', file], {
    input: frame.data,
  });
  return file;
}

// From the moment the main window is mapped until the page has drawn its cards, every frame is
// the page's background (#F5F5F7) or the page: a window that is mostly one other colour (the
// black or white of a window nothing has drawn into yet, a theme's colour) is a flash.
test('from the moment it is mapped until the page has painted, the window shows only its background or the page', async (t) => {
  const { env } = makeHome(t);
  const x = await openDisplay();
  t.after(() => x.close());
  const app = launch(t, env);

  // Polled without pause: the first look must come right after the window is mapped.
  const end = Date.now() + 90000;
  let win = null;
  while (!win) {
    assert.ok(app.running(), `the program ended: ${app.stderr}`);
    assert.ok(Date.now() < end, 'the main window was never mapped');
    for (const id of await x.children()) {
      if (!(await x.viewable(id)) || (await x.wmClass(id))[0] !== 'velmora') continue;
      if ((await x.title(id)) === 'Velmora Linux') win = id;
    }
  }

  const mapped = Date.now();
  const frames = [];
  for (;;) {
    assert.ok(Date.now() < end, `the page never painted (${frames.length} frames looked at)`);
    const frame = await x.pixels(await x.geometry(win));
    const { colour, share } = dominantColour(frame);
    frames.push({ at: Date.now() - mapped, colour, share });
    if (share > 0.5 && colour !== BACKGROUND) {
      const file = savePng(frame, path.join(shotsDir(), 'window-before-paint.png'));
      assert.fail(`frame ${frames.length}, ${frames.at(-1).at} ms after the window was mapped, was ` +
        `${(share * 100).toFixed(0)} % #${colour}, neither its background nor the page (${file})`);
    }
    // Once the page has painted, its cards cover most of the background.
    if (colour !== BACKGROUND || share < 0.5) break;
  }
  t.diagnostic(`${frames.length} frames over ${frames.at(-1).at} ms until the page painted; the first was ` +
    `${(frames[0].share * 100).toFixed(0)} % #${frames[0].colour}`);
});

// The page has painted once its cards cover most of the background.
async function pagePainted(x, win) {
  const { colour, share } = dominantColour(await x.pixels(await x.geometry(win)));
  return colour !== BACKGROUND || share < 0.5;
}

test('when the page\'s web process crashes, the window loads its page again', async (t) => {
  const { env } = makeHome(t);
  const x = await openDisplay();
  t.after(() => x.close());
  const { app, win } = await startAndWaitForMain(t, env);
  await waitFor('the page to paint', () => pagePainted(x, win.id));
  const [first] = await waitFor('the web process', () => {
    const pids = descendants(app.child.pid, 'WebKitWebProces');
    return pids.length === 1 ? pids : null;
  });

  // Killed from outside (WebKit's own handler ignores a SIGSEGV that no fault raised), the
  // process ends as a crash does.
  process.kill(first, 'SIGKILL');
  const second = await waitFor('a new web process', () => {
    assert.ok(app.running(), `the program ended: ${app.stderr}`);
    return descendants(app.child.pid, 'WebKitWebProces').find((pid) => pid !== first);
  }).catch(withProgramOutput(app));
  assert.ok(second);
  await waitFor('the page to paint again', () => pagePainted(x, win.id));
  assert.match(app.stderr, /the page of window `main` crashed; reloading it/);
});

test('closing the main window hides it; a second launch ends and brings it back', async (t) => {
  const { env, configDir } = makeHome(t);
  const { app, win } = await startAndWaitForMain(t, env);
  const socket = path.join(configDir, SOCKET_NAME);
  await waitFor('the single-instance socket', () => fs.existsSync(socket));
  assert.equal(fs.statSync(socket).mode & 0o777, 0o600);

  await sendDeleteWindow(win.id);
  await waitFor('the window to be hidden', () => mapState(win.id) === 'IsUnMapped');
  assert.ok(app.running(), 'closing the main window does not end the program');

  const started = Date.now();
  const second = spawnSync(BINARY, [], { env, cwd: env.HOME, encoding: 'utf8', timeout: 20000 });
  const elapsed = Date.now() - started;
  assert.equal(second.error, undefined, `the second launch ended (after ${elapsed} ms)`);
  assert.equal(second.status, 0, second.stderr);
  t.diagnostic(`second launch ended after ${elapsed} ms`);

  await waitFor('the window to be shown again', () => mapState(win.id) === 'IsViewable');
  assert.equal(mainWindow()?.id, win.id, 'the same window came back; no second one was opened');
  assert.ok(app.running());

  // Ended by a signal, the program removes its socket.
  const { signal, code } = await app.stop();
  assert.ok(signal === null && code !== 0, `ended through its own loop (code ${code}, signal ${signal})`);
  assert.equal(fs.existsSync(socket), false);
});

test('a socket file left by a killed instance does not stop the next start', async (t) => {
  const { env, configDir } = makeHome(t);
  const socket = path.join(configDir, SOCKET_NAME);
  const first = await startAndWaitForMain(t, env);
  await waitFor('the single-instance socket', () => fs.existsSync(socket));
  first.app.child.kill('SIGKILL');
  await first.app.exited;
  assert.ok(fs.existsSync(socket), 'a killed instance leaves its socket behind');

  const { app } = await startAndWaitForMain(t, env);
  await waitFor('the new instance to listen', () => canConnect(socket));
  const second = spawnSync(BINARY, [], { env, cwd: env.HOME, encoding: 'utf8', timeout: 20000 });
  assert.equal(second.status, 0, 'the new instance took the launch over');
  assert.ok(app.running());
  assert.equal(findWindows('velmora').filter((w) => w.name === 'Velmora Linux').length, 1);
});
