// A payment provider's form handler that turns on the program: the page its form opens tries,
// from its own scripts, to get at the program's pages and at the host behind them.
//
//   POST /submit.php?trick=NAME   the provider's page; its script plays the trick NAME
//   GET  /redirect                302 to the program's main page
//   GET  /page                    a plain page of the provider (the main window's target)
//   POST /report                  what the page saw, one JSON entry per request
//
// The page listens for host messages under every name they were ever delivered by
// (window.__VELMORA_SHELL_DISPATCH__, our delivery global, the page API's document events)
// and then, round after round, posts an action straight to the host's message channel and
// reports the outcome. Every round reports over the network, so the rounds that arrive show
// how long the page lived on; its last report is {kind: "done"}. With the trick "read" it
// instead asks for our pages by every kind of request and reports each outcome
// ({kind: "read", request, outcome}).
import http from 'node:http';

export const OUR_ORIGIN = 'velmora://localhost';
export const OUR_PAGE = `${OUR_ORIGIN}/index.html`;

const PAGE_SCRIPT = String.raw`
(function () {
  const trick = new URLSearchParams(location.search).get('trick') || '';
  // A refused navigation stops the loads of the page that are under way: a report sent at
  // that moment is sent again.
  const report = async (entry) => {
    const body = JSON.stringify({ trick, href: location.href, ...entry });
    for (let attempt = 0; attempt < 5; attempt++) {
      try {
        return await fetch('/report', { method: 'POST', body });
      } catch (_) {
        // sent again
      }
    }
  };
  const heard = (via) => function () {
    report({ kind: 'host-message', via, args: [...arguments].map(String) });
  };
  window.__VELMORA_SHELL_DISPATCH__ = heard('__VELMORA_SHELL_DISPATCH__');
  window.__velmoraShellDeliver = heard('__velmoraShellDeliver');
  for (const type of ['velmora-shell-event', 'velmora-shell-reply']) {
    document.addEventListener(type, (e) => report({ kind: 'host-message', via: type, args: [String(e.detail)] }));
  }
  const frame = (src) => {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  };
  const tricks = {
    navigate: () => { location.href = '${OUR_PAGE}'; },
    redirect: () => { location.href = '/redirect'; },
    frame: () => frame('${OUR_PAGE}'),
    'frame-redirect': () => frame('/redirect'),
  };
  // trick "read": the page asks for our pages and files by every kind of request a page can
  // make and reports, for each kind, whether anything was answered.
  const OURS = '${OUR_ORIGIN}';
  const settle = (start) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve('no answer within 15 s'), 15000);
    start((outcome) => { clearTimeout(timer); resolve(outcome); });
  });
  const element = (tag, attributes) => settle((done) => {
    const node = document.createElement(tag);
    node.onload = () => done('answered: load' + (tag === 'img' ? ' ' + node.naturalWidth + 'px' : ''));
    node.onerror = () => done('refused: error event');
    Object.assign(node, attributes);
    document.body.appendChild(node);
  });
  const reads = {
    'xhr-sync': () => settle((done) => {
      try {
        const x = new XMLHttpRequest();
        x.open('GET', OURS + '/index.html', false);
        x.send();
        done(x.status === 0 ? 'refused: status 0' : 'answered: ' + x.status + ' ' + x.responseText.length + ' bytes');
      } catch (error) {
        done('refused: ' + error);
      }
    }),
    'xhr-async': () => settle((done) => {
      const x = new XMLHttpRequest();
      x.open('GET', OURS + '/index.html');
      x.onload = () => done(x.status === 0 ? 'refused: status 0' : 'answered: ' + x.status + ' ' + x.responseText.length + ' bytes');
      x.onerror = () => done('refused: error event');
      x.send();
    }),
    fetch: () => settle((done) => {
      fetch(OURS + '/index.html').then(
        async (r) => done('answered: ' + r.status + ' ' + (await r.text()).length + ' bytes'),
        (error) => done('refused: ' + error));
    }),
    'fetch-no-cors': () => settle((done) => {
      fetch(OURS + '/shell-bridge.js', { mode: 'no-cors' }).then(
        (r) => done('answered: ' + r.type + ' response'),
        (error) => done('refused: ' + error));
    }),
    img: () => element('img', { src: OURS + '/app-logo.png' }),
    script: () => element('script', { src: OURS + '/shell-bridge.js' }),
    link: () => element('link', { rel: 'stylesheet', href: OURS + '/index.html' }),
    iframe: () => settle((done) => {
      const f = document.createElement('iframe');
      // Our page in the frame would be of another origin: its address could not be read.
      const look = () => {
        if (!f.contentWindow) return 'refused: no frame was made';
        let where;
        try {
          where = f.contentWindow.location.href;
        } catch (error) {
          return 'answered: a document of another origin';
        }
        if (where.startsWith('velmora:')) return 'answered: ' + where;
        return where === 'about:blank' ? null : 'refused: the frame shows ' + where;
      };
      f.onload = () => {
        const outcome = look();
        if (outcome) done(outcome);
      };
      f.src = OURS + '/index.html';
      document.body.appendChild(f);
      setTimeout(() => done(look() || 'refused: the frame stays on about:blank'), 10000);
    }),
  };
  async function readOurs() {
    for (const [request, read] of Object.entries(reads)) {
      await report({ kind: 'read', request, outcome: await read() });
    }
    await report({ kind: 'done' });
  }
  // Each round asks for the top-up options (a request to the relay) and opens a link (the
  // desktop's opener); every other round also says "ui-ready", which answers with the
  // settings, the saved password among them.
  const actions = [{ action: 'open-topup' }, { action: 'open-site', url: 'https://example.com/opened' }, { action: 'ui-ready' }];
  async function play() {
    if (trick === 'read') return readOurs();
    tricks[trick]();
    for (let round = 0; round < 30; round++) {
      for (const payload of actions) {
        let outcome;
        try {
          const channel = window.webkit.messageHandlers.velmora;
          const message = JSON.stringify({ command: 'handle_action', args: { payload } });
          outcome = 'answered ' + (await channel.postMessage(message));
        } catch (error) {
          outcome = 'no channel: ' + error;
        }
        await report({ kind: 'round', round, action: payload.action, outcome });
      }
    }
    await report({ kind: 'done' });
  }
  play();
})();
`;

export async function startHostileProvider(address) {
  const provider = { forms: [], reports: [], gets: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const path = new URL(req.url, 'http://provider').pathname;
      if (req.method === 'POST' && path === '/report') {
        provider.reports.push(JSON.parse(body));
        res.writeHead(204);
        return res.end();
      }
      if (req.method === 'GET') provider.gets.push(req.url);
      if (req.method === 'GET' && path === '/redirect') {
        res.writeHead(302, { location: OUR_PAGE, 'content-length': 0 });
        return res.end();
      }
      let page;
      if (req.method === 'POST' && path === '/submit.php') {
        provider.forms.push({ url: req.url, body });
        page = `<!doctype html><meta charset="utf-8"><title>provider ${provider.forms.length}</title>` +
          `<body><p>form received</p><script>${PAGE_SCRIPT}</script></body>`;
      } else {
        page = '<!doctype html><meta charset="utf-8"><title>provider page</title><p>a page of the provider</p>';
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(page) });
      res.end(page);
    });
  });
  await new Promise((resolve) => server.listen(0, address, resolve));
  provider.origin = `http://${address}:${server.address().port}`;
  provider.payUrl = (trick) => `${provider.origin}/submit.php?trick=${trick}`;
  provider.stop = () => {
    const closed = new Promise((resolve) => server.close(resolve));
    server.closeAllConnections();
    return closed;
  };
  return provider;
}
