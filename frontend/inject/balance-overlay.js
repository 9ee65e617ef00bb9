/* Velmora balance pill in Codex's title bar.
 *
 * Draws the relay balance as a small pill, fed by the host's pushes (window.__corvaneRenderBalance)
 * and by its own "/balance/get" requests. A keep-alive brings the pill back when Codex's page
 * removes it, and clears away the elements of the older usage scripts.
 */
(function () {
  'use strict';
  var w = window;
  var d = document;
  try {
    var PILL_ID = 'corvane-balance-overlay';
    var STYLE_ID = 'corvane-balance-style';
    var Z_INDEX = '2147483646';

    var CSS = [
      '#' + PILL_ID + '{',
      'position:fixed!important;top:8px!important;right:148px!important;left:auto!important;',
      'bottom:auto!important;transform:none!important;z-index:' + Z_INDEX + '!important;',
      'height:22px!important;min-height:22px!important;max-height:22px!important;',
      'max-width:min(220px,34vw)!important;padding:0 10px!important;border-radius:999px!important;',
      'border:1px solid rgba(15,23,42,.12)!important;background:rgba(255,255,255,.96)!important;',
      'box-shadow:0 2px 10px rgba(0,0,0,.14)!important;color:#0f172a!important;',
      'font-family:system-ui,-apple-system,BlinkMacSystemFont,"SF Pro Text","PingFang SC",sans-serif!important;',
      'font-weight:600!important;font-size:12px!important;line-height:22px!important;',
      'display:inline-flex!important;flex-direction:row!important;align-items:center!important;',
      'justify-content:center!important;gap:6px!important;white-space:nowrap!important;',
      'overflow:hidden!important;text-overflow:ellipsis!important;pointer-events:none!important;',
      '-webkit-user-select:none!important;user-select:none!important;visibility:visible!important;',
      'opacity:1!important;margin:0!important}',
      '#' + PILL_ID + ' .cl-label{color:#64748b!important;font-weight:700!important;font-size:11px!important;',
      'flex:0 0 auto!important;white-space:nowrap!important}',
      '#' + PILL_ID + ' .cl-value{color:#0f172a!important;font-weight:800!important;font-size:12px!important;',
      'min-width:0!important;overflow:hidden!important;text-overflow:ellipsis!important;white-space:nowrap!important}',
      '#' + PILL_ID + '[data-logged-in="false"] .cl-value{color:#64748b!important;font-weight:700!important}'
    ].join('');

    function writeStyle() {
      var style = d.getElementById(STYLE_ID);
      if (!style) {
        style = d.createElement('style');
        style.id = STYLE_ID;
        (d.documentElement || d.head || d.body).appendChild(style);
      }
      if (style.textContent !== CSS) style.textContent = CSS;
    }

    function removeUsageElements() {
      var ids = ['corvane-usage-float', 'corvane-usage-badge-style', 'corvane-usage-core-style'];
      for (var i = 0; i < ids.length; i++) {
        var el = d.getElementById(ids[i]);
        if (el) el.remove();
      }
      var badges = d.querySelectorAll('.corvane-usage-badge');
      for (var j = 0; j < badges.length; j++) badges[j].remove();
    }

    function buildContent(pill) {
      while (pill.firstChild) pill.removeChild(pill.firstChild);
      var label = d.createElement('span');
      label.className = 'cl-label';
      label.textContent = '余额';
      var value = d.createElement('span');
      value.className = 'cl-value';
      value.textContent = '--';
      pill.appendChild(label);
      pill.appendChild(value);
    }

    function ensurePill() {
      var pill = d.getElementById(PILL_ID);
      if (!pill) {
        pill = d.createElement('div');
        pill.id = PILL_ID;
        pill.setAttribute('data-logged-in', 'false');
        buildContent(pill);
        (d.body || d.documentElement).appendChild(pill);
      } else if (!pill.querySelector('.cl-label') || !pill.querySelector('.cl-value')) {
        buildContent(pill);
      }
      return pill;
    }

    function placePill(pill) {
      try {
        var s = pill.style;
        s.setProperty('top', '8px', 'important');
        s.setProperty('right', '148px', 'important');
        s.setProperty('left', 'auto', 'important');
        s.setProperty('bottom', 'auto', 'important');
        s.setProperty('transform', 'none', 'important');
        s.setProperty('height', '22px', 'important');
        s.setProperty('line-height', '22px', 'important');
        s.setProperty('display', 'inline-flex', 'important');
        s.setProperty('flex-direction', 'row', 'important');
        s.setProperty('align-items', 'center', 'important');
        s.setProperty('visibility', 'visible', 'important');
        s.setProperty('opacity', '1', 'important');
        s.setProperty('z-index', Z_INDEX, 'important');
        s.setProperty('margin', '0', 'important');
      } catch (e) {
        /* ignore */
      }
    }

    function drawPill(loggedIn, text) {
      var pill = ensurePill();
      pill.setAttribute('data-logged-in', loggedIn ? 'true' : 'false');
      pill.querySelector('.cl-label').textContent = '余额';
      pill.querySelector('.cl-value').textContent = text;
      placePill(pill);
    }

    function renderBalance(state) {
      var s = state && typeof state === 'object' ? state : {};
      var loggedIn = !!s.loggedIn;
      var text;
      if (loggedIn) {
        text = s.balanceText ? String(s.balanceText) : (w.__corvaneLastBalance || '$--');
        if (s.balanceText) w.__corvaneLastBalance = String(s.balanceText);
      } else {
        text = '未登录';
      }
      drawPill(loggedIn, text);
    }
    w.__corvaneRenderBalance = renderBalance;

    function requestBalance() {
      try {
        if (typeof w.__corvaneRequest !== 'function') return;
        w.__corvaneRequest('/balance/get', {}, 5000).then(function (result) {
          try {
            if (!result || result.ok !== true) return;
            var render = typeof w.__corvaneRenderBalance === 'function' ?
                w.__corvaneRenderBalance : renderBalance;
            render(result.data ? result.data : result);
          } catch (e) {
            /* keep the last text */
          }
        }, function () {});
      } catch (e) {
        /* ignore */
      }
    }

    try { writeStyle(); } catch (e) { /* ignore */ }
    try { removeUsageElements(); } catch (e) { /* ignore */ }
    try { placePill(ensurePill()); } catch (e) { /* ignore */ }
    try {
      if (w.__corvaneLastBalance) renderBalance({ loggedIn: true, balanceText: w.__corvaneLastBalance });
    } catch (e) {
      /* ignore */
    }

    if (!w.__corvaneBalanceKeepAlive) {
      w.__corvaneBalanceKeepAlive = true;
      setInterval(function () {
        try {
          // Evaluated at the start of a new document, the first evaluation found no element
          // to hold the style sheet.
          if (!d.getElementById(STYLE_ID)) writeStyle();
          removeUsageElements();
          var pill = d.getElementById(PILL_ID);
          if (!pill) {
            var last = w.__corvaneLastBalance;
            drawPill(!!last, last ? String(last) : '$--');
          } else {
            placePill(pill);
          }
        } catch (e) {
          /* ignore */
        }
      }, 2000);
      w.addEventListener('resize', function () {
        try {
          var pill = d.getElementById(PILL_ID);
          if (pill) placePill(pill);
        } catch (e) {
          /* ignore */
        }
      });
    }

    requestBalance();

    if (!w.__corvaneBalanceRefreshTimer) {
      w.__corvaneBalanceRefreshTimer = setInterval(requestBalance, 15000);
    }

    w.__corvaneBalanceOverlayInstalled = true;
  } catch (e) {
    /* never break the page */
  }
})();
