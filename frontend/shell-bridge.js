// Gives the page its message interface, window.chrome.webview, on top of the shell's page API:
// postMessage invokes the command handle_action, and "message" listeners receive every
// "velmora:host-message" event.
(function () {
  'use strict';
  var shell = window.__VELMORA_SHELL__;
  var listeners = new Set();
  var listening = null;

  function deliver(message) {
    listeners.forEach(function (callback) {
      try {
        callback({ data: message });
      } catch (_) {
        // One failing listener must not keep the message from the others.
      }
    });
  }

  function ensureListening() {
    if (!listening) {
      listening = Promise.resolve().then(function () {
        return shell.listen('velmora:host-message', function (event) {
          deliver(event.payload);
        });
      });
    }
    return listening;
  }

  function errorText(error) {
    if (error === undefined || error === null) return '';
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    try {
      return String(error);
    } catch (_) {
      return '';
    }
  }

  function postMessage(raw) {
    var payload = raw;
    if (typeof raw === 'string') {
      try {
        payload = JSON.parse(raw);
      } catch (_) {
        payload = { action: raw };
      }
    }
    return ensureListening()
      .then(function () {
        return shell.invoke('handle_action', {
          payload: payload === null || payload === undefined ? {} : payload,
        });
      })
      .then(
        function () {},
        function (error) {
          deliver({ type: 'toast', error: true, message: errorText(error) || '操作失败' });
        }
      );
  }

  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: postMessage,
    addEventListener: function (type, callback) {
      if (type !== 'message' || typeof callback !== 'function') return;
      listeners.add(callback);
      ensureListening().catch(function () {});
    },
    removeEventListener: function (type, callback) {
      if (type !== 'message') return;
      listeners.delete(callback);
    },
  };
})();
