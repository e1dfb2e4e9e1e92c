#pragma once

namespace kaldo::shell {

// The message handler lives in a script world of its own. The page's scripts, and the scripts of
// any frame, run in the page world and cannot see it; only kBridgeScript, injected into the top
// frame of our own page, runs in this world.
inline constexpr const char* kBridgeWorld = "kaldo-bridge";

// The two halves of the bridge meet over a private MessageChannel. The page half creates it at
// document start, keeps one port in its closure and posts the other to its own window. The
// bridge half takes the first such port posted by the top window itself (event.source) and
// never another, so a frame can neither replace nor share the channel; and because both scripts
// run before any script of the page, that first port is always the page half's. Calls go
// {id, cmd, args} down the channel and come back as {id, ok, text | message}; events come as
// {event, payload}.
inline constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kaldo;
  if (!handler) return;
  let port = null;
  const call = ({ id, cmd, args }) => {
    new Promise((resolve) => resolve(handler.postMessage({ cmd, args }))).then(
      (text) => port.postMessage({ id, ok: true, text }),
      (error) => port.postMessage({ id, ok: false, message: String(error && error.message !== undefined ? error.message : error) }));
  };
  const accept = (event) => {
    if (port || event.source !== window || event.data !== 'kaldo-bridge' || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', accept, true);
    port = event.ports[0];
    port.onmessage = (message) => call(message.data || {});
  };
  window.addEventListener('message', accept, true);
  // The native side delivers events here; they go on to the page's listeners.
  Object.defineProperty(window, 'kaldoEmit', {
    value: (event, payload) => { if (port) port.postMessage({ event, payload }); },
  });
})();)JS";

// The page's only door to the native side: window.__KALDO__ with invoke and listen. Calls
// resolve with the reply or reject with the error text.
inline constexpr const char* kPageScript = R"JS((() => {
  const channel = new MessageChannel();
  const port = channel.port1;
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  port.onmessage = ({ data }) => {
    if (data.event !== undefined) {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== data.event) continue;
        try { entry.handler({ event: data.event, payload: data.payload }); } catch (error) { console.error(error); }
      }
      return;
    }
    const call = calls.get(data.id);
    if (!call) return;
    calls.delete(data.id);
    if (!data.ok) return call.reject(new Error(data.message));
    try { call.resolve(JSON.parse(data.text)); } catch (error) { call.reject(error); }
  };
  window.postMessage('kaldo-bridge', '*', [channel.port2]);
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    try {
      port.postMessage({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      calls.delete(id);
      reject(error);
    }
  });
  const listen = async (event, handler) => {
    const id = await invoke('event.listen', { event });
    listeners.set(id, { event, handler });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke('event.unlisten', { event, id });
    };
  };
  Object.defineProperty(window, '__KALDO__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

}  // namespace kaldo::shell
