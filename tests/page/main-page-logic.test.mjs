// Main page: the rules it decides from values alone (frontend/main-page/script/logic.js), run
// in plain Node. The file is one piece of the page's script; it holds only function
// declarations, which are taken here by name from the file itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../frontend/main-page/script/logic.js', import.meta.url), 'utf8');
const names = [...source.matchAll(/^ {2}function (\w+)\(/gm)].map((m) => m[1]);
// The page runs the file in strict mode inside its one function; so does the test.
const logic = new Function(`'use strict';\n${source}\nreturn { ${names.join(', ')} };`)();

// Each case: [what, got, wanted].
function check(cases) {
  for (const [what, got, wanted] of cases) assert.deepEqual(got, wanted, what);
}

test('values the host leaves out, and version numbers without their "v"', () => {
  const { isGiven, stripVersionPrefix } = logic;
  check([
    ['undefined', isGiven(undefined), false],
    ['null', isGiven(null), false],
    ['empty text', isGiven(''), false],
    ['the number 0 (a port of 0)', isGiven(0), false],
    ['the text "0"', isGiven('0'), true],
    ['a port', isGiven(9230), true],
    ['v1.0.30', stripVersionPrefix('v1.0.30'), '1.0.30'],
    ['V2', stripVersionPrefix('V2'), '2'],
    ['no prefix', stripVersionPrefix('1.0'), '1.0'],
    ['only the first v', stripVersionPrefix('vv1'), 'v1'],
    ['a number', stripVersionPrefix(1.5), '1.5'],
    ['missing', stripVersionPrefix(undefined), ''],
  ]);
});

test('the registration form: the first problem in the order of the form, or none', () => {
  const form = {
    username: 'alice', password: 'secret12', password2: 'secret12', email: 'alice@example.com', code: '123456',
  };
  const problem = (fields) => logic.registerProblem({ ...form, ...fields });
  const both = (password) => problem({ password, password2: password });
  check([
    ['complete', problem({}), ''],
    ['no user name', problem({ username: '' }), '请输入用户名和密码'],
    ['no password', both(''), '请输入用户名和密码'],
    ['no user name comes before no email', problem({ username: '', email: '' }), '请输入用户名和密码'],
    ['7 characters', both('secret1'), '密码长度需为 8-20 位'],
    ['20 characters', both('a'.repeat(20)), ''],
    ['21 characters', both('a'.repeat(21)), '密码长度需为 8-20 位'],
    // Counted as characters: 8 emoji are 16 UTF-16 units, 4 are 8.
    ['8 emoji', both('😀'.repeat(8)), ''],
    ['4 emoji', both('😀'.repeat(4)), '密码长度需为 8-20 位'],
    ['repeated differently', problem({ password2: 'secret13' }), '两次输入的密码不一致'],
    ['no email', problem({ email: '' }), '请填写邮箱'],
    ['nothing before the @', problem({ email: '@example.com' }), '邮箱格式不正确'],
    ['no dot', problem({ email: 'alice@example' }), '邮箱格式不正确'],
    ['shortest accepted', problem({ email: 'a@b.c' }), ''],
    ['no code', problem({ code: '' }), '请填写邮箱验证码'],
  ]);
});

test('the progress bar: its share of a percent, its figure and when it has none', () => {
  const { progressShare, progressFigure, progressIndeterminate } = logic;
  const bar = (percent, indeterminate = false, failed = false) => {
    const share = progressShare(percent);
    return [share, progressFigure(share, indeterminate, failed)];
  };
  check([
    ['a fraction', bar(42.46), [42.46, '42%']],
    ['a numeric text', bar('57.5'), [57.5, '58%']],
    ['above 100', bar(250), [100, '100%']],
    ['below 0', bar(-3), [0, '0%']],
    ['null', bar(null), [0, '0%']],
    ['missing', bar(undefined), [0, '0%']],
    ['not a number', bar('abc'), [0, '0%']],
    ['infinite', bar(Infinity), [0, '0%']],
    ['running without a figure', bar(30, true), [30, '…']],
    ['failed', bar(30, false, true), [30, '失败']],
    ['failed while without a figure', bar(30, true, true), [30, '失败']],
    ['a percent', progressIndeterminate({ percent: 40 }), false],
    ['a percent of 0', progressIndeterminate({ percent: 0 }), false],
    ['no percent', progressIndeterminate({}), true],
    ['a null percent', progressIndeterminate({ percent: null }), true],
    ['said so', progressIndeterminate({ percent: 40, indeterminate: true }), true],
    ['the last one', progressIndeterminate({ done: true }), false],
    ['the last one, said so', progressIndeterminate({ done: true, indeterminate: true }), false],
  ]);
});

test('the routes of a "routes" message: its profiles, or its names as profiles', () => {
  check([
    ['profiles, the ones that are no objects left out',
      logic.routeProfiles({ profiles: [{ id: 'a', name: 'A' }, null, 'x', { id: 'b' }], routes: ['c'] }),
      [{ id: 'a', name: 'A' }, { id: 'b' }]],
    ['an empty list of profiles wins over names', logic.routeProfiles({ profiles: [], routes: ['c'] }), []],
    ['names only', logic.routeProfiles({ routes: ['one', 'two'] }),
      [{ id: 'one', name: 'one', source: '' }, { id: 'two', name: 'two', source: '' }]],
    ['neither', logic.routeProfiles({ routes: 'one' }), []],
  ]);
});

test('top-up: presets, methods, minimums, the starting amount and why no sum is shown', () => {
  const {
    topupPresets, topupMethods, topupMinimum, topupMethodHint, topupStartAmount, topupInvalidReason,
  } = logic;
  const info = {
    min_topup: 5,
    amount_options: [1, 5, '20', 0, -3, 'x', 100],
    pay_methods: [
      { type: 'alipay', min_topup: 10 }, { type: 'wxpay' }, { type: 'Stripe', min_topup: 1 },
      { type: '' }, { name: 'no type' }, null, 'usdt',
    ],
  };
  // The page keeps the information with its offered methods only.
  const kept = { ...info, pay_methods: topupMethods(info) };
  check([
    ['presets: the positive numbers', topupPresets(info), [1, 5, 20, 100]],
    ['presets: none', topupPresets({}), []],
    ['methods: typed, Stripe left out', topupMethods(info).map((m) => m.type), ['alipay', 'wxpay']],
    ['methods: none', topupMethods({ pay_methods: 'alipay' }), []],
    ['minimum: raised by the method', topupMinimum(kept, 'alipay'), 10],
    ['minimum: the relay\'s', topupMinimum(kept, 'wxpay'), 5],
    ['minimum: no method chosen', topupMinimum(kept, ''), 5],
    ['minimum: a method the relay does not list', topupMinimum(kept, 'usdt'), 5],
    ['minimum: not below 1', topupMinimum({ min_topup: 0.5 }, ''), 1],
    ['minimum: no information', topupMinimum(null, 'alipay'), 1],
    ['minimum: a method\'s lower one does not lower it',
      topupMinimum({ min_topup: 3, pay_methods: [{ type: 'a', min_topup: '2' }] }, 'a'), 3],
    ['hint: a method\'s higher minimum', topupMethodHint(info, { min_topup: 10 }), '最低 10'],
    ['hint: the same minimum', topupMethodHint(info, { min_topup: 5 }), '扫码付款'],
    ['hint: none of its own', topupMethodHint(info, {}), '扫码付款'],
    ['start: the first preset at the minimum or above', topupStartAmount([1, 5, 20, 100], 10), 20],
    ['start: a preset equal to the minimum', topupStartAmount([5, 20], 5), 5],
    ['start: every preset too small', topupStartAmount([1, 5], 10), 10],
    ['start: no presets', topupStartAmount([], 3), 3],
    ['reason: no method', topupInvalidReason('', 50, 5), '请选择付款方式。'],
    ['reason: no amount', topupInvalidReason('alipay', 0, 10), '请输入充值金额，最低 10 美元。'],
    ['reason: below the minimum', topupInvalidReason('alipay', 3, 10), '充值金额最低为 10 美元。'],
    ['reason: at the minimum', topupInvalidReason('alipay', 10, 10), ''],
  ]);
});
