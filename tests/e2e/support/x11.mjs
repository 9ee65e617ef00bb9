// A minimal X11 protocol client, enough to send a window the close request that a window
// manager's close button sends (WM_PROTOCOLS / WM_DELETE_WINDOW) and to read a window's pixels
// many times a second (openDisplay), plus window look-ups through xwininfo and xprop.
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
      if (head[0] === 0) throw Object.assign(new Error(`X error ${head[1]}`), { code: head[1] });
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
  // The first screen's root window follows the vendor string and the pixmap formats.
  const vendorLength = answer.readUInt16LE(24);
  const formats = answer[29];
  const screen = 40 + vendorLength + pad4(vendorLength) + formats * 8;
  conn.root = answer.readUInt32LE(screen);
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

// The window that `pick` chooses among the windows of `instance`, once it is mapped, with the
// place it has then. GTK moves a new window to its place just before it maps it: a place read in
// the same look as a state that was not mapped yet may still be the (0, 0) it was made at.
export function shownWindow(instance, pick) {
  const w = pick(findWindows(instance));
  if (!w || mapState(w.id) !== 'IsViewable') return null;
  return findWindows(instance).find((v) => v.id === w.id) ?? null;
}

// A CARDINAL list property, e.g. _NET_WM_OPAQUE_REGION.
export function cardinals(windowId, property) {
  const out = execFileSync('xprop', ['-id', String(windowId), property], { encoding: 'utf8' });
  const m = /=\s*(.*)$/m.exec(out);
  return m ? m[1].split(',').map((v) => Number.parseInt(v.trim(), 10)) : [];
}

function request(opcode, data, byte1 = 0) {
  const body = Buffer.alloc(4 + data.length + pad4(data.length));
  body[0] = opcode;
  body[1] = byte1;
  body.writeUInt16LE(body.length / 4, 2);
  data.copy(body, 4);
  return body;
}

function words(...values) {
  const b = Buffer.alloc(values.length * 4);
  values.forEach((v, i) => b.writeUInt32LE(v >>> 0, i * 4));
  return b;
}

// One connection to the display for reading windows and their pixels without starting a
// program per look (xwininfo, import): each call is one round trip to the server.
export async function openDisplay(display = process.env.DISPLAY) {
  const conn = await connect(display);
  const atoms = new Map();
  const atom = async (name) => {
    if (!atoms.has(name)) atoms.set(name, await internAtom(conn, name));
    return atoms.get(name);
  };
  const call = async (opcode, data, byte1) => {
    conn.write(request(opcode, data, byte1));
    return conn.reply();
  };
  // A window may be gone by the time it is asked about (BadWindow): then it has `none`.
  const ofWindow = async (none, ask) => {
    try {
      return await ask();
    } catch (error) {
      if (error.code === 3) return none;
      throw error;
    }
  };
  return {
    // The direct children of the root window, bottom to top.
    async children() {
      const reply = await call(15, words(conn.root)); // QueryTree
      const n = reply.readUInt16LE(16);
      return Array.from({ length: n }, (_, i) => reply.readUInt32LE(32 + i * 4));
    },
    // WM_CLASS as [instance, class], empty when the window has none.
    async wmClass(window) {
      const property = await atom('WM_CLASS');
      return ofWindow([], async () => {
        const reply = await call(20, words(window, property, 31, 0, 256)); // GetProperty, STRING
        const length = reply.readUInt32LE(16);
        return reply.subarray(32, 32 + length).toString('latin1').split('\0').filter(Boolean);
      });
    },
    async title(window) {
      const property = await atom('_NET_WM_NAME');
      return ofWindow('', async () => {
        const reply = await call(20, words(window, property, 0, 0, 256)); // any type
        return reply.subarray(32, 32 + reply.readUInt32LE(16)).toString('utf8');
      });
    },
    async viewable(window) {
      return ofWindow(false, async () => {
        const reply = await call(3, words(window)); // GetWindowAttributes
        return reply[26] === 2; // map state IsViewable
      });
    },
    // The window's rectangle in root coordinates.
    async geometry(window) {
      const g = await call(14, words(window)); // GetGeometry
      const width = g.readUInt16LE(16);
      const height = g.readUInt16LE(18);
      const t = await call(40, Buffer.concat([words(window, conn.root), Buffer.alloc(4)])); // TranslateCoordinates
      return { x: t.readInt16LE(12), y: t.readInt16LE(14), width, height };
    },
    // The screen's pixels in the rectangle (what is shown there, whichever window drew it),
    // as { width, height, data } with 4 bytes per pixel in the order B, G, R, unused.
    async pixels({ x, y, width, height }) {
      const data = Buffer.alloc(16);
      data.writeUInt32LE(conn.root, 0);
      data.writeInt16LE(x, 4);
      data.writeInt16LE(y, 6);
      data.writeUInt16LE(width, 8);
      data.writeUInt16LE(height, 10);
      data.writeUInt32LE(0xffffffff, 12);
      const reply = await call(73, data, 2); // GetImage, ZPixmap
      if (reply[1] !== 24 && reply[1] !== 32) throw new Error(`unexpected root depth ${reply[1]}`);
      return { width, height, data: reply.subarray(32, 32 + width * height * 4) };
    },
    close() {
      conn.socket.destroy();
    },
  };
}
