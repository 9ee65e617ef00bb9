// The peers of the whole road, run by the test-support program road_peers (built beside the
// tests): the fake relay, the stand-in Codex.app under HOME, the desktop helpers' stand-ins.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const PROGRAM = process.env.VELMORA_ROAD_PEERS ||
  (process.env.VELMORA_BUILD_DIR && path.join(process.env.VELMORA_BUILD_DIR, 'tests', 'road_peers'));
const LIMIT_MS = 60000;

export class Peers {
  // countDevtools: the stand-in's counting relay stands in front of its Chromium (by default
  // when VELMORA_COUNT_DEVTOOLS=1, which runs the suites through it).
  static async start(home, { countDevtools = process.env.VELMORA_COUNT_DEVTOOLS === '1' } = {}) {
    if (!PROGRAM || !fs.existsSync(PROGRAM)) {
      throw new Error(`the test-support program road_peers is missing (${PROGRAM}); build the tests first`);
    }
    const child = spawn(PROGRAM, countDevtools ? ['--count-devtools', home] : [home], { stdio: ['pipe', 'pipe', 'pipe'] });
    const peers = new Peers(child);
    const hello = await peers.nextLine('the peers to start');
    Object.assign(peers, hello);
    return peers;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiting = null;
    this.log = '';
    let partial = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      partial += d;
      for (let i = partial.indexOf('\n'); i >= 0; i = partial.indexOf('\n')) {
        this.lines.push(partial.slice(0, i));
        partial = partial.slice(i + 1);
      }
      this.wake();
    });
    child.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((resolve) => child.once('exit', (code) => {
      this.exitCode = code;
      this.wake();
      resolve(code);
    }));
  }

  wake() {
    if (this.waiting) this.waiting();
  }

  async nextLine(what) {
    const end = Date.now() + LIMIT_MS;
    while (!this.lines.length) {
      if (this.exitCode !== undefined) throw new Error(`road_peers ended (${this.exitCode}) before ${what}: ${this.log}`);
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        this.waiting = resolve;
        setTimeout(resolve, 500);
      });
    }
    return JSON.parse(this.lines.shift());
  }

  async command(line) {
    this.child.stdin.write(`${line}\n`);
    return this.nextLine(`the answer to "${line}"`);
  }

  // The requests the relay received for a path: [{ method, target, body }].
  requests(pathName) {
    return this.command(`requests ${pathName}`);
  }

  // The opener's calls of the desktop helpers, one line each: "gio open PATH", ...
  openerCalls() {
    const file = path.join(this.stubs, 'calls');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  }

  async stop() {
    if (this.exitCode === undefined) this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    await this.exited;
    clearTimeout(timer);
  }
}
