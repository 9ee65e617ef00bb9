// Main page: what it shows after the work has ended — failures with their reason, the
// signed-out state, the sign-out while it runs, the system's own texts and amounts the host
// cannot take.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import {
  openMainPage, balanceMessage, signedOutBalance, readElements, lastToast,
} from './support/main-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

function panel(page) {
  return page.evaluate(() => ({
    shown: document.getElementById('setup-progress').classList.contains('show'),
    label: document.getElementById('setup-progress-label').textContent,
    meta: document.getElementById('setup-progress-meta').textContent,
  }));
}

// A failed import as the host reports it, and a failure whose reason comes only as the
// error toast of the failed command.
const failureCases = [
  {
    name: 'the host\'s failed progress keeps its label and reason',
    messages: [
      { type: 'progress', label: '导入 API 失败', percent: 100, meta: '登录会话已过期，请重新登录。', done: true, error: true, indeterminate: false },
      { type: 'step', id: 'import-api', state: 'error' },
      { type: 'toast', error: true, message: '登录会话已过期，请重新登录。' },
    ],
    panel: { shown: true, label: '导入 API 失败', meta: '登录会话已过期，请重新登录。' },
  },
  {
    name: 'a failed step without a progress takes the reason from the error toast',
    messages: [
      { type: 'step', id: 'install-intel', state: 'error' },
      { type: 'toast', error: true, message: '下载失败：连接被拒绝' },
    ],
    panel: { shown: true, label: '失败', meta: '下载失败：连接被拒绝' },
  },
];

for (const c of failureCases) {
  test(`failure: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    await shell.deliver({ type: 'step', id: 'import-api', state: 'running' }, ...c.messages);
    assert.deepEqual(await panel(page), c.panel);
    // A later toast of another failure leaves the reason shown.
    await shell.deliver({ type: 'toast', error: true, message: '别的错误' });
    assert.deepEqual(await panel(page), c.panel);
    await page.close();
  });
}

test('the host\'s texts for the system replace the page\'s, and the others stay', async () => {
  const { page, shell } = await openMainPage(browser);
  const before = await page.evaluate(() => document.querySelector('.guide-steps').textContent);
  await shell.deliver({
    type: 'settings',
    platformTexts: {
      'app-title': 'Velmora · Linux',
      'install-tile': '获取 Codex 的 macOS 安装包',
      'codex-root-hint': '打开 ~/.codex',
      'codex-config-hint': '使用默认文本编辑器打开 config.toml',
      'guide-option-1': '下载 Apple 芯片版安装包（DMG）',
      'install-running': '正在准备下载 Codex 安装包…',
      'install-note': '',
    },
  });
  const shown = await page.evaluate(() => ({
    title: document.querySelector('.app-title').textContent,
    tile: document.getElementById('step-install-codex').title,
    hints: [...document.querySelectorAll('#files-menu .menu-hint')].map((e) => e.textContent),
    options: [...document.querySelectorAll('.guide-options li')].map((e) => e.textContent),
    note: document.querySelector('.install-note').textContent,
  }));
  assert.deepEqual(shown, {
    title: 'Velmora · Linux',
    tile: '获取 Codex 的 macOS 安装包',
    hints: ['打开 ~/.codex', '使用默认文本编辑器打开 config.toml'],
    options: ['下载 Apple 芯片版安装包（DMG）', '离线安装包下载'],
    // An empty text replaces nothing.
    note: '请选择当前 Mac 的芯片类型。Velmora 会在后台把官方 DMG 下载到“下载”文件夹，完成后在 Finder 中显示文件，请自行双击安装。',
  });
  // The guide names the real control.
  assert.match(before, /点击【获取 Codex】/);
  assert.doesNotMatch(before, /安装Codex】/);
  await shell.deliver({ type: 'step', id: 'install-apple-silicon', state: 'running' });
  assert.equal((await panel(page)).label, '正在准备下载 Codex 安装包…');
  await page.close();
});

test('sign-out runs once, shows that it runs, and ends with the signed-out state', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver(balanceMessage());
  await page.click('#login-toggle-btn');
  await page.evaluate(() => document.getElementById('login-toggle-btn').click());
  await page.evaluate(() => document.getElementById('login-toggle-btn').click());
  const busy = (await readElements(page, ['login-toggle-btn']))['login-toggle-btn'];
  assert.deepEqual([busy.text, busy.disabled, /busy/.test(busy.cls)], ['退出中…', true, true]);
  // A refresh that ends meanwhile does not end the sign-out.
  await shell.deliver(balanceMessage({ balanceText: '$11.00' }));
  await page.evaluate(() => document.getElementById('login-toggle-btn').click());
  const still = (await readElements(page, ['login-toggle-btn', 'balance-value']))['login-toggle-btn'];
  assert.deepEqual([still.text, still.disabled], ['退出中…', true]);
  assert.deepEqual(await shell.actionNames(), ['logout']);
  await shell.deliver(signedOutBalance);
  const done = (await readElements(page, ['login-toggle-btn']))['login-toggle-btn'];
  assert.deepEqual([done.text, done.disabled, done.cls], ['登录', false, 'head-btn primary']);
  await page.close();
});

test('a failed sign-out gives the button back', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver(balanceMessage());
  await page.click('#login-toggle-btn');
  await shell.deliver({ type: 'toast', error: true, message: '系统钥匙串已锁定' });
  const back = (await readElements(page, ['login-toggle-btn']))['login-toggle-btn'];
  assert.deepEqual([back.text, back.disabled, back.cls], ['退出', false, 'head-btn danger']);
  await page.click('#login-toggle-btn');
  assert.deepEqual(await shell.actionNames(), ['logout', 'logout']);
  await page.close();
});

// What the balance, the status line and the import tile show after each account change.
const accountCases = [
  {
    name: 'a fresh start signed out shows "$--" whatever figure the host holds',
    messages: [{ ...signedOutBalance, balanceText: '$0' }],
    balance: '$--', meta: '完成上方步骤后，登录并启动 Codex。', tile: 'setup-item',
  },
  {
    name: 'after sign-out the balance\'s time and the tile\'s outline are gone',
    messages: [
      { type: 'status', text: 'Linux Shell 启动器就绪' },
      balanceMessage({ refreshedAt: '09:05:33' }),
      { type: 'step', id: 'import-api', state: 'success' },
      { ...signedOutBalance, balanceText: '$0', refreshedAt: '09:05:40' },
    ],
    balance: '$--', meta: 'Linux Shell 启动器就绪', tile: 'setup-item',
  },
  {
    name: 'another account clears the failed outline of the previous one',
    messages: [
      balanceMessage(),
      { type: 'step', id: 'import-api', state: 'error' },
      balanceMessage({ username: 'bob', balanceText: '$3.00', refreshedAt: '09:06:00' }),
    ],
    balance: '$3.00', meta: '余额更新于 09:06:00', tile: 'setup-item',
  },
  {
    name: 'a refresh of the same account keeps the outline',
    messages: [
      balanceMessage(),
      { type: 'step', id: 'import-api', state: 'success' },
      balanceMessage({ balanceText: '$12.00', refreshedAt: '09:06:00' }),
    ],
    balance: '$12.00', meta: '余额更新于 09:06:00', tile: 'setup-item success',
  },
];

for (const c of accountCases) {
  test(`account: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    await shell.deliver(...c.messages);
    const seen = await readElements(page, ['balance-value', 'status-meta', 'step-import-api']);
    assert.deepEqual(
      [seen['balance-value'].text, seen['status-meta'].text, seen['step-import-api'].cls],
      [c.balance, c.meta, c.tile]);
    await page.close();
  });
}

test('no dialog is drawn under the window buttons over the title bar', async () => {
  const { page } = await openMainPage(browser);
  await page.setViewportSize({ width: 480, height: 640 });
  await page.click('[data-action="open-usage-guide"]');
  // The dialog slides in and overshoots its place a little: it is measured once it has come to rest.
  await page.waitForFunction(() => document.querySelector('#usage-guide-backdrop .dialog').getAnimations().length === 0);
  const [top, bar] = await page.evaluate(() => [
    document.querySelector('#usage-guide-backdrop .dialog').getBoundingClientRect().top,
    document.getElementById('titlebar').getBoundingClientRect().bottom,
  ]);
  assert.ok(top >= bar, `the guide starts at ${top}, the title bar ends at ${bar}`);
  await page.close();
});

// Amounts typed into the top-up field: the host reads whole numbers exactly up to 2^53 - 1.
const amountCases = [
  { typed: '99999999999999999999', payable: '金额过大', disabled: true, sent: false, problem: true },
  { typed: '9007199254740992', payable: '金额过大', disabled: true, sent: false, problem: true },
  { typed: '9007199254740991', payable: '计算中…', disabled: false, sent: true, problem: false },
];

for (const c of amountCases) {
  test(`top-up amount ${c.typed}`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    await shell.deliver(balanceMessage());
    await page.click('text=充值');
    await shell.deliver({ type: 'topup-info', info: { amount_options: [10], pay_methods: [{ type: 'alipay', name: '支付宝' }] } });
    await page.clock.runFor(1000);
    await shell.clear();
    await page.fill('#topup-amount', c.typed);
    const now = await readElements(page, ['topup-payable', 'topup-submit-btn', 'topup-note']);
    assert.deepEqual([now['topup-payable'].text, now['topup-submit-btn'].disabled], [c.payable, c.disabled]);
    assert.equal(/error/.test(now['topup-note'].cls), c.problem);
    if (c.problem) assert.match(now['topup-note'].text, /充值金额过大/);
    await page.clock.runFor(1000);
    await page.press('#topup-amount', 'Enter');
    const names = await shell.actionNames();
    assert.equal(names.includes('calculate-topup'), c.sent, JSON.stringify(names));
    if (c.problem) {
      assert.deepEqual(names, []);
      assert.deepEqual(await lastToast(page), { text: '充值金额过大，请输入较小的金额', error: true });
      // A smaller amount brings the note back.
      await page.fill('#topup-amount', '20');
      const back = await readElements(page, ['topup-note', 'topup-submit-btn']);
      assert.deepEqual([back['topup-note'].text, back['topup-submit-btn'].disabled],
        ['确认后将在 Velmora 的付款窗口中打开付款页面，请按页面提示扫码支付。', false]);
    }
    await page.close();
  });
}
