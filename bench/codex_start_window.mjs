// Starting Codex, switching its route and the main page's start, in the real window under the
// virtual display, driven through WebKitWebDriver by clicks on the page's own controls as the
// end-to-end tests drive it, against road_peers' fake relay and stand-in Codex.app (headless
// Chromium on the Codex-shaped fixture page). Each figure stands beside its floor, measured in
// the same run in alternating pairs:
//   start, no Codex running:   the click on "启动 Codex" until the balance pill (with the
//                              balance, not "--") is in the stand-in's page, against the same
//                              bundle opened with the same arguments until its page's
//                              DOMContentLoaded is seen over DevTools
//   start, Codex running:      the same with Codex running (the program quits it first),
//                              against TERM to Codex, the wait until it has gone, then the floor
//   route, no Codex running:   the click on another route until config.toml and auth.json are
//                              both in place with it, against `cp` of the two files and `sync`
//   route, Codex running:      the same with Codex running, against TERM, the wait, cp + sync
//   reload:                    the stand-in's page reloads until the pill, the context bar and
//                              every delete button are back (goal: 0.5 s)
//   at rest:                   DevTools messages a minute with the page enhanced, beside the
//                              page scripts' own binding calls and their answers (goal: 120),
//                              as the stand-in's counting relay counts them on the port
//   main page:                 the program's spawn until its main page's DOMContentLoaded,
//                              against a plain WebKitGTK window (bench/support/plain_window.cpp)
//                              on the same built index.html, both started by the driver
// A click's time is the page's own time stamp of the click event, so the driver's round trip
// does not count; the ends are seen by polling (the stand-in's page over one DevTools connection,
// the two files' inodes) every few milliseconds.
// Run by bench/codex_start_window.sh, which sets up the desktop; rounds: VELMORA_BENCH_ROUNDS (5),
// the time at rest: VELMORA_BENCH_REST (30 seconds).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { BINARY, descendants, waitFor } from '../tests/e2e/support/app.mjs';
import { Driver, freePort } from '../tests/e2e/support/webdriver.mjs';
import { Peers } from '../tests/e2e/support/peers.mjs';
import { openPage } from '../tests/e2e/support/devtools.mjs';
import { programPid } from '../tests/e2e/support/tray.mjs';

const ROUNDS = Number(process.env.VELMORA_BENCH_ROUNDS || 5);
const REST_S = Number(process.env.VELMORA_BENCH_REST || 30);
const PLAIN_WINDOW = process.env.VELMORA_PLAIN_WINDOW;
const MAIN_PAGE = process.env.VELMORA_MAIN_PAGE;
const OPEN = path.join(path.dirname(BINARY), 'open');
// Limits of the waits (never a figure): a page update, and a whole start of the stand-in.
const PAGE_MS = 30000;
const CODEX_MS = 120000;
// How often an end is looked for.
const POLL_MS = 2;

const epoch = () => performance.timeOrigin + performance.now();

class Figures {
  constructor() {
    this.times = [];
  }
  add(ms) {
    this.times.push(ms);
  }
  median() {
    const s = [...this.times].sort((a, b) => a - b);
    const n = s.length;
    return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  min() {
    return Math.min(...this.times);
  }
  max() {
    return Math.max(...this.times);
  }
}

// What the stand-in's page shows, read in its main world (the page scripts' nodes are in the
// one document every world shares). A page that was seen before carries window.__benchOld.
const FRESH = 'window.__benchOld === undefined';
const PILL = `(() => { const b = document.querySelector('#corvane-balance-overlay .cl-value');
  return !!b && b.textContent !== '' && b.textContent !== '--'; })()`;
const STARTED = `${FRESH} && ${PILL}`;
const ENHANCED = `${FRESH} && ${PILL} && !!document.getElementById('corvane-context-bar') && (() => {
  const rows = document.querySelectorAll('[data-app-action-sidebar-thread-row]').length;
  return rows > 0 && document.querySelectorAll('.corvane-thread-delete').length === rows; })()`;
const LOADED = `${FRESH} && location.protocol === 'file:' && document.readyState !== 'loading'`;

// The main page's DOMContentLoaded as an epoch time (ms), 0 until it has fired.
const DOM_CONTENT_LOADED = `const n = performance.getEntriesByType('navigation')[0];
  return n && n.domContentLoadedEventStart > 0 ? performance.timeOrigin + n.domContentLoadedEventStart : 0;`;

// Keeps the time stamp of every click the page receives, first of all its listeners.
const CLICK_RECORDER = `window.__benchClicks = [];
  window.addEventListener('click', (e) => window.__benchClicks.push(performance.timeOrigin + e.timeStamp), true);`;

// Polls `expression` on the stand-in's page on `port` until it is true; the epoch time then.
// Nothing may listen on the port yet: the wait covers the browser's start.
async function waitPage(port, expression, limitMs = CODEX_MS) {
  const end = Date.now() + limitMs;
  let page = null;
  try {
    for (;;) {
      if (Date.now() > end) throw new Error(`timed out waiting on port ${port} for ${expression}`);
      if (!page) page = await openPage(port).catch(() => null);
      if (page) {
        const r = await page.send('Runtime.evaluate', { expression, returnByValue: true }).catch(() => null);
        if (r && !r.exceptionDetails && r.result.value === true) return epoch();
        if (!r) {
          page.close();
          page = null;
        }
      }
      await sleep(POLL_MS);
    }
  } finally {
    page?.close();
  }
}

// Polls `probe` every `everyMs` until it is true; the epoch time then.
async function poll(what, probe, limitMs, everyMs = POLL_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (probe()) return epoch();
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

async function evaluateOn(port, expression) {
  const page = await openPage(port);
  try {
    return await page.send('Runtime.evaluate', { expression, returnByValue: true });
  } finally {
    page.close();
  }
}

function line(what, f) {
  console.log(`${what.padEnd(50)} median ${f.median().toFixed(1).padStart(8)} ms  (min ${f.min().toFixed(1)}, max ${f.max().toFixed(1)})`);
}

class Bench {
  async setUp() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-window-bench-'));
    // The stand-in counts the DevTools messages on its port (tests/fixtures/devtools_counter.py).
    this.peers = await Peers.start(this.home, { countDevtools: true });
    this.bundle = this.peers.bundle;
    this.env = { ...process.env, HOME: this.home, PATH: `${this.peers.stubs}:${process.env.PATH}`, VELMORA_DEFAULT_BASE_URL: this.peers.relay };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete this.env[name];
    this.driver = await Driver.start(this.env);
    this.copies = path.join(this.home, 'copies');
    fs.mkdirSync(this.copies);
  }

  async tearDown() {
    if (this.session) await this.session.delete().catch(() => {});
    this.session = null;
    if (this.driver) await this.driver.stop();
    const left = this.home && programPid(BINARY, this.home);
    if (left) process.kill(left, 'SIGKILL');
    if (this.bundle) this.signalCodex('SIGKILL');
    if (this.peers) await this.peers.stop();
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }

  codexDir() {
    return path.join(this.home, '.codex');
  }

  // --- the stand-in Codex -------------------------------------------------------------------

  // Every live process of the stand-in (its parent keeps the bundle path as its name, and every
  // Chromium process names its profile folder inside the bundle).
  codexPids() {
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(this.bundle) && !this.ended(Number(entry))) pids.push(Number(entry));
      } catch {
        // gone
      }
    }
    return pids;
  }

  ended(pid) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
    } catch {
      return true;
    }
  }

  signalCodex(signal) {
    const pids = this.codexPids();
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    }
    return pids;
  }

  // TERM to Codex and the wait until every process of it has gone; the time it took (ms).
  async termCodex() {
    const start = epoch();
    const pids = this.signalCodex('SIGTERM');
    const end = Date.now() + CODEX_MS;
    while (pids.some((pid) => !this.ended(pid))) {
      if (Date.now() > end) throw new Error(`the stand-in did not end on TERM: ${pids}`);
      await sleep(POLL_MS);
    }
    return epoch() - start;
  }

  launches() {
    return fs.readdirSync(path.join(this.bundle, 'Contents')).filter((n) => n.startsWith('profile-')).length;
  }

  launchedPort() {
    const args = fs.readFileSync(path.join(this.bundle, 'Contents', 'launch-args'), 'utf8').split('\n');
    return Number(/^--remote-debugging-port=(\d+)$/.exec(args[0] ?? '')?.[1] ?? 0);
  }

  // The floor: the bundle opened with the program's arguments, until its page is loaded (ms).
  async floorStart() {
    const port = await freePort();
    const start = epoch();
    const opened = spawnSync(OPEN, ['-a', this.bundle, '--args', `--remote-debugging-port=${port}`, '--remote-debugging-address=127.0.0.1'],
      { env: this.env, encoding: 'utf8', timeout: CODEX_MS });
    if (opened.status !== 0) throw new Error(`open -a ended with ${opened.status ?? opened.signal}: ${opened.stderr}`);
    const seen = await waitPage(port, LOADED);
    await evaluateOn(port, 'window.__benchOld = 1');
    return seen - start;
  }

  // --- the real window ----------------------------------------------------------------------

  async newProgramSession() {
    this.session = await this.driver.newSession(BINARY);
    await waitFor('the main page', async () => (await this.session.text('#app-version')) || null, PAGE_MS);
    await this.session.execute(CLICK_RECORDER);
  }

  text(css) {
    return this.session.text(css);
  }

  async waitText(css, expected, ms = PAGE_MS) {
    await waitFor(`${css} to read "${expected}"`, async () => (await this.text(css)) === expected || null, ms);
  }

  // Clicks a control once it can be clicked, after a finished task's progress panel has gone
  // (the cards below it move up with it); returns the page's time stamp of that click.
  async click(css, ms = PAGE_MS) {
    const s = this.session;
    await waitFor('the finished progress panel to go', () => s.execute(`
      const panel = document.getElementById('setup-progress');
      const pct = document.getElementById('setup-progress-pct').textContent;
      return !panel.classList.contains('show') || pct !== '100%';`), PAGE_MS);
    await waitFor(`${css} to take a click`, () => s.execute(
      'const e = document.querySelector(arguments[0]); return !!e && !e.disabled && e.getClientRects().length > 0;', [css]), ms);
    const before = await s.execute('return window.__benchClicks.length;');
    const asked = epoch();
    await s.click(css);
    const answered = epoch();
    const stamp = await waitFor(`the click on ${css}`, () => s.execute('return window.__benchClicks[arguments[0]] ?? null;', [before]), PAGE_MS);
    // The page's clock and ours are the same wall clock: a stamp outside the driver's command
    // (give or take the page clock's coarser steps) would make every figure after it wrong.
    if (stamp < asked - 5 || stamp > answered + 5) {
      throw new Error(`the click on ${css} is stamped ${stamp - asked} ms after it was asked, the command took ${answered - asked} ms`);
    }
    return stamp;
  }

  launcherIdle() {
    return waitFor('the launcher to be idle', async () =>
      (await this.session.execute('return !document.querySelector(\'[data-action="start-codex"]\').disabled')) || null, CODEX_MS);
  }

  // After a click that starts Codex (launches before it: `before`): the new stand-in's page
  // shows the pill; the epoch time of that sight and the port.
  async waitStarted(before) {
    await poll('the stand-in to be launched', () => this.launches() > before, CODEX_MS);
    const port = this.launchedPort();
    const seen = await waitPage(port, STARTED);
    return { seen, port };
  }

  // The rest of a start that was seen: the program reports it and the launcher is free again;
  // the page is marked as seen.
  async settleStart(port) {
    await this.waitText('#codex-pill', 'Codex 已启动', CODEX_MS);
    await this.launcherIdle();
    await evaluateOn(port, 'window.__benchOld = 1');
    this.port = port;
  }

  async signIn() {
    await this.waitText('#login-pill', '未登录');
    await this.click('#login-toggle-btn');
    await waitFor('the login dialog', () => this.session.execute("return document.getElementById('login-backdrop').classList.contains('open');"));
    await this.session.type('#username', this.peers.account.username);
    await this.session.type('#password', this.peers.account.password);
    await this.click('#login-submit-btn');
    await this.waitText('#login-pill', '已登录');
    await waitFor('the balance', async () => /^\$\d/.test((await this.text('#balance-value')) ?? '') || null);
  }

  async importRoutes() {
    await this.click('#step-import-api');
    await waitFor('the imported routes', async () => (await this.text('#route-meta'))?.startsWith('当前：') || null, CODEX_MS);
    await this.launcherIdle();
    const options = await this.session.execute(
      'return [...document.querySelectorAll("#route-menu .route-option")].map((o) => ({ id: o.dataset.route, name: o.textContent.trim(), active: o.classList.contains("active") }));');
    // Two routes the switches go between, neither of them the current one.
    this.routes = options.filter((o) => !o.active).slice(0, 2);
    if (this.routes.length < 2) throw new Error(`too few routes: ${JSON.stringify(options)}`);
    this.nextRoute = 0;
  }

  // "启动 Codex" until the pill is in the new page (ms).
  async oursStart() {
    await this.launcherIdle();
    const before = this.launches();
    const watching = this.waitStarted(before);
    watching.catch(() => {}); // a failed click is the error reported
    const clicked = await this.click('[data-action="start-codex"]');
    const { seen, port } = await watching;
    await this.settleStart(port);
    return seen - clicked;
  }

  fileIds() {
    const dir = this.codexDir();
    return ['config.toml', 'auth.json'].map((name) => {
      try {
        return fs.statSync(path.join(dir, name)).ino;
      } catch {
        return 0;
      }
    });
  }

  apiKey() {
    return JSON.parse(fs.readFileSync(path.join(this.codexDir(), 'auth.json'), 'utf8')).OPENAI_API_KEY;
  }

  // The click on the next route until both files have been renamed into place (ms); then the
  // start that follows it is waited for.
  async oursRoute() {
    await this.launcherIdle();
    const route = this.routes[this.nextRoute];
    this.nextRoute = 1 - this.nextRoute;
    const [config, auth] = this.fileIds();
    const key = this.apiKey();
    const before = this.launches();
    await this.click('#route-select-btn');
    const placed = poll(`config.toml and auth.json for ${route.name}`, () => {
      const [c, a] = this.fileIds();
      return c && a && c !== config && a !== auth;
    }, CODEX_MS, 1);
    placed.catch(() => {}); // a failed click is the error reported
    const clicked = await this.click(`#route-menu .route-option[data-route="${route.id}"]`);
    const seen = await placed;
    if (this.apiKey() === key) throw new Error(`auth.json did not change with the route ${route.name}`);
    const started = await this.waitStarted(before);
    await this.waitText('#route-meta', `当前：${route.name}`);
    await this.settleStart(started.port);
    return seen - clicked;
  }

  floorCopy() {
    const dir = this.codexDir();
    const start = epoch();
    const copied = spawnSync('sh', ['-c', `cp '${dir}/config.toml' '${dir}/auth.json' '${this.copies}/' && sync`]);
    if (copied.status !== 0) throw new Error(`cp + sync ended with ${copied.status ?? copied.signal}`);
    return epoch() - start;
  }

  // Codex's page reloads until every piece of the page scripts is back (ms).
  async reload() {
    const page = await openPage(this.port);
    try {
      await page.send('Runtime.evaluate', { expression: 'window.__benchOld = 1' });
      const start = epoch();
      await page.send('Page.reload', {});
      const seen = await waitPage(this.port, ENHANCED, PAGE_MS);
      return seen - start;
    } finally {
      page.close();
    }
  }

  // The counting relay's tallies for the Codex running now: WebSocket messages each way and the
  // page's Runtime.bindingCalled events among them.
  devtoolsCounts() {
    const file = path.join(this.bundle, 'Contents', `devtools-counts-${this.port}.json`);
    const counts = JSON.parse(fs.readFileSync(file, 'utf8'));
    return { messages: counts.to_chromium + counts.from_chromium, bindingCalls: counts.binding_called };
  }

  // The page enhanced and nobody else connected: the program's messages a minute, and the page
  // scripts' own share of them (each binding call is one event in, one answer out and its reply).
  async rest() {
    await sleep(4000); // the watchdog's first ticks after the last reload
    const before = this.devtoolsCounts();
    await sleep(REST_S * 1000);
    const after = this.devtoolsCounts();
    return {
      perMinute: ((after.messages - before.messages) * 60) / REST_S,
      pageOwn: ((after.bindingCalls - before.bindingCalls) * 3 * 60) / REST_S,
    };
  }

  // Ends the driver's session and waits for the program (or the plain window) to end; one left
  // running is ended.
  async endSession(isRunning, pid) {
    await this.session.delete().catch(() => {});
    this.session = null;
    try {
      await waitFor('the browser of the session to end', () => !isRunning() || null, PAGE_MS);
    } catch {
      if (pid()) process.kill(pid(), 'SIGKILL');
      await waitFor('the browser of the session to end', () => !isRunning() || null, PAGE_MS);
    }
  }

  programRunning() {
    return programPid(BINARY, this.home) !== null;
  }

  // The driver starts the binary; its main page's DOMContentLoaded, less the moment the
  // session was asked for (ms).
  async mainPageStart(binary, args) {
    const start = epoch();
    this.session = await this.driver.newSession(binary, { args });
    const loaded = await waitFor('the main page\'s DOMContentLoaded', () => this.session.execute(DOM_CONTENT_LOADED), PAGE_MS);
    return loaded - start;
  }

  async programMainPage() {
    const ms = await this.mainPageStart(BINARY, ['--automation']);
    await this.endSession(() => this.programRunning(), () => programPid(BINARY, this.home));
    return ms;
  }

  async plainMainPage() {
    const ms = await this.mainPageStart(PLAIN_WINDOW, ['--automation', MAIN_PAGE]);
    const plain = () => descendants(this.driver.child.pid, 'plain_window')[0] ?? null;
    await this.endSession(() => plain() !== null, plain);
    return ms;
  }
}

async function main() {
  const b = new Bench();
  const f = {};
  for (const name of ['coldOurs', 'coldFloor', 'warmOurs', 'warmFloor', 'routeOurs', 'routeFloor', 'routeWarmOurs',
    'routeWarmFloor', 'reload', 'mainOurs', 'mainPlain']) f[name] = new Figures();
  let rest;
  try {
    await b.setUp();
    await b.newProgramSession();
    await b.signIn();
    await b.importRoutes();

    // One start of each first: the files Chromium and the program read are in the cache.
    await b.floorStart();
    await b.termCodex();
    await b.oursStart();
    await b.termCodex();

    for (let round = 0; round < ROUNDS; ++round) {
      console.error(`start round ${round + 1}`);
      // No Codex running.
      if (round % 2 === 0) {
        f.coldFloor.add(await b.floorStart());
        await b.termCodex();
        f.coldOurs.add(await b.oursStart());
      } else {
        f.coldOurs.add(await b.oursStart());
        await b.termCodex();
        f.coldFloor.add(await b.floorStart());
      }
      // Codex running (the one just started).
      if (round % 2 === 0) {
        f.warmFloor.add((await b.termCodex()) + (await b.floorStart()));
        f.warmOurs.add(await b.oursStart());
      } else {
        f.warmOurs.add(await b.oursStart());
        f.warmFloor.add((await b.termCodex()) + (await b.floorStart()));
      }
      await b.termCodex();
    }

    // The route action with no Codex running (it starts Codex after the write: that start is
    // ended again before the next switch).
    for (let round = 0; round < ROUNDS * 2; ++round) {
      console.error(`route round ${round + 1}`);
      if (round % 2 === 0) {
        f.routeFloor.add(b.floorCopy());
        await b.termCodex();
        f.routeOurs.add(await b.oursRoute());
      } else {
        await b.termCodex();
        f.routeOurs.add(await b.oursRoute());
        f.routeFloor.add(b.floorCopy());
      }
    }
    // With Codex running, started by the program (the last switch started it).
    for (let round = 0; round < ROUNDS; ++round) {
      console.error(`route round with Codex running ${round + 1}`);
      if (round % 2 === 0) {
        f.routeWarmFloor.add((await b.termCodex()) + b.floorCopy());
        await b.oursStart();
        f.routeWarmOurs.add(await b.oursRoute());
      } else {
        f.routeWarmOurs.add(await b.oursRoute());
        f.routeWarmFloor.add((await b.termCodex()) + b.floorCopy());
        await b.oursStart();
      }
    }

    // The page enhanced by the program: reloads.
    for (let i = 0; i < ROUNDS * 2; ++i) f.reload.add(await b.reload());
    // The page enhanced, at rest.
    console.error('at rest');
    rest = await b.rest();

    // The main page's start: the program (signed in, its routes imported, no Codex running)
    // and the plain window, each started by the driver.
    await b.termCodex();
    await b.endSession(() => b.programRunning(), () => programPid(BINARY, b.home));
    await b.plainMainPage();
    await b.programMainPage();
    for (let round = 0; round < ROUNDS; ++round) {
      console.error(`main page round ${round + 1}`);
      if (round % 2 === 0) {
        f.mainPlain.add(await b.plainMainPage());
        f.mainOurs.add(await b.programMainPage());
      } else {
        f.mainOurs.add(await b.programMainPage());
        f.mainPlain.add(await b.plainMainPage());
      }
    }
  } finally {
    await b.tearDown();
  }

  line('start, no Codex running (click to pill)', f.coldOurs);
  line('  floor: open + DOMContentLoaded', f.coldFloor);
  line('start, Codex running', f.warmOurs);
  line('  floor: TERM, gone, open + DOMContentLoaded', f.warmFloor);
  line('route switch, no Codex running (click to files)', f.routeOurs);
  line('  floor: cp of the two files + sync', f.routeFloor);
  line('route switch, Codex running', f.routeWarmOurs);
  line('  floor: TERM, gone, cp + sync', f.routeWarmFloor);
  line('full enhancement after a reload (goal 500)', f.reload);
  console.log(`${'DevTools messages at rest'.padEnd(50)} ${rest.perMinute.toFixed(1).padStart(8)} a minute (page scripts' own: ${rest.pageOwn.toFixed(1)}; goal 120)`);
  console.log(`${'  beyond the page scripts\' own'.padEnd(50)} ${(rest.perMinute - rest.pageOwn).toFixed(1).padStart(8)} a minute (goal 40: 120 beside Codex's own 80)`);
  line('main page: spawn to DOMContentLoaded', f.mainOurs);
  line('  floor: plain WebKitGTK window, same page', f.mainPlain);
  const ratio = (a, b) => (a.median() / b.median()).toFixed(3);
  console.log(`ratio.window_start_cold=${ratio(f.coldOurs, f.coldFloor)}`);
  console.log(`ratio.window_start_warm=${ratio(f.warmOurs, f.warmFloor)}`);
  console.log(`ratio.window_route_cold=${ratio(f.routeOurs, f.routeFloor)}`);
  console.log(`ratio.window_route_warm=${ratio(f.routeWarmOurs, f.routeWarmFloor)}`);
  console.log(`ratio.window_reload_vs_goal=${(f.reload.median() / 500).toFixed(3)}`);
  console.log(`ratio.window_rest_messages_vs_goal=${(rest.perMinute / 120).toFixed(3)}`);
  // The stand-in page's own scripts call more often than Codex's page (about 80 a minute there):
  // what the program adds of its own is held against the 40 a minute the goal leaves it.
  console.log(`ratio.window_rest_messages_beyond_page_vs_goal=${(Math.max(0, rest.perMinute - rest.pageOwn) / 40).toFixed(3)}`);
  console.log(`ratio.main_page_dom_ready=${ratio(f.mainOurs, f.mainPlain)}`);
  console.log(`ratio=${ratio(f.coldOurs, f.coldFloor)}`);
}

await main();
