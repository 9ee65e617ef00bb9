  // ---------- dialogs ----------

  var focusOnOpen = { login: 'username', register: 'reg-username', topup: 'topup-amount' };

  function openModal(kind) {
    var backdrop = $(kind + '-backdrop');
    if (!backdrop) return;
    backdrop.classList.add('open');
    // Signing in needs the keyring: while it cannot be used the dialog says so first.
    if (kind === 'login' && keychainProblem && $('login-error').hidden) showLoginError(keychainProblem);
    if (kind === 'logs') scrollLogToEnd();
    var focusId = focusOnOpen[kind];
    if (focusId) {
      setTimeout(function () {
        var field = $(focusId);
        if (field) field.focus();
      }, 30);
    }
  }

  function releaseLogin() {
    loginSubmitting = false;
    var btn = $('login-submit-btn');
    btn.textContent = '确认登录';
    btn.disabled = false;
  }

  function releaseRegister() {
    var btn = $('register-submit-btn');
    btn.textContent = '确认注册';
    btn.disabled = false;
  }

  function closeModal(kind) {
    var backdrop = $(kind + '-backdrop');
    if (backdrop) backdrop.classList.remove('open');
    if (kind === 'login') releaseLogin();
    else if (kind === 'register') releaseRegister();
    else if (kind === 'topup') resetTopupSubmit();
  }

  function isOpen(kind) {
    var backdrop = $(kind + '-backdrop');
    return !!backdrop && backdrop.classList.contains('open');
  }
