// The request bridge injected into Codex's page: ids, time-outs, failure results and answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, evaluateScripts, clockStart } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Sends a request from the page and keeps its result under key in window.__results.
function send(page, key, path, body, timeoutMs) {
  return page.evaluate(([k, p, b, t]) => {
    window.__results = window.__results || {};
    window.__corvaneRequest(p, b, t).then((r) => { window.__results[k] = r; });
  }, [key, path, body, timeoutMs]);
}

function results(page) {
  return page.evaluate(() => window.__results || {});
}

test('requests carry a new text id, the path, the payload and the page clock', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js']);
    await send(page, 'a', '/balance/get', { x: 1 });
    await send(page, 'b', '/context/get');
    assert.deepEqual(await host.requests(), [
      { id: '1', path: '/balance/get', payload: { x: 1 }, ts: clockStart.getTime() },
      { id: '2', path: '/context/get', payload: {}, ts: clockStart.getTime() },
    ]);

    // The sequence number goes on from whatever the page holds, read as a number.
    for (const [present, expected] of [[41, '42'], ['7', '8'], ['abc', '1'], [null, '1']]) {
      await page.evaluate((v) => { window.__corvaneSeq = v; }, present);
      await evaluateScripts(page, ['bridge.js']);
      await send(page, `seq-${present}`, '/x');
      const last = (await host.requests()).at(-1);
      assert.equal(last.id, expected, `sequence after ${JSON.stringify(present)}`);
    }
  } finally {
    await page.close();
  }
});

test('a request times out after its time-out, 12000 ms by default, never when negative', async () => {
  const cases = [
    { name: 'missing', timeout: undefined, firesAt: 12000 },
    { name: 'zero', timeout: 0, firesAt: 12000 },
    { name: 'given', timeout: 4500, firesAt: 4500 },
    { name: 'negative', timeout: -1, firesAt: null },
  ];
  for (const c of cases) {
    const { page, host } = await openCodexPage(browser);
    try {
      await evaluateScripts(page, ['bridge.js']);
      await send(page, 'r', '/context/get', {}, c.timeout);
      if (c.firesAt !== null) {
        await page.clock.runFor(c.firesAt - 1);
        assert.deepEqual(await results(page), {}, `${c.name}: still waiting`);
        await page.clock.runFor(1);
        assert.deepEqual((await results(page)).r, { ok: false, error: 'bridge_timeout' }, c.name);
        assert.deepEqual(await page.evaluate(() => Object.keys(window.__corvaneCallbacks)), []);
      } else {
        await page.clock.runFor(30 * 60 * 1000);
        assert.deepEqual(await results(page), {}, `${c.name}: still waiting`);
        await host.answer('1', { ok: true, available: false });
        assert.deepEqual((await results(page)).r, { ok: true, available: false });
      }
    } finally {
      await page.close();
    }
  }
});

test('failures are result objects: binding missing, binding throwing, empty result', async () => {
  const { page } = await openCodexPage(browser, { host: false });
  try {
    await evaluateScripts(page, ['bridge.js']);
    await send(page, 'missing', '/balance/get');
    await page.evaluate(() => {
      window.__corvaneBridge = () => { throw new Error('boom'); };
    });
    await send(page, 'error', '/balance/get');
    await page.evaluate(() => {
      window.__corvaneBridge = () => { throw 'plain text'; }; // eslint-disable-line no-throw-literal
    });
    await send(page, 'text', '/balance/get');
    // A pending entry settled without a result (the only way an empty result arises).
    await page.evaluate(() => { window.__corvaneBridge = () => {}; });
    await send(page, 'empty', '/balance/get');
    await page.evaluate(() => window.__corvaneCallbacks['4'].settle(null));

    assert.deepEqual(await results(page), {
      missing: { ok: false, error: 'binding_missing' },
      error: { ok: false, error: 'boom' },
      text: { ok: false, error: 'plain text' },
      empty: { ok: false, error: 'empty' },
    });
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__corvaneCallbacks)), []);
  } finally {
    await page.close();
  }
});

test('answers settle by id; a missing or empty result gives the whole answer', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js']);
    await send(page, 'first', '/a');
    await send(page, 'second', '/b');
    await send(page, 'third', '/c');
    // Answers in any order, as text and as an object.
    await host.answer('2', { ok: true, n: 2 });
    await page.evaluate(() => window.__corvaneResolve({ id: 1, result: { ok: true, n: 1 } }));
    await page.evaluate(() => window.__corvaneResolve('{"id":"3","result":null}'));
    assert.deepEqual(await results(page), {
      first: { ok: true, n: 1 },
      second: { ok: true, n: 2 },
      third: { id: '3', result: null },
    });
  } finally {
    await page.close();
  }
});

test('a late, unknown or malformed answer is dropped', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js']);
    await send(page, 'late', '/thread/delete', {}, 1000);
    await send(page, 'open', '/context/get', {}, -1);
    await page.clock.runFor(1000);
    await host.answer('1', { ok: true, removed: 2 });
    for (const raw of ['not json', '42', 'null', '{"result":{"ok":true}}', '{"id":"99","result":{"ok":true}}']) {
      await page.evaluate((r) => window.__corvaneResolve(r), raw);
    }
    assert.deepEqual(await results(page), { late: { ok: false, error: 'bridge_timeout' } });
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__corvaneCallbacks)), ['2']);
  } finally {
    await page.close();
  }
});

test('a request sent before a re-evaluation still settles, and ids go on', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js']);
    await send(page, 'before', '/context/get', {}, 4500);
    await evaluateScripts(page, ['bridge.js']);
    await page.clock.runFor(4000);
    await host.answer('1', { ok: true, available: true, usedTokens: 5, contextWindow: 10 });
    await send(page, 'after', '/balance/get');
    assert.deepEqual((await results(page)).before, { ok: true, available: true, usedTokens: 5, contextWindow: 10 });
    assert.equal((await host.requests()).at(-1).id, '2');
    // The first request's timer was stopped by its answer.
    await page.clock.runFor(1000);
    assert.deepEqual((await results(page)).before, { ok: true, available: true, usedTokens: 5, contextWindow: 10 });
  } finally {
    await page.close();
  }
});

test('a window message of type "corvane-bridge-result" answers once per message', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js', 'bridge.js']);
    await send(page, 'viaMessage', '/balance/get');
    const post = (data) => page.evaluate((d) => new Promise((resolve) => {
      // Added after the bridge's capture listener, so it runs after it.
      window.addEventListener('message', () => resolve(), { once: true });
      window.postMessage(d, '*');
    }), data);
    await post({ type: 'other', id: '1', result: { ok: true, wrong: true } });
    assert.deepEqual(await results(page), {});
    // The same message from a frame of the page (its source is not this window) is ignored.
    await page.evaluate(() => new Promise((resolve) => {
      window.addEventListener('message', () => resolve(), { once: true });
      const frame = document.createElement('iframe');
      frame.srcdoc = '<script>parent.postMessage({ type: "corvane-bridge-result", id: "1", ' +
        'result: { ok: true, forged: true } }, "*");<\/script>';
      document.body.appendChild(frame);
    }));
    assert.deepEqual(await results(page), {});
    await post({ type: 'corvane-bridge-result', id: '1', result: { ok: true, balanceText: '$3.00' } });
    assert.deepEqual((await results(page)).viaMessage, { ok: true, balanceText: '$3.00' });

    // One listener after two evaluations: the resolve function is called once per message.
    await page.evaluate(() => {
      window.__resolveCalls = 0;
      window.__corvaneResolve = () => { window.__resolveCalls += 1; };
    });
    await post({ type: 'corvane-bridge-result', id: '5', result: { ok: true } });
    assert.equal(await page.evaluate(() => window.__resolveCalls), 1);
  } finally {
    await page.close();
  }
});
