// A relay service for the real window, in the shapes of the real server: a password sign-in
// with a bearer access token, the signed-in user, and the top-up routes whose replies carry
// "message" "success" or "error" and no "success" member. Every request is recorded; a test
// may hold back the price of one amount to make its answer arrive late. Registration mails a
// code (kept in `codes`) and adds an account that can then sign in.
import http from 'node:http';
import crypto from 'node:crypto';

export async function startRelay({ username, password, payUrl }) {
  const tokens = new Set();
  const accounts = new Map([[username, password]]);
  const relay = {
    requests: [],
    payUrl,
    payFields: null, // the form fields of the next order, else the default ones
    amountDelays: new Map(), // amount -> milliseconds
    base: '',
    trades: 0,
    codes: new Map(), // e-mail address -> the code mailed to it
    selfDelayMs: 0, // how long the signed-in user's record takes to come
  };
  const user = { id: 7, username, display_name: username, role: 1, status: 1, group: 'default', quota: 5000000, used_quota: 0, email: '' };
  const send = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };
  const authed = (req) => tokens.has((req.headers.authorization || '').replace(/^Bearer /, ''));
  const routes = {
    'POST /api/user/login': (req, res, body) => {
      relay.sessionsEnded = false;
      if (!accounts.has(body.username) || accounts.get(body.username) !== body.password) {
        return send(res, 200, { success: false, message: '用户名或密码错误，或用户已被封禁' });
      }
      const token = crypto.randomBytes(16).toString('hex');
      tokens.add(token);
      const now = Math.floor(Date.now() / 1000);
      send(res, 200, {
        success: true,
        message: '',
        data: {
          access_token: token,
          token_type: 'Bearer',
          access_expires_at: now + 900,
          session: { sid: crypto.randomUUID(), current: true },
          user: { ...user, username: body.username, display_name: body.username },
        },
      });
    },
    // The refresh of the access token, as the real server's HttpOnly cookie allows it: turned
    // away once the sessions have been ended.
    'POST /api/user/auth/refresh': (req, res) => {
      if (relay.sessionsEnded) return send(res, 401, { success: false, code: 'AUTH_SESSION_REVOKED', message: 'Unauthorized' });
      const token = crypto.randomBytes(16).toString('hex');
      tokens.add(token);
      send(res, 200, { success: true, message: '', data: { access_token: token, access_expires_at: Math.floor(Date.now() / 1000) + 900 } });
    },
    'GET /api/verification': (req, res) => {
      const email = new URL(req.url, 'http://relay').searchParams.get('email') || '';
      if (!email.includes('@')) return send(res, 200, { success: false, message: '无效的参数' });
      relay.codes.set(email, String(100000 + crypto.randomInt(900000)));
      send(res, 200, { success: true, message: '' });
    },
    'POST /api/user/register': (req, res, body) => {
      if (relay.codes.get(body.email) !== body.verification_code) {
        return send(res, 200, { success: false, message: '验证码错误或已过期' });
      }
      if (accounts.has(body.username)) return send(res, 200, { success: false, message: '用户名已存在，或已注销' });
      accounts.set(body.username, body.password);
      send(res, 200, { success: true, message: '' });
    },
    'GET /api/user/self': async (req, res) => {
      if (relay.selfDelayMs) await new Promise((resolve) => setTimeout(resolve, relay.selfDelayMs));
      send(res, 200, { success: true, message: '', data: user });
    },
    'GET /api/user/topup/info': (req, res) =>
      send(res, 200, {
        success: true,
        message: '',
        data: {
          enable_online_topup: true,
          pay_methods: [
            { name: '支付宝', type: 'alipay', color: '#1677ff', min_topup: '1' },
            { name: '微信', type: 'wxpay', color: '#07c160' },
          ],
          min_topup: 1,
          amount_options: [10, 20, 50],
          discount: {},
        },
      }),
    'POST /api/user/amount': async (req, res, body) => {
      const amount = Number.isInteger(body.amount) ? body.amount : 0;
      const delay = relay.amountDelays.get(amount) || 0;
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      if (amount < 1) return send(res, 200, { message: 'error', data: '充值数量不能小于 1' });
      send(res, 200, { message: 'success', data: (amount * 7.3).toFixed(2) });
    },
    'POST /api/user/pay': (req, res, body) => {
      relay.trades += 1;
      const fields = relay.payFields || {
        pid: '1001',
        type: body.payment_method,
        out_trade_no: `USR7NO${relay.trades}`,
        name: `TUC${body.amount}`,
        money: (body.amount * 7.3).toFixed(2),
        sign_type: 'MD5',
      };
      send(res, 200, { message: 'success', url: relay.payUrl, data: fields });
    },
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try {
        body = text ? JSON.parse(text) : {};
      } catch {
        body = {};
      }
      const path = req.url.split('?')[0];
      relay.requests.push({ method: req.method, path, target: req.url, raw: text, body });
      const handler = routes[`${req.method} ${path}`];
      if (!handler) return send(res, 404, { success: false, message: 'not found' });
      const open = ['/api/user/login', '/api/user/register', '/api/verification', '/api/user/auth/refresh'];
      if (!open.includes(path) && !authed(req)) {
        return send(res, 401, { success: false, code: 'AUTH_UNAUTHORIZED', message: 'Unauthorized' });
      }
      await handler(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.base = `http://127.0.0.1:${server.address().port}`;
  relay.stop = () => {
    const closed = new Promise((resolve) => server.close(resolve));
    server.closeAllConnections(); // the program's connection cache keeps idle ones open
    return closed;
  };
  relay.requestsTo = (path) => relay.requests.filter((r) => r.path === path);
  // Ends every session: each access token is turned away from now on.
  relay.revokeSessions = () => {
    tokens.clear();
    relay.sessionsEnded = true;
  };
  return relay;
}
