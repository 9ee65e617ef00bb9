// shell-bridge.js: window.chrome.webview on top of the shell's invoke and listen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openPage } from './support/stand-in-shell.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const pages = {
  '/bridge.html': '<!doctype html><meta charset="utf-8"><title>bridge</title><script src="shell-bridge.js"></script>',
};

function openBridge(options = {}) {
  return openPage(browser, 'bridge.html', { pages, ...options });
}

// Registers recording listeners in the page: window.__received[name] collects message data.
function addRecorders(page, names) {
  return page.evaluate((list) => {
    window.__received = window.__received || {};
    for (const name of list) {
      window.__received[name] = [];
      window.__listeners = window.__listeners || {};
      window.__listeners[name] = (event) => window.__received[name].push(event.data);
      window.chrome.webview.addEventListener('message', window.__listeners[name]);
    }
  }, names);
}

const received = (page) => page.evaluate(() => window.__received);

const postCases = [
  { name: 'a text that is not JSON', raw: 'start-codex', payload: { action: 'start-codex' } },
  { name: 'the text null', raw: 'null', payload: {} },
  { name: 'a JSON text', raw: '{"action":"select-route","profileId":"p1"}', payload: { action: 'select-route', profileId: 'p1' } },
  { name: 'a JSON number text', raw: '42', payload: 42 },
  { name: 'an object', raw: { action: 'login', debugPort: 9230 }, payload: { action: 'login', debugPort: 9230 } },
  { name: 'null', raw: null, payload: {} },
  { name: 'nothing', raw: undefined, payload: {} },
];

test('postMessage invokes handle_action with the payload read from its argument', async () => {
  const { page, shell } = await openBridge();
  for (const c of postCases) {
    await shell.clear();
    await page.evaluate((raw) => window.chrome.webview.postMessage(raw), c.raw);
    const calls = (await shell.calls()).filter((call) => call.kind === 'invoke');
    assert.deepEqual(calls, [{ kind: 'invoke', command: 'handle_action', args: { payload: c.payload } }], c.name);
  }
  await page.close();
});

test('the subscription stands before the first invocation, and is made once', async () => {
  const { page, shell } = await openBridge({ holdSubscription: true });
  const posted = page.evaluate(() => window.chrome.webview.postMessage({ action: 'ui-ready' }).then(() => 'settled'));
  await page.evaluate(() => { window.chrome.webview.postMessage('second'); });
  await page.evaluate(() => window.chrome.webview.addEventListener('message', () => {}));
  assert.deepEqual(await shell.calls(), [{ kind: 'listen', event: 'velmora:host-message' }]);
  await shell.releaseSubscription();
  assert.equal(await posted, 'settled');
  const calls = await shell.calls();
  assert.deepEqual(calls.map((c) => c.kind), ['listen', 'invoke', 'invoke']);
  assert.deepEqual(calls.slice(1).map((c) => c.args.payload.action), ['ui-ready', 'second']);
  await page.close();
});

test('listeners: every message to each listener once, in order, past a throwing one', async () => {
  const { page, shell } = await openBridge();
  await addRecorders(page, ['first']);
  await page.evaluate(() => {
    window.chrome.webview.addEventListener('message', () => { throw new Error('listener failed'); });
    window.chrome.webview.addEventListener('message', window.__listeners.first);
    window.__order = [];
    window.chrome.webview.addEventListener('message', () => window.__order.push('a'));
    window.chrome.webview.addEventListener('message', () => window.__order.push('b'));
    window.chrome.webview.addEventListener('other', () => window.__order.push('other type'));
    window.chrome.webview.addEventListener('message', 'not a function');
  });
  await addRecorders(page, ['last']);
  await shell.deliver({ type: 'status', text: 'one' }, { type: 'toast', message: 'two', error: false });
  assert.deepEqual(await received(page), {
    first: [{ type: 'status', text: 'one' }, { type: 'toast', message: 'two', error: false }],
    last: [{ type: 'status', text: 'one' }, { type: 'toast', message: 'two', error: false }],
  });
  assert.deepEqual(await page.evaluate(() => window.__order), ['a', 'b', 'a', 'b']);
  const listens = (await shell.calls()).filter((c) => c.kind === 'listen');
  assert.equal(listens.length, 1);

  await page.evaluate(() => {
    window.chrome.webview.removeEventListener('other', window.__listeners.first);
    window.chrome.webview.removeEventListener('message', window.__listeners.last);
  });
  await shell.deliver({ type: 'status', text: 'three' });
  const after = await received(page);
  assert.equal(after.first.length, 3, 'another type does not remove the listener');
  assert.equal(after.last.length, 2, 'a removed listener gets nothing more');
  await page.close();
});

const failureCases = [
  { name: 'an empty error', error: '', message: '操作失败' },
  { name: 'an error text', error: '对话备份/恢复正在进行，请等待完成。', message: '对话备份/恢复正在进行，请等待完成。' },
  { name: 'no error value', error: null, message: '操作失败' },
];

for (const c of failureCases) {
  test(`a rejected invocation with ${c.name} reaches every listener as an error toast`, async () => {
    const { page, shell } = await openBridge();
    await addRecorders(page, ['one', 'two']);
    await shell.rejectNext(c.error);
    const outcome = await page.evaluate(() =>
      window.chrome.webview.postMessage({ action: 'start-codex' }).then(() => 'resolved', () => 'rejected'));
    assert.equal(outcome, 'resolved');
    const toast = { type: 'toast', error: true, message: c.message };
    assert.deepEqual(await received(page), { one: [toast], two: [toast] });
    await page.close();
  });
}

test('a failed subscription becomes an error toast and no invocation', async () => {
  const { page, shell } = await openBridge();
  await page.evaluate(() => {
    window.__VELMORA_SHELL__.listen = () => Promise.reject(new Error('event.listen not allowed'));
  });
  await addRecorders(page, ['one']);
  await page.evaluate(() => window.chrome.webview.postMessage('start-codex'));
  assert.deepEqual(await received(page), { one: [{ type: 'toast', error: true, message: 'event.listen not allowed' }] });
  assert.deepEqual((await shell.calls()).filter((c) => c.kind === 'invoke'), []);
  await page.close();
});

test('an earlier window.chrome object stays, its webview is replaced', async () => {
  const { page } = await openBridge({
    init: { fn: () => { window.chrome = { runtime: 'kept', webview: { postMessage: 'old' } }; } },
  });
  const shape = await page.evaluate(() => ({
    runtime: window.chrome.runtime,
    webview: Object.keys(window.chrome.webview).sort(),
    post: typeof window.chrome.webview.postMessage,
  }));
  assert.deepEqual(shape, { runtime: 'kept', webview: ['addEventListener', 'postMessage', 'removeEventListener'], post: 'function' });
  await page.close();
});
