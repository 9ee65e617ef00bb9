// The Codex-shaped fixture page for the injected page scripts, and a stand-in for the host.
//
// The stand-in defines the binding __corvaneBridge in the page before any script runs, records
// every request and answers the way the host does: by evaluating
// window.__corvaneResolve(<the reply message as a JSON string literal>).
import { readFileSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { repoRoot } from './browser.mjs';

export const fixtureDir = join(repoRoot, 'tests', 'fixtures', 'codex-page');
export const fixtureOrigin = 'http://codex.test';
export const activeThreadId = '019a5e2c-41d3-7b20-9c1e-5f3a2b7d8e01';
export const fixtureThreadIds = [
  activeThreadId,
  '019a5d10-8a6f-7c44-b2d9-0e4c6a1f3b72',
  '019a5b77-02c8-7e91-8f35-d6b0a94c2e13',
];
// A fixed page clock for the tests that install fake timers.
export const clockStart = new Date('2025-06-01T08:00:00Z');

export const injectedScriptNames = ['bridge.js', 'balance-overlay.js', 'context-bar.js', 'thread-delete.js'];

export function injectScript(name) {
  return readFileSync(join(repoRoot, 'frontend', 'inject', name), 'utf8');
}

// The four injected scripts joined the way the attach joins them.
export function enhancementScript() {
  return injectedScriptNames.map(injectScript).join('\n;\n');
}

// Records the page's setInterval and setTimeout calls (after fake timers, when installed).
const timerLogScript = `(() => {
  const log = [];
  Object.defineProperty(window, '__testTimerLog', { value: log });
  const setIntervalOriginal = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    log.push({ kind: 'interval', ms: Number(ms) || 0 });
    return setIntervalOriginal.call(this, fn, ms, ...rest);
  };
})();`;

const standInHostScript = `(() => {
  const host = { requests: [], replies: Object.create(null), queues: Object.create(null) };
  Object.defineProperty(window, '__standInHost', { value: host });
  window.__corvaneBridge = function (json) {
    const request = JSON.parse(json);
    host.requests.push(request);
    const queue = host.queues[request.path];
    const result = queue && queue.length ? queue.shift() : host.replies[request.path];
    if (result === undefined) return;
    // The host answers later, through its own evaluation in the page.
    Promise.resolve().then(() => {
      window.__corvaneResolve(JSON.stringify({ id: request.id, result }));
    });
  };
})();`;

export class StandInHost {
  constructor(page) {
    this.page = page;
  }

  // Every later request for path gets this result (undefined: requests wait for answer()).
  async reply(path, result) {
    await this.page.evaluate(([p, r]) => {
      if (r === undefined) delete window.__standInHost.replies[p];
      else window.__standInHost.replies[p] = r;
    }, [path, result]);
  }

  // The next requests for path get these results in turn, before any reply() result.
  async replyInTurn(path, results) {
    await this.page.evaluate(([p, rs]) => {
      window.__standInHost.queues[p] = (window.__standInHost.queues[p] || []).concat(rs);
    }, [path, results]);
  }

  async requests(path) {
    const all = await this.page.evaluate(() => window.__standInHost.requests);
    return path === undefined ? all : all.filter((r) => r.path === path);
  }

  // Answers one request exactly the way the host does.
  async answer(id, result) {
    const message = JSON.stringify({ id, result });
    await this.page.evaluate(`window.__corvaneResolve(${JSON.stringify(message)})`);
  }
}

// Opens the fixture in a new page of the browser. Options: host (install the stand-in binding,
// default true), clock (install fake timers, default true), hash (the address's fragment),
// viewport, routes ({ '/path': { contentType, body } } served on the fixture's origin),
// newDocumentScripts (texts evaluated at the start of every document, after the stand-in).
export async function openCodexPage(browser, options = {}) {
  const {
    host = true, clock = true, hash = '', viewport = { width: 1200, height: 800 }, routes = {},
    newDocumentScripts = [],
  } = options;
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await page.route(`${fixtureOrigin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (routes[path]) {
      await route.fulfill({ status: 200, ...routes[path] });
      return;
    }
    const file = normalize(join(fixtureDir, path));
    if (!file.startsWith(fixtureDir)) {
      await route.fulfill({ status: 404, body: '' });
      return;
    }
    try {
      await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: readFileSync(file) });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  if (clock) {
    // Frozen at clockStart: timers fire only when a test runs the clock on.
    // Installed well before the pause point: a loaded machine may take seconds between the two
    // calls, and the pause can only move the clock forward.
    await page.clock.install({ time: clockStart.getTime() - 10 * 60 * 1000 });
    await page.clock.pauseAt(clockStart);
  }
  await page.addInitScript(timerLogScript);
  if (host) await page.addInitScript(standInHostScript);
  for (const script of newDocumentScripts) await page.addInitScript(script);
  await page.goto(`${fixtureOrigin}/index.html${hash}`);
  return { page, host: host ? new StandInHost(page) : null };
}

export async function evaluateScripts(page, names) {
  for (const name of names) await page.evaluate(injectScript(name));
}

// How many intervals of each period the page has started, e.g. { 2000: 1, 15000: 1 }.
export async function intervalCounts(page) {
  const log = await page.evaluate(() => window.__testTimerLog);
  const counts = {};
  for (const entry of log) if (entry.kind === 'interval') counts[entry.ms] = (counts[entry.ms] || 0) + 1;
  return counts;
}
