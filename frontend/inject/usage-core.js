/* Velmora usage core for the Codex page.
 *
 * Watches the page's network traffic for the token usage of each model turn, shows it in a
 * floating line with its cost and the balance after it (asking the host through
 * "/usage/resolve"), keeps track of the conversation's context use and hands it to the context
 * bar as a real-time value.
 */
(function () {
  'use strict';
  var w = window;
  var d = document;
  try {
    // The context bar is drawn by the context bar script; this script only feeds it.
    var SHOW_OWN_CONTEXT_BAR = false;
    var FLOAT_ID = 'corvane-usage-float';
    var STYLE_ID = 'corvane-usage-core-style';
    var PILL_ID = 'corvane-balance-overlay';
    var BAR_ID = 'corvane-context-bar';
    var MAX_TEXT_LENGTH = 2000000;
    var RESOLVE_ATTEMPTS = 6;
    var RESOLVE_GAP_MS = 900;
    var RESOLVE_TIMEOUT_MS = 20000;
    var HIDE_AFTER_MS = 16000;
    var SCAN_EVERY_MS = 1500;
    var PENDING_COST = '结算中…';
    var DEFAULT_LIMIT = 200000;

    var CONTEXT_WINDOWS = [
      [/400k|400000/, 400000],
      [/272k|272000/, 272000],
      [/256k|256000/, 256000],
      [/200k|200000/, 200000],
      [/128k|128000/, 128000],
      [/64k|64000/, 64000],
      [/32k|32000/, 32000],
      [/16k|16384/, 16384],
      [/8k|8192/, 8192],
      [/gpt-5\.3|gpt5\.3|gpt-5-3/, 272000],
      [/gpt-5\.2|gpt5\.2/, 272000],
      [/gpt-5\.1|gpt5\.1/, 272000],
      [/gpt-5|gpt5|codex/, 200000],
      [/o4-mini|o3-mini/, 200000],
      [/o3|o4/, 200000],
      [/gpt-4\.1|gpt4\.1/, 1047576],
      [/gpt-4o|gpt4o/, 128000],
      [/gpt-4-turbo|gpt-4\.?turbo/, 128000],
      [/claude-3-7|claude-4|sonnet-4|opus-4/, 200000],
      [/claude-3-5|sonnet|opus|haiku/, 200000],
      [/deepseek/, 128000],
      [/gemini-2|gemini-1\.5-pro/, 1048576],
      [/gemini/, 128000],
      [/gpt-pro|pro-1|pro-2|pro-3|pro-4/, 200000],
      [/gpt-plus|plus-1|plus-2|plus-3|plus-4/, 200000]
    ];

    var INPUT_KEYS = ['input_tokens', 'inputTokens', 'prompt_tokens', 'promptTokens'];
    var OUTPUT_KEYS = ['output_tokens', 'outputTokens', 'completion_tokens', 'completionTokens'];
    var TOTAL_KEYS = ['total_tokens', 'totalTokens'];
    var CACHED_KEYS = ['cached_tokens', 'cachedTokens', 'cache_read_input_tokens', 'cacheReadInputTokens'];
    var DETAIL_KEYS = ['input_tokens_details', 'prompt_tokens_details', 'inputTokensDetails'];

    var core = w.__corvaneUsageCore;
    if (!core || typeof core !== 'object') {
      core = {
        seenLogIds: [],
        lastUsageKey: '',
        model: '',
        usedTokens: 0,
        contextLimit: DEFAULT_LIMIT,
        lastTurn: null
      };
      w.__corvaneUsageCore = core;
    }

    var CSS = [
      '#' + FLOAT_ID + '{position:fixed;right:16px;bottom:48px;z-index:2147483644;max-width:min(560px,80vw);',
      'padding:5px 10px;border-radius:8px;border:1px solid rgba(15,23,42,.12);',
      'background:rgba(255,255,255,.96);box-shadow:0 2px 10px rgba(0,0,0,.14);color:#0f172a;',
      'font:600 12px/18px system-ui,-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif;',
      'white-space:nowrap;overflow:hidden;text-overflow:ellipsis;pointer-events:none;user-select:none}',
      '#' + PILL_ID + '{position:fixed;top:8px;right:148px;z-index:2147483646;height:28px;',
      'display:inline-flex;align-items:center;gap:6px;padding:0 12px;border-radius:999px;',
      'border:1px solid rgba(15,23,42,.12);background:rgba(255,255,255,.96);',
      'box-shadow:0 2px 10px rgba(0,0,0,.14);color:#0f172a;',
      'font:600 12px/28px system-ui,-apple-system,BlinkMacSystemFont,"PingFang SC",sans-serif;',
      'white-space:nowrap;pointer-events:none;user-select:none}',
      '#' + PILL_ID + ' .cl-label{color:#64748b;font-weight:700;font-size:11px}',
      '#' + PILL_ID + ' .cl-value{font-weight:800}'
    ].join('');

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

    function contextWindowForModel(name) {
      var n = String(name === undefined || name === null ? '' : name).toLowerCase().replace(/\s+/g, '');
      if (!n) return core.contextLimit > 0 ? core.contextLimit : DEFAULT_LIMIT;
      for (var i = 0; i < CONTEXT_WINDOWS.length; i++) {
        if (CONTEXT_WINDOWS[i][0].test(n)) return CONTEXT_WINDOWS[i][1];
      }
      return DEFAULT_LIMIT;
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

    // ---- the floating line ----

    function trimZeros(text) {
      return text.indexOf('.') >= 0 ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
    }

    function formatTokens(n) {
      n = Number(n) || 0;
      if (n >= 1000000) return trimZeros((n / 1000000).toFixed(2)) + 'M';
      if (n >= 1000) return trimZeros((n / 1000).toFixed(1)) + 'k';
      return String(Math.round(n));
    }

    function usageLine(turn) {
      var u = turn.usage;
      return 'Token ' + formatTokens(u.totalTokens) + ' (↑' + formatTokens(u.inputTokens) + ' / ↓' +
          formatTokens(u.outputTokens) + ')' + ' · 扣费 ' + turn.costText + ' · 余额 ' + turn.balanceText;
    }

    function drawFloat(turn) {
      ensureStyle();
      var el = d.getElementById(FLOAT_ID);
      if (!el) {
        el = d.createElement('div');
        el.id = FLOAT_ID;
        el.setAttribute('role', 'status');
        (d.body || d.documentElement).appendChild(el);
      }
      el.textContent = usageLine(turn);
    }

    function hideFloat() {
      var el = d.getElementById(FLOAT_ID);
      if (el) el.remove();
    }

    // ---- the balance pill (the overlay script draws its own when it is present) ----

    function renderBalance(state) {
      var s = state && typeof state === 'object' ? state : {};
      ensureStyle();
      var pill = d.getElementById(PILL_ID);
      if (!pill) {
        pill = d.createElement('div');
        pill.id = PILL_ID;
        (d.body || d.documentElement).appendChild(pill);
      }
      var label = pill.querySelector('.cl-label');
      var value = pill.querySelector('.cl-value');
      if (!label || !value) {
        pill.textContent = '';
        label = d.createElement('span');
        label.className = 'cl-label';
        value = d.createElement('span');
        value.className = 'cl-value';
        pill.appendChild(label);
        pill.appendChild(value);
      }
      var loggedIn = !!s.loggedIn;
      if (loggedIn && s.balanceText) w.__corvaneLastBalance = String(s.balanceText);
      pill.setAttribute('data-logged-in', loggedIn ? 'true' : 'false');
      label.textContent = '余额';
      value.textContent = loggedIn ? (s.balanceText || w.__corvaneLastBalance || '$--') : '未登录';
    }

    // ---- context use ----

    function drawOwnContextBar() {
      if (!SHOW_OWN_CONTEXT_BAR) return;
      var bar = d.getElementById(BAR_ID);
      if (!bar) {
        bar = d.createElement('div');
        bar.id = BAR_ID;
        bar.setAttribute('data-owner', 'usage-core');
        (d.body || d.documentElement).appendChild(bar);
      }
      var left = core.contextLimit > 0 ?
          Math.max(0, Math.min(100, Math.round((core.contextLimit - core.usedTokens) / core.contextLimit * 100))) : 0;
      bar.textContent = '上下文 剩余 ' + left + '%';
    }

    function handContextToBar() {
      if (!(core.usedTokens > 0) || !(core.contextLimit > 0)) return;
      var snapshot = {
        available: true,
        usedTokens: core.usedTokens,
        contextWindow: core.contextLimit,
        realtime: true
      };
      if (typeof w.__corvaneApplyRealtimeContext === 'function') {
        try { w.__corvaneApplyRealtimeContext(snapshot); } catch (e) { /* ignore */ }
      }
      drawOwnContextBar();
    }

    function updateContext(info) {
      var i = info && typeof info === 'object' ? info : {};
      if (typeof i.model === 'string' && i.model.trim()) core.model = i.model.trim();
      var windowSize = countOf(i.contextWindow);
      if (windowSize !== null && windowSize > 0) {
        core.contextLimit = windowSize;
      } else if (typeof i.model === 'string') {
        core.contextLimit = contextWindowForModel(i.model);
      }
      var used = countOf(i.usedTokens);
      if (used === null) used = countOf(i.totalTokens);
      if (used !== null) core.usedTokens = used;
      handContextToBar();
    }

    function getContext() {
      return { model: core.model, usedTokens: core.usedTokens, contextWindow: core.contextLimit };
    }

    // ---- one model turn ----

    function resolveCost(turn) {
      var attempt = 0;
      var previousLogId = core.seenLogIds.length ? core.seenLogIds[core.seenLogIds.length - 1] : '';
      var body = {
        model: turn.usage.model || core.model || '',
        inputTokens: turn.usage.inputTokens,
        outputTokens: turn.usage.outputTokens,
        totalTokens: turn.usage.totalTokens,
        cachedTokens: turn.usage.cachedTokens,
        observedAt: turn.observedAt,
        logId: previousLogId
      };
      function finish() {
        if (turn.costText === PENDING_COST) turn.costText = '约算中';
        if (core.lastTurn === turn && d.getElementById(FLOAT_ID)) drawFloat(turn);
      }
      function next() {
        attempt += 1;
        request('/usage/resolve', body, RESOLVE_TIMEOUT_MS).then(function (result) {
          if (core.lastTurn !== turn) return;
          var ready = false;
          if (result && result.ok === true) {
            var logId = result.logId === undefined || result.logId === null ? '' : String(result.logId);
            // A log entry already billed to an earlier turn is not this turn's cost.
            var earlier = logId !== '' && core.seenLogIds.indexOf(logId) >= 0;
            if (!earlier) {
              if (typeof result.costText === 'string' && result.costText) turn.costText = result.costText;
              if (typeof result.balanceText === 'string' && result.balanceText) turn.balanceText = result.balanceText;
              ready = result.costReady === true;
              if (ready && logId) {
                core.seenLogIds.push(logId);
                if (core.seenLogIds.length > 50) core.seenLogIds.shift();
              }
            }
          }
          if (d.getElementById(FLOAT_ID)) drawFloat(turn);
          if (ready || attempt >= RESOLVE_ATTEMPTS) {
            finish();
            return;
          }
          setTimeout(next, RESOLVE_GAP_MS);
        });
      }
      next();
    }

    function showUsage(usage) {
      if (!usage || typeof usage !== 'object') return false;
      var key = usageKey(usage);
      if (key === core.lastUsageKey) return false;
      core.lastUsageKey = key;
      if (core.lastTurn && core.lastTurn.hideTimer) clearTimeout(core.lastTurn.hideTimer);
      var turn = {
        usage: usage,
        costText: PENDING_COST,
        balanceText: '--',
        observedAt: Date.now(),
        hideTimer: null
      };
      core.lastTurn = turn;
      drawFloat(turn);
      turn.hideTimer = setTimeout(function () {
        if (core.lastTurn === turn) hideFloat();
      }, HIDE_AFTER_MS);
      updateContext({ model: usage.model || core.model, usedTokens: usage.totalTokens });
      resolveCost(turn);
      return true;
    }

    // ---- Codex's page state ----

    function scanPageState() {
      var nodes = d.querySelectorAll('[data-testid*="model" i], button[aria-label*="model" i], button[aria-label*="模型"]');
      for (var i = 0; i < nodes.length; i++) {
        var text = String(nodes[i].textContent || '').trim();
        var m = text.match(/\b(gpt-?[\w.\-]+|o[34](?:-mini)?|codex[\w.\-]*|claude[\w.\-]*|gemini[\w.\-]*|deepseek[\w.\-]*)/i);
        if (m && m[1] !== core.model) {
          updateContext({ model: m[1] });
          return;
        }
      }
    }

    w.__corvaneShowUsage = showUsage;
    w.__corvaneRenderBalance = renderBalance;
    w.__corvaneUpdateContext = updateContext;
    w.__corvaneGetContext = getContext;

    if (!Array.isArray(w.__corvaneNetHandlers)) w.__corvaneNetHandlers = [];
    if (!w.__corvaneUsageCoreHandlerReg) {
      w.__corvaneUsageCoreHandlerReg = true;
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

    if (!w.__corvaneUsageCoreLoop) {
      w.__corvaneUsageCoreLoop = true;
      setInterval(function () {
        try { scanPageState(); } catch (e) { /* ignore */ }
      }, SCAN_EVERY_MS);
    }

    ensureStyle();
    request('/balance/get', {}, 5000).then(function (result) {
      try {
        if (result && result.ok === true) renderBalance(result.data ? result.data : result);
      } catch (e) {
        /* ignore */
      }
    });
    console.log('[Corvane] usage core ready');
  } catch (e) {
    /* never break the page */
  }
})();
