  // ---------- menus ----------

  // Opens a drop-down upwards when the scrolling content has no room for it below its anchor.
  function placeMenu(menu, anchor) {
    menu.classList.remove('up');
    var area = document.querySelector('.content').getBoundingClientRect();
    var below = area.bottom - anchor.getBoundingClientRect().bottom;
    var above = anchor.getBoundingClientRect().top - area.top;
    var height = menu.getBoundingClientRect().height + 8;
    if (height > below && above > below) menu.classList.add('up');
  }

  var toolMenus = {
    files: { wrap: 'files-tools-wrap', button: 'codex-files-btn', menu: 'files-menu' },
    history: { wrap: 'history-tools-wrap', button: 'conversation-tools-btn', menu: 'history-menu' },
  };

  function closeToolMenu(name) {
    var parts = toolMenus[name];
    $(parts.menu).classList.remove('open');
    $(parts.button).classList.remove('open');
    $(parts.button).setAttribute('aria-expanded', 'false');
  }

  function openToolMenu(name) {
    var parts = toolMenus[name];
    if ($(parts.button).disabled) return;
    closeRouteMenu();
    Object.keys(toolMenus).forEach(function (other) { if (other !== name) closeToolMenu(other); });
    $(parts.menu).classList.add('open');
    placeMenu($(parts.menu), $(parts.button));
    $(parts.button).classList.add('open');
    $(parts.button).setAttribute('aria-expanded', 'true');
  }

  function bindHoverMenu(name) {
    var parts = toolMenus[name];
    var wrap = $(parts.wrap);
    wrap.addEventListener('mouseenter', function () { openToolMenu(name); });
    wrap.addEventListener('mouseleave', function () { closeToolMenu(name); });
    wrap.addEventListener('focusin', function () { openToolMenu(name); });
    wrap.addEventListener('focusout', function (event) {
      if (!event.relatedTarget || !wrap.contains(event.relatedTarget)) closeToolMenu(name);
    });
    $(parts.button).addEventListener('click', function () { openToolMenu(name); });
    $(parts.menu).addEventListener('click', function () { closeToolMenu(name); });
  }

  function closeAllMenus() {
    closeRouteMenu();
    closeToolMenu('files');
    closeToolMenu('history');
  }

  // ---------- controls ----------

  function runAction(el, action) {
    if (pageOnlyModals[action]) {
      openModal(pageOnlyModals[action]);
      return;
    }
    switch (action) {
      case 'open-topup':
        openTopup();
        return;
      case 'login':
        submitLogin();
        return;
      case 'register':
        submitRegister();
        return;
      case 'send-code':
        sendVerificationCode();
        return;
      case 'create-topup-payment':
        submitTopup();
        return;
      case 'download-update':
        closeModal('update');
        send('download-update');
        return;
      case 'clear-logs':
        $('log').textContent = '';
        send('clear-logs');
        return;
      case 'install-apple-silicon':
      case 'install-intel':
        closeModal('install-codex');
        setStepState('step-install-codex', 'running');
        send(action, collectForm());
        return;
      case 'import-api':
        if (launcherBlocked(action)) return;
        setStepState('step-import-api', 'running');
        send(action, collectForm());
        return;
      case 'logout':
        // One sign-out at a time: the button shows it runs until the signed-out state comes.
        if (logoutPending) return;
        logoutPending = true;
        el.disabled = true;
        el.classList.add('busy');
        el.setAttribute('aria-busy', 'true');
        el.textContent = '退出中…';
        send(action, collectForm());
        return;
      case 'reset-api-profiles':
        if (launcherBlocked(action)) return;
        el.disabled = true;
        send(action, collectForm());
        return;
      case 'refresh-balance':
        el.classList.add('spinning');
        send(action, collectForm());
        return;
      default:
        send(action, collectForm());
    }
  }

  document.addEventListener('click', function (event) {
    var target = event.target instanceof Element ? event.target : null;
    if (!target) return;

    Object.keys(toolMenus).forEach(function (name) {
      if (!$(toolMenus[name].wrap).contains(target)) closeToolMenu(name);
    });
    if (!target.closest('.route-select-wrap')) closeRouteMenu();

    var closer = target.closest('[data-close-modal]');
    if (closer) {
      closeModal(closer.getAttribute('data-close-modal'));
      return;
    }
    var windowControl = target.closest('[data-window]');
    if (windowControl) {
      send('window-' + windowControl.getAttribute('data-window'));
      return;
    }
    var control = target.closest('[data-action]');
    if (control && !control.disabled) runAction(control, control.getAttribute('data-action'));
  });

  $('titlebar').addEventListener('mousedown', function (event) {
    if (event.target instanceof Element && event.target.closest('button')) return;
    send('drag-window');
  });

  $('route-select-btn').addEventListener('click', function (event) {
    event.stopPropagation();
    if ($('route-menu').classList.contains('open')) closeRouteMenu();
    else openRouteMenu();
  });

  $('official-mode-toggle').addEventListener('change', function () {
    var box = $('official-mode-toggle');
    var enabled = box.checked;
    box.disabled = true;
    closeRouteMenu();
    send('set-official-mode', { enabled: enabled });
  });

  bindHoverMenu('files');
  bindHoverMenu('history');

  $('topup-amount').addEventListener('input', function () {
    document.querySelectorAll('#topup-presets .topup-preset').forEach(function (el) { el.classList.remove('active'); });
    scheduleTopupCalculation();
  });

  document.querySelectorAll('.backdrop').forEach(function (backdrop) {
    backdrop.addEventListener('mousedown', function (event) {
      if (event.target === backdrop) closeModal(backdrop.id.replace(/-backdrop$/, ''));
    });
  });

  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') {
      modalKinds.forEach(closeModal);
      closeAllMenus();
      return;
    }
    if (event.key !== 'Enter' || event.isComposing) return;
    var handled = false;
    if (isOpen('login')) { submitLogin(); handled = true; }
    if (isOpen('register')) { submitRegister(); handled = true; }
    if (isOpen('topup')) { submitTopup(); handled = true; }
    // Keep the focused button from also running its own click.
    if (handled) event.preventDefault();
  });
