#pragma once

namespace kaldo::shell {

// Injected at document start into the application's own page: the page's only door to the
// native side. Calls resolve with the reply or reject with the error text.
inline constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kaldo;
  if (!handler) return;
  const invoke = (cmd, args) =>
    handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then(
      (text) => JSON.parse(text),
      (error) => { throw error instanceof Error ? error : new Error(String(error)); });
  const listeners = new Map();
  const listen = async (event, handler) => {
    const id = await invoke('event.listen', { event });
    listeners.set(id, { event, handler });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke('event.unlisten', { event, id });
    };
  };
  const emit = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__KALDO__', {
    value: Object.freeze({ invoke, listen, _emit: emit }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

}  // namespace kaldo::shell
