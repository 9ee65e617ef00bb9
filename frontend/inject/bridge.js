/* Velmora request bridge for the Codex page.
 *
 * window.__corvaneRequest(path, body, timeoutMs) sends one request to the host through the
 * DevTools binding __corvaneBridge and returns a promise that always succeeds with an object.
 * The host answers by calling window.__corvaneResolve({id, result}) (or posting a window message
 * of type "corvane-bridge-result" to this window itself). Pending requests and the sequence number live in page
 * globals, so evaluating this script again in the same document keeps them.
 */
(function () {
  'use strict';
  var w = window;
  try {
    var DEFAULT_TIMEOUT_MS = 12000;
    // setTimeout treats larger delays as zero; clamp so a long time-out stays long.
    var MAX_TIMER_MS = 2147483647;

    if (!w.__corvaneCallbacks || typeof w.__corvaneCallbacks !== 'object') {
      w.__corvaneCallbacks = Object.create(null);
    }
    w.__corvaneSeq = Number(w.__corvaneSeq) || 0;

    var hasOwn = Object.prototype.hasOwnProperty;

    function pendingEntry(id) {
      var callbacks = w.__corvaneCallbacks;
      if (!callbacks || typeof callbacks !== 'object' || !hasOwn.call(callbacks, id)) return null;
      var entry = callbacks[id];
      return entry && typeof entry.settle === 'function' ? entry : null;
    }

    function errorText(e) {
      if (e && typeof e.message === 'string' && e.message) return e.message;
      return String(e);
    }

    w.__corvaneRequest = function (path, body, timeoutMs) {
      return new Promise(function (resolve) {
        w.__corvaneSeq = (Number(w.__corvaneSeq) || 0) + 1;
        var id = String(w.__corvaneSeq);
        var request = {
          id: id,
          path: path,
          payload: body === undefined || body === null ? {} : body,
          ts: Date.now()
        };

        var settled = false;
        var entry = { settle: null, timer: null };
        entry.settle = function (result) {
          if (settled) return;
          settled = true;
          if (entry.timer !== null) clearTimeout(entry.timer);
          var callbacks = w.__corvaneCallbacks;
          if (callbacks && typeof callbacks === 'object' && callbacks[id] === entry) {
            delete callbacks[id];
          }
          resolve(result ? result : { ok: false, error: 'empty' });
        };

        var timeout = Number(timeoutMs);
        if (!timeout) timeout = DEFAULT_TIMEOUT_MS;
        if (timeout > 0) {
          entry.timer = setTimeout(function () {
            entry.settle({ ok: false, error: 'bridge_timeout' });
          }, Math.min(timeout, MAX_TIMER_MS));
        }
        if (!w.__corvaneCallbacks || typeof w.__corvaneCallbacks !== 'object') {
          w.__corvaneCallbacks = Object.create(null);
        }
        w.__corvaneCallbacks[id] = entry;

        try {
          if (typeof w.__corvaneBridge === 'function') {
            w.__corvaneBridge(JSON.stringify(request));
            return;
          }
          entry.settle({ ok: false, error: 'binding_missing' });
        } catch (e) {
          entry.settle({ ok: false, error: errorText(e) });
        }
      });
    };

    w.__corvaneResolve = function (raw) {
      try {
        var answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
        if (!answer || typeof answer !== 'object') return;
        if (answer.id === undefined || answer.id === null) return;
        var entry = pendingEntry(String(answer.id));
        if (!entry) return;
        if (entry.timer !== null) clearTimeout(entry.timer);
        entry.settle(answer.result ? answer.result : answer);
      } catch (e) {
        /* a malformed answer is dropped */
      }
    };

    if (!w.__corvaneBridgeMsgHooked) {
      w.__corvaneBridgeMsgHooked = true;
      w.addEventListener('message', function (event) {
        try {
          // Only this window's own messages: a frame or another window cannot settle requests.
          if (!event || event.source !== w) return;
          var data = event.data;
          if (data && typeof data === 'object' && data.type === 'corvane-bridge-result' &&
              typeof w.__corvaneResolve === 'function') {
            w.__corvaneResolve(data);
          }
        } catch (e) {
          /* ignore */
        }
      }, true);
    }

    w.__corvaneBridgeInstalled = true;
  } catch (e) {
    /* never break the page */
  }
})();
