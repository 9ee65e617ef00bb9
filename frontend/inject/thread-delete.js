/* Velmora delete button for the conversation rows of Codex's sidebar.
 *
 * Puts a small bin button into every row's action area. A click asks for confirmation in a dialog
 * of its own; once confirmed it asks the host to delete the conversation's local files
 * ("/thread/delete") and removes the row. Telling Codex's page interface to archive the
 * conversation, drop it from its cache and delete the archived copy is the host's part: that
 * interface lives in the page's own script world, which this script does not run in.
 *
 * Only a real user's click or key acts: the button and the dialog look at event.isTrusted, which
 * this script reads in a world of its own, where page script can neither forge nor change it.
 */
(function () {
  'use strict';
  var w = window;
  var d = document;
  try {
    var ROW_SELECTOR = '[data-app-action-sidebar-thread-row], [data-app-action-sidebar-thread-id]';
    var BUTTON_CLASS = 'corvane-thread-delete';
    var STYLE_ID = 'corvane-thread-delete-style';
    var CONFIRM_ID = 'corvane-delete-confirm';
    var SVG_NS = 'http://www.w3.org/2000/svg';
    var CLICK_GUARD_MS = 400;
    var busy = {};

    var CSS = [
      '.' + BUTTON_CLASS + '{border:1px solid transparent!important;background:transparent!important;',
      'color:rgba(190,18,60,.88)!important;width:20px!important;height:20px!important;',
      'min-width:20px!important;box-sizing:border-box!important;padding:0!important;margin:0!important;',
      'display:inline-flex!important;align-items:center!important;justify-content:center!important;',
      'border-radius:6px!important;cursor:pointer!important;flex-shrink:0!important;',
      'pointer-events:auto!important;position:relative!important;z-index:5!important}',
      '.' + BUTTON_CLASS + ':hover{background:rgba(190,18,60,.10)!important;color:#be123c!important}',
      '.' + BUTTON_CLASS + ' svg{width:14px!important;height:14px!important;fill:none!important;',
      'stroke:currentColor!important;stroke-width:1.8!important;stroke-linecap:round!important;',
      'stroke-linejoin:round!important;pointer-events:none!important}',
      '.' + BUTTON_CLASS + '[data-busy="true"]{opacity:.5!important;pointer-events:none!important}',
      '#' + CONFIRM_ID + '{position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;',
      'justify-content:center;padding:20px;box-sizing:border-box;background:rgba(15,23,42,.38)}',
      '#' + CONFIRM_ID + ' .cl-delete-dialog{width:min(320px,calc(100vw - 40px));padding:20px;',
      'box-sizing:border-box;border:1px solid rgba(127,127,127,.25);border-radius:8px;',
      'background:Canvas;color:CanvasText;box-shadow:0 18px 50px rgba(0,0,0,.28);',
      'font:14px/1.5 system-ui,-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif}',
      '#' + CONFIRM_ID + ' .cl-delete-title{font-size:16px;font-weight:700;text-align:center;margin:0 0 18px}',
      '#' + CONFIRM_ID + ' .cl-delete-actions{display:flex;justify-content:flex-end;gap:10px}',
      '#' + CONFIRM_ID + ' .cl-delete-actions button{min-width:88px;height:34px;padding:0 14px;',
      'border-radius:6px;border:1px solid rgba(127,127,127,.35);background:Canvas;color:CanvasText;',
      'font:inherit;font-weight:600;cursor:pointer}',
      '#' + CONFIRM_ID + ' .cl-delete-actions button[data-confirm="true"]{border-color:#dc2626;',
      'background:#dc2626;color:#fff}',
      '[data-app-action-sidebar-thread-row] > div > div.absolute.right-0{width:auto;min-width:72px;gap:2px}'
    ].join('');

    function ensureStyle() {
      if (d.getElementById(STYLE_ID)) return;
      var style = d.createElement('style');
      style.id = STYLE_ID;
      style.textContent = CSS;
      (d.documentElement || d.head || d.body).appendChild(style);
    }

    function normalizeThreadId(value) {
      var text = String(value === undefined || value === null ? '' : value).trim();
      text = text.replace(/^(?:local:\/?thread:|local:|thread:|conversation:|session:)/i, '');
      return text.trim();
    }

    function rowTitle(row, id) {
      var title = row.getAttribute('data-app-action-sidebar-thread-title');
      if (title) return title;
      var text = String(row.textContent || '').trim().replace(/\s+/g, ' ');
      if (text) return Array.from(text).slice(0, 80).join('');
      return id;
    }

    function findActionRail(row) {
      var rail = row.querySelector('div.absolute.right-0, div[class*="absolute"][class*="right-0"]');
      if (rail) return rail;
      var button = row.querySelector('button[aria-label*="归档"], button[aria-label*="置顶"]');
      return button && button.parentElement ? button.parentElement : null;
    }

    function svgNode(name, attrs) {
      var node = d.createElementNS(SVG_NS, name);
      for (var key in attrs) node.setAttribute(key, attrs[key]);
      return node;
    }

    function binIcon() {
      var svg = svgNode('svg', { viewBox: '0 0 24 24', 'aria-hidden': 'true', focusable: 'false' });
      svg.appendChild(svgNode('path', { d: 'M4 7h16' }));
      svg.appendChild(svgNode('path', { d: 'M9.5 7V4.5h5V7' }));
      svg.appendChild(svgNode('path', { d: 'M6.5 7l1.1 12.2a1.5 1.5 0 0 0 1.5 1.3h5.8a1.5 1.5 0 0 0 1.5-1.3L17.5 7' }));
      svg.appendChild(svgNode('path', { d: 'M10.2 10.8v6' }));
      svg.appendChild(svgNode('path', { d: 'M13.8 10.8v6' }));
      return svg;
    }

    function ensureDeleteButton(row) {
      if (!row || !row.isConnected) return;
      ensureStyle();
      var raw = row.getAttribute('data-app-action-sidebar-thread-id') ||
          row.getAttribute('data-thread-id') || row.getAttribute('data-conversation-id');
      var id = normalizeThreadId(raw);
      if (!id) return;
      var title = rowTitle(row, id);
      var rail = findActionRail(row);
      if (!rail) return;
      var button = row.querySelector('.' + BUTTON_CLASS);
      if (!button) {
        button = d.createElement('button');
        button.type = 'button';
        button.className = BUTTON_CLASS;
        button.setAttribute('aria-label', '删除任务');
        button.setAttribute('title', '删除对话（含本地记录）');
        button.appendChild(binIcon());
        rail.appendChild(button);
      }
      if (button.getAttribute('data-thread-id') !== id) button.setAttribute('data-thread-id', id);
      if (button.getAttribute('data-thread-title') !== title) button.setAttribute('data-thread-title', title);
    }

    function scanRows() {
      try {
        ensureStyle();
        var rows = d.querySelectorAll(ROW_SELECTOR);
        for (var i = 0; i < rows.length; i++) {
          try { ensureDeleteButton(rows[i]); } catch (e) { /* next row */ }
        }
      } catch (e) {
        /* ignore */
      }
    }

    function askDeleteConfirmation() {
      return new Promise(function (resolve) {
        if (d.getElementById(CONFIRM_ID)) {
          resolve(false);
          return;
        }
        var overlay = d.createElement('div');
        overlay.id = CONFIRM_ID;
        overlay.setAttribute('role', 'dialog');
        overlay.setAttribute('aria-modal', 'true');
        var dialog = d.createElement('div');
        dialog.className = 'cl-delete-dialog';
        var title = d.createElement('div');
        title.className = 'cl-delete-title';
        title.id = 'corvane-delete-confirm-title';
        title.textContent = '确定删除这个对话吗？';
        overlay.setAttribute('aria-labelledby', title.id);
        var actions = d.createElement('div');
        actions.className = 'cl-delete-actions';
        var cancel = d.createElement('button');
        cancel.type = 'button';
        cancel.setAttribute('data-cancel', 'true');
        cancel.textContent = '取消';
        var confirm = d.createElement('button');
        confirm.type = 'button';
        confirm.setAttribute('data-confirm', 'true');
        confirm.textContent = '确定删除';
        actions.appendChild(cancel);
        actions.appendChild(confirm);
        dialog.appendChild(title);
        dialog.appendChild(actions);
        overlay.appendChild(dialog);

        var answered = false;
        function answer(value) {
          if (answered) return;
          answered = true;
          d.removeEventListener('keydown', onKey, true);
          overlay.remove();
          resolve(value);
        }
        function onKey(event) {
          if (!event.isTrusted || event.key !== 'Escape') return;
          event.preventDefault();
          event.stopPropagation();
          answer(false);
        }
        overlay.addEventListener('click', function (event) {
          if (!event.isTrusted) return;
          var target = event.target;
          var el = target && target.closest ? target : null;
          if (el && el.closest('[data-confirm="true"]')) answer(true);
          else if (el && el.closest('[data-cancel="true"]')) answer(false);
          else if (!dialog.contains(target)) answer(false);
        });
        d.addEventListener('keydown', onKey, true);
        (d.body || d.documentElement).appendChild(overlay);
        try { cancel.focus(); } catch (e) { /* ignore */ }
      });
    }

    async function performDelete(id, title, row, button) {
      if (!id) return;
      if (busy[id] || (button && button.getAttribute('data-busy') === 'true')) return;
      var now = Date.now();
      var last = Number(w.__velmoraDeleteConfirmAt);
      if (w.__velmoraDeleteConfirmAt && now - last >= 0 && now - last < CLICK_GUARD_MS) return;
      w.__velmoraDeleteConfirmAt = now;

      if (!(await askDeleteConfirmation())) return;

      busy[id] = true;
      if (button) button.setAttribute('data-busy', 'true');
      try {
        var result = { ok: false };
        if (typeof w.__corvaneRequest === 'function') {
          result = await w.__corvaneRequest('/thread/delete', { threadId: id, title: title }, 30000);
        }
        try {
          if (row) row.remove();
        } catch (e) {
          /* ignore */
        }
        console.log('[Velmora] thread deleted', id, result);
      } catch (e) {
        console.error('[Velmora] delete failed', e);
        try { w.alert('删除失败，请稍后重试。'); } catch (e2) { /* ignore */ }
      } finally {
        delete busy[id];
        if (button) button.setAttribute('data-busy', 'false');
      }
    }

    function deleteButtonOf(event) {
      var target = event.target;
      if (!target || typeof target.closest !== 'function') return null;
      return target.closest('.' + BUTTON_CLASS);
    }

    if (!w.__corvaneThreadDeleteDelegated) {
      w.__corvaneThreadDeleteDelegated = true;
      d.addEventListener('click', function (event) {
        var button = deleteButtonOf(event);
        if (!button) return;
        event.preventDefault();
        event.stopPropagation();
        event.stopImmediatePropagation();
        // A click that page script dispatched deletes nothing.
        if (!event.isTrusted) return;
        var id = normalizeThreadId(button.getAttribute('data-thread-id'));
        var title = button.getAttribute('data-thread-title') || id;
        var row = button.closest(ROW_SELECTOR);
        performDelete(id, title, row, button).catch(function () {});
      }, true);
      d.addEventListener('pointerdown', function (event) {
        if (deleteButtonOf(event)) event.stopPropagation();
      }, true);
    }

    scanRows();
    w.__corvaneThreadDeleteInstalled = true;
    console.log('[Velmora] thread delete ready (delegated)');

    if (!w.__corvaneThreadDeleteLoop) {
      w.__corvaneThreadDeleteLoop = true;
      try {
        new MutationObserver(function () { scanRows(); }).observe(d, { childList: true, subtree: true });
      } catch (e) {
        /* the 1.5 s rescan still runs */
      }
      setInterval(scanRows, 1500);
    }
  } catch (e) {
    /* never break the page */
  }
})();
