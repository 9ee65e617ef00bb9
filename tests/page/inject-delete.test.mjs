// The delete buttons injected into Codex's sidebar: buttons on rows, the confirmation, the
// host request and the row's removal. The messages to Codex's page interface are the host's
// part (it reaches the page's own script world, which these scripts do not run in).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openCodexPage, evaluateScripts, intervalCounts, fixtureThreadIds } from './support/codex-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const scripts = ['bridge.js', 'thread-delete.js'];
const [firstId, secondId] = fixtureThreadIds;
const rowSelector = (id) => `[data-app-action-sidebar-thread-id="${id}"]`;
const buttonSelector = (id) => `${rowSelector(id)} .corvane-thread-delete`;

function buttons(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.corvane-thread-delete'), (b) => ({
    row: b.closest('[data-app-action-sidebar-thread-row], [data-app-action-sidebar-thread-id]')?.id || null,
    threadId: b.getAttribute('data-thread-id'),
    title: b.getAttribute('data-thread-title'),
    label: b.getAttribute('aria-label'),
    tooltip: b.getAttribute('title'),
    icon: !!b.querySelector('svg path'),
    parentClass: b.parentElement.className,
  })));
}

function dialog(page) {
  return page.evaluate(() => {
    const overlay = document.getElementById('corvane-delete-confirm');
    if (!overlay) return null;
    return {
      role: overlay.getAttribute('role'),
      modal: overlay.getAttribute('aria-modal'),
      title: overlay.querySelector('.cl-delete-title')?.textContent,
      buttons: Array.from(overlay.querySelectorAll('button'), (b) => [b.textContent, b.dataset.cancel || b.dataset.confirm]),
      focused: document.activeElement?.textContent,
      count: document.querySelectorAll('#corvane-delete-confirm').length,
    };
  });
}

function fixtureRecord(page) {
  return page.evaluate(() => ({
    rowEvents: window.codexFixture.rowEvents,
    rootEvents: window.codexFixture.rootEvents,
    bridgeMessages: window.codexFixture.bridgeMessages,
    current: document.querySelector('[aria-current="page"]')?.getAttribute('data-app-action-sidebar-thread-id'),
  }));
}

// A user's own activation of a button that the mouse cannot reach (behind the dialog, or
// without pointer events while busy): focus and the Enter key make a trusted click.
async function pressOn(page, selector) {
  await page.focus(selector);
  await page.keyboard.press('Enter');
}

// Adds a sidebar row in Codex's shape: row > div > div.absolute.right-0.
function addRow(page, attrs, text = 'New task', rail = true) {
  return page.evaluate(([a, t, r]) => {
    const row = document.createElement('div');
    row.className = 'thread-row group relative rounded-lg';
    for (const [k, v] of Object.entries(a)) row.setAttribute(k, v);
    row.innerHTML = `<div class="relative flex h-8 items-center px-2"><span class="label truncate"></span>${
      r ? '<div class="absolute right-0 top-0 flex h-full items-center gap-1 pr-1"><button type="button" class="icon-button" aria-label="归档任务"><svg viewBox="0 0 16 16"><path d="M2 4h12v3H2z"/></svg></button></div>' : ''}</div>`;
    row.querySelector('.label').textContent = t;
    document.getElementById('thread-list').appendChild(row);
  }, [attrs, text, rail]);
}

test('every row gets one delete button in its action area, rows added later too', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await page.evaluate(() => {
      document.querySelectorAll('[data-app-action-sidebar-thread-row]').forEach((row, i) => { row.id = `row-${i}`; });
    });
    await evaluateScripts(page, [...scripts, ...scripts]);
    const titles = ['修复登录页的跳转', '为导出功能补充单元测试', 'Refactor the settings loader'];
    assert.deepEqual(await buttons(page), fixtureThreadIds.map((id, i) => ({
      row: `row-${i}`, threadId: id, title: titles[i], label: '删除任务', tooltip: '删除对话（含本地记录）', icon: true,
      parentClass: 'absolute right-0 top-0 flex h-full items-center gap-1 pr-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100',
    })));
    assert.deepEqual(await page.evaluate(() => {
      const rail = document.querySelector('[data-app-action-sidebar-thread-row] > div > div.absolute.right-0');
      const cs = getComputedStyle(rail);
      return [cs.minWidth, cs.columnGap];
    }), ['72px', '2px']);
    assert.equal((await intervalCounts(page))[1500], 1);

    // A row that Codex adds later gets its button from the document observer, at once.
    await addRow(page, { id: 'later', 'data-app-action-sidebar-thread-row': '', 'data-app-action-sidebar-thread-id': '0199ffff-0000-7000-8000-0000000000ff' });
    assert.equal((await buttons(page)).filter((b) => b.row === 'later').length, 1);

    // A row whose id arrives as an attribute change is picked up by the 1.5 s rescan.
    await addRow(page, { id: 'late-id', 'data-app-action-sidebar-thread-row': '' });
    await page.evaluate(() => document.getElementById('late-id').setAttribute('data-app-action-sidebar-thread-id', 'thread:late'));
    assert.equal((await buttons(page)).filter((b) => b.row === 'late-id').length, 0);
    await page.clock.runFor(1500);
    assert.deepEqual((await buttons(page)).filter((b) => b.row === 'late-id').map((b) => b.threadId), ['late']);
  } finally {
    await page.close();
  }
});

test('ids lose one known prefix; titles fall back to the row text and the id; some rows get none', async () => {
  const { page } = await openCodexPage(browser);
  try {
    await page.evaluate(() => { document.getElementById('thread-list').innerHTML = ''; });
    const long = '很长的标题'.repeat(20);
    const rows = [
      { attrs: { 'data-app-action-sidebar-thread-id': 'local:thread:0199a1' }, id: '0199a1' },
      { attrs: { 'data-app-action-sidebar-thread-id': 'LOCAL:/Thread:0199a2' }, id: '0199a2' },
      { attrs: { 'data-app-action-sidebar-thread-id': 'local:0199a3' }, id: '0199a3' },
      { attrs: { 'data-app-action-sidebar-thread-id': 'conversation:thread:0199a4' }, id: 'thread:0199a4' },
      { attrs: { 'data-app-action-sidebar-thread-row': '', 'data-thread-id': ' session:0199a5 ' }, id: '0199a5' },
      { attrs: { 'data-app-action-sidebar-thread-row': '', 'data-conversation-id': 'thread:0199a6' }, id: '0199a6' },
      { attrs: { 'data-app-action-sidebar-thread-id': '0199a7', 'data-app-action-sidebar-thread-title': '标题属性' }, id: '0199a7', title: '标题属性' },
      { attrs: { 'data-app-action-sidebar-thread-id': '0199a8' }, text: '  Fix   the\n\t build  ', id: '0199a8', title: 'Fix the build' },
      { attrs: { 'data-app-action-sidebar-thread-id': '0199a9' }, text: long, id: '0199a9', title: long.slice(0, 80) },
      { attrs: { 'data-app-action-sidebar-thread-id': '0199b0' }, text: '', id: '0199b0', title: '0199b0' },
      // No buttons: no id, an id that is only a prefix, no action area.
      { attrs: { 'data-app-action-sidebar-thread-row': '' }, none: true },
      { attrs: { 'data-app-action-sidebar-thread-id': 'local:' }, none: true },
      { attrs: { 'data-app-action-sidebar-thread-id': '0199b1' }, rail: false, none: true },
    ];
    for (const [i, r] of rows.entries()) {
      await addRow(page, { id: `r${i}`, ...r.attrs }, r.text ?? 'Task', r.rail ?? true);
    }
    // A row whose action area is found by its archive button.
    await page.evaluate(() => {
      document.getElementById('thread-list').insertAdjacentHTML('beforeend',
        '<div id="by-archive" data-app-action-sidebar-thread-row data-thread-id="0199b2"><div class="flex"><span>Pinned</span>' +
        '<span class="actions"><button aria-label="置顶任务"><svg viewBox="0 0 16 16"><path d="M8 2v8"/></svg></button></span></div></div>');
    });
    await evaluateScripts(page, scripts);
    const found = await buttons(page);
    const expected = rows.map((r, i) => ({ ...r, row: `r${i}` })).filter((r) => !r.none)
      .map((r) => ({ row: r.row, threadId: r.id, title: r.title ?? 'Task' }));
    expected.push({ row: 'by-archive', threadId: '0199b2', title: 'Pinned' });
    assert.deepEqual(found.map((b) => ({ row: b.row, threadId: b.threadId, title: b.title })), expected);
    assert.equal(found.at(-1).parentClass, 'actions');
  } finally {
    await page.close();
  }
});

test('a click asks for confirmation and never reaches Codex\'s row; every way out says no', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, scripts);
    const closers = [
      { name: '取消', close: () => page.click('#corvane-delete-confirm [data-cancel="true"]') },
      { name: 'beside the dialog', close: () => page.mouse.click(5, 5) },
      { name: 'Escape', close: () => page.keyboard.press('Escape') },
    ];
    for (const c of closers) {
      await page.click(buttonSelector(secondId));
      assert.deepEqual(await dialog(page), {
        role: 'dialog', modal: 'true', title: '确定删除这个对话吗？',
        buttons: [['取消', 'true'], ['确定删除', 'true']], focused: '取消', count: 1,
      }, c.name);
      await c.close();
      assert.equal(await dialog(page), null, c.name);
      await page.clock.runFor(400);
    }
    assert.deepEqual(await host.requests('/thread/delete'), []);
    const record = await fixtureRecord(page);
    assert.deepEqual([record.rowEvents, record.rootEvents, record.bridgeMessages, record.current], [[], [], [], firstId]);
    assert.equal(await page.locator(rowSelector(secondId)).count(), 1);
  } finally {
    await page.close();
  }
});

test('only a user\'s click acts: events that page script makes open nothing and confirm nothing', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, scripts);
    // Every event page script can make, on the button and then on the confirmation.
    const forge = (selector) => page.evaluate((sel) => {
      const el = document.querySelector(sel);
      el.click();
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, view: window }));
      el.dispatchEvent(new PointerEvent('click', { bubbles: true, cancelable: true }));
      el.focus();
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    }, selector);
    await forge(buttonSelector(secondId));
    assert.equal(await dialog(page), null);

    // A real click opens the dialog; forged clicks and keys neither confirm nor cancel it.
    await page.click(buttonSelector(secondId));
    await forge('#corvane-delete-confirm [data-confirm="true"]');
    assert.equal((await dialog(page))?.count, 1);
    assert.deepEqual(await host.requests('/thread/delete'), []);

    // The user's click on "确定删除" deletes.
    await page.click('#corvane-delete-confirm [data-confirm="true"]');
    assert.deepEqual((await host.requests('/thread/delete')).map((r) => r.payload.threadId), [secondId]);
  } finally {
    await page.close();
  }
});

test('a second click within 400 ms, or while a dialog is open, opens no second dialog', async () => {
  const { page, host } = await openCodexPage(browser);
  try {
    await evaluateScripts(page, scripts);
    await page.click(buttonSelector(secondId));
    await page.keyboard.press('Escape');
    await page.click(buttonSelector(secondId)); // same moment on the page clock
    assert.equal(await dialog(page), null);
    await page.clock.runFor(399);
    await page.click(buttonSelector(secondId));
    assert.equal(await dialog(page), null);
    await page.clock.runFor(1);
    await page.click(buttonSelector(secondId));
    assert.equal((await dialog(page))?.count, 1);

    // While it is open, a click on another row is refused, and the open dialog still works.
    await page.clock.runFor(400);
    await pressOn(page, buttonSelector(firstId));
    assert.equal((await dialog(page)).count, 1);
    await page.click('#corvane-delete-confirm [data-confirm="true"]');
    assert.deepEqual((await host.requests('/thread/delete')).map((r) => r.payload.threadId), [secondId]);
  } finally {
    await page.close();
  }
});

test('a confirmed delete asks the host, ignores the busy id and removes the row, leaving Codex to the host', async () => {
  const { page, host } = await openCodexPage(browser);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  try {
    await evaluateScripts(page, scripts);
    await page.click(buttonSelector(secondId));
    await page.click('#corvane-delete-confirm [data-confirm="true"]');
    const [request] = await host.requests('/thread/delete');
    assert.deepEqual(request.payload, { threadId: secondId, title: '为导出功能补充单元测试' });
    assert.equal(await page.getAttribute(buttonSelector(secondId), 'data-busy'), 'true');

    // While it runs, further clicks for the same conversation are ignored, also on a new
    // button for it (Codex showing the conversation in a second row).
    await page.clock.runFor(500);
    await pressOn(page, buttonSelector(secondId));
    await addRow(page, { id: 'again', 'data-app-action-sidebar-thread-row': '', 'data-app-action-sidebar-thread-id': secondId });
    await pressOn(page, '#again .corvane-thread-delete');
    assert.equal(await dialog(page), null);
    assert.equal((await host.requests('/thread/delete')).length, 1);
    assert.equal(await page.locator(rowSelector(secondId)).count(), 2);
    assert.deepEqual((await fixtureRecord(page)).bridgeMessages, []);

    await host.answer(request.id, { ok: false, error: 'thread_missing' });
    assert.equal(await page.locator(`#thread-list > ${rowSelector(secondId)}:not(#again)`).count(), 0);
    const record = await fixtureRecord(page);
    assert.deepEqual(record.bridgeMessages, []);
    assert.deepEqual([record.rowEvents, record.rootEvents, record.current], [[], [], firstId]);
    assert.ok(logs.some((l) => l.startsWith('[Velmora] thread deleted') && l.includes(secondId)), logs.join('\n'));

    // Once finished, the conversation can be deleted again (its other row).
    await page.clock.runFor(400);
    await page.click('#again .corvane-thread-delete');
    assert.equal((await dialog(page))?.count, 1);
  } finally {
    await page.close();
  }
});

test('the row goes whatever the host answers, and the script never calls Codex\'s interface', async () => {
  const cases = [
    { name: 'deleted', answer: { ok: true, removed: 3 } },
    { name: 'not deleted', answer: { ok: false, removed: 0 } },
    { name: 'no answer', answer: null },
    { name: 'no request function', noRequest: true },
    { name: 'no electronBridge', answer: { ok: true, removed: 1 }, noElectronBridge: true },
    { name: 'an exception after the answer', answer: { ok: true, removed: 1 }, brokenConsole: true,
      problems: ['dialog: 删除失败，请稍后重试。'] },
  ];
  for (const c of cases) {
    const { page, host } = await openCodexPage(browser);
    const problems = [];
    page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
    try {
      await evaluateScripts(page, scripts);
      if (c.noRequest) await page.evaluate(() => { delete window.__corvaneRequest; });
      if (c.noElectronBridge) await page.evaluate(() => { delete window.electronBridge; });
      if (c.brokenConsole) {
        await page.evaluate(() => { console.log = () => { throw new Error('console gone'); }; });
      }
      if (c.answer) await host.reply('/thread/delete', c.answer);
      await page.click(buttonSelector(secondId));
      await page.click('#corvane-delete-confirm [data-confirm="true"]');
      if (c.answer === null) {
        await page.clock.runFor(29999);
        assert.equal(await page.locator(rowSelector(secondId)).count(), 1, c.name);
        await page.clock.runFor(1);
      }
      assert.equal(await page.locator(rowSelector(secondId)).count(), 0, c.name);
      assert.deepEqual((await fixtureRecord(page)).bridgeMessages, [], c.name);
      assert.deepEqual(problems, c.problems ?? [], c.name);
    } finally {
      await page.close();
    }
  }
});
