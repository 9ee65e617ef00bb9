// Main page: account controls, login and registration, settings, toasts, log, dialogs and keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import {
  openMainPage, balanceMessage, signedOutBalance, readElements, defaultForm, defaultBaseUrl,
  isOpen, openDialogs, toasts, lastToast,
} from './support/main-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const allDialogs = ['login', 'register', 'install-codex', 'logs', 'support', 'usage-guide', 'update', 'topup'];

const loginCases = [
  { name: 'empty user name', username: '', password: 'secret', toast: '请输入用户名和密码' },
  { name: 'blank user name', username: '   ', password: 'secret', toast: '请输入用户名和密码' },
  { name: 'empty password', username: 'alice', password: '', toast: '请输入用户名和密码' },
  { name: 'trimmed name, password as typed', username: '  alice ', password: ' pa ss ', sent: { username: 'alice', password: ' pa ss ' } },
];

for (const submit of ['button', 'Enter']) {
  for (const c of loginCases) {
    test(`login by ${submit}: ${c.name}`, async () => {
      // The page clock stands still, so that a toast stays however slowly the test goes on.
      const { page, shell } = await openMainPage(browser, { clock: true });
      await page.click('#login-toggle-btn');
      await page.fill('#username', c.username);
      await page.fill('#password', c.password);
      if (submit === 'button') await page.click('#login-submit-btn');
      else await page.press('#password', 'Enter');
      const button = (await readElements(page, ['login-submit-btn']))['login-submit-btn'];
      if (c.toast) {
        assert.deepEqual(await lastToast(page), { text: c.toast, error: true });
        assert.deepEqual(await shell.actions(), []);
        assert.deepEqual([button.text, button.disabled], ['确认登录', false]);
      } else {
        assert.deepEqual(await shell.actions(), [{ action: 'login', ...defaultForm, ...c.sent }]);
        assert.deepEqual([button.text, button.disabled], ['登录中…', true]);
      }
      await page.close();
    });
  }
}

const pendingLoginCases = [
  { name: 'error log line about the login', message: { type: 'log', level: 'error', message: '登录失败：密码错误' }, released: true },
  { name: 'error log line about something else', message: { type: 'log', level: 'error', message: '余额刷新失败' }, released: false },
  { name: 'info log line about the login', message: { type: 'log', level: 'info', message: '正在登录。' }, released: false },
  { name: 'error toast', message: { type: 'toast', error: true, message: '网络错误' }, released: true },
  { name: 'plain toast', message: { type: 'toast', error: false, message: '登录成功' }, released: false },
  { name: 'signed-in balance', message: balanceMessage(), released: true, closed: true },
  { name: 'signed-out balance', message: signedOutBalance, released: false },
];

for (const c of pendingLoginCases) {
  test(`a pending login and a ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser);
    await page.click('#login-toggle-btn');
    await page.fill('#username', 'alice');
    await page.fill('#password', 'secret');
    await page.click('#login-submit-btn');
    await shell.deliver(c.message);
    const button = (await readElements(page, ['login-submit-btn']))['login-submit-btn'];
    assert.deepEqual([button.text, button.disabled], c.released ? ['确认登录', false] : ['登录中…', true]);
    assert.equal(await isOpen(page, 'login'), !c.closed);
    await page.close();
  });
}

test('an error toast without a pending login resets the register button and the refresh icon only', async () => {
  const { page, shell } = await openMainPage(browser);
  await page.click('#refresh-balance-btn');
  assert.deepEqual(await shell.actions(), [{ action: 'refresh-balance', ...defaultForm }]);
  assert.match(await page.getAttribute('#refresh-balance-btn', 'class'), /\bspinning\b/);
  await page.evaluate(() => {
    const register = document.getElementById('register-submit-btn');
    register.disabled = true;
    register.textContent = '注册中…';
  });
  await shell.deliver({ type: 'toast', error: false, message: '余额已刷新' });
  assert.match(await page.getAttribute('#refresh-balance-btn', 'class'), /\bspinning\b/, 'a plain toast changes nothing');
  await shell.deliver({ type: 'toast', error: true, message: '未登录' });
  const shown = await readElements(page, ['refresh-balance-btn', 'register-submit-btn', 'login-submit-btn']);
  assert.doesNotMatch(shown['refresh-balance-btn'].cls, /spinning/);
  assert.deepEqual([shown['register-submit-btn'].text, shown['register-submit-btn'].disabled], ['确认注册', false]);
  assert.deepEqual([shown['login-submit-btn'].text, shown['login-submit-btn'].disabled], ['确认登录', false]);
  await page.close();
});

const registerBase = {
  username: ' bob ', password: 'abcdefgh', password2: 'abcdefgh', email: ' bob@mail.com ', code: ' 123456 ', invite: ' AFF1 ',
};

const registerCases = [
  { name: 'empty user name', fields: { username: '  ' }, toast: '请输入用户名和密码' },
  { name: 'empty password', fields: { password: '', password2: '' }, toast: '请输入用户名和密码' },
  { name: '7-character password', fields: { password: 'abcdefg', password2: 'abcdefg' }, toast: '密码长度需为 8-20 位' },
  { name: 'passwords differ', fields: { password2: 'abcdefgX' }, toast: '两次输入的密码不一致' },
  { name: 'empty e-mail', fields: { email: '   ' }, toast: '请填写邮箱' },
  { name: 'e-mail beginning with its at sign', fields: { email: '@mail.com' }, toast: '邮箱格式不正确' },
  { name: 'e-mail without at sign', fields: { email: 'bobmail.com' }, toast: '邮箱格式不正确' },
  { name: 'e-mail without a dot', fields: { email: 'bob@mailcom' }, toast: '邮箱格式不正确' },
  { name: 'first dot at the third character', fields: { email: 'bo.b@mail.com' }, toast: '邮箱格式不正确' },
  { name: 'first dot at the first character', fields: { email: '.bob@mail.com' }, toast: '邮箱格式不正确' },
  { name: 'empty code', fields: { code: '  ' }, toast: '请填写邮箱验证码' },
  { name: 'one character before the at sign, dot at the fourth', fields: { email: 'a@b.c' }, sent: { email: 'a@b.c' } },
  { name: 'first dot at the fourth character before the at sign', fields: { email: 'bob.x@mail' }, sent: { email: 'bob.x@mail' } },
  { name: '20-character password, empty invitation', fields: { password: 'p'.repeat(20), password2: 'p'.repeat(20), invite: '' }, sent: { password: 'p'.repeat(20), affCode: '' } },
  { name: 'everything given', fields: {}, sent: {} },
];

for (const c of registerCases) {
  test(`register: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    await shell.deliver({ type: 'settings', baseUrl: 'http://relay.test', debugPort: 9333 });
    await page.click('text=注册');
    const f = { ...registerBase, ...c.fields };
    await page.fill('#reg-username', f.username);
    await page.fill('#reg-password', f.password);
    await page.fill('#reg-password2', f.password2);
    await page.fill('#reg-email', f.email);
    await page.fill('#reg-code', f.code);
    await page.fill('#reg-invite', f.invite);
    await page.click('#register-submit-btn');
    const button = (await readElements(page, ['register-submit-btn']))['register-submit-btn'];
    if (c.toast) {
      assert.deepEqual(await lastToast(page), { text: c.toast, error: true });
      assert.deepEqual(await shell.actions(), []);
      assert.deepEqual([button.text, button.disabled], ['确认注册', false]);
    } else {
      assert.deepEqual(await shell.actions(), [{
        action: 'register',
        baseUrl: 'http://relay.test',
        username: 'bob',
        password: 'abcdefgh',
        email: 'bob@mail.com',
        verificationCode: '123456',
        affCode: 'AFF1',
        ...c.sent,
      }]);
      assert.deepEqual([button.text, button.disabled], ['注册中…', true]);
    }
    await page.close();
  });
}

test('register-ok closes the register dialog and fills the login fields', async () => {
  const { page, shell } = await openMainPage(browser);
  await page.click('text=注册');
  await page.evaluate(() => { document.getElementById('register-submit-btn').disabled = true; });
  await shell.deliver({ type: 'register-ok', username: 'bob', password: 'abcdefgh' });
  assert.equal(await isOpen(page, 'register'), false);
  const shown = await readElements(page, ['register-submit-btn', 'username', 'password']);
  assert.deepEqual([shown['register-submit-btn'].text, shown['register-submit-btn'].disabled], ['确认注册', false]);
  assert.equal(shown.username.value, 'bob');
  assert.equal(shown.password.value, 'abcdefgh');
  await page.close();
});

test('verification code: e-mail required, then a 60-second countdown whatever the host answers', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await page.click('text=注册');
  await page.click('#send-code-btn');
  assert.deepEqual(await lastToast(page), { text: '请先填写邮箱', error: true });
  assert.deepEqual(await shell.actions(), []);

  await page.fill('#reg-email', '  bob@mail.com ');
  await page.click('#send-code-btn');
  assert.deepEqual(await shell.actions(), [{ action: 'send-code', baseUrl: defaultBaseUrl, email: 'bob@mail.com' }]);
  const button = async () => {
    const b = (await readElements(page, ['send-code-btn']))['send-code-btn'];
    return [b.text, b.disabled];
  };
  assert.deepEqual(await button(), ['发送中…', true]);
  await page.clock.runFor(1000);
  assert.deepEqual(await button(), ['59s', true]);
  await shell.deliver({ type: 'toast', error: true, message: '验证码发送失败' });
  await page.clock.runFor(1000);
  assert.deepEqual(await button(), ['58s', true]);
  await page.clock.runFor(57000);
  assert.deepEqual(await button(), ['1s', true]);
  await page.clock.runFor(1000);
  assert.deepEqual(await button(), ['发送验证码', false]);
  await page.clock.runFor(5000);
  assert.deepEqual(await button(), ['发送验证码', false]);
  await page.close();
});

const settingsCases = [
  { name: 'all given', message: { baseUrl: 'http://relay.test', debugPort: 9333 }, form: { baseUrl: 'http://relay.test', debugPort: 9333 } },
  { name: 'debugPort 0 keeps the port', message: { debugPort: 0 }, form: { baseUrl: 'http://relay.test', debugPort: 9333 } },
  { name: 'non-numeric debugPort gives 9230', message: { debugPort: 'abc' }, form: { baseUrl: 'http://relay.test', debugPort: 9230 } },
  { name: 'numeric text', message: { debugPort: '9444' }, form: { baseUrl: 'http://relay.test', debugPort: 9444 } },
  { name: 'empty baseUrl and null port keep both', message: { baseUrl: '', debugPort: null }, form: { baseUrl: 'http://relay.test', debugPort: 9333 } },
];

test('settings: base address and port reach the form keys, empty values are skipped', async () => {
  const { page, shell } = await openMainPage(browser);
  for (const c of settingsCases) {
    await shell.deliver({ type: 'settings', baseUrl: 'http://relay.test', debugPort: 9333 });
    await shell.deliver({ type: 'settings', ...c.message });
    await shell.clear();
    await page.click('[title="官网"]');
    assert.deepEqual(await shell.actions(), [{ action: 'open-site', ...defaultForm, ...c.form }], c.name);
  }
  await page.close();
});

test('settings: version and remembered sign-in', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver({ type: 'settings', appVersion: 'V2.1.0', username: 'alice', password: 'pw', appName: 'Velmora macOS' });
  assert.equal(await page.textContent('#app-version'), 'v2.1.0');
  assert.equal(await page.inputValue('#username'), 'alice');
  assert.equal(await page.inputValue('#password'), 'pw');
  await shell.deliver({ type: 'settings', appVersion: '1.0.30', username: '', password: '' });
  assert.equal(await page.textContent('#app-version'), 'v1.0.30');
  assert.equal(await page.inputValue('#username'), 'alice', 'an empty username leaves the field');
  await page.close();
});

test('assets set the logo and the support picture', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver({ type: 'assets', appLogo: 'app-logo.png', supportQr: 'support-qr.png' });
  const sizes = await page.evaluate(async () => {
    const out = {};
    for (const id of ['app-logo', 'support-qr']) {
      const img = document.getElementById(id);
      await img.decode();
      out[id] = [img.getAttribute('src'), img.naturalWidth > 0];
    }
    return out;
  });
  assert.deepEqual(sizes, { 'app-logo': ['app-logo.png', true], 'support-qr': ['support-qr.png', true] });
  await page.close();
});

const balanceCases = [
  {
    name: 'signed in with a user name',
    message: balanceMessage({ username: '  alice  ', displayName: 'Alice', balanceText: '$12.50' }),
    expect: { balance: '$12.50', pill: ['已登录', 'login-state-pill ok'], user: ['alice', 'user-pill', 'alice'], toggle: ['退出', 'head-btn danger', 'logout'] },
  },
  {
    name: 'signed in with a display name only',
    message: balanceMessage({ username: '', displayName: 'Alice' }),
    expect: { balance: '$12.50', pill: ['已登录', 'login-state-pill ok'], user: ['Alice', 'user-pill', 'Alice'], toggle: ['退出', 'head-btn danger', 'logout'] },
  },
  {
    name: 'signed in without a name or balance',
    message: balanceMessage({ username: '', displayName: '', balanceText: undefined }),
    expect: { balance: '$--', pill: ['已登录', 'login-state-pill ok'], user: ['已登录', 'user-pill is-empty', '已登录'], toggle: ['退出', 'head-btn danger', 'logout'] },
  },
  {
    name: 'signed out',
    message: signedOutBalance,
    expect: { balance: '$--', pill: ['未登录', 'login-state-pill'], user: ['未登录', 'user-pill is-empty', '未登录'], toggle: ['登录', 'head-btn primary', 'open-login'] },
  },
];

for (const c of balanceCases) {
  test(`balance: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser);
    await shell.deliver(balanceMessage());
    await shell.deliver(c.message);
    const shown = await readElements(page, ['balance-value', 'login-pill', 'user-value', 'login-toggle-btn']);
    assert.equal(shown['balance-value'].text, c.expect.balance);
    assert.deepEqual([shown['login-pill'].text, shown['login-pill'].cls], c.expect.pill);
    assert.deepEqual([shown['user-value'].text, shown['user-value'].cls, shown['user-value'].title], c.expect.user);
    assert.deepEqual(
      [shown['login-toggle-btn'].text, shown['login-toggle-btn'].cls, await page.getAttribute('#login-toggle-btn', 'data-action')],
      c.expect.toggle);
    await page.close();
  });
}

test('balance: the login toggle sends the action it carries at the time of the click', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(balanceMessage());
  await page.click('#login-toggle-btn');
  assert.deepEqual(await shell.actions(), [{ action: 'logout', ...defaultForm }]);
  await shell.deliver(signedOutBalance);
  await shell.clear();
  await page.click('#login-toggle-btn');
  assert.deepEqual(await shell.actions(), []);
  assert.deepEqual(await openDialogs(page), ['login']);
  await page.close();
});

test('balance: refresh time fills the status line and ends the refresh icon; signing in closes the dialogs', async () => {
  const { page, shell } = await openMainPage(browser);
  await page.click('#refresh-balance-btn');
  await page.click('text=注册');
  await page.evaluate(() => document.getElementById('login-backdrop').classList.add('open'));
  await shell.deliver(balanceMessage({ refreshedAt: '14:32:05' }));
  assert.equal(await page.textContent('#status-meta'), '余额更新于 14:32:05');
  assert.doesNotMatch(await page.getAttribute('#refresh-balance-btn', 'class'), /spinning/);
  assert.deepEqual(await openDialogs(page), []);
  await page.close();
});

test('toasts vanish 2600 ms after they appear, however many there are', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver({ type: 'toast', message: 'one', error: false });
  await page.clock.runFor(1000);
  for (let i = 0; i < 6; i += 1) await shell.deliver({ type: 'toast', message: `more ${i}`, error: i % 2 === 0 });
  assert.equal((await toasts(page)).length, 7);
  assert.deepEqual((await toasts(page))[1], { text: 'more 0', error: true });
  await page.clock.runFor(1599);
  assert.equal((await toasts(page)).length, 7);
  await page.clock.runFor(1);
  assert.equal((await toasts(page)).length, 6);
  await page.clock.runFor(999);
  assert.equal((await toasts(page)).length, 6);
  await page.clock.runFor(1);
  assert.deepEqual(await toasts(page), []);
  await page.close();
});

test('the log shows the time of day, colours by level, and is emptied by 清空', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver(
    { type: 'log', message: 'Velmora macOS Shell 启动器就绪。', level: 'ok' },
    { type: 'log', message: '正在登录。', level: 'info' },
    { type: 'log', message: '登录失败', level: 'error' },
  );
  const lines = await page.$$eval('#log .line', (els) => els.map((e) => [e.className, e.textContent]));
  assert.deepEqual(lines, [
    ['line ok', '[09:05:33] Velmora macOS Shell 启动器就绪。'],
    ['line', '[09:05:33] 正在登录。'],
    ['line err', '[09:05:33] 登录失败'],
  ]);
  await page.click('[title="诊断日志"]');
  assert.equal(await isOpen(page, 'logs'), true);
  assert.deepEqual(await shell.actions(), [], 'opening the log is page only');
  await page.click('text=清空');
  assert.equal(await page.$$eval('#log .line', (els) => els.length), 0);
  assert.deepEqual(await shell.actions(), [{ action: 'clear-logs' }]);
  await page.close();
});

test('update-available opens the update dialog; 前往官网下载 closes it and sends download-update', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver({ type: 'update-available', latestVersion: 'v1.0.31', currentVersion: 'V1.0.30', notes: '  修复若干问题\n' });
  assert.equal(await isOpen(page, 'update'), true);
  assert.equal(await page.textContent('#update-version'), '发现 Velmora v1.0.31（当前 v1.0.30），是否前往官网下载？');
  assert.equal(await page.textContent('#update-notes'), '修复若干问题');
  await page.click('[data-action="download-update"]');
  assert.equal(await isOpen(page, 'update'), false);
  assert.deepEqual(await shell.actions(), [{ action: 'download-update' }]);
  await shell.deliver({ type: 'update-available', latestVersion: '1.0.32', currentVersion: '1.0.30' });
  assert.equal(await page.textContent('#update-notes'), '新版已经发布，建议下载更新。');
  await page.close();
});

test('the title bar sends drag-window outside its buttons; the version button checks for updates', async () => {
  const { page, shell } = await openMainPage(browser);
  await page.mouse.move(300, 25);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await shell.actions(), [{ action: 'drag-window' }]);
  await shell.clear();
  await page.click('#app-version');
  assert.deepEqual(await shell.actions(), [{ action: 'check-update', ...defaultForm }]);
  assert.equal(await page.getAttribute('#app-version', 'title'), '检查更新');
  await page.close();
});

test('page-only footer buttons open their dialogs; 官网 is sent', async () => {
  const { page, shell } = await openMainPage(browser);
  for (const [selector, kind] of [['[title="诊断日志"]', 'logs'], ['[title="客服"]', 'support'], ['text=使用教程', 'usage-guide']]) {
    await page.click(selector);
    assert.deepEqual(await openDialogs(page), [kind]);
    await page.click(`#${kind}-backdrop .close-btn`);
  }
  assert.deepEqual(await shell.actions(), []);
  await page.click('[title="官网"]');
  assert.deepEqual(await shell.actions(), [{ action: 'open-site', ...defaultForm }]);
  await page.close();
});

test('every dialog closes by its × and its footer buttons, and by a mousedown on its backdrop', async () => {
  const { page } = await openMainPage(browser);
  for (const kind of allDialogs) {
    const closers = await page.$$eval(`#${kind}-backdrop [data-close-modal]`, (els) => els.map((e) => [e.dataset.closeModal, e.textContent]));
    assert.ok(closers.length >= 2, `${kind} has a × and a footer closer`);
    for (let i = 0; i < closers.length; i += 1) {
      assert.equal(closers[i][0], kind);
      await page.evaluate((k) => document.getElementById(`${k}-backdrop`).classList.add('open'), kind);
      await page.locator(`#${kind}-backdrop [data-close-modal]`).nth(i).click();
      assert.equal(await isOpen(page, kind), false, `${kind}: ${closers[i][1]}`);
    }
    await page.evaluate((k) => document.getElementById(`${k}-backdrop`).classList.add('open'), kind);
    await page.mouse.move(240, 120);
    const box = await page.locator(`#${kind}-backdrop .dialog`).boundingBox();
    await page.mouse.click(box.x + 20, box.y + box.height - 8);
    assert.equal(await isOpen(page, kind), true, `${kind}: a click inside the dialog keeps it`);
    await page.mouse.click(4, 756);
    assert.equal(await isOpen(page, kind), false, `${kind}: a mousedown on the backdrop closes it`);
  }
  await page.close();
});

test('Escape closes every dialog and menu and releases a pending login and top-up submit', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(balanceMessage(), {
    type: 'routes', routes: ['A'], currentId: '',
  });
  await page.click('#route-select-btn');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#route-menu'), false);

  await page.evaluate(() => document.getElementById('login-backdrop').classList.add('open'));
  await page.fill('#username', 'alice');
  await page.fill('#password', 'pw');
  await page.click('#login-submit-btn');
  assert.equal(await page.textContent('#login-submit-btn'), '登录中…');
  await page.keyboard.press('Escape');
  assert.deepEqual(await openDialogs(page), []);
  assert.equal(await page.textContent('#login-submit-btn'), '确认登录');
  assert.equal(await page.isDisabled('#login-submit-btn'), false);

  await page.click('text=充值');
  await shell.deliver({ type: 'topup-info', info: { amount_options: [10], pay_methods: [{ type: 'alipay', name: '支付宝' }] } });
  await page.click('#topup-submit-btn');
  assert.equal(await page.textContent('#topup-submit-btn'), '正在创建订单…');
  await page.focus('#codex-files-btn');
  await page.evaluate((kinds) => {
    for (const k of kinds) document.getElementById(`${k}-backdrop`).classList.add('open');
  }, allDialogs);
  assert.equal(await page.isVisible('#files-menu'), true);
  await page.keyboard.press('Escape');
  assert.deepEqual(await openDialogs(page), []);
  assert.equal(await page.isVisible('#files-menu'), false);
  assert.equal(await page.textContent('#topup-submit-btn'), '确认充值');
  assert.equal(await page.isDisabled('#topup-submit-btn'), false);

  // Escape with nothing open still releases a pending login.
  await page.evaluate(() => {
    const btn = document.getElementById('login-submit-btn');
    btn.disabled = true;
    btn.textContent = '登录中…';
  });
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#login-submit-btn'), '确认登录');
  await page.close();
});

test('dialogs put the focus on their first field 30 ms after opening', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  const focused = () => page.evaluate(() => document.activeElement.id);
  const cases = [
    { open: () => page.click('#login-toggle-btn'), field: 'username' },
    { open: () => page.click('text=注册'), field: 'reg-username' },
    {
      open: async () => {
        await shell.deliver(balanceMessage());
        await page.click('text=充值');
        await shell.deliver({ type: 'topup-info', info: { pay_methods: [{ type: 'alipay' }] } });
      },
      field: 'topup-amount',
    },
  ];
  for (const c of cases) {
    await c.open();
    await page.clock.runFor(29);
    assert.notEqual(await focused(), c.field);
    await page.clock.runFor(1);
    assert.equal(await focused(), c.field);
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement.blur());
  }
  await page.close();
});

// A failure of the sign-in stays under the form after its toast has gone; the next attempt
// and a sign-in that goes through clear it.
const loginFailureCases = [
  { name: 'a wrong password', message: '用户名或密码错误，或用户已被封禁' },
  { name: 'a relay that is down', message: '网络错误：无法连接到服务器' },
  {
    name: 'a keyring that stays locked',
    message: '系统钥匙串已锁定，未能解锁。登录和 API 令牌需要它来保存密钥，请解锁钥匙串后重新打开 Velmora。',
  },
];

for (const c of loginFailureCases) {
  test(`the login dialog keeps the failure of ${c.name} under its form`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    const error = () => page.evaluate(() => {
      const box = document.getElementById('login-error');
      return { shown: !box.hidden && box.getClientRects().length > 0, text: box.textContent };
    });
    await page.click('#login-toggle-btn');
    assert.deepEqual(await error(), { shown: false, text: '' });
    await page.fill('#username', 'alice');
    await page.fill('#password', 'pw');
    await page.click('#login-submit-btn');
    await shell.deliver({ type: 'toast', error: true, message: c.message });
    await shell.deliver({ type: 'log', level: 'error', message: '操作失败：' + c.message });
    await page.clock.runFor(10000);
    assert.deepEqual(await toasts(page), [], 'the toast has gone');
    assert.deepEqual(await error(), { shown: true, text: c.message });
    assert.equal(await isOpen(page, 'login'), true);
    // An error toast of something else while no sign-in runs leaves the dialog's text alone.
    await shell.deliver({ type: 'toast', error: true, message: '余额刷新失败' });
    assert.equal((await error()).text, c.message);
    // The next attempt starts clean; a sign-in that goes through leaves nothing behind.
    await page.click('#login-submit-btn');
    assert.deepEqual(await error(), { shown: false, text: '' });
    await shell.deliver(balanceMessage());
    assert.deepEqual(await error(), { shown: false, text: '' });
    await page.close();
  });
}

test('the login dialog names an empty field under the form too', async () => {
  const { page } = await openMainPage(browser, { clock: true });
  await page.click('#login-toggle-btn');
  await page.click('#login-submit-btn');
  await page.clock.runFor(10000);
  assert.equal(await page.textContent('#login-error'), '请输入用户名和密码');
  await page.close();
});

// What the account card says under the balance: the stored account while a refresh reads its
// balance, and the keyring's failure for as long as it cannot be used (also in the login
// dialog), after its toast has gone.
test('the account card says that the balance is being read, and keeps the keyring failure', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  const card = () => page.evaluate(() => {
    const note = document.getElementById('balance-note');
    return {
      balance: document.getElementById('balance-value').textContent,
      user: document.getElementById('user-value').textContent,
      note: note.hidden ? null : note.textContent,
      error: note.classList.contains('error'),
    };
  });
  assert.deepEqual(await card(), { balance: '$--', user: '未登录', note: null, error: false });
  await shell.deliver({ ...balanceMessage(), reading: true });
  const reading = await card();
  assert.equal(reading.note, '正在读取余额…');
  assert.notEqual(reading.user, '未登录');
  await shell.deliver(balanceMessage());
  assert.equal((await card()).note, null, 'the refresh has landed');
  // Signed out, nothing is being read.
  await shell.deliver({ ...signedOutBalance, reading: true });
  assert.equal((await card()).note, null);

  // While the keyring waits for its unlock prompt the card says so, until the records are in.
  const waiting = '正在等待系统钥匙串解锁：请在系统弹出的解锁窗口中输入密码（它可能在其他窗口后面）。';
  await shell.deliver({ type: 'keychain', waiting: true, message: waiting });
  assert.deepEqual(await card(), { balance: '$--', user: '未登录', note: waiting, error: false });
  await shell.deliver({ type: 'keychain', available: true });
  assert.equal((await card()).note, null);

  const failure = '系统钥匙串不可用：没有找到正在运行的 Secret Service（例如 GNOME 钥匙串）。';
  await shell.deliver({ type: 'keychain', available: false, message: failure });
  await shell.deliver({ type: 'toast', error: true, message: failure });
  await page.clock.runFor(60000);
  assert.deepEqual(await card(), { balance: '$--', user: '未登录', note: failure, error: true });
  await page.click('#login-toggle-btn');
  assert.equal(await page.textContent('#login-error'), failure);
  await page.close();
});
