  // ---------- routes ----------

  function closeRouteMenu() {
    $('route-menu').classList.remove('open');
    var btn = $('route-select-btn');
    btn.classList.remove('open');
    btn.setAttribute('aria-expanded', 'false');
  }

  function openRouteMenu() {
    var btn = $('route-select-btn');
    if (btn.disabled) return;
    closeToolMenu('files');
    closeToolMenu('history');
    $('route-menu').classList.add('open');
    placeMenu($('route-menu'), btn);
    btn.classList.add('open');
    btn.setAttribute('aria-expanded', 'true');
  }

  function renderRoutes(payload) {
    payload = payload && typeof payload === 'object' ? payload : {};
    lastRoutes = payload;
    var profiles = routeProfiles(payload);
    var currentId = text(payload.currentId);
    var officialMode = !!payload.officialMode;
    var officialAvailable = !!payload.officialAvailable;
    var busy = launcherBusy || historyBusy;
    var current = null;
    for (var i = 0; i < profiles.length; i += 1) {
      if (text(profiles[i].id) === currentId) { current = profiles[i]; break; }
    }

    var toggle = $('official-mode-toggle');
    toggle.checked = officialMode;
    toggle.disabled = busy;
    $('official-switch-label').title = officialAvailable ? '切换回已保存的 Codex 官方账号' : '切换到 Codex 官方账号登录';
    var ccSwitch = $('import-ccswitch-btn');
    ccSwitch.hidden = payload.ccSwitchImportAvailable !== true;
    ccSwitch.disabled = busy;
    $('reset-api-profiles-btn').disabled = busy;

    var menu = $('route-menu');
    var selectBtn = $('route-select-btn');
    var label = $('route-select-label');
    var meta = $('route-meta');
    menu.textContent = '';

    if (!profiles.length) {
      var empty = document.createElement('div');
      empty.className = 'route-empty';
      empty.textContent = '导入 API 后可在此切换路线';
      menu.appendChild(empty);
      label.textContent = officialMode ? '官方渠道' : '选择 API 令牌';
      meta.textContent = officialMode ? '当前使用官方登录' : '当前没有可用 API';
      selectBtn.disabled = true;
      closeRouteMenu();
      return;
    }

    selectBtn.disabled = officialMode || busy;
    profiles.forEach(function (profile) {
      var id = text(profile.id);
      var active = id === currentId && !officialMode;
      var option = document.createElement('button');
      option.type = 'button';
      option.className = active ? 'route-option active' : 'route-option';
      option.setAttribute('role', 'option');
      option.setAttribute('aria-selected', active ? 'true' : 'false');
      option.setAttribute('data-route', id);
      option.disabled = busy;
      var name = document.createElement('span');
      name.className = 'route-name';
      name.textContent = text(profile.name) || '未命名 API';
      var check = icon('check');
      check.classList.add('route-check');
      option.appendChild(name);
      option.appendChild(check);
      option.addEventListener('click', function (event) {
        event.stopPropagation();
        closeRouteMenu();
        if (launcherBusy || historyBusy || active) return;
        menu.querySelectorAll('.route-option').forEach(function (el) { el.disabled = true; });
        send('select-route', { profileId: id });
      });
      menu.appendChild(option);
    });

    var currentName = current ? text(current.name) : '';
    label.textContent = officialMode ? '官方渠道' : currentName || '选择 API 令牌';
    meta.textContent = officialMode
      ? '当前使用官方登录，下方 API 暂不生效'
      : currentName ? '当前：' + currentName : '请选择一个 API 令牌';
    if (officialMode) closeRouteMenu();
  }
