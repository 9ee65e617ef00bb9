// The page API in the page's own world: window.__VELMORA_SHELL__ = { invoke, listen }. Its calls
// and the host's events travel as events on the document to and from the program's own world
// (shell-world.js); without that world (a document of another origin) nothing answers.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMORA_SHELL__')) return;
  var doc = document;
  var pending = new Map();
  var nextId = 1;
  var listeners = new Map();

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function detailOf(event) {
    try {
      return JSON.parse(String(event.detail));
    } catch (error) {
      return null;
    }
  }

  doc.addEventListener('velmora-shell-reply', function (event) {
    var detail = detailOf(event);
    if (!detail || !pending.has(detail.id)) return;
    var call = pending.get(detail.id);
    pending.delete(detail.id);
    if (typeof detail.error === 'string') {
      call.reject(detail.error);
      return;
    }
    var answer;
    try {
      answer = JSON.parse(detail.reply);
    } catch (error) {
      call.reject(errorText(error));
      return;
    }
    if (answer && answer.ok === true) call.resolve(answer.result);
    else call.reject(answer && typeof answer.error === 'string' ? answer.error : 'invalid reply');
  });

  doc.addEventListener('velmora-shell-event', function (event) {
    var detail = detailOf(event);
    if (!detail || typeof detail.event !== 'string') return;
    var list = listeners.get(detail.event);
    if (!list || list.length === 0) return;
    var payload = JSON.parse(detail.payload);
    list.slice().forEach(function (handler) {
      try {
        handler({ event: detail.event, payload: payload });
      } catch (error) {
        setTimeout(function () {
          throw error;
        }, 0);
      }
    });
  });

  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      doc.dispatchEvent(new CustomEvent('velmora-shell-invoke', {
        detail: JSON.stringify({ id: id, message: message })
      }));
    });
  }

  function listen(eventName, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(eventName);
    var list = listeners.get(name);
    if (!list) {
      list = [];
      listeners.set(name, list);
    }
    list.push(handler);
    return Promise.resolve();
  }

  Object.defineProperty(window, '__VELMORA_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, enumerable: false, configurable: false
  });
})();
