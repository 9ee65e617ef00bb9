  var bridge = window.chrome && window.chrome.webview ? window.chrome.webview : null;
  var defaults = { baseUrl: 'https://api.halvorin.top', debugPort: 9230 };
  var loggedIn = false;
  var loginSubmitting = false;
  var topupInfo = null;
  var topupSelectedMethod = '';
  var topupSubmitting = false;
  var topupCalculateTimer = 0;
  var launcherBusy = false;
  var historyBusy = false;
  var lastRoutes = null;
  var launcherActions = [
    'import-api', 'reset-api-profiles', 'select-route', 'set-official-mode',
    'import-ccswitch-profiles', 'start-codex', 'restart-codex', 'stop-inject',
  ];
  var modalKinds = ['login', 'register', 'install-codex', 'logs', 'support', 'usage-guide', 'update', 'topup'];
  var pageOnlyModals = {
    'open-login': 'login',
    'open-register': 'register',
    'open-support': 'support',
    'open-logs': 'logs',
    'open-usage-guide': 'usage-guide',
    'open-install-codex': 'install-codex',
  };
  var progressHideTimer = 0;
  var codeCountdownTimer = 0;
  // The host's texts for this system (the "settings" message's "platformTexts").
  var platformTexts = {};
  // The setup panel shows a failure: with the host's reason, or still waiting for it.
  var progressFailed = false;
  var failureWithoutReason = false;
  var logoutPending = false;
  // The account whose balance was last shown ("" while signed out), and whether the status
  // line shows the balance's time rather than a status.
  var shownAccount = null;
  var statusText = '';
  var balanceStampShown = false;
  // What the account card says under the balance: the keyring's failure while it cannot be
  // used, else that a refresh is reading the balance.
  var keychainProblem = '';
  var keychainWaiting = '';
  var balanceReading = false;
  // The largest amount the host reads exactly from the page's number.
  var topupAmountLimit = Number.MAX_SAFE_INTEGER;

  function $(id) { return document.getElementById(id); }
  function icon(name) {
    var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'icon');
    var use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  // ---------- sending ----------

  function send(action, extra) {
    if (!bridge) return false;
    if (launcherActions.indexOf(action) !== -1) {
      if (launcherBusy || historyBusy) return false;
      setLauncherBusy(true);
      setStatus(action === 'select-route' || action === 'set-official-mode' ? '正在切换…' : '正在处理…');
    }
    var payload = { action: action };
    if (extra) {
      Object.keys(extra).forEach(function (key) { payload[key] = extra[key]; });
    }
    bridge.postMessage(JSON.stringify(payload));
    return true;
  }

  function launcherBlocked(action) {
    return launcherActions.indexOf(action) !== -1 && (launcherBusy || historyBusy);
  }

  function collectForm() {
    return {
      baseUrl: defaults.baseUrl,
      username: $('username').value.trim(),
      password: $('password').value,
      debugPort: defaults.debugPort,
    };
  }

  // ---------- busy state ----------

  function setLauncherBusy(busy) {
    launcherBusy = !!busy;
    if (lastRoutes) renderRoutes(lastRoutes);
    var off = launcherBusy || historyBusy;
    document.querySelectorAll('[data-action]').forEach(function (el) {
      if (launcherActions.indexOf(el.getAttribute('data-action')) !== -1) el.disabled = off;
    });
    $('conversation-tools-btn').disabled = off;
    document.querySelectorAll('.history-menu-action').forEach(function (el) { el.disabled = off; });
    if (launcherBusy) {
      closeRouteMenu();
      closeToolMenu('history');
    }
  }

  function setHistoryBusy(busy) {
    historyBusy = !!busy;
    setLauncherBusy(launcherBusy);
    var either = launcherBusy || historyBusy;
    var tools = $('conversation-tools-btn');
    tools.disabled = either;
    tools.classList.toggle('busy', either);
    document.querySelectorAll('.history-menu-action').forEach(function (el) { el.disabled = either; });
    if (either) closeToolMenu('history');
  }
