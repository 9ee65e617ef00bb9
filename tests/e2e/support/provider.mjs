// A stand-in for a payment provider's form handler. The program refuses "localhost",
// 127.0.0.1 and [::1] for it, so it listens on another address of the loopback network
// (127.0.0.2). Every form it receives is kept as its raw body and its (name, value) pairs in
// the order sent.
import http from 'node:http';

export async function startProvider(address) {
  const provider = { forms: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('latin1');
      const entries = [...new URLSearchParams(Buffer.from(raw, 'latin1').toString('utf8'))];
      provider.forms.push({ method: req.method, path: req.url, type: req.headers['content-type'] || '', raw, entries });
      const n = provider.forms.length;
      const page = `<!doctype html><meta charset="utf-8"><title>provider ${n}</title><p id="received">form ${n} received</p>`;
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(page) });
      res.end(page);
    });
  });
  await new Promise((resolve) => server.listen(0, address, resolve));
  provider.url = `http://${address}:${server.address().port}/submit.php`;
  provider.stop = () => {
    const closed = new Promise((resolve) => server.close(resolve));
    server.closeAllConnections(); // the program's connection cache keeps idle ones open
    return closed;
  };
  return provider;
}
