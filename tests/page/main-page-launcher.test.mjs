// Main page: start signal, launcher busy rule, conversation busy state, routes, progress and steps.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import {
  openMainPage, routesMessage, readElements, defaultForm, isOpen,
} from './support/main-page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const twoRoutes = routesMessage([['p1', 'PLUS-1'], ['p2', 'PRO-1']], {
  currentId: 'p1', ccSwitchImportAvailable: true,
});

// Every control that the launcher busy state disables.
const launcherControls = [
  '#step-import-api', '#reset-api-profiles-btn', '#import-ccswitch-btn',
  '[data-action="start-codex"]', '[data-action="restart-codex"]',
  '#official-mode-toggle', '#route-select-btn', '#conversation-tools-btn',
  '.history-menu-action', '.route-option',
];

function disabledStates(page) {
  return page.evaluate((selectors) => {
    const out = {};
    for (const s of selectors) out[s] = [...document.querySelectorAll(s)].map((el) => el.disabled);
    return out;
  }, launcherControls);
}

function assertAllDisabled(states, expected, label) {
  for (const [selector, list] of Object.entries(states)) {
    assert.ok(list.length > 0, `${label}: ${selector} exists`);
    assert.ok(list.every((d) => d === expected), `${label}: ${selector} disabled=${expected}, got ${list}`);
  }
}

test('ui-ready is sent once, right after the page subscribed to host messages', async () => {
  const { page, shell } = await openMainPage(browser, { keepStart: true });
  await shell.deliver(
    { type: 'assets', appLogo: 'app-logo.png', supportQr: 'support-qr.png' },
    { type: 'settings', baseUrl: 'http://relay.test', debugPort: 9333, appVersion: '1.0.30', username: '', password: '' },
    twoRoutes,
    { type: 'status', text: 'macOS Shell 启动器就绪' },
  );
  const calls = await shell.calls();
  assert.deepEqual(calls, [
    { kind: 'listen', event: 'velmora:host-message' },
    { kind: 'invoke', command: 'handle_action', args: { payload: { action: 'ui-ready' } } },
  ]);
  await page.reload();
  const after = await shell.calls();
  assert.equal(after.filter((c) => c.kind === 'invoke').length, 1, 'a reload sends ui-ready once again');
  await page.close();
});

test('the page without a shell sends nothing and stays usable', async () => {
  const { page } = await openMainPage(browser, { noShell: true, keepStart: true });
  assert.equal(await page.evaluate(() => typeof window.chrome.webview.postMessage), 'function');
  await page.click('#login-toggle-btn');
  assert.equal(await isOpen(page, 'login'), true);
  await page.close();
});

const launcherCases = [
  { name: 'import tile', act: (p) => p.click('#step-import-api'), action: { action: 'import-api', ...defaultForm }, status: '正在处理…' },
  { name: 'bin button', act: (p) => p.click('#reset-api-profiles-btn'), action: { action: 'reset-api-profiles', ...defaultForm }, status: '正在处理…' },
  { name: 'CC Switch button', act: (p) => p.click('#import-ccswitch-btn'), action: { action: 'import-ccswitch-profiles', ...defaultForm }, status: '正在处理…' },
  { name: 'start', act: (p) => p.click('text=启动 Codex'), action: { action: 'start-codex', ...defaultForm }, status: '正在处理…' },
  { name: 'restart', act: (p) => p.click('text=重启 Codex'), action: { action: 'restart-codex', ...defaultForm }, status: '正在处理…' },
  {
    name: 'route option',
    act: async (p) => { await p.click('#route-select-btn'); await p.click('.route-option[data-route="p2"]'); },
    action: { action: 'select-route', profileId: 'p2' },
    status: '正在切换…',
  },
  { name: 'official switch', act: (p) => p.click('#official-switch-label'), action: { action: 'set-official-mode', enabled: true }, status: '正在切换…' },
];

for (const c of launcherCases) {
  test(`launcher busy rule: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser);
    await shell.deliver(twoRoutes);
    await c.act(page);
    assert.deepEqual(await shell.actions(), [c.action]);
    const shown = await readElements(page, ['codex-pill', 'status-meta']);
    assert.equal(shown['codex-pill'].text, c.status);
    assert.equal(shown['status-meta'].text, c.status);
    assertAllDisabled(await disabledStates(page), true, 'while busy');

    // A second start is dropped, also when the button is clicked through.
    await page.click('text=启动 Codex', { force: true });
    await page.evaluate(() => {
      const start = document.querySelector('[data-action="start-codex"]');
      start.disabled = false;
      start.click();
      start.disabled = true;
    });
    // Other host messages and failures do not end the busy state.
    await shell.deliver({ type: 'toast', message: '启动失败', error: true }, { type: 'status', text: 'Codex 已启动' }, twoRoutes);
    assert.deepEqual(await shell.actions(), [c.action]);
    assertAllDisabled(await disabledStates(page), true, 'after a failure toast');

    await shell.deliver({ type: 'launcher-operation', action: c.action.action, busy: false });
    assertAllDisabled(await disabledStates(page), false, 'after launcher-operation false');
    await page.click('text=启动 Codex');
    assert.deepEqual((await shell.actions()).map((a) => a.action), [c.action.action, 'start-codex']);
    await page.close();
  });
}

test('a failed launcher invocation leaves the page busy until the host ends it', async () => {
  // The page clock stands still, so that the toast stays however slowly the test goes on.
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver(twoRoutes);
  await shell.rejectNext('Codex 启动失败');
  await page.click('text=启动 Codex');
  await page.waitForSelector('.toast.error');
  assertAllDisabled(await disabledStates(page), true, 'after the rejected invocation');
  await shell.deliver({ type: 'launcher-operation', action: 'start-codex', busy: true });
  await shell.deliver({ type: 'launcher-operation', action: 'start-codex', busy: false });
  assert.equal(await page.isDisabled('text=启动 Codex'), false);
  await page.close();
});

test('a conversation operation disables the launcher and history tools and drops launcher actions', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(twoRoutes);
  await page.hover('#conversation-tools-btn');
  assert.equal(await page.isVisible('#history-menu'), true);
  await shell.deliver({ type: 'history-operation', busy: true });
  assertAllDisabled(await disabledStates(page), true, 'history busy');
  const tools = await readElements(page, ['conversation-tools-btn', 'history-menu']);
  assert.match(tools['conversation-tools-btn'].cls, /\bbusy\b/);
  assert.equal(tools['history-menu'].hidden, true, 'the history menu closes');

  // Even a control that is somehow enabled does not get a launcher action through.
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-action], .route-option')) el.disabled = false;
    document.getElementById('step-import-api').click();
    document.querySelector('[data-action="start-codex"]').click();
    document.querySelector('.route-option[data-route="p2"]').click();
  });
  assert.deepEqual(await shell.actions(), []);
  assert.doesNotMatch((await readElements(page, ['step-import-api']))['step-import-api'].cls, /running/);

  await shell.deliver({ type: 'history-operation', busy: false });
  const states = await disabledStates(page);
  assertAllDisabled(states, false, 'history done');
  assert.doesNotMatch((await readElements(page, ['conversation-tools-btn']))['conversation-tools-btn'].cls, /\bbusy\b/);
  await page.close();
});

test('history entries and file entries send their actions with the form keys and close their menu', async () => {
  const { page, shell } = await openMainPage(browser);
  const entries = [
    ['#codex-files-btn', 'open-codex-root'], ['#codex-files-btn', 'open-codex-config'],
    ['#conversation-tools-btn', 'backup-conversations'], ['#conversation-tools-btn', 'restore-conversations'],
    ['#conversation-tools-btn', 'repair-conversation-sidebar'], ['#conversation-tools-btn', 'open-backup-folder'],
  ];
  for (const [button, action] of entries) {
    await page.hover(button);
    await page.click(`[data-action="${action}"]`);
    const menu = button === '#codex-files-btn' ? '#files-menu' : '#history-menu';
    assert.equal(await page.isVisible(menu), false, `${action} closes its menu`);
    await page.mouse.move(5, 300);
  }
  assert.deepEqual(await shell.actions(), entries.map(([, action]) => ({ action, ...defaultForm })));
  const hints = await page.$$eval('#files-menu .menu-hint', (els) => els.map((e) => e.textContent));
  assert.deepEqual(hints, ['打开 %USERPROFILE%\\.codex', '使用记事本打开 config.toml']);
  await page.close();
});

test('tool menus: one open menu at a time, closed by a click outside and never shown for a disabled button', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(twoRoutes);
  await page.click('#route-select-btn');
  assert.equal(await page.isVisible('#route-menu'), true);
  assert.equal(await page.getAttribute('#route-select-btn', 'aria-expanded'), 'true');
  await page.focus('#codex-files-btn');
  assert.equal(await page.isVisible('#files-menu'), true);
  assert.equal(await page.isVisible('#route-menu'), false, 'opening a tool menu closes the route menu');
  await page.hover('#conversation-tools-btn');
  assert.equal(await page.isVisible('#history-menu'), true);
  assert.equal(await page.isVisible('#files-menu'), false);
  await page.mouse.click(240, 300);
  assert.equal(await page.isVisible('#history-menu'), false);
  await page.click('#route-select-btn');
  await page.click('#route-select-btn');
  assert.equal(await page.isVisible('#route-menu'), false, 'the button toggles the route menu');
  await page.click('#route-select-btn');
  await page.mouse.click(240, 80);
  assert.equal(await page.isVisible('#route-menu'), false, 'a click outside closes the route menu');

  await shell.deliver({ type: 'history-operation', busy: true });
  await page.hover('#history-tools-wrap');
  assert.equal(await page.isVisible('#history-menu'), false);
  await page.close();
});

const routeCases = [
  {
    name: 'empty list',
    message: routesMessage([]),
    label: '选择 API 令牌', meta: '当前没有可用 API', menuDisabled: true, options: [], empty: true,
  },
  {
    name: 'empty list in official mode',
    message: routesMessage([], { officialMode: true }),
    label: '官方渠道', meta: '当前使用官方登录', menuDisabled: true, options: [], empty: true, checked: true,
  },
  {
    name: 'official mode with profiles',
    message: routesMessage([['p1', 'PLUS-1'], ['p2', 'PRO-1']], { officialMode: true, currentId: '', officialAvailable: true }),
    label: '官方渠道', meta: '当前使用官方登录，下方 API 暂不生效', menuDisabled: true,
    options: [['p1', 'PLUS-1', false], ['p2', 'PRO-1', false]], checked: true,
    officialTitle: '切换回已保存的 Codex 官方账号',
  },
  {
    name: 'current profile',
    message: routesMessage([['p1', 'PLUS-1'], ['p2', 'PRO-1']], { currentId: 'p2' }),
    label: 'PRO-1', meta: '当前：PRO-1', menuDisabled: false,
    options: [['p1', 'PLUS-1', false], ['p2', 'PRO-1', true]],
  },
  {
    name: 'no current profile and an unnamed one',
    message: routesMessage([['p1', ''], ['p2', 'PRO-1']], { currentId: 'gone' }),
    label: '选择 API 令牌', meta: '请选择一个 API 令牌', menuDisabled: false,
    options: [['p1', '未命名 API', false], ['p2', 'PRO-1', false]],
  },
  {
    name: 'only "routes" names',
    message: { type: 'routes', routes: ['A-1', 'B-2'], currentId: 'B-2' },
    label: 'B-2', meta: '当前：B-2', menuDisabled: false,
    options: [['A-1', 'A-1', false], ['B-2', 'B-2', true]],
  },
  {
    name: 'numeric ids compared as text',
    message: { type: 'routes', profiles: [{ id: 7, name: 'Seven' }], currentId: '7' },
    label: 'Seven', meta: '当前：Seven', menuDisabled: false, options: [['7', 'Seven', true]],
  },
];

for (const c of routeCases) {
  test(`routes: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser);
    await shell.deliver(c.message);
    const shown = await readElements(page, [
      'route-select-label', 'route-meta', 'route-select-btn', 'official-mode-toggle', 'official-switch-label', 'import-ccswitch-btn',
    ]);
    assert.equal(shown['route-select-label'].text, c.label);
    assert.equal(shown['route-meta'].text, c.meta);
    assert.equal(shown['route-select-btn'].disabled, c.menuDisabled);
    assert.equal(await page.isChecked('#official-mode-toggle'), !!c.checked);
    assert.equal(shown['official-switch-label'].title, c.officialTitle || '切换到 Codex 官方账号登录');
    assert.equal(shown['import-ccswitch-btn'].hidden, true);
    const options = await page.$$eval('#route-menu .route-option', (els) =>
      els.map((el) => [el.dataset.route, el.querySelector('.route-name').textContent, el.classList.contains('active')]));
    assert.deepEqual(options, c.options);
    const empty = await page.$$eval('#route-menu .route-empty', (els) => els.map((e) => e.textContent));
    assert.deepEqual(empty, c.empty ? ['导入 API 后可在此切换路线'] : []);
    await page.close();
  });
}

test('routes: a click on another option sends its id as text, a click on the active one sends nothing', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver({ type: 'routes', routes: ['A-1', 'B-2'], currentId: 'B-2', ccSwitchImportAvailable: true });
  assert.equal(await page.isVisible('#import-ccswitch-btn'), true);
  await page.click('#route-select-btn');
  await page.click('.route-option[data-route="B-2"]');
  assert.equal(await page.isVisible('#route-menu'), false, 'the click closes the menu');
  assert.deepEqual(await shell.actions(), []);
  assert.equal(await page.isDisabled('text=启动 Codex'), false, 'the page did not mark itself busy');
  await page.click('#route-select-btn');
  await page.click('.route-option[data-route="A-1"]');
  assert.deepEqual(await shell.actions(), [{ action: 'select-route', profileId: 'A-1' }]);
  await page.close();
});

test('routes: the official switch sends its new state and the host redraws it', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver(routesMessage([['p1', 'PLUS-1']], { officialMode: true }));
  await page.click('#official-switch-label');
  assert.deepEqual(await shell.actions(), [{ action: 'set-official-mode', enabled: false }]);
  assert.equal(await page.isDisabled('#official-mode-toggle'), true);
  await shell.deliver({ type: 'launcher-operation', action: 'set-official-mode', busy: false });
  assert.equal(await page.isChecked('#official-mode-toggle'), true, 'redrawn from the last routes message');
  assert.equal(await page.isDisabled('#official-mode-toggle'), false);
  await page.close();
});

const statusCases = [
  ['Codex 运行中', 'status-pill ok'],
  ['页面增强已注入', 'status-pill ok'],
  ['启动成功', 'status-pill ok'],
  ['启动失败', 'status-pill err'],
  ['发生错误', 'status-pill err'],
  ['正在启动 Codex…', 'status-pill'],
  ['', 'status-pill', '未启动'],
];

test('status texts colour the pill and fill the status line', async () => {
  const { page, shell } = await openMainPage(browser);
  for (const [text, cls, shownText] of statusCases) {
    await shell.deliver({ type: 'status', text });
    const shown = await readElements(page, ['codex-pill', 'status-meta']);
    assert.equal(shown['codex-pill'].text, shownText || text);
    assert.equal(shown['codex-pill'].cls, cls, text);
    assert.equal(shown['status-meta'].text, shownText || text);
  }
  await page.close();
});

function progressState(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('setup-progress');
    return {
      shown: getComputedStyle(panel).display !== 'none',
      indeterminate: panel.classList.contains('indeterminate'),
      label: document.getElementById('setup-progress-label').textContent,
      pct: document.getElementById('setup-progress-pct').textContent,
      width: document.getElementById('setup-progress-fill').style.width,
      meta: document.getElementById('setup-progress-meta').textContent,
      failed: panel.classList.contains('failed'),
    };
  });
}

const progressCases = [
  {
    name: 'with percent',
    message: { label: '正在下载 Codex', percent: 42, meta: '12.0 MB / 28.6 MB', indeterminate: false, done: false, error: false },
    expect: { shown: true, indeterminate: false, label: '正在下载 Codex', pct: '42%', width: '42%', meta: '12.0 MB / 28.6 MB' },
  },
  {
    name: 'without percent',
    message: { label: '正在连接', meta: '' },
    expect: { shown: true, indeterminate: true, label: '正在连接', pct: '…', meta: '' },
  },
  {
    name: 'indeterminate flag',
    message: { label: '正在校验', percent: 30, indeterminate: true, done: false },
    expect: { shown: true, indeterminate: true, label: '正在校验', pct: '…' },
  },
  {
    name: 'no label, percent above 100',
    message: { percent: 250, done: false },
    expect: { shown: true, indeterminate: false, label: '处理中…', pct: '100%', width: '100%', meta: '' },
  },
  {
    name: 'percent as a fraction',
    message: { label: '下载', percent: 33.36 },
    expect: { shown: true, indeterminate: false, pct: '33%', width: '33.4%' },
  },
  {
    name: 'done without percent is never indeterminate; a failure shows as one, not as a figure',
    message: { label: '已完成', done: true, error: true },
    expect: { shown: true, indeterminate: false, pct: '失败', width: '0%', failed: true },
  },
  {
    name: 'a failed download at 100 % shows its failure, not a full bar at "100%"',
    message: { label: 'Codex 下载失败', percent: 100, meta: '下载 Codex 失败：HTTP 404', indeterminate: false, done: true, error: true },
    expect: { shown: true, indeterminate: false, label: 'Codex 下载失败', pct: '失败', failed: true, meta: '下载 Codex 失败：HTTP 404' },
  },
  {
    name: 'a running task after a failure is no failure any more',
    message: { label: '正在下载 Codex', percent: 12, done: false },
    expect: { shown: true, pct: '12%', failed: false },
  },
];

for (const c of progressCases) {
  test(`progress: ${c.name}`, async () => {
    const { page, shell } = await openMainPage(browser);
    await shell.deliver({ type: 'progress', ...c.message });
    const state = await progressState(page);
    for (const [key, value] of Object.entries(c.expect)) assert.equal(state[key], value, key);
    await page.close();
  });
}

test('progress: done hides the panel 1500 ms later, done with error stays', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver({ type: 'progress', label: '备份完成', percent: 100, meta: '', indeterminate: false, done: true, error: false });
  await page.clock.runFor(1499);
  assert.equal((await progressState(page)).shown, true);
  await page.clock.runFor(1);
  assert.equal((await progressState(page)).shown, false);

  await shell.deliver({ type: 'progress', label: '恢复失败', percent: 100, meta: '校验失败', indeterminate: false, done: true, error: true });
  await page.clock.runFor(60000);
  const state = await progressState(page);
  assert.equal(state.shown, true);
  assert.equal(state.label, '恢复失败');
  await page.close();
});

test('progress: a new operation is not hidden by the earlier one\'s timer', async () => {
  const { page, shell } = await openMainPage(browser, { clock: true });
  await shell.deliver({ type: 'progress', label: '完成', percent: 100, done: true, error: false });
  await page.clock.runFor(1000);
  await shell.deliver({ type: 'progress', label: '正在导入', percent: 10, done: false });
  await page.clock.runFor(1000);
  assert.equal((await progressState(page)).shown, true);
  await page.close();
});

const stepCases = [
  { id: 'import-api', tile: 'step-import-api', label: '正在导入 API…' },
  { id: 'install-codex', tile: 'step-install-codex', label: '正在打开 macOS 安装方式…' },
  { id: 'install-apple-silicon', tile: 'step-install-codex', label: '正在打开 macOS 安装方式…' },
  { id: 'install-intel', tile: 'step-install-codex', label: '正在打开 macOS 安装方式…' },
  { id: 'unknown-step', tile: null, label: '处理中…' },
];

for (const c of stepCases) {
  test(`step ${c.id}: running, success hidden after 1600 ms, error stays`, async () => {
    const { page, shell } = await openMainPage(browser, { clock: true });
    const tileClass = () => page.getAttribute(`#${c.tile}`, 'class');
    await shell.deliver({ type: 'step', id: c.id, state: 'running' });
    if (c.tile) assert.match(await tileClass(), /\brunning\b/);
    assert.deepEqual(await progressState(page), {
      shown: true, indeterminate: true, label: c.label, pct: '…', width: '', meta: '请稍候，可在诊断日志查看详情', failed: false,
    });
    await shell.deliver({ type: 'step', id: c.id, state: 'success' });
    if (c.tile) assert.equal(await tileClass(), 'setup-item success');
    let state = await progressState(page);
    assert.deepEqual([state.label, state.pct, state.width, state.meta, state.indeterminate], ['已完成', '100%', '100%', '', false]);
    await page.clock.runFor(1599);
    assert.equal((await progressState(page)).shown, true);
    await page.clock.runFor(1);
    assert.equal((await progressState(page)).shown, false);

    await shell.deliver({ type: 'step', id: c.id, state: 'error' });
    if (c.tile) assert.equal(await tileClass(), 'setup-item error');
    await page.clock.runFor(60000);
    state = await progressState(page);
    assert.deepEqual([state.shown, state.label, state.pct, state.meta, state.failed], [true, '失败', '失败', '请查看诊断日志', true]);

    await shell.deliver({ type: 'step', id: c.id });
    if (c.tile) assert.equal(await tileClass(), 'setup-item', 'a step without state clears the tile');
    await page.close();
  });
}

test('install dialog: a choice closes it, marks the tile running and is sent even while the launcher is busy', async () => {
  const { page, shell } = await openMainPage(browser);
  await shell.deliver({ type: 'launcher-operation', action: 'start-codex', busy: true });
  for (const [choice, action] of [['下载 Apple 芯片版', 'install-apple-silicon'], ['下载 Intel 芯片版', 'install-intel']]) {
    await page.click('#step-install-codex');
    assert.equal(await isOpen(page, 'install-codex'), true);
    await page.click(`text=${choice}`);
    assert.equal(await isOpen(page, 'install-codex'), false);
    assert.match(await page.getAttribute('#step-install-codex', 'class'), /\brunning\b/);
    assert.equal(await page.textContent('#setup-progress-label'), '正在打开 macOS 安装方式…');
    assert.deepEqual((await shell.actions()).at(-1), { action, ...defaultForm });
  }
  assert.equal((await shell.actions()).length, 2);
  await page.close();
});
