// The page API's half in the program's own script world ("velmora-shell"): WebKit injects it only
// into top documents loaded from velmora://localhost. It alone reaches the host's message
// channel; it carries the page world's invocations to it and the host's events back, both as
// events on the document.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velmora;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var doc = document;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function send(name, detail) {
    doc.dispatchEvent(new CustomEvent(name, { detail: JSON.stringify(detail) }));
  }

  doc.addEventListener('velmora-shell-invoke', function (event) {
    var request;
    try {
      request = JSON.parse(String(event.detail));
    } catch (error) {
      return;
    }
    if (!request || typeof request.id !== 'number' || typeof request.message !== 'string') return;
    post(request.message).then(
      function (reply) {
        send('velmora-shell-reply', { id: request.id, reply: String(reply) });
      },
      function (error) {
        send('velmora-shell-reply', { id: request.id, error: errorText(error) });
      }
    );
  });

  Object.defineProperty(window, '__velmoraShellDeliver', {
    value: function (eventName, payloadText) {
      send('velmora-shell-event', { event: eventName, payload: payloadText });
    },
    writable: false, enumerable: false, configurable: false
  });
})();
