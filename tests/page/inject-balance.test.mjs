// The balance pill injected into Codex's page: placement, texts, keep-alive and refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, evaluateScripts, intervalCounts } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The expression the host evaluates to push a balance state into the page.
function pushExpression(state) {
  return "(function(s){try{if(s.loggedIn&&s.balanceText)window.__corvaneLastBalance=s.balanceText;if(typeof window.__corvaneRenderBalance==='function'){window.__corvaneRenderBalance(s);return true;}return false;}catch(e){return false;}})(" +
    JSON.stringify(state) + ')';
}

function balanceState(loggedIn, balanceText) {
  return {
    balanceText, displayName: 'Lin', loggedIn, quota: 6170000, refreshedAt: '2025-06-01 16:00:00',
    type: 'balance', usedQuota: 100000, usedText: '$0.20', username: 'lin',
  };
}

function pill(page) {
  return page.evaluate(() => {
    const el = document.getElementById('corvane-balance-overlay');
    if (!el) return null;
    const rect = el.getBoundingClientRect();
    return {
      label: el.querySelector('.cl-label')?.textContent,
      value: el.querySelector('.cl-value')?.textContent,
      loggedIn: el.getAttribute('data-logged-in'),
      top: rect.top,
      fromRight: window.innerWidth - rect.right,
      parent: el.parentElement?.tagName,
      count: document.querySelectorAll('#corvane-balance-overlay').length,
      last: window.__corvaneLastBalance,
    };
  });
}

test('the pill sits 8 px from the top and 148 px from the right and shows the balance', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, ['bridge.js', 'balance-overlay.js']);
    let p = await pill(page);
    assert.deepEqual([p.label, p.value, p.loggedIn, p.top, p.fromRight, p.parent], ['余额', '--', 'false', 8, 148, 'BODY']);
    assert.equal(await page.evaluate(() => document.getElementById('corvane-balance-style').parentElement.tagName), 'HTML');

    const [request] = await host.requests('/balance/get');
    await host.answer(request.id, { ...balanceState(true, '$12.34'), ok: true });
    p = await pill(page);
    assert.deepEqual([p.value, p.loggedIn, p.last], ['$12.34', 'true', '$12.34']);

    // Codex's own styles cannot move it.
    await page.addStyleTag({ content: '#corvane-balance-overlay{top:300px!important;right:0!important;display:none!important}' });
    p = await pill(page);
    assert.deepEqual([p.top, p.fromRight], [8, 148]);
  } finally {
    await page.close();
  }
});

test('answers to the overlay\'s own request: data, signed out, failure', async () => {
  const cases = [
    { reply: { ok: true, data: { loggedIn: true, balanceText: '$7.50' } }, value: '$7.50', loggedIn: 'true' },
    { reply: { ...balanceState(false, ''), ok: true }, value: '未登录', loggedIn: 'false' },
    { reply: { ok: false, error: 'bridge_timeout' }, value: '--', loggedIn: 'false' },
  ];
  for (const c of cases) {
    const { page, host } = await openCodexPage(browser);
    try {
      await host.reply('/balance/get', c.reply);
      await evaluateScripts(page, ['bridge.js', 'balance-overlay.js']);
      const p = await pill(page);
      assert.deepEqual([p.value, p.loggedIn], [c.value, c.loggedIn], JSON.stringify(c.reply));
    } finally {
      await page.close();
    }
  }
});

test('the host\'s push draws the pill; signed out shows "未登录" and keeps the last balance', async () => {
  const { page } = await openCodexPage(browser, { host: false });
  try {
    await evaluateScripts(page, ['bridge.js', 'balance-overlay.js']);
    const steps = [
      { state: balanceState(true, ''), value: '$--', loggedIn: 'true', last: undefined },
      { state: balanceState(true, '$5.00'), value: '$5.00', loggedIn: 'true', last: '$5.00' },
      { state: balanceState(false, '$9.00'), value: '未登录', loggedIn: 'false', last: '$5.00' },
      { state: balanceState(true, ''), value: '$5.00', loggedIn: 'true', last: '$5.00' },
    ];
    for (const step of steps) {
      assert.equal(await page.evaluate(pushExpression(step.state)), true);
      const p = await pill(page);
      assert.deepEqual([p.label, p.value, p.loggedIn, p.last], ['余额', step.value, step.loggedIn, step.last],
        JSON.stringify(step.state));
    }
  } finally {
    await page.close();
  }
});

test('a removed pill comes back within 2 s with the last balance, else "$--"', async () => {
  for (const last of ['$4.20', null]) {
    const { page } = await openCodexPage(browser, { host: false });
    try {
      await evaluateScripts(page, ['bridge.js', 'balance-overlay.js']);
      if (last) await page.evaluate(pushExpression(balanceState(true, last)));
      await page.evaluate(() => document.getElementById('corvane-balance-overlay').remove());
      await page.clock.runFor(1999);
      assert.equal(await pill(page), null);
      await page.clock.runFor(1);
      const p = await pill(page);
      assert.deepEqual([p.value, p.loggedIn, p.count], [last ?? '$--', last ? 'true' : 'false', 1]);

      // A pill that Codex's page moved is put back in place too.
      await page.evaluate(() => {
        const el = document.getElementById('corvane-balance-overlay');
        el.style.setProperty('top', '300px', 'important');
        el.style.setProperty('transform', 'translateX(50px)', 'important');
      });
      await page.clock.runFor(2000);
      const moved = await pill(page);
      assert.deepEqual([moved.top, moved.fromRight], [8, 148]);
    } finally {
      await page.close();
    }
  }
});

test('a second evaluation adds no second keep-alive or refresh timer', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await host.reply('/balance/get', { ...balanceState(true, '$1.00'), ok: true });
    await evaluateScripts(page, ['bridge.js', 'balance-overlay.js', 'bridge.js', 'balance-overlay.js']);
    const counts = await intervalCounts(page);
    assert.deepEqual([counts[2000], counts[15000]], [1, 1]);
    assert.equal((await pill(page)).count, 1);

    // Each evaluation asks once; then one request every 15 s.
    assert.equal((await host.requests('/balance/get')).length, 2);
    await page.clock.runFor(14999);
    assert.equal((await host.requests('/balance/get')).length, 2);
    await page.clock.runFor(1);
    assert.equal((await host.requests('/balance/get')).length, 3);
    await page.clock.runFor(15000);
    const requests = await host.requests('/balance/get');
    assert.equal(requests.length, 4);
    assert.deepEqual(requests.at(-1).payload, {});
  } finally {
    await page.close();
  }
});

test('the usage scripts\' elements are removed at evaluation and by the keep-alive', async () => {
  const { page } = await openCodexPage(browser, { host: false });
  const addUsageElements = () => page.evaluate(() => {
    for (const id of ['corvane-usage-float', 'corvane-usage-badge-style', 'corvane-usage-core-style']) {
      const el = document.createElement(id.endsWith('style') ? 'style' : 'div');
      el.id = id;
      document.body.appendChild(el);
    }
    for (const message of document.querySelectorAll('[data-message-author-role]')) {
      const badge = document.createElement('div');
      badge.className = 'corvane-usage-badge';
      message.appendChild(badge);
    }
  });
  const leftovers = () => page.evaluate(() =>
    document.querySelectorAll('#corvane-usage-float, #corvane-usage-badge-style, #corvane-usage-core-style, .corvane-usage-badge').length);
  try {
    await addUsageElements();
    assert.equal(await leftovers(), 5);
    await evaluateScripts(page, ['bridge.js', 'balance-overlay.js']);
    assert.equal(await leftovers(), 0);
    await addUsageElements();
    await page.clock.runFor(2000);
    assert.equal(await leftovers(), 0);
  } finally {
    await page.close();
  }
});
