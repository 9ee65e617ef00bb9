// The context bar injected into Codex's page: the conversation it asks about, the levels it
// shows, its place under the composer and its 1.6 s polling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, evaluateScripts, intervalCounts, activeThreadId, fixtureThreadIds } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });

// Polls `probe` in real time until it gives something, for at most a minute.
async function until(probe, what) {
  const end = Date.now() + 60000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
after(async () => { await browser.close(); });

const scripts = ['bridge.js', 'context-bar.js'];

// The scripts, and the first frame after them: the bar takes its place at the next frame, so
// that the scripts' own run forces no layout on a page still coming up.
async function installAndPlace(page) {
  await evaluateScripts(page, scripts);
  await page.clock.runFor(20);
}

function bar(page) {
  return page.evaluate(() => {
    const el = document.getElementById('corvane-context-bar');
    if (!el) return null;
    // Colours are read at the end of their transition.
    for (const animation of el.getAnimations({ subtree: true })) animation.finish();
    const rect = el.getBoundingClientRect();
    const value = el.querySelector('.cl-ctx-value');
    const fill = el.querySelector('.cl-ctx-fill');
    return {
      owner: el.getAttribute('data-owner'),
      role: el.getAttribute('role'),
      live: el.getAttribute('aria-live'),
      label: el.querySelector('.cl-ctx-label')?.textContent,
      value: value?.textContent,
      fill: fill?.style.width,
      tooltip: el.getAttribute('title'),
      available: el.getAttribute('data-available'),
      level: el.getAttribute('data-level'),
      anchor: el.getAttribute('data-anchor'),
      centerX: el.getAttribute('data-center-x'),
      topY: el.getAttribute('data-top-y'),
      valueColor: value && getComputedStyle(value).color,
      fillColor: fill && getComputedStyle(fill).backgroundColor,
      fillWidth: fill && fill.getBoundingClientRect().width,
      trackWidth: el.querySelector('.cl-ctx-track')?.getBoundingClientRect().width,
      rect: { left: rect.left, top: rect.top, width: rect.width, height: rect.height, bottom: rect.bottom },
      viewport: { width: window.innerWidth, height: window.innerHeight },
      count: document.querySelectorAll('#corvane-context-bar').length,
    };
  });
}

function composerRect(page) {
  return page.evaluate(() => {
    const r = document.getElementById('prompt').getBoundingClientRect();
    return { centerX: r.left + r.width / 2, bottom: r.bottom };
  });
}

test('the conversation id comes from the first matching selector, else from the address', async () => {
  const [A, B, C, D, E] = [
    '0199aaaa-0000-7000-8000-00000000000a', '0199bbbb-0000-7000-8000-00000000000b',
    '0199cccc-0000-7000-8000-00000000000c', '0199dddd-0000-7000-8000-00000000000d',
    '0199eeee-0000-7000-8000-00000000000e',
  ];
  const cases = [
    { name: 'aria-current row before an aria-selected one', address: `#/local/${E}`,
      rows: `<div data-app-action-sidebar-thread-id="${B}" aria-selected="true"></div>
             <div data-app-action-sidebar-thread-id="${A}" aria-current="page"></div>`, expected: A },
    { name: 'aria-current row without a UUID falls through to aria-selected', address: '#/new',
      rows: `<div data-app-action-sidebar-thread-id="local:draft" aria-current="page"></div>
             <div data-app-action-sidebar-thread-id="${B}" aria-selected="true"></div>`, expected: B },
    { name: 'data-state active', address: `#/local/${E}`,
      rows: `<div data-app-action-sidebar-thread-id="${C}" data-state="active"></div>`, expected: C },
    { name: 'data-thread-id before data-conversation-id', address: '#/new',
      rows: `<div data-conversation-id="${E}" aria-current="page"></div>
             <div data-thread-id="${D}" aria-current="page"></div>`, expected: D },
    { name: 'data-conversation-id', address: '#/new',
      rows: `<div data-conversation-id="conversation:${E}" aria-current="page"></div>`, expected: E },
    { name: 'prefixed capital id is normalised', address: '#/new',
      rows: `<div data-app-action-sidebar-thread-id="local:thread:${A.toUpperCase()}" aria-current="page"></div>`, expected: A },
    { name: 'the address, in lower case', address: `#/local/${C.toUpperCase()}`,
      rows: `<div data-app-action-sidebar-thread-id="${D}"></div>`, expected: C },
    { name: 'nothing at all', address: '#/new', rows: '', expected: '' },
  ];
  for (const c of cases) {
    const { page, host } = await openCodexPage(browser);
    try {
      await page.evaluate(([rows, address]) => {
        document.getElementById('thread-list').innerHTML = rows;
        history.replaceState(null, '', address);
      }, [c.rows, c.address]);
      await evaluateScripts(page, scripts);
      const requests = await host.requests('/context/get');
      assert.deepEqual(requests.map((r) => r.payload), [{ threadId: c.expected }], c.name);
    } finally {
      await page.close();
    }
  }
});

test('the remaining percentage and its level, text, fill, tooltip and colours', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, scripts);
    let b = await bar(page);
    assert.deepEqual([b.owner, b.role, b.live, b.label, b.value, b.fill, b.available, b.level, b.tooltip],
      ['mac-composer-realtime-v3', 'status', 'polite', '上下文', '剩余 --%', '0%', 'false', 'unknown', '当前任务暂无上下文用量']);

    const snapshot = (used, window) => ({ ok: true, available: true, usedTokens: used, contextWindow: window, threadId: activeThreadId });
    const rows = [
      { snap: snapshot(9000, 10000), left: 10, level: 'critical', value: 'rgb(215, 0, 21)', fill: 'rgb(255, 69, 58)' },
      { snap: snapshot(7500, 10000), left: 25, level: 'warn', value: 'rgb(160, 90, 0)', fill: 'rgb(255, 214, 10)' },
      { snap: snapshot(7400, 10000), left: 26, level: 'ok', value: 'rgb(36, 138, 61)', fill: 'rgb(48, 209, 88)' },
      { snap: snapshot(12000, 10000), left: 0, level: 'critical', value: 'rgb(215, 0, 21)', fill: 'rgb(255, 69, 58)' },
      { snap: snapshot(0, 272000), left: 100, level: 'ok', value: 'rgb(36, 138, 61)', fill: 'rgb(48, 209, 88)' },
      { snap: { data: snapshot(2500, 10000) }, left: 75, level: 'ok', value: 'rgb(36, 138, 61)', fill: 'rgb(48, 209, 88)' },
    ];
    for (const row of rows) {
      await page.evaluate((s) => window.__corvaneRenderContext(s), row.snap);
      b = await bar(page);
      const name = JSON.stringify(row.snap);
      assert.deepEqual([b.value, b.fill, b.level, b.available, b.tooltip],
        [`剩余 ${row.left}%`, `${row.left}%`, row.level, 'true', `上下文已用 ${100 - row.left}%，剩余 ${row.left}%`], name);
      assert.deepEqual([b.valueColor, b.fillColor], [row.value, row.fill], name);
      assert.ok(Math.abs(b.fillWidth - b.trackWidth * row.left / 100) < 1, `${name}: fill width`);
    }

    // Unusable figures are ignored and the shown value stays.
    await page.evaluate((s) => window.__corvaneRenderContext(s), snapshot(7400, 10000));
    for (const bad of [snapshot(5, 0), snapshot(-1, 10000), snapshot(5, 'many'), snapshot(5, -10)]) {
      await page.evaluate((s) => window.__corvaneRenderContext(s), bad);
      assert.equal((await bar(page)).value, '剩余 26%', JSON.stringify(bad));
    }

    // A snapshot that is not available clears the bar.
    for (const empty of [{ ok: true, available: false }, { ok: false, error: 'unsupported_path' }, null]) {
      await page.evaluate((s) => window.__corvaneRenderContext(s), snapshot(7400, 10000));
      await page.evaluate((s) => window.__corvaneRenderContext(s), empty);
      b = await bar(page);
      assert.deepEqual([b.value, b.fill, b.level, b.available, b.valueColor, b.fillColor, b.fillWidth],
        ['剩余 --%', '0%', 'unknown', 'false', 'rgb(110, 110, 115)', 'rgb(142, 142, 147)', 0], JSON.stringify(empty));
    }
  } finally {
    await page.close();
  }
});

test('a real-time snapshot holds off polled values for 4 s', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, scripts);
    const snap = (used, extra = {}) => ({ available: true, usedTokens: used, contextWindow: 10000, ...extra });
    await page.evaluate((s) => window.__corvaneApplyRealtimeContext(s), snap(5000));
    await page.evaluate((s) => window.__corvaneRenderContext(s), snap(7400));
    assert.equal((await bar(page)).value, '剩余 50%');
    await page.clock.runFor(3999);
    await page.evaluate((s) => window.__corvaneRenderContext(s), snap(7400));
    assert.equal((await bar(page)).value, '剩余 50%');
    // A snapshot marked real-time counts as one, through either function.
    await page.evaluate((s) => window.__corvaneRenderContext(s), snap(6000, { realtime: true }));
    assert.equal((await bar(page)).value, '剩余 40%');
    await page.clock.runFor(4000);
    await page.evaluate((s) => window.__corvaneRenderContext(s), snap(7400));
    assert.equal((await bar(page)).value, '剩余 26%');
  } finally {
    await page.close();
  }
});

test('polling: every 1.6 s, one request at a time, a time-out keeps the shown value', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await host.replyInTurn('/context/get', [{ ok: true, available: true, usedTokens: 7400, contextWindow: 10000, threadId: activeThreadId }]);
    await evaluateScripts(page, scripts);
    assert.equal((await host.requests('/context/get')).length, 1);
    assert.equal((await bar(page)).value, '剩余 26%');

    await page.clock.runFor(1599);
    assert.equal((await host.requests('/context/get')).length, 1);
    await page.clock.runFor(1);
    assert.equal((await host.requests('/context/get')).length, 2); // held by the host
    await page.clock.runFor(4700); // ticks at 3.2 s and 4.8 s find it pending; it times out at 6.1 s
    assert.equal((await host.requests('/context/get')).length, 2);
    assert.equal((await bar(page)).value, '剩余 26%');
    await page.clock.runFor(100);
    const requests = await host.requests('/context/get');
    assert.equal(requests.length, 3);
    assert.deepEqual(requests.at(-1).payload, { threadId: activeThreadId });

    // Another failure clears the bar.
    await host.answer(requests.at(-1).id, { ok: false, error: 'unsupported_path' });
    assert.equal((await bar(page)).value, '剩余 --%');

    // The bar comes back at the next tick when Codex's page removes it.
    await page.evaluate(() => document.getElementById('corvane-context-bar').remove());
    await page.clock.runFor(1600);
    assert.equal((await bar(page))?.count, 1);

    // Evaluated again: still one loop and one bar.
    await evaluateScripts(page, scripts);
    assert.equal((await intervalCounts(page))[1600], 1);
    assert.equal((await bar(page)).count, 1);
  } finally {
    await page.close();
  }
});

test('switching conversations clears the bar at the next tick and drops the old answer', async () => {
  const [first, second] = fixtureThreadIds;
  const { page, host } = await openCodexPage(browser);
  try {
    await host.replyInTurn('/context/get', [{ ok: true, available: true, usedTokens: 9000, contextWindow: 10000, threadId: first }]);
    await evaluateScripts(page, scripts);
    await page.clock.runFor(1600);
    const held = (await host.requests('/context/get')).at(-1);
    assert.deepEqual(held.payload, { threadId: first });

    await page.click(`[data-app-action-sidebar-thread-id="${second}"] .label`);
    await page.clock.runFor(1600);
    assert.equal((await bar(page)).value, '剩余 --%');
    await host.answer(held.id, { ok: true, available: true, usedTokens: 9000, contextWindow: 10000, threadId: first });
    assert.equal((await bar(page)).value, '剩余 --%');

    await host.reply('/context/get', { ok: true, available: true, usedTokens: 1000, contextWindow: 10000, threadId: second });
    await page.clock.runFor(1600);
    assert.deepEqual((await host.requests('/context/get')).at(-1).payload, { threadId: second });
    assert.equal((await bar(page)).value, '剩余 90%');
  } finally {
    await page.close();
  }
});

test('the bar sits 6 px under the composer, centred on it, and moves only by 4 px or more', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await installAndPlace(page);
    const composer = await composerRect(page);
    let b = await bar(page);
    assert.equal(b.anchor, 'composer-bottom');
    assert.equal(b.rect.top, Math.round(composer.bottom + 6));
    assert.equal(b.topY, String(Math.round(composer.bottom + 6)));
    assert.equal(b.centerX, String(Math.round(composer.centerX)));
    assert.equal(b.rect.left + b.rect.width / 2, Math.round(composer.centerX));
    assert.deepEqual([b.rect.width, b.rect.height], [176, 26]);

    const moveComposer = (x, y) => page.evaluate(([dx, dy]) => {
      document.getElementById('composer').style.transform = `translate(${dx}px, ${dy}px)`;
    }, [x, y]);
    await moveComposer(3, -3);
    await page.clock.runFor(1600);
    const still = await bar(page);
    assert.deepEqual([still.rect.left, still.rect.top], [b.rect.left, b.rect.top]);
    await moveComposer(4, -4);
    await page.clock.runFor(1600);
    const moved = await bar(page);
    assert.deepEqual([moved.rect.left, moved.rect.top], [b.rect.left + 4, b.rect.top - 4]);

    // A resize realigns without waiting for the next tick: the page clock stands still, so only
    // the resize handler can move the bar. The browser delivers the resize event with its next
    // rendering update, which a loaded machine may hold back; the new place is polled for.
    await moveComposer(0, 0);
    await page.setViewportSize({ width: 900, height: 700 });
    const aligned = await until(async () => {
      const composer = await composerRect(page);
      const now = await bar(page);
      const place = { center: now.rect.left + now.rect.width / 2, top: now.rect.top };
      const wanted = { center: Math.round(composer.centerX), top: Math.round(composer.bottom + 6) };
      return place.center === wanted.center && place.top === wanted.top && now.viewport.width === 900
        ? { place, wanted } : null;
    }, 'the bar to realign after the resize');
    assert.deepEqual(aligned.place, aligned.wanted);
  } finally {
    await page.close();
  }
});

test('without a usable composer the bar sits 12 px above the window bottom', async () => {
  // Each case changes the page so that no composer qualifies, or leaves no room under it.
  const cases = [
    { name: 'no composer', anchor: 'window-bottom', setup: () => { document.getElementById('prompt').style.display = 'none'; } },
    { name: 'composer in the upper part of the window', anchor: 'window-bottom', setup: () => {
      const c = document.querySelector('.composer-wrap');
      c.parentElement.insertBefore(c, document.getElementById('thread'));
    } },
    { name: 'composer too close to the bottom', anchor: 'composer-bottom', setup: () => {
      document.querySelector('.composer-toolbar').style.display = 'none';
      document.querySelector('.footnote').style.display = 'none';
      document.querySelector('.composer-wrap').style.paddingBottom = '0';
    } },
  ];
  for (const c of cases) {
    const { page } = await openCodexPage(browser);
    try {
      await page.evaluate(c.setup);
      await installAndPlace(page);
      const b = await bar(page);
      assert.equal(b.rect.bottom, b.viewport.height - 12, c.name);
      assert.equal(b.topY, null, c.name);
      assert.equal(b.anchor, c.anchor, c.name);
      if (c.anchor === 'window-bottom') assert.equal(b.rect.left + b.rect.width / 2, b.viewport.width / 2, c.name);
    } finally {
      await page.close();
    }
  }

  // In a narrow window the centre is kept at least 96 px from either edge.
  const { page } = await openCodexPage(browser, { viewport: { width: 150, height: 600 } });
  try {
    await installAndPlace(page);
    const b = await bar(page);
    assert.equal(b.centerX, '96');
    assert.equal(b.anchor, 'window-bottom');
  } finally {
    await page.close();
  }
});

test('only a visible, large enough composer in the lower part of the window counts', async () => {
  // A candidate below Codex's composer wins on score unless one of its defects rules it out.
  const distractor = 'position:fixed;left:290px;top:740px;width:900px;height:20px;';
  const cases = [
    { name: 'qualifies', style: distractor, wins: true },
    { name: 'hidden', style: `${distractor}visibility:hidden`, wins: false },
    { name: 'transparent', style: `${distractor}opacity:0`, wins: false },
    { name: 'narrow', style: `${distractor}width:239px`, wins: false },
    { name: 'flat', style: `${distractor}height:17px;top:750px`, wins: false },
    { name: 'not contenteditable="true"', style: distractor, editable: 'plaintext-only', wins: false },
  ];
  for (const c of cases) {
    const { page } = await openCodexPage(browser);
    try {
      await page.evaluate(([style, editable]) => {
        const el = document.createElement('div');
        el.setAttribute('contenteditable', editable);
        el.setAttribute('style', style);
        document.body.appendChild(el);
      }, [c.style, c.editable ?? 'true']);
      await installAndPlace(page);
      const composer = await composerRect(page);
      const b = await bar(page);
      assert.equal(b.rect.top, c.wins ? 766 : Math.round(composer.bottom + 6), c.name);
    } finally {
      await page.close();
    }
  }
});

test('a bar left by another script version is taken over', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await page.evaluate(() => {
      const old = document.createElement('div');
      old.id = 'corvane-context-bar';
      old.setAttribute('data-owner', 'usage-core');
      old.setAttribute('data-center-x', '5');
      old.textContent = '上下文 剩余 12%';
      document.body.appendChild(old);
    });
    await installAndPlace(page);
    const b = await bar(page);
    const composer = await composerRect(page);
    assert.deepEqual([b.owner, b.label, b.value, b.count, b.centerX],
      ['mac-composer-realtime-v3', '上下文', '剩余 --%', 1, String(Math.round(composer.centerX))]);
  } finally {
    await page.close();
  }
});
