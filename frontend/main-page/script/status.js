  // ---------- status, progress, steps ----------

  function setStatus(value) {
    var shown = text(value) || '未启动';
    statusText = shown;
    balanceStampShown = false;
    var pill = $('codex-pill');
    pill.textContent = shown;
    pill.className = 'status-pill';
    if (/成功|运行|注入/.test(shown)) pill.classList.add('ok');
    else if (/失败|错误/.test(shown)) pill.classList.add('err');
    $('status-meta').textContent = shown;
  }

  // `failed`: the task ended in a failure; the bar and its figure say so instead of "100%".
  function setSetupProgress(visible, label, percent, meta, indeterminate, failed) {
    var panel = $('setup-progress');
    clearTimeout(progressHideTimer);
    progressHideTimer = 0;
    if (!visible) {
      panel.classList.remove('show', 'indeterminate', 'failed');
      return;
    }
    panel.classList.add('show');
    panel.classList.toggle('indeterminate', !!indeterminate);
    panel.classList.toggle('failed', !!failed);
    if (label !== undefined && label !== null) $('setup-progress-label').textContent = text(label);
    var value = progressShare(percent);
    $('setup-progress-pct').textContent = progressFigure(value, indeterminate, failed);
    if (!indeterminate) $('setup-progress-fill').style.width = value.toFixed(1) + '%';
    if (meta !== undefined && meta !== null) $('setup-progress-meta').textContent = text(meta);
  }

  function hideSetupProgressLater(delay) {
    clearTimeout(progressHideTimer);
    progressHideTimer = setTimeout(function () {
      progressHideTimer = 0;
      setSetupProgress(false);
    }, delay);
  }

  var stepStates = ['running', 'success', 'error'];
  var runningLabels = {
    'step-install-codex': '正在打开 macOS 安装方式…',
    'step-import-api': '正在导入 API…',
  };
  var runningLabelKeys = { 'step-install-codex': 'install-running' };

  function runningLabel(id) {
    return platformTexts[runningLabelKeys[id]] || runningLabels[id] || '处理中…';
  }

  function applyPlatformTexts(table) {
    if (!table || typeof table !== 'object' || Array.isArray(table)) return;
    Object.keys(table).forEach(function (key) {
      if (typeof table[key] === 'string' && table[key]) platformTexts[key] = table[key];
    });
    document.querySelectorAll('[data-platform-text]').forEach(function (el) {
      var shown = platformTexts[el.getAttribute('data-platform-text')];
      if (shown) el.textContent = shown;
    });
    document.querySelectorAll('[data-platform-title]').forEach(function (el) {
      var shown = platformTexts[el.getAttribute('data-platform-title')];
      if (shown) el.title = shown;
    });
  }

  function setStepState(id, state) {
    var tile = id ? $(id) : null;
    if (tile) {
      tile.classList.remove('running', 'success', 'error');
      if (stepStates.indexOf(state) !== -1) tile.classList.add(state);
    }
    if (state === 'running') {
      progressFailed = false;
      failureWithoutReason = false;
      setSetupProgress(true, runningLabel(id), 8, '请稍候，可在诊断日志查看详情', true);
    } else if (state === 'success') {
      setSetupProgress(true, '已完成', 100, '', false);
      hideSetupProgressLater(1600);
    } else if (state === 'error') {
      // The host's failed progress names what failed and why; keep it. Without one, the
      // error toast that follows brings the reason.
      if (!progressFailed) {
        setSetupProgress(true, '失败', 100, '请查看诊断日志', false, true);
        failureWithoutReason = true;
      }
    }
  }

  // ---------- toasts and log ----------

  function toast(message, error) {
    var item = document.createElement('div');
    item.className = error ? 'toast error' : 'toast';
    item.textContent = text(message);
    $('toast-stack').appendChild(item);
    setTimeout(function () { item.remove(); }, 2600);
  }

  function timeOfDay() {
    return new Date().toLocaleTimeString('zh-CN', {
      hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
    });
  }

  function scrollLogToEnd() {
    var box = $('log');
    box.scrollTop = box.scrollHeight;
  }

  function addLog(message, level) {
    var line = document.createElement('div');
    line.className = 'line' + (level === 'error' ? ' err' : level === 'ok' ? ' ok' : '');
    line.textContent = '[' + timeOfDay() + '] ' + text(message);
    $('log').appendChild(line);
    requestAnimationFrame(scrollLogToEnd);
  }
