// The desktop shell's page API, its two scripts loaded as the build packs them
// (frontend/page-api/): the program's own world holds the host's message channel, the page's world
// gets window.__VELMORA_SHELL__, and the two talk only through events on the document. Chromium
// has one script world, so the stand-in channel is taken away again before the page's world runs,
// as the page's world never sees it in the shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, repoRoot } from './support/browser.mjs';

const origin = 'http://velmora.test';
const shellWorld = join(repoRoot, 'frontend', 'page-api', 'shell-world.js');
const pageWorld = join(repoRoot, 'frontend', 'page-api', 'page-world.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Stands in for WebKit's script message handler with reply: each posted text is recorded and
// waits until the test answers it (a text) or fails it (an error).
function installChannel() {
  const posted = [];
  window.__channel = {
    posted,
    texts() { return posted.map((p) => p.text); },
    answer(index, text) { posted[index].resolve(text); },
    fail(index, message) { posted[index].reject(new Error(message)); },
  };
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(text) {
          return new Promise((resolve, reject) => posted.push({ text, resolve, reject }));
        },
      },
    },
  };
}

function hideChannel() {
  delete window.webkit;
}

// A page on the stand-in origin with both worlds' scripts, or (withChannel false) only the
// page's world, as a document without our own world has it.
async function openApiPage({ withChannel = true } = {}) {
  const page = await browser.newPage();
  await page.route(`${origin}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>api</title>' }));
  if (withChannel) {
    await page.addInitScript(installChannel);
    await page.addInitScript({ path: shellWorld });
    await page.addInitScript(hideChannel);
  }
  await page.addInitScript({ path: pageWorld });
  await page.goto(`${origin}/api.html`);
  return page;
}

// Starts an invocation in the page; its outcome lands in window.__outcomes[key].
function startInvoke(page, key, command, args) {
  return page.evaluate(({ key, command, args }) => {
    window.__outcomes = window.__outcomes || {};
    window.__VELMORA_SHELL__.invoke(command, args).then(
      (value) => { window.__outcomes[key] = { value }; },
      (error) => { window.__outcomes[key] = { error }; });
  }, { key, command, args });
}

async function outcome(page, key) {
  await page.waitForFunction((k) => window.__outcomes && k in window.__outcomes, key);
  return page.evaluate((k) => window.__outcomes[k], key);
}

async function postedTexts(page, count) {
  await page.waitForFunction((n) => window.__channel.posted.length >= n, count);
  return page.evaluate(() => window.__channel.texts());
}

test('an invocation reaches the channel as one JSON text and settles by the host\'s answer', async () => {
  const page = await openApiPage();
  assert.equal(await page.evaluate(() => typeof window.webkit), 'undefined', 'the page world has no channel');
  const cases = [
    { key: 'ok', answer: '{"ok":true,"result":null}', expect: { value: null } },
    { key: 'value', answer: '{"ok":true,"result":{"n":1}}', expect: { value: { n: 1 } } },
    { key: 'refused', answer: '{"ok":false,"error":"command nope not found"}', expect: { error: 'command nope not found' } },
    { key: 'no error text', answer: '{"ok":false}', expect: { error: 'invalid reply' } },
    { key: 'no answer object', answer: 'null', expect: { error: 'invalid reply' } },
    { key: 'channel failed', fail: 'denied', expect: { error: 'denied' } },
  ];
  for (const [index, c] of cases.entries()) {
    await startInvoke(page, c.key, 'handle_action', { payload: { action: c.key } });
    const texts = await postedTexts(page, index + 1);
    assert.deepEqual(JSON.parse(texts[index]), { command: 'handle_action', args: { payload: { action: c.key } } }, c.key);
    if (c.fail) await page.evaluate(([i, m]) => window.__channel.fail(i, m), [index, c.fail]);
    else await page.evaluate(([i, t]) => window.__channel.answer(i, t), [index, c.answer]);
    assert.deepEqual(await outcome(page, c.key), c.expect, c.key);
  }
  await page.close();
});

test('answers settle their own invocation, in whatever order they come', async () => {
  const page = await openApiPage();
  await startInvoke(page, 'first', 'a');
  await startInvoke(page, 'second', 'b', { x: 2 });
  const texts = await postedTexts(page, 2);
  assert.deepEqual(texts.map((t) => JSON.parse(t)), [{ command: 'a', args: {} }, { command: 'b', args: { x: 2 } }]);
  await page.evaluate(() => window.__channel.answer(1, '{"ok":true,"result":"B"}'));
  assert.deepEqual(await outcome(page, 'second'), { value: 'B' });
  assert.equal(await page.evaluate(() => 'first' in window.__outcomes), false);
  await page.evaluate(() => window.__channel.answer(0, '{"ok":true,"result":"A"}'));
  assert.deepEqual(await outcome(page, 'first'), { value: 'A' });
  await page.close();
});

test('arguments that are no JSON are refused in the page and never posted', async () => {
  const page = await openApiPage();
  const error = await page.evaluate(() => window.__VELMORA_SHELL__.invoke('handle_action', { n: 1n }).then(() => null, (e) => e));
  assert.equal(typeof error, 'string');
  assert.match(error, /BigInt/);
  assert.equal(await page.evaluate(() => window.__channel.posted.length), 0);
  await page.close();
});

test('events reach every listener of their name, a throwing listener does not stop the next', async () => {
  const page = await openApiPage();
  await page.evaluate(async () => {
    window.__heard = [];
    window.addEventListener('error', (event) => { event.preventDefault(); });
    await window.__VELMORA_SHELL__.listen('velmora:host-message', (e) => { window.__heard.push(['one', e]); throw new Error('listener fault'); });
    await window.__VELMORA_SHELL__.listen('velmora:host-message', (e) => window.__heard.push(['two', e]));
    await window.__VELMORA_SHELL__.listen('other', (e) => window.__heard.push(['other', e]));
  });
  await page.evaluate(() => window.__velmoraShellDeliver('velmora:host-message', '{"type":"toast","message":"好"}'));
  await page.evaluate(() => window.__velmoraShellDeliver('nobody-listens', '{}'));
  await page.waitForFunction(() => window.__heard.length >= 2);
  const message = { event: 'velmora:host-message', payload: { type: 'toast', message: '好' } };
  assert.deepEqual(await page.evaluate(() => window.__heard), [['one', message], ['two', message]]);
  const refusal = await page.evaluate(() => window.__VELMORA_SHELL__.listen('x', 'not a function').then(() => null, (e) => e));
  assert.equal(refusal, 'listen needs a handler function');
  await page.close();
});

test('the page API is fixed once made, and a page without our own world hears and sends nothing', async () => {
  const page = await openApiPage();
  const fixed = await page.evaluate(() => {
    const api = window.__VELMORA_SHELL__;
    try { window.__VELMORA_SHELL__ = { invoke() {} }; } catch {}
    try { api.invoke = () => 'forged'; } catch {}
    const deliver = Object.getOwnPropertyDescriptor(window, '__velmoraShellDeliver');
    return {
      same: window.__VELMORA_SHELL__ === api,
      frozen: Object.isFrozen(api),
      forged: api.invoke('x') === 'forged',
      deliverFixed: !deliver.writable && !deliver.configurable,
    };
  });
  assert.deepEqual(fixed, { same: true, frozen: true, forged: false, deliverFixed: true });
  await page.close();

  const bare = await openApiPage({ withChannel: false });
  assert.deepEqual(await bare.evaluate(() => ({
    api: typeof window.__VELMORA_SHELL__,
    deliver: typeof window.__velmoraShellDeliver,
  })), { api: 'object', deliver: 'undefined' });
  await bare.close();
});
