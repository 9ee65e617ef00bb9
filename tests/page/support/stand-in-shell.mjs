// Serves frontend/ to Chromium on a fake origin and stands in for the desktop shell's page API
// (window.__VELMORA_SHELL__): every invoke and listen is recorded, and the test delivers host
// messages to the subscribed handlers.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve, sep, extname } from 'node:path';
import { repoRoot } from './browser.mjs';

export const origin = 'http://velmora.test';
export const frontendDir = resolve(repoRoot, 'frontend');

// The main page as the program serves it at /index.html: joined at build time from
// frontend/main-page/ by tools/join_page.cmake. CTest names the build's joined file in
// VELMORA_MAIN_PAGE; a test run on its own joins the page with the same script.
let mainPageFile = process.env.VELMORA_MAIN_PAGE || '';
export function mainPagePath() {
  if (!mainPageFile) {
    const folder = mkdtempSync(join(tmpdir(), 'velmora-main-page-'));
    process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
    const file = join(folder, 'index.html');
    execFileSync('cmake', [
      `-DPAGE=${join(frontendDir, 'main-page', 'index.html')}`, `-DOUTPUT=${file}`,
      '-P', join(repoRoot, 'tools', 'join_page.cmake'),
    ], { stdio: ['ignore', 'ignore', 'inherit'] });
    mainPageFile = file;
  }
  return mainPageFile;
}

const defaultClockStart = new Date(2025, 2, 1, 9, 5, 33).getTime();

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.css': 'text/css; charset=utf-8',
};

// Answers every request to `origin` from frontend/, /index.html with the joined main page (or
// from `pages`, a map of path -> HTML text).
export async function serveFrontend(page, pages = {}) {
  await page.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const path = decodeURIComponent(url.pathname);
    if (Object.hasOwn(pages, path)) {
      await route.fulfill({ status: 200, contentType: contentTypes['.html'], body: pages[path] });
      return;
    }
    const joined = path === '/index.html';
    const file = joined ? mainPagePath() : resolve(join(frontendDir, path));
    if (!joined && !file.startsWith(frontendDir + sep)) {
      await route.fulfill({ status: 404, body: 'not found' });
      return;
    }
    try {
      const body = await readFile(file);
      await route.fulfill({
        status: 200,
        contentType: contentTypes[extname(file)] || 'application/octet-stream',
        body,
      });
    } catch {
      await route.fulfill({ status: 404, body: 'not found' });
    }
  });
}

// Runs in the page before any of its scripts.
function installStandIn(options) {
  const calls = [];
  const handlers = [];
  const rejections = [];
  let releaseSubscription = null;
  window.__standIn = {
    calls,
    invocations() {
      return calls.filter((c) => c.kind === 'invoke');
    },
    // Delivers one host message the way the shell emits "velmora:host-message".
    deliver(payload) {
      handlers
        .filter((h) => h.event === 'velmora:host-message')
        .forEach((h) => h.handler({ event: h.event, payload }));
    },
    rejectNext(error) {
      rejections.push(error);
    },
    subscriptionHeld() {
      return releaseSubscription !== null;
    },
    releaseSubscription() {
      if (releaseSubscription) releaseSubscription();
      releaseSubscription = null;
    },
    clear() {
      calls.length = 0;
    },
  };
  window.__VELMORA_SHELL__ = {
    invoke(command, args) {
      calls.push({ kind: 'invoke', command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      if (rejections.length) return Promise.reject(rejections.shift());
      return Promise.resolve(null);
    },
    listen(event, handler) {
      calls.push({ kind: 'listen', event });
      const entry = { event, handler };
      if (options.holdSubscription) {
        return new Promise((resolvePromise) => {
          releaseSubscription = () => {
            handlers.push(entry);
            resolvePromise(handlers.length);
          };
        });
      }
      handlers.push(entry);
      return Promise.resolve(handlers.length);
    },
  };
}

// A handle on the stand-in shell of one page.
export class StandInShell {
  constructor(page) {
    this.page = page;
  }
  // Every recorded listen and invoke, in order.
  calls() {
    return this.page.evaluate(() => window.__standIn.calls);
  }
  // The payloads of the handle_action invocations so far.
  async actions() {
    const calls = await this.page.evaluate(() => window.__standIn.invocations());
    return calls.map((c) => c.args && c.args.payload);
  }
  async actionNames() {
    return (await this.actions()).map((p) => p && p.action);
  }
  clear() {
    return this.page.evaluate(() => window.__standIn.clear());
  }
  deliver(...messages) {
    return this.page.evaluate((list) => list.forEach((m) => window.__standIn.deliver(m)), messages);
  }
  rejectNext(error) {
    return this.page.evaluate((e) => window.__standIn.rejectNext(e), error);
  }
  releaseSubscription() {
    return this.page.evaluate(() => window.__standIn.releaseSubscription());
  }
}

// Opens `path` on the fake origin in a new page of `browser` with the stand-in shell installed.
// options.clock installs Playwright's paused fake clock first (options.time: its local start time,
// 09:05:33 on 1 March 2025 unless given);
// options.holdSubscription keeps the shell's listen promise pending until releaseSubscription();
// options.noShell leaves the page without a shell; options.init runs one more init script;
// options.pages adds pages served beside frontend/.
export async function openPage(browser, path = 'index.html', options = {}) {
  const page = await browser.newPage();
  if (options.clock) {
    // Fake time stands still from here on and moves only by page.clock.runFor and the like.
    const start = options.time !== undefined ? new Date(options.time).getTime() : defaultClockStart;
    // Installed well before the pause point: a loaded machine may take seconds between the two
    // calls, and the pause can only move the clock forward.
    await page.clock.install({ time: start - 10 * 60 * 1000 });
    await page.clock.pauseAt(start);
  }
  await serveFrontend(page, options.pages || {});
  if (options.init) await page.addInitScript(options.init.fn, options.init.arg);
  if (!options.noShell) {
    await page.addInitScript(installStandIn, { holdSubscription: !!options.holdSubscription });
  }
  await page.goto(`${origin}/${path}`);
  return { page, shell: new StandInShell(page) };
}
