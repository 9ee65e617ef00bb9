// Drives the real program through WebKitWebDriver: the driver starts the binary with
// --automation and talks to its web view "main" over the automation protocol.
import net from 'node:net';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const COMMAND_LIMIT_MS = 60000;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function request(base, method, path, body, limitMs = COMMAND_LIMIT_MS) {
  const response = await fetch(base + path, {
    method,
    // Every command answers within a minute, even on a loaded machine, or the test fails.
    signal: AbortSignal.timeout(limitMs),
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const answer = text ? JSON.parse(text) : {};
  if (!response.ok) {
    const v = answer.value || {};
    throw new Error(`WebDriver ${method} ${path}: ${response.status} ${v.error || ''} ${v.message || text}`);
  }
  return answer.value;
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }
  call(method, path, body) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body);
  }
  execute(script, args = []) {
    return this.call('POST', '/execute/sync', { script, args });
  }
  // `script` ends by calling arguments[arguments.length - 1] with the result.
  executeAsync(script, args = []) {
    return this.call('POST', '/execute/async', { script, args });
  }
  // The first element matching the CSS selector, as its WebDriver reference: the page's own
  // controls, found as the user sees them.
  async element(selector) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: selector });
    if (!value || !value[ELEMENT]) throw new Error(`no element ${selector}: ${JSON.stringify(value)}`);
    return value[ELEMENT];
  }
  async click(selector) {
    await this.call('POST', `/element/${await this.element(selector)}/click`, {});
  }
  // Types into a field after emptying it.
  async type(selector, text) {
    const id = await this.element(selector);
    await this.call('POST', `/element/${id}/clear`, {});
    await this.call('POST', `/element/${id}/value`, { text });
  }
  text(selector) {
    return this.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;', [selector]);
  }
  // Resolves after two animation frames, so that what the page just drew is on screen.
  painted() {
    return this.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  }
  windowHandles() {
    return this.call('GET', '/window/handles');
  }
  currentWindow() {
    return this.call('GET', '/window');
  }
  switchToWindow(handle) {
    return this.call('POST', '/window', { handle });
  }
  windowRect() {
    return this.call('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.call('POST', '/window/rect', rect);
  }
  async delete() {
    await request(this.driver.base, 'DELETE', `/session/${this.id}`);
  }
}

export class Driver {
  static async start(env) {
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    for (let i = 0; i < 100; i++) {
      try {
        const status = await request(driver.base, 'GET', '/status');
        if (status && status.ready) return driver;
      } catch {
        // not listening yet
      }
      if (child.exitCode !== null) break;
      await sleep(100);
    }
    driver.stop();
    throw new Error(`WebKitWebDriver did not start: ${driver.log}`);
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.log = '';
    child.stdout.on('data', (d) => (this.log += d));
    child.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((resolve) => child.once('exit', resolve));
  }

  // The session is there once the program has started and shown its page. `limitMs` is for a
  // start that waits on someone, such as the desktop's unlock prompt.
  async newSession(binary, { args = ['--automation'], limitMs = COMMAND_LIMIT_MS } = {}) {
    const value = await request(this.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, limitMs);
    return new Session(this, value.sessionId);
  }

  // Ends the driver: asked first, killed when it has not gone within 20 s.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    await this.exited;
    clearTimeout(timer);
  }
}
