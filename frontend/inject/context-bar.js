/* Velmora context bar under Codex's message composer.
 *
 * Shows how much of the current conversation's context window is left. Every 1.6 s it finds the
 * conversation Codex shows, asks the host for its token usage ("/context/get") and keeps the bar
 * aligned under the composer, or at the window's bottom when there is no composer to follow.
 */
(function () {
  'use strict';
  var w = window;
  var d = document;
  try {
    var BAR_ID = 'corvane-context-bar';
    var STYLE_ID = 'corvane-context-bar-style';
    var OWNER = 'mac-composer-realtime-v3';
    var BAR_HEIGHT = 26;
    var REALTIME_HOLD_MS = 4000;
    var UUID_RE = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
    var ACTIVE_SELECTORS = [
      '[data-app-action-sidebar-thread-id][aria-current="page"]',
      '[data-app-action-sidebar-thread-id][aria-selected="true"]',
      '[data-app-action-sidebar-thread-id][data-state="active"]',
      '[data-thread-id][aria-current="page"]',
      '[data-conversation-id][aria-current="page"]'
    ];
    var ID_ATTRIBUTES = ['data-app-action-sidebar-thread-id', 'data-thread-id', 'data-conversation-id'];

    var B = '#' + BAR_ID;
    var CSS = [
      B + '{position:fixed!important;z-index:2147483645!important;width:176px!important;',
      'min-width:0!important;max-width:176px!important;height:26px!important;',
      'padding:3px 7px!important;box-sizing:border-box!important;',
      'border:1px solid rgba(60,60,67,.18)!important;border-radius:7px!important;',
      'background:rgba(250,250,252,.94)!important;box-shadow:0 2px 9px rgba(0,0,0,.13)!important;',
      'bottom:12px!important;top:auto!important;left:50%!important;right:auto!important;',
      'transform:translateX(-50%)!important;margin:0!important;',
      'display:grid!important;grid-template-columns:minmax(0,1fr) auto!important;',
      'grid-template-rows:11px 4px!important;column-gap:6px!important;row-gap:2px!important;',
      'align-items:center!important;color:#3a3a3c!important;font-weight:600!important;',
      'font-size:10px!important;line-height:11px!important;',
      'font-family:"-apple-system",BlinkMacSystemFont,"SF Pro Text","PingFang SC",sans-serif!important;',
      'letter-spacing:0!important;pointer-events:none!important;-webkit-user-select:none!important;',
      'user-select:none!important;visibility:visible!important;opacity:1!important}',
      B + ' .cl-ctx-label{grid-column:1!important;grid-row:1!important;color:#6e6e73!important;',
      'min-width:0!important;white-space:nowrap!important;overflow:hidden!important;',
      'text-overflow:ellipsis!important}',
      B + ' .cl-ctx-value{grid-column:2!important;grid-row:1!important;text-align:right!important;',
      'color:#248a3d!important;font-size:10px!important;font-weight:700!important;white-space:nowrap!important}',
      B + ' .cl-ctx-track{grid-column:1 / -1!important;grid-row:2!important;display:block!important;',
      'position:relative!important;height:4px!important;border-radius:999px!important;',
      'background:rgba(120,120,128,.22)!important;overflow:hidden!important}',
      B + ' .cl-ctx-fill{display:block!important;position:absolute!important;left:0!important;top:0!important;',
      'bottom:0!important;border-radius:inherit!important;background:#30d158!important;',
      'transition:background-color .18s ease!important}',
      B + '[data-level="warn"] .cl-ctx-value{color:#a05a00!important}',
      B + '[data-level="warn"] .cl-ctx-fill{background:#ffd60a!important}',
      B + '[data-level="critical"] .cl-ctx-value{color:#d70015!important}',
      B + '[data-level="critical"] .cl-ctx-fill{background:#ff453a!important}',
      B + '[data-available="false"] .cl-ctx-value{color:#6e6e73!important}',
      B + '[data-available="false"] .cl-ctx-fill{width:0!important;background:#8e8e93!important}',
      '@media (prefers-color-scheme: dark){',
      B + '{background:rgba(44,44,46,.94)!important;border-color:rgba(255,255,255,.16)!important;',
      'box-shadow:0 2px 9px rgba(0,0,0,.30)!important;color:#f2f2f7!important}',
      B + ' .cl-ctx-label{color:#aeaeb2!important}',
      B + '[data-available="false"] .cl-ctx-value{color:#aeaeb2!important}',
      B + ' .cl-ctx-track{background:rgba(174,174,178,.24)!important}',
      '}'
    ].join('');

    function contextState() {
      var st = w.__corvaneContextState;
      if (!st || typeof st !== 'object') {
        st = {
          available: false,
          used: 0,
          limit: 0,
          threadId: '',
          requestPending: false,
          lastRealtimeAt: 0
        };
        w.__corvaneContextState = st;
      }
      return st;
    }
    contextState();

    function writeStyle() {
      var style = d.getElementById(STYLE_ID);
      if (!style) {
        style = d.createElement('style');
        style.id = STYLE_ID;
        (d.head || d.documentElement).appendChild(style);
      }
      if (style.textContent !== CSS) style.textContent = CSS;
    }

    function buildBar(bar) {
      var keepId = bar.id;
      while (bar.attributes.length) bar.removeAttribute(bar.attributes[0].name);
      while (bar.firstChild) bar.removeChild(bar.firstChild);
      bar.id = keepId || BAR_ID;
      bar.setAttribute('data-owner', OWNER);
      bar.setAttribute('role', 'status');
      bar.setAttribute('aria-live', 'polite');
      var label = d.createElement('span');
      label.className = 'cl-ctx-label';
      label.textContent = '上下文';
      var value = d.createElement('span');
      value.className = 'cl-ctx-value';
      value.textContent = '剩余 --%';
      var track = d.createElement('span');
      track.className = 'cl-ctx-track';
      var fill = d.createElement('span');
      fill.className = 'cl-ctx-fill';
      track.appendChild(fill);
      bar.appendChild(label);
      bar.appendChild(value);
      bar.appendChild(track);
    }

    function ensureBar() {
      writeStyle();
      var bar = d.getElementById(BAR_ID);
      if (!bar) {
        bar = d.createElement('div');
        bar.id = BAR_ID;
        buildBar(bar);
        (d.body || d.documentElement).appendChild(bar);
      } else if (bar.getAttribute('data-owner') !== OWNER || !bar.querySelector('.cl-ctx-value') ||
                 !bar.querySelector('.cl-ctx-fill')) {
        buildBar(bar);
      }
      return bar;
    }

    function remainingPercent(st) {
      if (!st.available || !(st.limit > 0)) return null;
      var r = Math.round((st.limit - st.used) / st.limit * 100);
      return Math.min(100, Math.max(0, r));
    }

    function setText(el, text) {
      if (el && el.textContent !== text) el.textContent = text;
    }

    function render() {
      var st = contextState();
      var bar = ensureBar();
      var r = remainingPercent(st);
      var value = bar.querySelector('.cl-ctx-value');
      var fill = bar.querySelector('.cl-ctx-fill');
      bar.setAttribute('data-available', r === null ? 'false' : 'true');
      var level = r === null ? 'unknown' : r <= 10 ? 'critical' : r <= 25 ? 'warn' : 'ok';
      bar.setAttribute('data-level', level);
      var width, tip;
      if (r === null) {
        setText(value, '剩余 --%');
        width = '0%';
        tip = '当前任务暂无上下文用量';
      } else {
        setText(value, '剩余 ' + r + '%');
        width = r + '%';
        tip = '上下文已用 ' + (100 - r) + '%，剩余 ' + r + '%';
      }
      if (fill && fill.style.width !== width) fill.style.width = width;
      if (bar.getAttribute('title') !== tip) bar.setAttribute('title', tip);
    }

    function findComposerAnchor() {
      var vh = w.innerHeight;
      var candidates = d.querySelectorAll('textarea, [contenteditable="true"]');
      var best = null;
      var bestScore = -Infinity;
      for (var i = 0; i < candidates.length; i++) {
        var el = candidates[i];
        if (!el.isConnected) continue;
        var rect = el.getBoundingClientRect();
        if (rect.width < 240 || rect.height < 18 || rect.top < vh * 0.35) continue;
        var cs = w.getComputedStyle(el);
        if (cs.display === 'none' || cs.visibility === 'hidden' || !(parseFloat(cs.opacity) > 0)) continue;
        var score = rect.bottom * 3 + Math.min(rect.width, 1200);
        if (score > bestScore) {
          bestScore = score;
          best = { centerX: rect.left + rect.width / 2, bottom: rect.bottom };
        }
      }
      return best;
    }

    function storedNumber(bar, name) {
      var raw = bar.getAttribute(name);
      if (raw === null || raw === '') return null;
      var n = Number(raw);
      return isFinite(n) ? n : null;
    }

    function alignBelowComposer() {
      var bar = ensureBar();
      var anchor = findComposerAnchor();
      var vw = w.innerWidth;
      var vh = w.innerHeight;
      var center = anchor ? anchor.centerX : vw / 2;
      center = Math.min(Math.max(center, 96), Math.max(96, vw - 96));
      var cx = Math.round(center);
      var prevX = storedNumber(bar, 'data-center-x');
      if (prevX === null || Math.abs(prevX - cx) >= 4) {
        bar.style.setProperty('left', cx + 'px', 'important');
        bar.setAttribute('data-center-x', String(cx));
      }
      var underComposer = false;
      if (anchor) {
        var top = Math.round(anchor.bottom + 6);
        if (top + BAR_HEIGHT <= vh - 8) {
          underComposer = true;
          var prevTop = storedNumber(bar, 'data-top-y');
          if (prevTop === null || Math.abs(prevTop - top) >= 4) {
            bar.style.setProperty('top', top + 'px', 'important');
            bar.style.setProperty('bottom', 'auto', 'important');
            bar.setAttribute('data-top-y', String(top));
          }
        }
      }
      if (!underComposer) {
        bar.style.setProperty('bottom', '12px', 'important');
        bar.style.setProperty('top', 'auto', 'important');
        bar.removeAttribute('data-top-y');
      }
      bar.setAttribute('data-anchor', anchor ? 'composer-bottom' : 'window-bottom');
    }

    function normalizeId(text) {
      var m = String(text === undefined || text === null ? '' : text).trim().match(UUID_RE);
      return m ? m[0].toLowerCase() : '';
    }

    function findThreadId() {
      for (var i = 0; i < ACTIVE_SELECTORS.length; i++) {
        var el = d.querySelector(ACTIVE_SELECTORS[i]);
        if (!el) continue;
        for (var j = 0; j < ID_ATTRIBUTES.length; j++) {
          var id = normalizeId(el.getAttribute(ID_ATTRIBUTES[j]));
          if (id) return id;
        }
      }
      return normalizeId(w.location && w.location.href);
    }

    function applySnapshot(snapshot, source) {
      var st = contextState();
      var snap = snapshot && typeof snapshot === 'object' && snapshot.data !== undefined &&
          snapshot.data !== null ? snapshot.data : snapshot;
      var realtime = source === 'realtime' || !!(snap && typeof snap === 'object' && snap.realtime === true);
      var now = Date.now();
      if (!realtime && now - (Number(st.lastRealtimeAt) || 0) < REALTIME_HOLD_MS) return;
      if (!snap || typeof snap !== 'object' || snap.available !== true) {
        st.available = false;
        st.used = 0;
        st.limit = 0;
        render();
        return;
      }
      var used = Number(snap.usedTokens);
      var limit = Number(snap.contextWindow);
      if (!isFinite(used) || !isFinite(limit) || used < 0 || limit <= 0) return;
      st.available = true;
      st.used = used;
      st.limit = limit;
      if (realtime) st.lastRealtimeAt = now;
      render();
    }

    function poll() {
      var st = contextState();
      var threadId = findThreadId();
      if (threadId !== st.threadId) {
        st.threadId = threadId;
        st.available = false;
        st.used = 0;
        st.limit = 0;
        st.lastRealtimeAt = 0;
        render();
      }
      if (st.requestPending || typeof w.__corvaneRequest !== 'function') return;
      st.requestPending = true;
      var pending;
      try {
        pending = Promise.resolve(w.__corvaneRequest('/context/get', { threadId: threadId }, 4500));
      } catch (e) {
        st.requestPending = false;
        return;
      }
      pending.then(function (result) {
        if (result && result.error === 'bridge_timeout') return;
        // An answer for a conversation that is no longer shown would show the wrong figures.
        if (contextState().threadId !== threadId) return;
        applySnapshot(result, 'native');
      }).catch(function () {}).then(function () {
        st.requestPending = false;
      });
    }

    w.__corvaneRenderContext = function (snapshot) {
      applySnapshot(snapshot, 'native');
    };
    w.__corvaneApplyRealtimeContext = function (snapshot) {
      applySnapshot(snapshot, 'realtime');
    };
    w.__corvaneContextBarInstalled = OWNER;

    try { ensureBar(); } catch (e) { /* ignore */ }
    w.requestAnimationFrame(function () {
      try { alignBelowComposer(); } catch (e) { /* ignore */ }
    });
    try { render(); } catch (e) { /* ignore */ }
    try { poll(); } catch (e) { /* ignore */ }

    if (!w.__corvaneContextLoop) {
      w.__corvaneContextLoop = true;
      setInterval(function () {
        try {
          ensureBar();
          alignBelowComposer();
          poll();
        } catch (e) {
          /* ignore */
        }
      }, 1600);
      w.addEventListener('resize', function () {
        try { alignBelowComposer(); } catch (e) { /* ignore */ }
      });
    }
  } catch (e) {
    /* never break the page */
  }
})();
