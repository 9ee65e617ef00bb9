  // ---------- top-up ----------

  function minimumTopupAmount() {
    return topupMinimum(topupInfo, topupSelectedMethod);
  }

  function currentTopupAmount() {
    var value = parseInt($('topup-amount').value, 10);
    return isFinite(value) ? value : 0;
  }

  function setTopupAmount(amount) {
    var value = Math.max(0, Math.trunc(Number(amount)) || 0);
    $('topup-amount').value = value ? String(value) : '';
    document.querySelectorAll('#topup-presets .topup-preset').forEach(function (el) {
      el.classList.toggle('active', Number(el.getAttribute('data-amount')) === value);
    });
    scheduleTopupCalculation();
  }

  function selectTopupMethod(type) {
    topupSelectedMethod = text(type);
    document.querySelectorAll('#topup-methods .topup-method').forEach(function (el) {
      el.classList.toggle('active', el.getAttribute('data-method') === topupSelectedMethod);
    });
    $('topup-amount').min = String(minimumTopupAmount());
    scheduleTopupCalculation();
  }

  function scheduleTopupCalculation() {
    clearTimeout(topupCalculateTimer);
    topupCalculateTimer = 0;
    var amount = currentTopupAmount();
    var method = topupSelectedMethod;
    var tooLarge = amount > topupAmountLimit;
    var minimum = minimumTopupAmount();
    var valid = !!method && amount >= minimum && !tooLarge;
    $('topup-submit-btn').disabled = topupSubmitting || !valid;
    $('topup-payable').textContent = tooLarge ? '金额过大' : valid ? '计算中…' : '--';
    showTopupAmountProblem(tooLarge, valid ? '' : topupInvalidReason(method, amount, minimum));
    if (!valid) return;
    topupCalculateTimer = setTimeout(function () {
      topupCalculateTimer = 0;
      send('calculate-topup', { amount: amount, paymentMethod: method });
    }, 180);
  }

  var topupNoteText = '';

  // The note under the form: the problem with the amount when there is one, else what the
  // confirmation does.
  function showTopupAmountProblem(tooLarge, reason) {
    var note = $('topup-note');
    if (!topupNoteText) topupNoteText = note.textContent;
    var problem = tooLarge ? '充值金额过大，请输入不超过 ' + topupAmountLimit + ' 的整数。' : text(reason);
    note.textContent = problem || topupNoteText;
    note.classList.toggle('error', !!problem);
  }

  function submitTopup() {
    if (topupSubmitting) return;
    var method = topupSelectedMethod;
    var amount = currentTopupAmount();
    if (amount > topupAmountLimit) {
      toast('充值金额过大，请输入较小的金额', true);
      return;
    }
    var minimum = minimumTopupAmount();
    if (!method || amount < minimum) {
      toast('当前付款方式最低充值 ' + minimum, true);
      return;
    }
    topupSubmitting = true;
    var btn = $('topup-submit-btn');
    btn.disabled = true;
    btn.textContent = '正在创建订单…';
    send('create-topup-payment', { amount: amount, paymentMethod: method });
  }

  function resetTopupSubmit() {
    topupSubmitting = false;
    var btn = $('topup-submit-btn');
    btn.textContent = '确认充值';
    btn.disabled = !(topupInfo && topupSelectedMethod);
  }

  function openTopup() {
    if (!loggedIn) {
      toast('请先登录账户', true);
      openModal('login');
      return;
    }
    clearTimeout(topupCalculateTimer);
    topupCalculateTimer = 0;
    topupInfo = null;
    topupSelectedMethod = '';
    var loading = $('topup-loading');
    loading.textContent = '正在加载充值方式…';
    loading.classList.remove('failed');
    loading.hidden = false;
    $('topup-empty').hidden = true;
    $('topup-form').hidden = true;
    $('topup-submit-btn').disabled = true;
    openModal('topup');
    send('open-topup');
  }

  function renderTopupInfo(info) {
    info = info && typeof info === 'object' && !Array.isArray(info) ? info : {};
    topupInfo = info;
    var presets = topupPresets(info);
    var methods = topupMethods(info);
    var available = info.enable_online_topup !== false && methods.length > 0;
    $('topup-loading').hidden = true;
    $('topup-empty').hidden = available;
    $('topup-form').hidden = !available;
    if (!available) {
      topupInfo = null;
      resetTopupSubmit();
      return;
    }

    var presetBox = $('topup-presets');
    presetBox.textContent = '';
    presets.forEach(function (amount) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'topup-preset';
      btn.setAttribute('data-amount', String(amount));
      var strong = document.createElement('strong');
      strong.textContent = String(amount);
      var caption = document.createElement('span');
      caption.textContent = '充值 ' + amount;
      btn.appendChild(strong);
      btn.appendChild(caption);
      btn.addEventListener('click', function () { setTopupAmount(amount); });
      presetBox.appendChild(btn);
    });

    var methodBox = $('topup-methods');
    methodBox.textContent = '';
    methods.forEach(function (method) {
      var type = text(method.type);
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'topup-method';
      btn.setAttribute('data-method', type);
      var ali = /ali/i.test(type);
      var badge = document.createElement('span');
      badge.className = ali ? 'topup-method-icon ali' : 'topup-method-icon';
      badge.textContent = ali ? '支' : '付';
      var body = document.createElement('span');
      body.className = 'topup-method-text';
      var name = document.createElement('strong');
      name.textContent = text(method.name) || type;
      var hint = document.createElement('span');
      hint.textContent = topupMethodHint(info, method);
      body.appendChild(name);
      body.appendChild(hint);
      btn.appendChild(badge);
      btn.appendChild(body);
      btn.addEventListener('click', function () { selectTopupMethod(type); });
      methodBox.appendChild(btn);
    });

    var copy = {};
    Object.keys(info).forEach(function (key) { copy[key] = info[key]; });
    copy.pay_methods = methods;
    topupInfo = copy;
    topupSelectedMethod = text(methods[0].type);
    var start = topupStartAmount(presets, minimumTopupAmount());
    selectTopupMethod(topupSelectedMethod);
    setTopupAmount(start);
  }

  function topupAnswerMatches(msg) {
    return Number(msg.amount) === currentTopupAmount() && text(msg.paymentMethod) === topupSelectedMethod;
  }
