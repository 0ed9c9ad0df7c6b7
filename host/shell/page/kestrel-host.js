// window.kestrelHost: the page's side of the launcher bridge. Injected by the host at document
// creation, before any page code runs. Calls carry ids; replies settle their promises; byte
// buffers travel as base64 beside the JSON arguments instead of as JSON arrays of integers.
(function () {
  'use strict';
  if (window.kestrelHost) return;

  var KIND_JSON = 0;
  var KIND_BYTES = 1;
  var KIND_ERROR = 2;
  var KIND_STASHED_BYTES = 3;
  // Buffers above this size go up in chunks, so the host's event loop never chews on one
  // huge message.
  var INLINE_LIMIT = 64 * 1024;
  var CHUNK = 384 * 1024;
  var nextUpload = 1;

  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var queue = [];
  var bridge = null;

  function toBase64(bytes) {
    var chunk = 0x8000;
    var parts = [];
    for (var i = 0; i < bytes.length; i += chunk) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk)));
    }
    return btoa(parts.join(''));
  }

  function fromBase64(text) {
    var binary = atob(text);
    var n = binary.length;
    var out = new Uint8Array(n);
    for (var i = 0; i < n; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function asBytes(value) {
    if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    return null;
  }

  // Splits the top-level byte buffers off the arguments. Other typed arrays become plain arrays
  // so the host checks every element (a Uint16Array may hold numbers above 255).
  function frame(args) {
    var plain = {};
    var buffers = {};
    var uploads = [];
    if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
      Object.keys(args).forEach(function (key) {
        var value = args[key];
        var bytes = asBytes(value);
        if (bytes && bytes.length > INLINE_LIMIT) {
          var uploadId = 'u' + nextUpload++;
          for (var offset = 0; offset < bytes.length; offset += CHUNK) {
            uploads.push([uploadId, toBase64(bytes.subarray(offset, offset + CHUNK))]);
          }
          buffers[key] = { upload: uploadId };
        } else if (bytes) buffers[key] = toBase64(bytes);
        else if (ArrayBuffer.isView(value) && !(value instanceof DataView)) plain[key] = Array.from(value);
        else plain[key] = value;
      });
      return { args: JSON.stringify(plain), buffers: buffers, uploads: uploads };
    }
    return { args: JSON.stringify(args === undefined ? {} : args), buffers: buffers, uploads: uploads };
  }

  function send(message) {
    if (!bridge) {
      queue.push(message);
      return;
    }
    // The channel keeps message order, so the chunks arrive before the call that names them.
    message.uploads.forEach(function (chunk) {
      bridge.upload(chunk[0], chunk[1]);
    });
    bridge.call(message.id, message.name, message.args, message.buffers);
  }

  function fetchStashed(token, call) {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', '/.kest-bytes/' + token);
    xhr.responseType = 'arraybuffer';
    xhr.onload = function () {
      if (xhr.status === 200 || xhr.status === 0) call.resolve(new Uint8Array(xhr.response));
      else call.reject('the result bytes could not be read');
    };
    xhr.onerror = function () {
      call.reject('the result bytes could not be read');
    };
    xhr.send();
  }

  function onReply(id, kind, data) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === KIND_ERROR) call.reject(data);
    else if (kind === KIND_STASHED_BYTES) fetchStashed(data, call);
    else if (kind === KIND_BYTES) call.resolve(fromBase64(data));
    else call.resolve(data === '' ? null : JSON.parse(data));
  }

  function onEvents(batch) {
    JSON.parse(batch).forEach(function (pair) {
      onEvent(pair[0], pair[1]);
    });
  }

  function onEvent(name, value) {
    var handlers = listeners.get(name);
    if (!handlers) return;
    Array.from(handlers).forEach(function (handler) {
      try {
        handler(value);
      } catch (e) {
        console.error('kestrelHost: listener for ' + name + ' failed', e);
      }
    });
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 0);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.kestrel;
      bridge.reply.connect(onReply);
      bridge.events.connect(onEvents);
      queue.splice(0).forEach(send);
    });
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var framed;
      try {
        framed = frame(args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      send({
        id: id,
        name: String(name),
        args: framed.args,
        buffers: framed.buffers,
        uploads: framed.uploads,
      });
    });
  }

  function listen(event, handler) {
    var handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    var entry = function (payload) { handler(payload); };
    handlers.add(entry);
    return Promise.resolve(function unlisten() {
      handlers.delete(entry);
    });
  }

  // Drag regions: a press on an element marked data-kest-drag-region moves the frameless window;
  // a double press toggles maximise. Controls inside a region keep their clicks.
  var interactive = 'button, a, input, select, textarea, [contenteditable], [data-kest-no-drag]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-kest-drag-region]') || e.target.closest(interactive)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'kest_toggle_maximize' : 'kest_start_drag', {}).catch(function () {});
  }, true);

  Object.defineProperty(window, 'kestrelHost', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
  connect();
})();
