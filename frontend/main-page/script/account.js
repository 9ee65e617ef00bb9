  // ---------- account ----------

  // The sign-in's failure stays under the form until the next attempt (the toast goes).
  function showLoginError(message) {
    var box = $('login-error');
    box.textContent = text(message);
    box.hidden = !text(message);
  }

  function submitLogin() {
    var form = collectForm();
    if (!form.username || !form.password) {
      toast('请输入用户名和密码', true);
      showLoginError('请输入用户名和密码');
      return;
    }
    showLoginError('');
    loginSubmitting = true;
    var btn = $('login-submit-btn');
    btn.disabled = true;
    btn.textContent = '登录中…';
    send('login', form);
  }

  function submitRegister() {
    var username = $('reg-username').value.trim();
    var password = $('reg-password').value;
    var password2 = $('reg-password2').value;
    var email = $('reg-email').value.trim();
    var code = $('reg-code').value.trim();
    var invite = $('reg-invite').value.trim();
    var problem = registerProblem({
      username: username, password: password, password2: password2, email: email, code: code,
    });
    if (problem) {
      toast(problem, true);
      return;
    }
    var btn = $('register-submit-btn');
    btn.disabled = true;
    btn.textContent = '注册中…';
    send('register', {
      baseUrl: defaults.baseUrl,
      username: username,
      password: password,
      email: email,
      verificationCode: code,
      affCode: invite,
    });
  }

  function sendVerificationCode() {
    var email = $('reg-email').value.trim();
    if (!email) {
      toast('请先填写邮箱', true);
      return;
    }
    var btn = $('send-code-btn');
    btn.disabled = true;
    btn.textContent = '发送中…';
    send('send-code', { baseUrl: defaults.baseUrl, email: email });
    var remaining = 60;
    clearInterval(codeCountdownTimer);
    codeCountdownTimer = setInterval(function () {
      remaining -= 1;
      if (remaining <= 0) {
        clearInterval(codeCountdownTimer);
        codeCountdownTimer = 0;
        btn.disabled = false;
        btn.textContent = '发送验证码';
        return;
      }
      btn.textContent = remaining + 's';
    }, 1000);
  }

  function stopBalanceSpin() {
    $('refresh-balance-btn').classList.remove('spinning');
  }

  function releaseLogout() {
    if (!logoutPending) return;
    logoutPending = false;
    var toggle = $('login-toggle-btn');
    toggle.disabled = false;
    toggle.classList.remove('busy');
    toggle.removeAttribute('aria-busy');
    toggle.textContent = loggedIn ? '退出' : '登录';
  }

  function setLoginUi(signedIn, name) {
    // A pending sign-out ends with the signed-out state (or an error toast), not with a
    // balance that a refresh sent meanwhile.
    if (!signedIn) releaseLogout();
    if (logoutPending) return;
    loggedIn = !!signedIn;
    var shownName = text(name).trim();
    var user = $('user-value');
    var pill = $('login-pill');
    var toggle = $('login-toggle-btn');
    if (loggedIn) {
      pill.textContent = '已登录';
      pill.className = 'login-state-pill ok';
      user.textContent = shownName || '已登录';
      user.title = shownName || '已登录';
      user.className = shownName ? 'user-pill' : 'user-pill is-empty';
      toggle.textContent = '退出';
      toggle.setAttribute('data-action', 'logout');
      toggle.className = 'head-btn danger';
    } else {
      pill.textContent = '未登录';
      pill.className = 'login-state-pill';
      user.textContent = '未登录';
      user.title = '未登录';
      user.className = 'user-pill is-empty';
      toggle.textContent = '登录';
      toggle.setAttribute('data-action', 'open-login');
      toggle.className = 'head-btn primary';
    }
  }

  function renderBalanceNote() {
    var note = $('balance-note');
    var shown = keychainProblem || keychainWaiting || (balanceReading && loggedIn ? '正在读取余额…' : '');
    note.textContent = shown;
    note.hidden = !shown;
    note.className = keychainProblem ? 'balance-note error' : 'balance-note';
  }

  function setBalance(data) {
    var signedIn = !!data.loggedIn;
    var balanceText = text(data.balanceText);
    var name = text(data.username) || text(data.displayName) || '';
    if (logoutPending && signedIn) {
      stopBalanceSpin();
      return;
    }
    // Signed out there is no balance to show, whatever figure the host still holds.
    $('balance-value').textContent = signedIn ? balanceText || '$--' : '$--';
    setLoginUi(signedIn, name);
    // A sign-in that went through stored its session: the keyring works again.
    if (signedIn && loginSubmitting) {
      keychainProblem = '';
      showLoginError('');
    }
    // The stored account is shown at once while a refresh reads its balance.
    balanceReading = signedIn && data.reading === true;
    renderBalanceNote();
    var account = signedIn ? 'in:' + name : '';
    if (shownAccount !== null && shownAccount !== account) {
      // The import tile's outline told about the previous account.
      $('step-import-api').classList.remove('running', 'success', 'error');
    }
    shownAccount = account;
    if (loggedIn) {
      closeModal('login');
      closeModal('register');
    }
    if (signedIn && data.refreshedAt !== undefined && data.refreshedAt !== null && data.refreshedAt !== '') {
      $('status-meta').textContent = '余额更新于 ' + text(data.refreshedAt);
      balanceStampShown = true;
    } else if (!signedIn && balanceStampShown) {
      $('status-meta').textContent = statusText || '完成上方步骤后，登录并启动 Codex。';
      balanceStampShown = false;
    }
    stopBalanceSpin();
  }
