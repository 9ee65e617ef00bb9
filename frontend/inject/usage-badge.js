/* Velmora usage badge for the Codex page.
 *
 * Watches the page's network traffic for the token usage of each model turn and shows it, with
 * its cost and the balance after it (asked of the host through "/usage/resolve"), as a badge
 * under the last assistant message and as a floating line.
 */
(function () {
  'use strict';
  var w = window;
  var d = document;
  try {
    var FLOAT_ID = 'corvane-usage-float';
    var STYLE_ID = 'corvane-usage-badge-style';
    var BADGE_CLASS = 'corvane-usage-badge';
    var MAX_TEXT_LENGTH = 2000000;
    var RESOLVE_ATTEMPTS = 6;
    var RESOLVE_GAP_MS = 900;
    var RESOLVE_TIMEOUT_MS = 20000;
    var HIDE_AFTER_MS = 14000;
    var REPEAT_SLOT_MS = 2500;
    var PENDING_COST = '结算中…';
    var ASSISTANT_SELECTOR = '[data-message-author-role="assistant"], [data-role="assistant"], [data-testid*="assistant-message" i]';

    var INPUT_KEYS = ['input_tokens', 'inputTokens', 'prompt_tokens', 'promptTokens'];
    var OUTPUT_KEYS = ['output_tokens', 'outputTokens', 'completion_tokens', 'completionTokens'];
    var TOTAL_KEYS = ['total_tokens', 'totalTokens'];
    var CACHED_KEYS = ['cached_tokens', 'cachedTokens', 'cache_read_input_tokens', 'cacheReadInputTokens'];
    var DETAIL_KEYS = ['input_tokens_details', 'prompt_tokens_details', 'inputTokensDetails'];

    if (!w.__corvaneUsageSeen || typeof w.__corvaneUsageSeen !== 'object') w.__corvaneUsageSeen = {};

    var CSS = [
      '#' + FLOAT_ID + '{position:fixed;right:16px;bottom:48px;z-index:2147483644;max-width:min(560px,80vw);',
      'padding:5px 10px;border-radius:8px;border:1px solid rgba(15,23,42,.12);',
      'background:rgba(255,255,255,.96);box-shadow:0 2px 10px rgba(0,0,0,.14);color:#0f172a;',
      'font:600 12px/18px system-ui,-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif;',
      'white-space:nowrap;overflow:hidden;text-overflow:ellipsis;pointer-events:none;user-select:none}',
      '.' + BADGE_CLASS + '{display:inline-block;margin-top:6px;padding:2px 8px;border-radius:6px;',
      'background:rgba(100,116,139,.10);color:#475569;',
      'font:600 11px/16px system-ui,-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif;',
      'white-space:nowrap;user-select:text}'
    ].join('');

    var state = { turn: null };

    function ensureStyle() {
      var style = d.getElementById(STYLE_ID);
      if (!style) {
        style = d.createElement('style');
        style.id = STYLE_ID;
        (d.head || d.documentElement).appendChild(style);
      }
      if (style.textContent !== CSS) style.textContent = CSS;
    }

    function request(path, body, timeoutMs) {
      if (typeof w.__corvaneRequest !== 'function') {
        return Promise.resolve({ ok: false, error: 'binding_missing' });
      }
      return Promise.resolve(w.__corvaneRequest(path, body, timeoutMs)).catch(function (e) {
        return { ok: false, error: String(e) };
      });
    }

    // ---- usage found in network texts ----

    function countOf(value) {
      var n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
      return typeof n === 'number' && isFinite(n) && n >= 0 ? n : null;
    }

    function firstCount(obj, keys) {
      for (var i = 0; i < keys.length; i++) {
        if (Object.prototype.hasOwnProperty.call(obj, keys[i])) {
          var n = countOf(obj[keys[i]]);
          if (n !== null) return n;
        }
      }
      return null;
    }

    function readUsageObject(obj) {
      var input = firstCount(obj, INPUT_KEYS);
      var output = firstCount(obj, OUTPUT_KEYS);
      if (input === null && output === null) return null;
      var cached = firstCount(obj, CACHED_KEYS);
      for (var i = 0; cached === null && i < DETAIL_KEYS.length; i++) {
        var details = obj[DETAIL_KEYS[i]];
        if (details && typeof details === 'object') cached = firstCount(details, CACHED_KEYS);
      }
      input = input || 0;
      output = output || 0;
      var total = firstCount(obj, TOTAL_KEYS);
      return {
        inputTokens: input,
        outputTokens: output,
        totalTokens: total === null ? input + output : total,
        cachedTokens: cached || 0
      };
    }

    function findUsage(value, model, responseId, depth, found) {
      if (!value || typeof value !== 'object' || depth > 10) return found;
      if (Array.isArray(value)) {
        for (var i = 0; i < value.length; i++) found = findUsage(value[i], model, responseId, depth + 1, found);
        return found;
      }
      if (typeof value.model === 'string' && value.model) model = value.model;
      if (typeof value.id === 'string' && /^(resp|chatcmpl|msg)[-_]/.test(value.id)) responseId = value.id;
      var usage = readUsageObject(value);
      if (usage) {
        usage.model = model;
        usage.responseId = responseId;
        found = usage;
      }
      for (var key in value) {
        if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
        var child = value[key];
        if (child && typeof child === 'object') found = findUsage(child, model, responseId, depth + 1, found);
      }
      return found;
    }

    function parseUsageText(text) {
      if (typeof text !== 'string' || !text || text.length > MAX_TEXT_LENGTH) return null;
      var found = null;
      var trimmed = text.trim();
      if (trimmed.charAt(0) === '{' || trimmed.charAt(0) === '[') {
        try { found = findUsage(JSON.parse(trimmed), '', '', 0, null); } catch (e) { found = null; }
      }
      if (!found) {
        var lines = text.split(/\r?\n/);
        for (var i = 0; i < lines.length; i++) {
          var line = lines[i].trim();
          if (line.indexOf('data:') !== 0) continue;
          var json = line.slice(5).trim();
          if (json.charAt(0) !== '{') continue;
          try {
            var u = findUsage(JSON.parse(json), '', '', 0, null);
            if (u) found = u;
          } catch (e) {
            /* not JSON */
          }
        }
      }
      if (!found || found.inputTokens + found.outputTokens <= 0) return null;
      return found;
    }

    function usageKey(u) {
      if (u.responseId) return u.responseId;
      return [u.model, u.inputTokens, u.outputTokens, u.totalTokens, u.cachedTokens].join('|');
    }

    // ---- drawing ----

    function formatTokens(n) {
      n = Number(n) || 0;
      if (n >= 1000) {
        var k = (n / 1000).toFixed(1);
        return (k.slice(-2) === '.0' ? k.slice(0, -2) : k) + 'k';
      }
      return String(Math.round(n));
    }

    function usageLine(turn) {
      var u = turn.usage;
      return 'Token ' + formatTokens(u.totalTokens) + ' (↑' + formatTokens(u.inputTokens) + ' / ↓' +
          formatTokens(u.outputTokens) + ')' + ' · 扣费 ' + turn.costText + ' · 余额 ' + turn.balanceText;
    }

    function drawBadge(turn) {
      var messages = d.querySelectorAll(ASSISTANT_SELECTOR);
      var last = messages.length ? messages[messages.length - 1] : null;
      if (!last) return;
      var badge = turn.badge && turn.badge.isConnected ? turn.badge : null;
      if (!badge) {
        badge = last.querySelector(':scope > .' + BADGE_CLASS);
        if (!badge) {
          badge = d.createElement('div');
          badge.className = BADGE_CLASS;
          last.appendChild(badge);
        }
        turn.badge = badge;
      }
      badge.textContent = usageLine(turn);
    }

    function drawFloat(turn) {
      var el = d.getElementById(FLOAT_ID);
      if (!el) {
        el = d.createElement('div');
        el.id = FLOAT_ID;
        el.setAttribute('role', 'status');
        (d.body || d.documentElement).appendChild(el);
      }
      el.textContent = usageLine(turn);
    }

    function draw(turn, withFloat) {
      ensureStyle();
      try { drawBadge(turn); } catch (e) { /* ignore */ }
      if (withFloat) drawFloat(turn);
    }

    // ---- one model turn ----

    function resolveCost(turn) {
      var attempt = 0;
      var body = {
        model: turn.usage.model || '',
        inputTokens: turn.usage.inputTokens,
        outputTokens: turn.usage.outputTokens,
        totalTokens: turn.usage.totalTokens,
        cachedTokens: turn.usage.cachedTokens,
        observedAt: turn.observedAt
      };
      function next() {
        attempt += 1;
        request('/usage/resolve', body, RESOLVE_TIMEOUT_MS).then(function (result) {
          if (state.turn !== turn) return;
          var ready = false;
          if (result && result.ok === true) {
            if (typeof result.costText === 'string' && result.costText) turn.costText = result.costText;
            if (typeof result.balanceText === 'string' && result.balanceText) turn.balanceText = result.balanceText;
            ready = result.costReady === true;
          }
          var done = ready || attempt >= RESOLVE_ATTEMPTS;
          if (done && turn.costText === PENDING_COST) turn.costText = '约算中';
          draw(turn, !!d.getElementById(FLOAT_ID));
          if (!done) setTimeout(next, RESOLVE_GAP_MS);
        });
      }
      next();
    }

    function showUsage(usage) {
      if (!usage || typeof usage !== 'object') return false;
      var now = Date.now();
      var seenKey = usageKey(usage) + '@' + Math.floor(now / REPEAT_SLOT_MS);
      var seen = w.__corvaneUsageSeen;
      if (seen[seenKey]) return false;
      seen[seenKey] = now;
      var keys = Object.keys(seen);
      if (keys.length > 200) {
        for (var i = 0; i < keys.length - 200; i++) delete seen[keys[i]];
      }
      if (state.turn && state.turn.hideTimer) clearTimeout(state.turn.hideTimer);
      var turn = {
        usage: usage,
        costText: PENDING_COST,
        balanceText: '--',
        observedAt: now,
        hideTimer: null,
        badge: null
      };
      state.turn = turn;
      draw(turn, true);
      turn.hideTimer = setTimeout(function () {
        if (state.turn !== turn) return;
        var el = d.getElementById(FLOAT_ID);
        if (el) el.remove();
      }, HIDE_AFTER_MS);
      if (typeof w.__corvaneUpdateContext === 'function') {
        try {
          w.__corvaneUpdateContext({ model: usage.model, usedTokens: usage.totalTokens });
        } catch (e) {
          /* ignore */
        }
      }
      resolveCost(turn);
      return true;
    }

    w.__corvaneShowUsage = showUsage;

    if (!Array.isArray(w.__corvaneNetHandlers)) w.__corvaneNetHandlers = [];
    if (!w.__corvaneUsageHandlerReg) {
      w.__corvaneUsageHandlerReg = true;
      w.__corvaneNetHandlers.push(function (text) {
        var usage = parseUsageText(text);
        if (usage) showUsage(usage);
      });
    }

    if (!w.__corvaneNetHooked && typeof w.fetch === 'function') {
      w.__corvaneNetHooked = true;
      var originalFetch = w.fetch;
      w.fetch = function () {
        var args = arguments;
        var pending = originalFetch.apply(this, args);
        try {
          pending.then(function (response) {
            try {
              var handlers = w.__corvaneNetHandlers;
              if (!Array.isArray(handlers) || !handlers.length || !response || !response.clone) return;
              var url = response.url || (args[0] && args[0].url) || String(args[0]);
              response.clone().text().then(function (text) {
                var list = handlers.slice();
                for (var i = 0; i < list.length; i++) {
                  try { list[i](text, url); } catch (e) { /* next handler */ }
                }
              }, function () {});
            } catch (e) {
              /* ignore */
            }
          }, function () {});
        } catch (e) {
          /* ignore */
        }
        return pending;
      };
    }

    ensureStyle();
    if (!w.__corvaneUsageKeepAlive) {
      w.__corvaneUsageKeepAlive = true;
      setInterval(function () {
        try { ensureStyle(); } catch (e) { /* ignore */ }
      }, 2000);
    }

    w.__corvaneUsageBadgeInstalled = true;
    console.log('[Corvane] usage badge ready');
  } catch (e) {
    /* never break the page */
  }
})();
