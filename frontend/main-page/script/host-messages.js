  // ---------- host messages ----------

  function handleHostMessage(msg) {
    switch (msg.type) {
      case 'assets':
        if (isGiven(msg.appLogo)) $('app-logo').src = text(msg.appLogo);
        if (isGiven(msg.supportQr)) $('support-qr').src = text(msg.supportQr);
        break;
      case 'settings':
        if (isGiven(msg.baseUrl)) defaults.baseUrl = text(msg.baseUrl);
        if (isGiven(msg.debugPort)) {
          var port = Number(msg.debugPort);
          defaults.debugPort = isFinite(port) && port !== 0 ? port : 9230;
        }
        if (isGiven(msg.appVersion)) $('app-version').textContent = 'v' + stripVersionPrefix(msg.appVersion);
        if (isGiven(msg.username)) $('username').value = text(msg.username);
        if (isGiven(msg.password)) $('password').value = text(msg.password);
        applyPlatformTexts(msg.platformTexts);
        break;
      case 'balance':
        setBalance(msg);
        break;
      case 'topup-info':
        renderTopupInfo(msg.info);
        break;
      case 'topup-amount':
        if (topupAnswerMatches(msg)) {
          var missing = msg.paymentAmount === undefined || msg.paymentAmount === null || text(msg.paymentAmount) === '';
          $('topup-payable').textContent = missing ? '--' : text(msg.paymentAmount);
          showTopupAmountProblem(false, missing ? '未能计算待支付金额，请稍后重试或更换金额。' : '');
        }
        break;
      case 'topup-payment-opened':
        resetTopupSubmit();
        closeModal('topup');
        break;
      case 'topup-error':
        if (msg.stage === 'load') {
          var loading = $('topup-loading');
          loading.textContent = text(msg.message) || '充值方式加载失败';
          loading.classList.add('failed');
          loading.hidden = false;
          $('topup-form').hidden = true;
        } else if (msg.stage === 'calculate') {
          if (topupAnswerMatches(msg)) {
            $('topup-payable').textContent = '--';
            showTopupAmountProblem(false, '未能计算待支付金额，请稍后重试或更换金额。');
          }
        } else if (msg.stage === 'payment') {
          resetTopupSubmit();
        }
        break;
      case 'status':
        setStatus(msg.text);
        break;
      case 'keychain':
        keychainProblem = msg.available === false ? text(msg.message) || '系统钥匙串不可用' : '';
        keychainWaiting = msg.waiting === true ? text(msg.message) || '正在等待系统钥匙串解锁…' : '';
        renderBalanceNote();
        break;
      case 'launcher-operation':
        setLauncherBusy(!!msg.busy);
        break;
      case 'history-operation':
        setHistoryBusy(!!msg.busy);
        break;
      case 'routes':
        renderRoutes(msg);
        break;
      case 'progress': {
        var done = msg.done === true;
        var indeterminate = progressIndeterminate(msg);
        progressFailed = done && !!msg.error;
        setSetupProgress(true, text(msg.label) || '处理中…', msg.percent, text(msg.meta), indeterminate, progressFailed);
        failureWithoutReason = false;
        if (done && !msg.error) hideSetupProgressLater(1500);
        break;
      }
      case 'step': {
        var id = text(msg.id);
        if (id === 'install-codex' || id === 'install-apple-silicon' || id === 'install-intel') id = 'step-install-codex';
        else if (id === 'import-api') id = 'step-import-api';
        setStepState(id, msg.state);
        break;
      }
      case 'log':
        addLog(msg.message, msg.level);
        if (loginSubmitting && msg.level === 'error' && text(msg.message).indexOf('登录') !== -1) releaseLogin();
        break;
      case 'toast':
        toast(msg.message, !!msg.error);
        if (msg.error) {
          if (failureWithoutReason && text(msg.message)) {
            $('setup-progress-meta').textContent = text(msg.message);
            failureWithoutReason = false;
          }
          releaseLogout();
          if (loginSubmitting) {
            showLoginError(msg.message);
            releaseLogin();
          }
          releaseRegister();
          stopBalanceSpin();
        }
        break;
      case 'update-available': {
        var latest = stripVersionPrefix(msg.latestVersion);
        var currentVersion = stripVersionPrefix(msg.currentVersion);
        $('update-version').textContent = '发现 Velmora v' + latest + '（当前 v' + currentVersion + '），是否前往官网下载？';
        $('update-notes').textContent = text(msg.notes).trim() || '新版已经发布，建议下载更新。';
        openModal('update');
        break;
      }
      case 'register-ok':
        releaseRegister();
        closeModal('register');
        if (isGiven(msg.username)) $('username').value = text(msg.username);
        if (isGiven(msg.password)) $('password').value = text(msg.password);
        break;
      default:
        break;
    }
  }

  if (bridge) {
    bridge.addEventListener('message', function (event) {
      var msg = event && event.data && typeof event.data === 'object' ? event.data : {};
      handleHostMessage(msg);
    });
    send('ui-ready');
  }
