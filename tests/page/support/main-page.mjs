// Helpers for the main page's tests: opening index.html with the stand-in shell, host messages
// shaped as the host sends them, and reading the page's visible state.
import { openPage } from './stand-in-shell.mjs';

export const defaultBaseUrl = 'https://api.halvorin.top';

// The form keys the page adds to most actions while no "settings" message has arrived.
export const defaultForm = { baseUrl: defaultBaseUrl, username: '', password: '', debugPort: 9230 };

// Opens the main page; the "ui-ready" of the start is cleared unless keepStart is set.
export async function openMainPage(browser, options = {}) {
  const opened = await openPage(browser, 'index.html', options);
  if (!options.keepStart) await opened.shell.clear();
  return opened;
}

export function balanceMessage(fields = {}) {
  return {
    type: 'balance',
    balanceText: '$12.50',
    displayName: '',
    loggedIn: true,
    quota: 6250000,
    refreshedAt: '',
    usedQuota: 0,
    usedText: '$0.00',
    username: 'alice',
    ...fields,
  };
}

export const signedOutBalance = balanceMessage({
  balanceText: '', loggedIn: false, username: '', quota: null, usedQuota: null, usedText: '',
});

// A "routes" message for the given [id, name] pairs.
export function routesMessage(pairs, fields = {}) {
  const profiles = pairs.map(([id, name]) => ({ id, name, source: 'Velmora' }));
  return {
    type: 'routes',
    ccSwitchImportAvailable: false,
    current: '',
    currentId: '',
    officialAvailable: false,
    officialMode: false,
    profiles,
    routes: profiles.map((p) => p.name),
    ...fields,
  };
}

// Texts, classes and flags of the elements a test names: { id: {text, cls, disabled, hidden, title} }.
export function readElements(page, ids) {
  return page.evaluate((list) => {
    const out = {};
    for (const id of list) {
      const el = document.getElementById(id);
      out[id] = el && {
        text: el.textContent.trim(),
        cls: el.className && typeof el.className === 'string' ? el.className : '',
        disabled: !!el.disabled,
        hidden: el.hidden || getComputedStyle(el).display === 'none',
        title: el.title,
        value: el.value,
      };
    }
    return out;
  }, ids);
}

export function isOpen(page, kind) {
  return page.evaluate((k) => document.getElementById(`${k}-backdrop`).classList.contains('open'), kind);
}

export function openDialogs(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.backdrop.open')].map((b) => b.id.replace(/-backdrop$/, '')));
}

export function toasts(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#toast-stack .toast')].map((t) => ({
      text: t.textContent,
      error: t.classList.contains('error'),
    })));
}

export function lastToast(page) {
  return toasts(page).then((list) => list[list.length - 1]);
}
