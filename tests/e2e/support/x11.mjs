// A minimal X11 protocol client, enough to send a window the close request that a window
// manager's close button sends (WM_PROTOCOLS / WM_DELETE_WINDOW), plus window look-ups
// through xwininfo and xprop.
import net from 'node:net';
import { execFileSync } from 'node:child_process';

function displaySocket(display) {
  const m = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(display || '');
  if (!m) throw new Error(`unsupported DISPLAY ${display}`);
  return `/tmp/.X11-unix/X${m[1]}`;
}

function pad4(n) {
  return (4 - (n % 4)) % 4;
}

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.pump();
    });
    socket.on('error', (error) => this.fail(error));
    socket.on('close', () => this.fail(new Error('X connection closed')));
  }

  fail(error) {
    for (const w of this.waiters.splice(0)) w.reject(error);
  }

  pump() {
    while (this.waiters.length && this.buffer.length >= this.waiters[0].size(this.buffer)) {
      const w = this.waiters.shift();
      const n = w.size(this.buffer);
      const chunk = this.buffer.subarray(0, n);
      this.buffer = this.buffer.subarray(n);
      w.resolve(chunk);
    }
  }

  // Waits for the next message whose length `size(buffer)` tells once enough bytes are in.
  read(size) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ size, resolve, reject });
      this.pump();
    });
  }

  // The next reply, skipping events (X events are 32 bytes; replies start with 1, errors 0).
  async reply() {
    for (;;) {
      const head = await this.read((b) => (b.length < 8 ? Infinity : b[0] === 1 ? 32 + b.readUInt32LE(4) * 4 : 32));
      if (head[0] === 1) return head;
      if (head[0] === 0) throw new Error(`X error ${head[1]}`);
    }
  }

  write(buffer) {
    this.socket.write(buffer);
  }
}

async function connect(display = process.env.DISPLAY) {
  const socket = net.createConnection(displaySocket(display));
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const conn = new Connection(socket);
  const setup = Buffer.alloc(12);
  setup.write('l', 0, 'latin1'); // little-endian
  setup.writeUInt16LE(11, 2);
  setup.writeUInt16LE(0, 4);
  conn.write(setup);
  const answer = await conn.read((b) => (b.length < 8 ? Infinity : 8 + b.readUInt16LE(6) * 4));
  if (answer[0] !== 1) throw new Error('the X server refused the connection');
  return conn;
}

async function internAtom(conn, name) {
  const n = Buffer.byteLength(name, 'latin1');
  const request = Buffer.alloc(8 + n + pad4(n));
  request[0] = 16; // InternAtom
  request[1] = 0;
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(n, 4);
  request.write(name, 8, 'latin1');
  conn.write(request);
  const reply = await conn.reply();
  return reply.readUInt32LE(8);
}

// Sends WM_DELETE_WINDOW to `windowId` and waits until the server has passed it on.
export async function sendDeleteWindow(windowId, display = process.env.DISPLAY) {
  const conn = await connect(display);
  try {
    const protocols = await internAtom(conn, 'WM_PROTOCOLS');
    const deleteWindow = await internAtom(conn, 'WM_DELETE_WINDOW');
    const request = Buffer.alloc(44);
    request[0] = 25; // SendEvent
    request[1] = 0; // propagate: no
    request.writeUInt16LE(11, 2);
    request.writeUInt32LE(windowId, 4);
    request.writeUInt32LE(0, 8); // event mask: the window's owner gets it
    const event = request.subarray(12);
    event[0] = 33; // ClientMessage
    event[1] = 32; // format
    event.writeUInt32LE(windowId, 4);
    event.writeUInt32LE(protocols, 8);
    event.writeUInt32LE(deleteWindow, 12);
    event.writeUInt32LE(0, 16); // CurrentTime
    conn.write(request);
    const sync = Buffer.alloc(4);
    sync[0] = 43; // GetInputFocus: its reply means everything before it was handled
    sync.writeUInt16LE(1, 2);
    conn.write(sync);
    await conn.reply();
  } finally {
    conn.socket.destroy();
  }
}

// Top-level windows of a WM_CLASS instance name, as { id, name, width, height, x, y }.
export function findWindows(instance) {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const windows = [];
  const re = /^\s+(0x[0-9a-f]+) "([^"]*)": \("([^"]*)" "([^"]*)"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm;
  for (const m of out.matchAll(re)) {
    if (m[3] !== instance) continue;
    windows.push({ id: Number.parseInt(m[1], 16), name: m[2], width: +m[5], height: +m[6], x: +m[7], y: +m[8] });
  }
  return windows;
}

export function mapState(windowId) {
  const out = execFileSync('xwininfo', ['-id', String(windowId)], { encoding: 'utf8' });
  const m = /Map State: (\w+)/.exec(out);
  return m ? m[1] : 'unknown';
}

// A CARDINAL list property, e.g. _NET_WM_OPAQUE_REGION.
export function cardinals(windowId, property) {
  const out = execFileSync('xprop', ['-id', String(windowId), property], { encoding: 'utf8' });
  const m = /=\s*(.*)$/m.exec(out);
  return m ? m[1].split(',').map((v) => Number.parseInt(v.trim(), 10)) : [];
}
