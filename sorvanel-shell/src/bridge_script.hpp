#pragma once

// The script the shell puts into the page before any page script runs. It
// defines `window.__SORVANEL__`, the page's only way to the host, and the
// hidden function the host calls to deliver events. Messages travel as JSON
// text through the web view's message handler; every answer is an envelope
// {ok:true,value} / {ok:false,error} / {ok:false,text}.

namespace sorvanel::shell::detail {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__SORVANEL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvanel;
  if (!handler) return;
  const send = async (message) => {
    const envelope = await handler.postMessage(JSON.stringify(message));
    if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
    if (envelope && 'error' in envelope) throw envelope.error;
    throw (envelope && typeof envelope.text === 'string') ? envelope.text : 'the shell gave no answer';
  };
  const listeners = new Map();
  let nextListener = 1;
  const bytesOf = (args) => {
    if (args instanceof ArrayBuffer) return Array.from(new Uint8Array(args));
    if (ArrayBuffer.isView(args)) return Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    return null;
  };
  const api = {
    invoke(command, args) {
      const bytes = bytesOf(args);
      if (bytes) return send({ op: 'invoke', command: String(command), bytes });
      return send({ op: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handlerFn) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler: handlerFn });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    dialog: Object.freeze({
      open: (options) => send({ op: 'dialog.open', options: options || {} }),
      save: (options) => send({ op: 'dialog.save', options: options || {} }),
      ask: (options) => send({ op: 'dialog.ask', options: options || {} }),
    }),
    opener: Object.freeze({
      openUrl: (url) => send({ op: 'opener.openUrl', url: String(url) }),
    }),
    // Anything else the page asks of the shell is refused by the host.
    request: (op, body) => send(Object.assign({}, body || {}, { op: String(op) })),
  };
  const deliver = (name, payloadJson) => {
    let payload;
    try { payload = JSON.parse(payloadJson); } catch (e) { return; }
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== name) continue;
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__SORVANEL__', { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__SORVANEL_DELIVER__', { value: deliver, writable: false, configurable: false, enumerable: false });
})();)JS";

// Events come in batches, each event in the order it was emitted.
inline constexpr const char* kDeliverCall =
    "if (window.__SORVANEL_DELIVER__) "
    "for (const [name, payload] of JSON.parse(batch)) window.__SORVANEL_DELIVER__(name, payload);";

}  // namespace sorvanel::shell::detail
