// The two usage scripts carried as assets (never injected), evaluated in the Codex fixture:
// usage found in the page's traffic, the line with cost and balance, the cost attempts, the
// context window by model name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, evaluateScripts, clockStart } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const responsesStream = [
  'event: response.created',
  'data: {"type":"response.created","response":{"id":"resp_01","model":"gpt-5.1-codex","usage":null}}',
  '',
  'event: response.output_text.delta',
  'data: {"type":"response.output_text.delta","delta":"好的"}',
  '',
  'event: response.completed',
  'data: {"type":"response.completed","response":{"id":"resp_01","model":"gpt-5.1-codex","usage":{"input_tokens":12345,"input_tokens_details":{"cached_tokens":2048},"output_tokens":678,"total_tokens":13023}}}',
  '',
].join('\n');
const chatCompletion = JSON.stringify({
  id: 'chatcmpl-9', model: 'deepseek-chat',
  usage: { prompt_tokens: 1500000, completion_tokens: 250000, total_tokens: 1750000 },
});
const oversized = JSON.stringify({
  id: 'resp_big', model: 'gpt-5', padding: 'x'.repeat(2000000), usage: { input_tokens: 10, output_tokens: 5 },
});

const routes = {
  '/v1/responses': { contentType: 'text/event-stream', body: responsesStream },
  '/v1/chat/completions': { contentType: 'application/json', body: chatCompletion },
  '/v1/oversized': { contentType: 'application/json', body: oversized },
  '/v1/models': { contentType: 'application/json', body: '{"data":[{"id":"gpt-5"}]}' },
};

const variants = [
  { file: 'usage-core.js', hideMs: 16000, ready: '[Corvane] usage core ready', sendsLogId: true,
    large: 'Token 1.75M (↑1.5M / ↓250k)' },
  { file: 'usage-badge.js', hideMs: 14000, ready: '[Corvane] usage badge ready', sendsLogId: false,
    large: 'Token 1750k (↑1500k / ↓250k)' },
];

// Waits (in real time, for at most a minute) until fn returns something truthy in the page.
async function until(page, fn, arg) {
  const end = Date.now() + 60000;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await sleep(25);
  }
}

function fetchInPage(page, path) {
  return page.evaluate((p) => fetch(p, { method: 'POST' }).then((r) => r.text()).then((t) => t.length), path);
}

const floatText = (page) => page.evaluate(() => document.getElementById('corvane-usage-float')?.textContent ?? null);

test('a model turn in the page\'s traffic is shown, then its cost after at most six attempts', async () => {
  for (const v of variants) {
    const { page, host } = await openCodexPage(browser, { routes });
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    try {
      await evaluateScripts(page, ['bridge.js', v.file, v.file]);
      assert.equal(await page.evaluate(() => window.__corvaneNetHandlers.length), 1, v.file);
      assert.equal(logs.filter((l) => l === v.ready).length, 2, v.file);
      await page.evaluate(() => {
        window.__contextCalls = [];
        window.__corvaneApplyRealtimeContext = (s) => window.__contextCalls.push(s);
      });

      assert.equal(await fetchInPage(page, '/v1/responses'), responsesStream.length);
      const shown = await until(page, () => document.getElementById('corvane-usage-float')?.textContent);
      assert.equal(shown, 'Token 13k (↑12.3k / ↓678) · 扣费 结算中… · 余额 --', v.file);
      if (v.file === 'usage-badge.js') {
        assert.equal(await page.evaluate(() =>
          document.querySelector('[data-message-author-role="assistant"] > .corvane-usage-badge')?.textContent), shown);
      }

      const [first] = await host.requests('/usage/resolve');
      const body = {
        model: 'gpt-5.1-codex', inputTokens: 12345, outputTokens: 678, totalTokens: 13023, cachedTokens: 2048,
        observedAt: clockStart.getTime(), ...(v.sendsLogId ? { logId: '' } : {}),
      };
      assert.deepEqual(first.payload, body, v.file);
      await host.answer(first.id, { ok: true, loggedIn: true, costReady: false, costText: '约 $0.04', balanceText: '$9.99' });
      assert.equal(await floatText(page), 'Token 13k (↑12.3k / ↓678) · 扣费 约 $0.04 · 余额 $9.99', v.file);

      await page.clock.runFor(899);
      assert.equal((await host.requests('/usage/resolve')).length, 1, v.file);
      await page.clock.runFor(1);
      const second = (await host.requests('/usage/resolve'))[1];
      assert.deepEqual(second.payload, body, v.file);
      await host.answer(second.id, { ok: true, loggedIn: true, costReady: true, costText: '$0.03', balanceText: '$9.96', logId: '77' });
      assert.equal(await floatText(page), 'Token 13k (↑12.3k / ↓678) · 扣费 $0.03 · 余额 $9.96', v.file);
      await page.clock.runFor(5000);
      assert.equal((await host.requests('/usage/resolve')).length, 2, v.file);

      // The floating line goes away after its time.
      await page.clock.runFor(v.hideMs - 5900 - 1);
      assert.notEqual(await floatText(page), null, v.file);
      await page.clock.runFor(1);
      assert.equal(await floatText(page), null, v.file);

      if (v.file === 'usage-core.js') {
        const calls = await page.evaluate(() => window.__contextCalls);
        assert.deepEqual(calls.at(-1), { available: true, usedTokens: 13023, contextWindow: 272000, realtime: true });
      }
    } finally {
      await page.close();
    }
  }
});

test('a cost that never settles reads "约算中" after six attempts, 900 ms apart', async () => {
  for (const v of variants) {
    const { page, host } = await openCodexPage(browser, { routes });
    try {
      await host.reply('/usage/resolve', { ok: true, loggedIn: true, costReady: false, costText: '结算中…', balanceText: '$5.00' });
      await evaluateScripts(page, ['bridge.js', v.file]);
      await fetchInPage(page, '/v1/chat/completions');
      await until(page, () => document.getElementById('corvane-usage-float'));
      for (let attempt = 2; attempt <= 6; attempt++) {
        await page.clock.runFor(900);
        assert.equal((await host.requests('/usage/resolve')).length, attempt, v.file);
      }
      await page.clock.runFor(5000);
      assert.equal((await host.requests('/usage/resolve')).length, 6, v.file);
      assert.equal(await floatText(page), `${v.large} · 扣费 约算中 · 余额 $5.00`, v.file);
      assert.equal((await host.requests('/usage/resolve'))[0].payload.model, 'deepseek-chat');
    } finally {
      await page.close();
    }
  }
});

test('texts over 2,000,000 characters and texts without usage are skipped; a repeat is not shown again', async () => {
  for (const v of variants) {
    const { page, host } = await openCodexPage(browser, { routes });
    try {
      await host.reply('/usage/resolve', { ok: true, loggedIn: true, costReady: true, costText: '$0.01', balanceText: '$1.00' });
      await evaluateScripts(page, ['bridge.js', v.file]);
      await fetchInPage(page, '/v1/oversized');
      await fetchInPage(page, '/v1/models');
      await fetchInPage(page, '/v1/responses');
      await until(page, () => document.getElementById('corvane-usage-float'));
      const resolved = async () => (await host.requests('/usage/resolve')).map((r) => r.payload.totalTokens);
      assert.deepEqual(await resolved(), [13023], v.file);

      // The same turn seen again at once is not shown again; the next turn is.
      await fetchInPage(page, '/v1/responses');
      await fetchInPage(page, '/v1/chat/completions');
      const resolveCount = (n) => until(page, (k) =>
        window.__standInHost.requests.filter((r) => r.path === '/usage/resolve').length >= k, n);
      await resolveCount(2);
      assert.deepEqual(await resolved(), [13023, 1750000], v.file);

      // usage-badge.js shows the same usage again in a later 2.5 s slot.
      if (v.file === 'usage-badge.js') {
        await page.clock.runFor(2500);
        await fetchInPage(page, '/v1/chat/completions');
        await resolveCount(3);
        assert.deepEqual(await resolved(), [13023, 1750000, 1750000], v.file);
      }
    } finally {
      await page.close();
    }
  }
});

test('usage-core.js: the context window by model name', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js', 'usage-core.js']);
    assert.deepEqual((await host.requests('/balance/get')).map((r) => r.payload), [{}]);
    const windowFor = (model) => page.evaluate((m) => {
      window.__corvaneUpdateContext({ model: m, usedTokens: 1000 });
      return window.__corvaneGetContext().contextWindow;
    }, model);

    assert.equal(await windowFor(''), 200000);
    const table = [
      ['gpt-5.1-codex-400k', 400000], ['custom-400000', 400000], ['x-272k', 272000], ['x-256000', 256000],
      ['gpt-4.1-200k', 200000], ['x-128k', 128000], ['x-64000', 64000], ['x-32k', 32000], ['qwen-16k', 16384],
      ['x-16384', 16384], ['mistral-8k', 8192], ['gpt-5.3-codex', 272000], ['gpt5.3', 272000], ['gpt-5-3', 272000],
      ['gpt-5.2', 272000], ['GPT-5.1 Codex', 272000], ['gpt-5-codex', 200000], ['codex-mini-latest', 200000],
      ['o4-mini', 200000], ['o3', 200000], ['gpt-4.1-mini', 1047576], ['gpt-4o-mini', 128000],
      ['gpt-4-turbo', 128000], ['gpt-4turbo', 128000], ['claude-3-7-sonnet', 200000], ['claude-sonnet-4', 200000],
      ['claude 3.5 haiku', 200000], ['deepseek-reasoner', 128000], ['gemini-2.5-pro', 1048576],
      ['gemini-1.5-pro', 1048576], ['gemini-1.5-flash', 128000], ['gpt-pro', 200000], ['plus-3', 200000],
      ['llama-3-70b', 200000],
    ];
    for (const [model, expected] of table) {
      assert.equal(await windowFor(model), expected, model);
    }
    // An empty name keeps the current window.
    await windowFor('gpt-4.1');
    assert.equal(await windowFor('   '), 1047576);
    assert.deepEqual(await page.evaluate(() => window.__corvaneGetContext()),
      { model: 'gpt-4.1', usedTokens: 1000, contextWindow: 1047576 });
  } finally {
    await page.close();
  }
});

test('usage-badge.js hands the usage to the context updater and keeps its style', async () => {
  const { page } = await openCodexPage(browser, { routes });
  try {
    await evaluateScripts(page, ['bridge.js', 'usage-badge.js']);
    await page.evaluate(() => {
      window.__updates = [];
      window.__corvaneUpdateContext = (u) => window.__updates.push(u);
    });
    await fetchInPage(page, '/v1/responses');
    await until(page, () => window.__updates.length);
    assert.deepEqual(await page.evaluate(() => window.__updates), [{ model: 'gpt-5.1-codex', usedTokens: 13023 }]);

    await page.evaluate(() => document.getElementById('corvane-usage-badge-style').remove());
    await page.clock.runFor(2000);
    assert.equal(await page.evaluate(() => !!document.getElementById('corvane-usage-badge-style')), true);
  } finally {
    await page.close();
  }
});
