// The two scripts that connect the page to the shell, filled in with the shell's names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "shell/names.hpp"

namespace webshell {

namespace detail {

// Replaces every "@KEY@" of `text`; the names are checked (check_names) before they get here.
inline std::string fill(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out{text};
  for (const auto& [key, value] : values) {
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

// The message handler lives in a script world of its own. The page's scripts, and the scripts of
// any frame, run in the page world and cannot see it; only the bridge script, injected into the
// top frame of our own page, runs in this world.
//
// The two halves of the bridge meet over a private MessageChannel. The page half creates it at
// document start, keeps one port in its closure and posts the other to its own window. The
// bridge half takes the first such port posted by the top window itself (event.source) and
// never another, so a frame can neither replace nor share the channel; and because both scripts
// run before any script of the page, that first port is always the page half's. Calls go
// {id, cmd, args} down the channel and come back as {id, ok, text | message}; events come in
// batches, {events: [[event, payload], …]}, and reach the listeners one by one in order.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  let port = null;
  const call = ({ id, cmd, args }) => {
    new Promise((resolve) => resolve(handler.postMessage({ cmd, args }))).then(
      (text) => port.postMessage({ id, ok: true, text }),
      (error) => port.postMessage({ id, ok: false, message: String(error && error.message !== undefined ? error.message : error) }));
  };
  const accept = (event) => {
    if (port || event.source !== window || event.data !== '@WORLD@' || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', accept, true);
    port = event.ports[0];
    port.onmessage = (message) => call(message.data || {});
  };
  window.addEventListener('message', accept, true);
  // The native side delivers events here, a batch of [event, payload] pairs per call; they go on
  // to the page's listeners as one message.
  Object.defineProperty(window, '@EMIT@', {
    value: (events) => { if (port) port.postMessage({ events }); },
  });
})();)JS";

// The page's only door to the native side: window.<page global> with invoke and listen. Calls
// resolve with the reply or reject with the error text.
inline constexpr std::string_view kPageScript = R"JS((() => {
  const channel = new MessageChannel();
  const port = channel.port1;
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  port.onmessage = ({ data }) => {
    if (data.events !== undefined) {
      for (const [event, payload] of data.events) {
        for (const entry of Array.from(listeners.values())) {
          if (entry.event !== event) continue;
          try { entry.handler({ event, payload }); } catch (error) { console.error(error); }
        }
      }
      return;
    }
    const call = calls.get(data.id);
    if (!call) return;
    calls.delete(data.id);
    if (!data.ok) return call.reject(new Error(data.message));
    try { call.resolve(JSON.parse(data.text)); } catch (error) { call.reject(error); }
  };
  window.postMessage('@WORLD@', '*', [channel.port2]);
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
  Object.defineProperty(window, '@GLOBAL@', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

}  // namespace detail

// The function of the bridge world that hands an event on to the page: "<handler>Emit".
inline std::string emit_function(const Names& names) { return names.message_handler + "Emit"; }

// Injected into the isolated world (Names::script_world).
inline std::string bridge_script(const Names& names) {
  return detail::fill(detail::kBridgeScript, {{"@HANDLER@", names.message_handler},
                                              {"@WORLD@", names.script_world},
                                              {"@EMIT@", emit_function(names)}});
}

// Injected into the page's world.
inline std::string page_script(const Names& names) {
  return detail::fill(detail::kPageScript,
                      {{"@WORLD@", names.script_world}, {"@GLOBAL@", names.page_global}});
}

}  // namespace webshell
