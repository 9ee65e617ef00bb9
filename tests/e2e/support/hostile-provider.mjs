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
// how long the page lived on; its last report is {kind: "done"}.
import http from 'node:http';

export const OUR_PAGE = 'velmora://localhost/index.html';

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
  // Each round asks for the top-up options (a request to the relay) and opens a link (the
  // desktop's opener); every other round also says "ui-ready", which answers with the
  // settings, the saved password among them.
  const actions = [{ action: 'open-topup' }, { action: 'open-site', url: 'https://example.com/opened' }, { action: 'ui-ready' }];
  async function play() {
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
