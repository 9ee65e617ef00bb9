// The four injected scripts joined as the attach joins them, checked with the attach's mount
// probe: evaluated in the current document, again, and at the start of every new document.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, enhancementScript, intervalCounts, fixtureThreadIds } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The attach's mount probe expression, verbatim.
const mountProbe = "(function(){return {bridge:typeof window.__corvaneRequest==='function',balance:!!document.getElementById('corvane-balance-overlay'),context:!!document.getElementById('corvane-context-bar'),contextLoop:!!window.__corvaneContextLoop,threadDelete:!!window.__corvaneThreadDeleteInstalled};})()";
const allMounted = { bridge: true, balance: true, context: true, contextLoop: true, threadDelete: true };

function pieces(page) {
  return page.evaluate(() => ({
    pills: document.querySelectorAll('#corvane-balance-overlay').length,
    bars: document.querySelectorAll('#corvane-context-bar').length,
    styles: ['corvane-balance-style', 'corvane-context-bar-style', 'corvane-thread-delete-style']
      .filter((id) => document.querySelectorAll(`#${id}`).length === 1).length,
    buttonsPerRow: Array.from(document.querySelectorAll('[data-app-action-sidebar-thread-row]'),
      (row) => row.querySelectorAll('.corvane-thread-delete').length),
  }));
}

const healthyPieces = { pills: 1, bars: 1, styles: 3, buttonsPerRow: fixtureThreadIds.map(() => 1) };
const oneOfEachTimer = { 1500: 1, 1600: 1, 2000: 1, 15000: 1 };

test('the joined scripts mount every piece, and a second evaluation changes nothing', async () => {
  for (const host of [true, false]) {
    const { page } = await openCodexPage(browser, { host });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    try {
      assert.deepEqual(await page.evaluate(mountProbe), {
        bridge: false, balance: false, context: false, contextLoop: false, threadDelete: false,
      });
      await page.evaluate(enhancementScript());
      assert.deepEqual(await page.evaluate(mountProbe), allMounted, `host ${host}`);
      await page.evaluate(enhancementScript());
      await page.clock.runFor(16000);
      assert.deepEqual(await page.evaluate(mountProbe), allMounted, `host ${host}`);
      assert.deepEqual(await pieces(page), healthyPieces, `host ${host}`);
      assert.deepEqual(await intervalCounts(page), oneOfEachTimer, `host ${host}`);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
});

test('evaluated at the start of every new document, the pieces come up once the page has loaded', async () => {
  const { page, host } = await openCodexPage(browser, { newDocumentScripts: [enhancementScript()] });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await host.reply('/balance/get', { ok: true, loggedIn: true, balanceText: '$8.00' });
    for (const round of ['first load', 'reload']) {
      if (round === 'reload') await page.reload();
      await page.clock.runFor(2000);
      assert.deepEqual(await page.evaluate(mountProbe), allMounted, round);
      assert.deepEqual(await pieces(page), healthyPieces, round);
      // The pill is styled, not only placed.
      assert.equal(await page.evaluate(() =>
        getComputedStyle(document.getElementById('corvane-balance-overlay')).borderTopLeftRadius), '999px', round);
      assert.deepEqual(await intervalCounts(page), oneOfEachTimer, round);
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
