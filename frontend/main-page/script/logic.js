  // ---------- rules ----------
  // What the page decides from values alone: no state, no document. Only function
  // declarations, so that tests/page/main-page-logic.test.mjs can load this file by itself.

  function text(value) { return value === undefined || value === null ? '' : String(value); }
  function isGiven(value) { return value !== undefined && value !== null && value !== '' && value !== 0; }
  function stripVersionPrefix(value) { return text(value).replace(/^[vV]/, ''); }

  // What keeps the registration form from being sent ('' when nothing does). The password's
  // length counts characters, not UTF-16 units.
  function registerProblem(form) {
    var length = Array.from(form.password).length;
    if (!form.username || !form.password) return '请输入用户名和密码';
    if (length < 8 || length > 20) return '密码长度需为 8-20 位';
    if (form.password !== form.password2) return '两次输入的密码不一致';
    if (!form.email) return '请填写邮箱';
    if (form.email.indexOf('@') <= 0 || form.email.indexOf('.') < 3) return '邮箱格式不正确';
    if (!form.code) return '请填写邮箱验证码';
    return '';
  }

  // The filled share of the progress bar (0 to 100); a percent that is no finite number is 0.
  function progressShare(percent) {
    var value = Number(percent);
    if (percent === null || !isFinite(value)) value = 0;
    return Math.min(100, Math.max(0, value));
  }

  // The figure beside the progress bar.
  function progressFigure(share, indeterminate, failed) {
    return failed ? '失败' : indeterminate ? '…' : Math.round(share) + '%';
  }

  // A "progress" message without a percent runs without a figure, unless it is the last one.
  function progressIndeterminate(msg) {
    var noPercent = msg.percent === undefined || msg.percent === null;
    return msg.done !== true && (msg.indeterminate === true || noPercent);
  }

  // The profiles of a "routes" message; a host that sends only names gives each its name as id.
  function routeProfiles(payload) {
    if (Array.isArray(payload.profiles)) {
      return payload.profiles.filter(function (p) { return p && typeof p === 'object'; });
    }
    return (Array.isArray(payload.routes) ? payload.routes : []).map(function (name) {
      return { id: name, name: name, source: '' };
    });
  }

  // The top-up's preset amounts: the positive ones of the relay's "amount_options".
  function topupPresets(info) {
    return (Array.isArray(info.amount_options) ? info.amount_options : [])
      .map(Number)
      .filter(function (n) { return n > 0; });
  }

  // The payment methods the page offers: each with a type, Stripe left out.
  function topupMethods(info) {
    return (Array.isArray(info.pay_methods) ? info.pay_methods : []).filter(function (m) {
      return m && typeof m === 'object' && text(m.type) !== '' && text(m.type).toLowerCase() !== 'stripe';
    });
  }

  function topupMethodInfo(info, type) {
    if (!info || !type || !Array.isArray(info.pay_methods)) return null;
    for (var i = 0; i < info.pay_methods.length; i += 1) {
      if (text(info.pay_methods[i].type) === type) return info.pay_methods[i];
    }
    return null;
  }

  // The smallest amount to pay with the method of type `type`: the relay's minimum, raised by
  // the method's own, and never below 1.
  function topupMinimum(info, type) {
    var general = Number((info || {}).min_topup) || 1;
    var method = topupMethodInfo(info, type);
    var own = method ? Number(method.min_topup) || 0 : 0;
    return Math.max(1, general, own);
  }

  // The line under a method's name: its own minimum when it is above the relay's.
  function topupMethodHint(info, method) {
    var generalMinimum = Number(info.min_topup) || 1;
    var methodMinimum = Math.max(generalMinimum, Number(method.min_topup) || 0);
    return methodMinimum > generalMinimum ? '最低 ' + methodMinimum : '扫码付款';
  }

  // The amount the form starts with: the first preset the minimum allows, else the minimum.
  function topupStartAmount(presets, minimum) {
    for (var i = 0; i < presets.length; i += 1) {
      if (presets[i] >= minimum) return presets[i];
    }
    return minimum;
  }

  // Why no payable sum is shown ("--"): no method, or an amount below the minimum.
  function topupInvalidReason(method, amount, minimum) {
    if (!method) return '请选择付款方式。';
    if (amount < minimum) {
      return amount <= 0 ? '请输入充值金额，最低 ' + minimum + ' 美元。' : '充值金额最低为 ' + minimum + ' 美元。';
    }
    return '';
  }
