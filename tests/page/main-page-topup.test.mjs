// Main page: the top-up dialog, its presets, methods, debounced calculation and payment order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import {
  openMainPage, balanceMessage, readElements, isOpen, lastToast,
} from './support/main-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Top-up information as the relay delivers it.
const info = {
  amount_options: [0, 5, 'x', 10, -3, 50, '100'],
  min_topup: 5,
  enable_online_topup: true,
  pay_methods: [
    { type: 'stripe', name: 'Stripe' },
    { type: 'alipay', name: '支付宝', min_topup: 0 },
    { type: 'wxpay', name: '微信支付', min_topup: 20 },
    { type: 'STRIPE', name: 'Stripe 2' },
    { name: 'no type' },
    { type: 'usdt' },
  ],
  other_field: 'ignored',
};

// Opens the top-up dialog while signed in and answers it with `topup` (unless null).
async function openTopup(options = {}, topup = info) {
  const { page, shell } = await openMainPage(browser, { clock: true, ...options });
  await shell.deliver(balanceMessage());
  await page.click('text=充值');
  if (topup) await shell.deliver({ type: 'topup-info', info: topup });
  await shell.clear();
  return { page, shell };
}

function topupState(page) {
  return page.evaluate(() => ({
    amount: document.getElementById('topup-amount').value,
    min: document.getElementById('topup-amount').min,
    payable: document.getElementById('topup-payable').textContent,
    submit: [document.getElementById('topup-submit-btn').textContent, document.getElementById('topup-submit-btn').disabled],
    presets: [...document.querySelectorAll('.topup-preset')].map((b) => [b.dataset.amount, b.textContent, b.classList.contains('active')]),
    methods: [...document.querySelectorAll('.topup-method')].map((b) => [
      b.dataset.method, b.querySelector('.topup-method-icon').textContent, b.textContent.slice(1), b.classList.contains('active'),
    ]),
  }));
}

test('top-up while signed out asks for the login and sends nothing', async () => {
  // The page clock stands still, so that the toast stays however slowly the test goes on.
  const { page, shell } = await openMainPage(browser, { clock: true });
  await page.click('text=充值');
  assert.deepEqual(await lastToast(page), { text: '请先登录账户', error: true });
  assert.equal(await isOpen(page, 'login'), true);
  assert.equal(await isOpen(page, 'topup'), false);
  assert.deepEqual(await shell.actions(), []);
  await page.close();
});

test('top-up opens in its loading state and sends open-topup', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(balanceMessage());
  await page.click('text=充值');
  assert.equal(await isOpen(page, 'topup'), true);
  assert.deepEqual(await shell.actions(), [{ action: 'open-topup' }]);
  const shown = await readElements(page, ['topup-loading', 'topup-empty', 'topup-form', 'topup-submit-btn']);
  assert.deepEqual([shown['topup-loading'].hidden, shown['topup-loading'].text], [false, '正在加载充值方式…']);
  assert.equal(shown['topup-empty'].hidden, true);
  assert.equal(shown['topup-form'].hidden, true);
  assert.equal(shown['topup-submit-btn'].disabled, true);
  await page.close();
});

test('top-up info: presets and methods filtered, first method and first preset at the minimum chosen', async () => {
  const { page, shell } = await openTopup();
  const state = await topupState(page);
  assert.deepEqual(state.presets, [
    ['5', '5充值 5', true], ['10', '10充值 10', false], ['50', '50充值 50', false], ['100', '100充值 100', false],
  ]);
  assert.deepEqual(state.methods, [
    ['alipay', '支', '支付宝扫码付款', true],
    ['wxpay', '付', '微信支付最低 20', false],
    ['usdt', '付', 'usdt扫码付款', false],
  ]);
  assert.deepEqual([state.amount, state.min, state.payable, state.submit], ['5', '5', '计算中…', ['确认充值', false]]);
  await page.clock.runFor(179);
  assert.deepEqual(await shell.actions(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await shell.actions(), [{ action: 'calculate-topup', amount: 5, paymentMethod: 'alipay' }]);
  await page.close();
});

const unavailableCases = [
  { name: 'online top-up switched off', info: { ...info, enable_online_topup: false } },
  { name: 'only stripe', info: { amount_options: [10], pay_methods: [{ type: 'Stripe' }] } },
  { name: 'no methods', info: { amount_options: [10] } },
  { name: 'info missing', info: undefined },
];

for (const c of unavailableCases) {
  test(`top-up unavailable: ${c.name}`, async () => {
    const { page, shell } = await openTopup({}, null);
    await shell.deliver({ type: 'topup-info', info: c.info });
    const shown = await readElements(page, ['topup-loading', 'topup-empty', 'topup-form', 'topup-submit-btn']);
    assert.equal(shown['topup-loading'].hidden, true);
    assert.deepEqual([shown['topup-empty'].hidden, shown['topup-empty'].text], [false, '当前暂无可用的在线充值方式']);
    assert.equal(shown['topup-form'].hidden, true);
    assert.deepEqual([shown['topup-submit-btn'].text, shown['topup-submit-btn'].disabled], ['确认充值', true]);
    await page.keyboard.press('Enter');
    await page.clock.runFor(1000);
    assert.deepEqual(await shell.actions(), []);
    await page.close();
  });
}

test('typing an amount sends calculate-topup once, 180 ms after the last keystroke', async () => {
  const { page, shell } = await openTopup();
  await page.clock.runFor(100);
  await page.click('#topup-amount', { clickCount: 3 });
  for (const key of ['1', '2', '3']) {
    await page.keyboard.type(key);
    await page.clock.runFor(150);
  }
  assert.deepEqual(await shell.actions(), [], 'each keystroke replaces the pending calculation');
  const state = await topupState(page);
  assert.ok(state.presets.every(([, , active]) => !active), 'typing clears the preset choice');
  assert.equal(state.payable, '计算中…');
  await page.clock.runFor(29);
  assert.deepEqual(await shell.actions(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await shell.actions(), [{ action: 'calculate-topup', amount: 123, paymentMethod: 'alipay' }]);
  await page.clock.runFor(5000);
  assert.equal((await shell.actions()).length, 1);
  await page.close();
});

test('an amount below the minimum disables the submit button, shows -- and calculates nothing', async () => {
  const { page, shell } = await openTopup();
  for (const typed of ['4', '', '0']) {
    await page.fill('#topup-amount', typed);
    const state = await topupState(page);
    assert.deepEqual([state.payable, state.submit[1]], ['--', true], `amount "${typed}"`);
  }
  await page.clock.runFor(1000);
  assert.deepEqual(await shell.actions(), []);
  await page.keyboard.press('Enter');
  assert.deepEqual(await lastToast(page), { text: '当前付款方式最低充值 5', error: true });
  await page.close();
});

test('a method with a higher minimum raises the minimum; a preset click sets the amount', async () => {
  const { page, shell } = await openTopup();
  await page.click('.topup-method[data-method="wxpay"]');
  let state = await topupState(page);
  assert.deepEqual(state.methods.map((m) => m[3]), [false, true, false]);
  assert.deepEqual([state.amount, state.min, state.payable, state.submit[1]], ['5', '20', '--', true]);
  await page.click('.topup-preset[data-amount="50"]');
  state = await topupState(page);
  assert.deepEqual(state.presets.map((p) => p[2]), [false, false, true, false]);
  assert.deepEqual([state.amount, state.payable, state.submit[1]], ['50', '计算中…', false]);
  await page.clock.runFor(180);
  assert.deepEqual(await shell.actions(), [{ action: 'calculate-topup', amount: 50, paymentMethod: 'wxpay' }]);
  await page.close();
});

test('answers for an older amount or method are ignored', async () => {
  const { page, shell } = await openTopup();
  await page.clock.runFor(180);
  await page.click('.topup-preset[data-amount="10"]');
  const payable = () => page.textContent('#topup-payable');
  await shell.deliver({ type: 'topup-amount', amount: 5, paymentMethod: 'alipay', paymentAmount: '36.00' });
  assert.equal(await payable(), '计算中…', 'stale amount');
  await shell.deliver({ type: 'topup-amount', amount: 10, paymentMethod: 'wxpay', paymentAmount: '72.00' });
  assert.equal(await payable(), '计算中…', 'other method');
  await shell.deliver({ type: 'topup-amount', amount: 10, paymentMethod: 'alipay', paymentAmount: 72.5 });
  assert.equal(await payable(), '72.5');
  await shell.deliver({ type: 'topup-error', stage: 'calculate', amount: 5, paymentMethod: 'alipay' });
  assert.equal(await payable(), '72.5', 'a stale calculation error');
  await shell.deliver({ type: 'topup-amount', amount: 5, paymentMethod: 'alipay', paymentAmount: '36.00' });
  assert.equal(await payable(), '72.5', 'an older answer arriving late');
  await shell.deliver({ type: 'topup-error', stage: 'calculate', amount: 10, paymentMethod: 'alipay' });
  assert.equal(await payable(), '--');
  await shell.deliver({ type: 'topup-amount', amount: '10', paymentMethod: 'alipay' });
  assert.equal(await payable(), '--', 'an answer without a sum');
  await page.close();
});

test('submit creates the order once, is released by a payment error and closes on payment-opened', async () => {
  const { page, shell } = await openTopup();
  await page.click('.topup-preset[data-amount="10"]');
  await page.click('#topup-submit-btn');
  assert.deepEqual((await topupState(page)).submit, ['正在创建订单…', true]);
  await page.keyboard.press('Enter');
  await page.click('.topup-preset[data-amount="50"]');
  assert.deepEqual((await topupState(page)).submit, ['正在创建订单…', true], 'still submitting');
  await page.keyboard.press('Enter');
  const creates = (await shell.actions()).filter((a) => a.action === 'create-topup-payment');
  assert.deepEqual(creates, [{ action: 'create-topup-payment', amount: 10, paymentMethod: 'alipay' }]);

  await shell.deliver({ type: 'topup-error', stage: 'payment', message: '付款页面创建失败，请稍后重试。' });
  assert.deepEqual((await topupState(page)).submit, ['确认充值', false]);
  await page.keyboard.press('Enter');
  assert.deepEqual((await shell.actions()).at(-1), { action: 'create-topup-payment', amount: 50, paymentMethod: 'alipay' });
  await shell.deliver({ type: 'topup-payment-opened' });
  assert.equal(await isOpen(page, 'topup'), false);
  assert.deepEqual((await topupState(page)).submit, ['确认充值', false]);
  await page.close();
});

test('a load error shows its message, or a default text, in place of the form', async () => {
  for (const [message, shownText] of [['请先登录。', '请先登录。'], [undefined, '充值方式加载失败']]) {
    const { page, shell } = await openTopup({}, null);
    await shell.deliver({ type: 'topup-error', stage: 'load', message });
    const shown = await readElements(page, ['topup-loading', 'topup-form', 'topup-submit-btn']);
    assert.deepEqual([shown['topup-loading'].hidden, shown['topup-loading'].text], [false, shownText]);
    assert.equal(shown['topup-form'].hidden, true);
    assert.equal(shown['topup-submit-btn'].disabled, true);
    await shell.deliver({ type: 'topup-error', stage: 'other', message: 'x' });
    assert.equal(await page.textContent('#topup-loading'), shownText);
    await page.close();
  }
});

test('reopening the dialog starts over in the loading state', async () => {
  const { page, shell } = await openTopup();
  await page.clock.runFor(180);
  await page.keyboard.press('Escape');
  await shell.clear();
  await page.click('text=充值');
  const shown = await readElements(page, ['topup-loading', 'topup-form', 'topup-submit-btn']);
  assert.equal(shown['topup-loading'].hidden, false);
  assert.equal(shown['topup-form'].hidden, true);
  assert.equal(shown['topup-submit-btn'].disabled, true);
  await page.clock.runFor(1000);
  assert.deepEqual(await shell.actions(), [{ action: 'open-topup' }]);
  await page.close();
});

// A payable sum of "--" comes with its reason in the note, and the note names the window the
// payment opens in; the sum's unit is shown beside it.
test('"--" says why, and the dialog names the payment window and the units', async () => {
  const { page, shell } = await openTopup();
  const note = () => page.evaluate(() => {
    const n = document.getElementById('topup-note');
    return [n.textContent, n.classList.contains('error')];
  });
  const payable = () => page.textContent('#topup-payable');
  assert.match(await page.textContent('.topup-payable-box'), /待支付（元）/);
  assert.match(await page.textContent('.topup-custom'), /美元/);
  const plain = '确认后将在 Velmora 的付款窗口中打开付款页面，请按页面提示扫码支付。';
  assert.deepEqual(await note(), [plain, false]);
  for (const [amount, reason] of [['0', '请输入充值金额，最低 5 美元。'], ['', '请输入充值金额，最低 5 美元。'], ['3', '充值金额最低为 5 美元。']]) {
    await page.fill('#topup-amount', amount);
    assert.equal(await payable(), '--', amount);
    assert.deepEqual(await note(), [reason, true], amount);
  }
  await page.fill('#topup-amount', '10');
  assert.deepEqual(await note(), [plain, false]);
  await page.clock.runFor(180);
  await shell.deliver({ type: 'topup-error', stage: 'calculate', amount: 10, paymentMethod: 'alipay' });
  assert.equal(await payable(), '--');
  assert.deepEqual(await note(), ['未能计算待支付金额，请稍后重试或更换金额。', true]);
  await shell.deliver({ type: 'topup-amount', amount: 10, paymentMethod: 'alipay', paymentAmount: '73.00' });
  assert.equal(await payable(), '73.00');
  assert.deepEqual(await note(), [plain, false]);
  await page.close();
});
