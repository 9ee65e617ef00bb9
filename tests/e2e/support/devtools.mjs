// A small DevTools protocol client for looking into the stand-in Codex from the outside: the
// target list over HTTP, then one WebSocket (RFC 6455, client frames masked, no Origin header)
// per call, commands matched to their replies by id.
import crypto from 'node:crypto';
import http from 'node:http';

const LIMIT_MS = 15000; // one exchange on loopback; generous for a loaded machine

function withLimit(promise, what, ms = LIMIT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`DevTools: ${what} took longer than ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function getJson(port, path) {
  return withLimit(
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port, path }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (body += d));
        res.on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch (error) {
            reject(error);
          }
        });
      });
      req.on('error', reject);
    }),
    `GET ${path}`,
  );
}

// The page targets of the browser on `port`.
export async function pageTargets(port) {
  const list = await getJson(port, '/json/list');
  return list.filter((t) => t.type === 'page');
}

export function browserVersion(port) {
  return getJson(port, '/json/version');
}

function frame(opcode, payload) {
  const mask = crypto.randomBytes(4);
  const n = payload.length;
  const head = n < 126 ? Buffer.alloc(2) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = 0x80 | opcode;
  if (n < 126) {
    head[1] = 0x80 | n;
  } else if (n < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(n, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  const body = Buffer.alloc(n);
  for (let i = 0; i < n; i++) body[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

class Connection {
  constructor(socket, rest) {
    this.socket = socket;
    this.buffer = rest;
    this.pending = new Map();
    this.nextId = 1;
    this.fragments = [];
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      this.pump();
    });
    const fail = (error) => {
      for (const { reject } of this.pending.values()) reject(error);
      this.pending.clear();
    };
    socket.on('error', fail);
    socket.on('close', () => {
      this.closed = true;
      fail(new Error('DevTools connection closed'));
    });
    this.pump();
  }

  pump() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      let n = b[1] & 0x7f;
      let at = 2;
      if (n === 126) {
        if (b.length < 4) return;
        n = b.readUInt16BE(2);
        at = 4;
      } else if (n === 127) {
        if (b.length < 10) return;
        n = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + n) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const payload = b.subarray(at, at + n);
      this.buffer = b.subarray(at + n);
      if (opcode === 9) {
        this.socket.write(frame(10, payload));
      } else if (opcode === 8) {
        this.socket.end();
      } else if (opcode === 1 || opcode === 0) {
        this.fragments.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          this.message(text);
        }
      }
    }
  }

  message(text) {
    const m = JSON.parse(text);
    if (m.id === undefined || !this.pending.has(m.id)) return;
    const { resolve, reject } = this.pending.get(m.id);
    this.pending.delete(m.id);
    if (m.error) reject(new Error(`DevTools: ${m.error.message}`));
    else resolve(m.result);
  }

  send(method, params = {}) {
    if (this.closed) return Promise.reject(new Error('DevTools connection closed'));
    const id = this.nextId++;
    const promise = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.socket.write(frame(1, Buffer.from(JSON.stringify({ id, method, params }))));
    return withLimit(promise, method);
  }

  close() {
    this.socket.end(frame(8, Buffer.alloc(0)));
    this.socket.destroy();
  }
}

function connect(url) {
  const { hostname, port, pathname } = new URL(url);
  return withLimit(
    new Promise((resolve, reject) => {
      const req = http.request({
        host: hostname,
        port,
        path: pathname,
        headers: {
          Connection: 'Upgrade',
          Upgrade: 'websocket',
          'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
        },
      });
      req.on('upgrade', (res, socket, head) => resolve(new Connection(socket, head)));
      req.on('response', (res) => reject(new Error(`DevTools: the upgrade was answered ${res.statusCode}`)));
      req.on('error', reject);
      req.end();
    }),
    `connect ${url}`,
  );
}

// Runs `use(connection)` on the first page target of the browser on `port`.
export async function withPage(port, use) {
  const [target] = await pageTargets(port);
  if (!target) throw new Error(`DevTools: no page target on port ${port}`);
  const connection = await connect(target.webSocketDebuggerUrl);
  try {
    return await use(connection, target);
  } finally {
    connection.close();
  }
}

// A connection to the first page target of the browser on `port`, kept for many calls:
// send(method, params) and close().
export async function openPage(port) {
  const [target] = await pageTargets(port);
  if (!target) throw new Error(`DevTools: no page target on port ${port}`);
  return connect(target.webSocketDebuggerUrl);
}

// The value of `expression` in the page (by value; promises awaited).
export function evaluate(port, expression) {
  return withPage(port, async (c) => {
    const r = await c.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`DevTools: ${r.exceptionDetails.text}`);
    return r.result.value;
  });
}

// The value of `expression` in the script world named `worldName` of the page's top document,
// where the program keeps its injected scripts (the page's own scripts cannot see them).
export function evaluateInWorld(port, worldName, expression) {
  return withPage(port, async (c) => {
    const tree = await c.send('Page.getFrameTree', {});
    const world = await c.send('Page.createIsolatedWorld', { frameId: tree.frameTree.frame.id, worldName });
    const r = await c.send('Runtime.evaluate', {
      expression, contextId: world.executionContextId, returnByValue: true, awaitPromise: true,
    });
    if (r.exceptionDetails) throw new Error(`DevTools: ${r.exceptionDetails.text}`);
    return r.result.value;
  });
}

// A PNG of the page as the stand-in renders it.
export function pageScreenshot(port) {
  return withPage(port, async (c) => {
    const r = await c.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(r.data, 'base64');
  });
}
