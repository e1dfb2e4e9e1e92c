/*
 * Answers the page's calls about events, the window and the app's identity, and passes HTTP and
 * opener calls on. Registration binds each handler to its command name; from then on the registry
 * checks the permission and runs the handler, which must settle the call's responder on each of
 * its paths. Window handlers ask GTK at the time of the call, so they report the present state,
 * while minimizable, and in part maximizable, come from the configuration.
 */
#include "shell/builtin_commands.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <utility>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"
#include "shell/http_bridge.hpp"
#include "shell/opener.hpp"
#include "shell/page.hpp"

namespace webshell {
namespace {

using Targets = BuiltinTargets;

// Reads the pointer anew at each call: the handlers may be bound before the window is open, so a
// copy taken at registration could be stale.
GtkWindow* window_of(const Targets& to) { return GTK_WINDOW(to.page.window); }

// ---- events ----

// Listener ids only tell the page's listeners apart; the page keeps them.
CommandHandler event_listen() {
  // The counter lives in the stored handler, so ids go 1, 2, 3 and on for as long as the handler
  // is registered. A call without an event name is rejected before it uses up an id.
  return [next = std::uint64_t{1}](Invocation& call) mutable {
    auto event = string_arg(call, "event");
    if (!event) return call.responder->reject(event.error());
    call.responder->resolve(next++);
  };
}

// No record of listeners is kept here, so an unknown or repeated id succeeds too. The page script
// has already deleted its own entry when it calls this.
void event_unlisten(Invocation& call) { call.responder->resolve(nullptr); }

void event_emit(Invocation& call) {
  auto event = string_arg(call, "event");
  if (!event) return call.responder->reject(event.error());
  // A missing payload goes out as null, so listeners can rely on the field being there.
  call.emit(*event, call.args.value("payload", Json(nullptr)));
  call.responder->resolve(nullptr);
}

// ---- the window ----

void window_close(const Targets& to, Invocation& call) {
  // The reply goes first, because closing the window ends the application and with it the page
  // that waits for the answer.
  call.responder->resolve(nullptr);
  gtk_window_close(window_of(to));
}

void window_title(const Targets& to, Invocation& call) {
  const char* title = gtk_window_get_title(window_of(to));
  // GTK returns null for a title that was never set, and a null char pointer cannot become a JSON
  // string.
  call.responder->resolve(title != nullptr ? title : "");
}

void window_inner_size(const Targets& to, Invocation& call) {
  int width = 0, height = 0;
  // GTK counts in logical pixels: at scale factor 2, a window of 800 by 600 still answers 800 and
  // 600.
  gtk_window_get_size(window_of(to), &width, &height);
  call.responder->resolve({{"width", width}, {"height", height}});
}

void window_outer_position(const Targets& to, Invocation& call) {
  int x = 0, y = 0;
  // Wayland does not tell clients where their windows are, so the numbers mean something only
  // under X11.
  gtk_window_get_position(window_of(to), &x, &y);
  call.responder->resolve({{"x", x}, {"y", y}});
}

void window_is_resizable(const Targets& to, Invocation& call) {
  // GTK's gboolean is an int; without the cast the page would get 1 or 0 in place of true or
  // false. The handlers below cast for the same reason.
  call.responder->resolve(static_cast<bool>(gtk_window_get_resizable(window_of(to))));
}

void window_is_maximizable(const Targets& to, Invocation& call) {
  // GTK has no maximize switch of its own: a window that cannot be resized cannot be maximized.
  bool resizable = gtk_window_get_resizable(window_of(to));
  call.responder->resolve(resizable && to.window.maximizable);
}

void window_is_minimizable(const Targets& to, Invocation& call) {
  // GTK 3 has no getter for this, so the configured value is the answer.
  call.responder->resolve(to.window.minimizable);
}

void window_is_closable(const Targets& to, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_get_deletable(window_of(to))));
}

void window_is_decorated(const Targets& to, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_get_decorated(window_of(to))));
}

void window_is_visible(const Targets& to, Invocation& call) {
  // This is GTK's shown flag, not what the user can see: a window covered by another one still
  // answers true.
  call.responder->resolve(static_cast<bool>(gtk_widget_is_visible(to.page.window)));
}

void window_is_focused(const Targets& to, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_is_active(window_of(to))));
}

void window_is_maximized(const Targets& to, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_is_maximized(window_of(to))));
}

void window_scale_factor(const Targets& to, Invocation& call) {
  // GTK 3 scales by whole numbers, so a fractional desktop scale does not show up here as a
  // fraction.
  call.responder->resolve(gtk_widget_get_scale_factor(to.page.window));
}

// ---- the app ----

void app_name(const Targets& to, Invocation& call) {
  call.responder->resolve(to.identity.product_name);
}

void app_version(const Targets& to, Invocation& call) {
  call.responder->resolve(to.identity.version);
}

// ---- the opener ----

void open_url(Invocation& call) {
  auto url = string_arg(call, "url");
  if (!url) return call.responder->reject(url.error());
  // Holding the permission is not enough: the scheme is tested too, on the same string that is
  // then handed on.
  if (!is_opener_scheme(*url)) {
    return call.responder->reject(fmt::format("url not allowed to be opened: {}", *url));
  }
  open_externally(*url);
  call.responder->resolve(nullptr);
}

}  // namespace

void register_builtin_commands(CommandRegistry& commands, const BuiltinTargets& targets) {
  // Adapts a handler that needs the targets to the one-argument form that the registry stores. The
  // copy of the targets still refers to the same page, window configuration and identity, so those
  // must outlive the registry's handlers.
  auto on = [to = targets](void (*run)(const Targets&, Invocation&)) -> CommandHandler {
    return [to, run](Invocation& call) { run(to, call); };
  };
  // The names must match the facility's permission table one for one. A new command needs an entry
  // in both places, or registration throws.
  commands.add_facility(kCoreFacility, {{"event.listen", event_listen()},
                                        {"event.unlisten", &event_unlisten},
                                        {"event.emit", &event_emit},
                                        {"window.close", on(&window_close)},
                                        {"window.title", on(&window_title)},
                                        {"window.inner_size", on(&window_inner_size)},
                                        {"window.outer_position", on(&window_outer_position)},
                                        {"window.is_resizable", on(&window_is_resizable)},
                                        {"window.is_maximizable", on(&window_is_maximizable)},
                                        {"window.is_minimizable", on(&window_is_minimizable)},
                                        {"window.is_closable", on(&window_is_closable)},
                                        {"window.is_decorated", on(&window_is_decorated)},
                                        {"window.is_visible", on(&window_is_visible)},
                                        {"window.is_focused", on(&window_is_focused)},
                                        {"window.is_maximized", on(&window_is_maximized)},
                                        {"window.scale_factor", on(&window_scale_factor)},
                                        {"app.name", on(&app_name)},
                                        {"app.version", on(&app_version)}});

  // Without a bridge these names stay out of the table, and a call to one ends as "not found", not
  // as a missing permission.
  if (HttpBridge* http = targets.http) {
    auto on_bridge = [http](void (HttpBridge::*run)(Invocation&)) -> CommandHandler {
      return [http, run](Invocation& call) { (http->*run)(call); };
    };
    commands.add_facility(kHttpFacility,
                          {{"http.fetch", on_bridge(&HttpBridge::fetch)},
                           {"http.fetch_send", on_bridge(&HttpBridge::send)},
                           {"http.fetch_read_body", on_bridge(&HttpBridge::read_body)},
                           {"http.fetch_cancel", on_bridge(&HttpBridge::cancel)},
                           {"http.fetch_cancel_body", on_bridge(&HttpBridge::cancel_body)}});
  }
  if (targets.opener) {
    commands.add_facility(kOpenerFacility, {{"opener.open_url", &open_url},
                                            {"opener.reveal_item_in_dir", &reveal_item_in_dir}});
  }
}

}  // namespace webshell
