#include "shell/builtin_commands.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "shell/http_bridge.hpp"
#include "shell/opener.hpp"

namespace webshell {
namespace {

GtkWindow* window_of(const App& app) { return GTK_WINDOW(app.window); }

// ---- events ----

void event_listen(App& app, Invocation& call) {
  auto event = string_arg(call, "event");
  if (!event) return call.responder->reject(event.error());
  call.responder->resolve(app.next_listener++);
}

void event_unlisten(Invocation& call) { call.responder->resolve(nullptr); }

void event_emit(Invocation& call) {
  auto event = string_arg(call, "event");
  if (!event) return call.responder->reject(event.error());
  call.emit(*event, call.args.value("payload", Json(nullptr)));
  call.responder->resolve(nullptr);
}

// ---- the window ----

void window_close(App& app, Invocation& call) {
  call.responder->resolve(nullptr);
  gtk_window_close(window_of(app));
}

void window_title(App& app, Invocation& call) {
  const char* title = gtk_window_get_title(window_of(app));
  call.responder->resolve(title != nullptr ? title : "");
}

void window_inner_size(App& app, Invocation& call) {
  int width = 0, height = 0;
  gtk_window_get_size(window_of(app), &width, &height);
  call.responder->resolve({{"width", width}, {"height", height}});
}

void window_outer_position(App& app, Invocation& call) {
  int x = 0, y = 0;
  gtk_window_get_position(window_of(app), &x, &y);
  call.responder->resolve({{"x", x}, {"y", y}});
}

void window_is_resizable(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_get_resizable(window_of(app))));
}

void window_is_maximizable(App& app, Invocation& call) {
  // GTK has no maximize switch of its own: a window that cannot be resized cannot be maximized.
  bool resizable = gtk_window_get_resizable(window_of(app));
  call.responder->resolve(resizable && app.context.window.maximizable);
}

void window_is_minimizable(App& app, Invocation& call) {
  call.responder->resolve(app.context.window.minimizable);
}

void window_is_closable(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_get_deletable(window_of(app))));
}

void window_is_decorated(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_get_decorated(window_of(app))));
}

void window_is_visible(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_widget_is_visible(app.window)));
}

void window_is_focused(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_is_active(window_of(app))));
}

void window_is_maximized(App& app, Invocation& call) {
  call.responder->resolve(static_cast<bool>(gtk_window_is_maximized(window_of(app))));
}

void window_scale_factor(App& app, Invocation& call) {
  call.responder->resolve(gtk_widget_get_scale_factor(app.window));
}

// ---- the app ----

void app_name(App& app, Invocation& call) {
  call.responder->resolve(app.context.identity.product_name);
}

void app_version(App& app, Invocation& call) {
  call.responder->resolve(app.context.identity.version);
}

// ---- the opener ----

void open_url(Invocation& call) {
  auto url = string_arg(call, "url");
  if (!url) return call.responder->reject(url.error());
  if (!is_opener_scheme(*url)) {
    return call.responder->reject(fmt::format("url not allowed to be opened: {}", *url));
  }
  open_externally(*url);
  call.responder->resolve(nullptr);
}

}  // namespace

void register_builtin_commands(App& app) {
  CommandRegistry& commands = app.commands;
  auto on_app = [&app](void (*run)(App&, Invocation&)) -> CommandHandler {
    return [&app, run](Invocation& call) { run(app, call); };
  };
  commands.add("event.listen", "core:event:allow-listen", on_app(&event_listen));
  commands.add("event.unlisten", "core:event:allow-unlisten", &event_unlisten);
  commands.add("event.emit", "core:event:allow-emit", &event_emit);
  commands.add("window.close", "core:window:allow-close", on_app(&window_close));
  commands.add("window.title", "core:window:allow-title", on_app(&window_title));
  commands.add("window.inner_size", "core:window:allow-inner-size", on_app(&window_inner_size));
  commands.add("window.outer_position", "core:window:allow-outer-position",
               on_app(&window_outer_position));
  commands.add("window.is_resizable", "core:window:allow-is-resizable",
               on_app(&window_is_resizable));
  commands.add("window.is_maximizable", "core:window:allow-is-maximizable",
               on_app(&window_is_maximizable));
  commands.add("window.is_minimizable", "core:window:allow-is-minimizable",
               on_app(&window_is_minimizable));
  commands.add("window.is_closable", "core:window:allow-is-closable", on_app(&window_is_closable));
  commands.add("window.is_decorated", "core:window:allow-is-decorated",
               on_app(&window_is_decorated));
  commands.add("window.is_visible", "core:window:allow-is-visible", on_app(&window_is_visible));
  commands.add("window.is_focused", "core:window:allow-is-focused", on_app(&window_is_focused));
  commands.add("window.is_maximized", "core:window:allow-is-maximized",
               on_app(&window_is_maximized));
  commands.add("window.scale_factor", "core:window:allow-scale-factor",
               on_app(&window_scale_factor));
  commands.add("app.name", "core:app:allow-name", on_app(&app_name));
  commands.add("app.version", "core:app:allow-version", on_app(&app_version));

  if (HttpBridge* http = app.http.get()) {
    auto on_bridge = [http](void (HttpBridge::*run)(Invocation&)) -> CommandHandler {
      return [http, run](Invocation& call) { (http->*run)(call); };
    };
    commands.add("http.fetch", "http:allow-fetch", on_bridge(&HttpBridge::fetch));
    commands.add("http.fetch_send", "http:allow-fetch-send", on_bridge(&HttpBridge::send));
    commands.add("http.fetch_read_body", "http:allow-fetch-read-body",
                 on_bridge(&HttpBridge::read_body));
    commands.add("http.fetch_cancel", "http:allow-fetch-cancel", on_bridge(&HttpBridge::cancel));
    commands.add("http.fetch_cancel_body", "http:allow-fetch-cancel-body",
                 on_bridge(&HttpBridge::cancel_body));
  }
  if (app.facilities.opener) {
    commands.add("opener.open_url", "opener:allow-open-url", &open_url);
    commands.add("opener.reveal_item_in_dir", "opener:allow-reveal-item-in-dir",
                 &reveal_item_in_dir);
  }
}

}  // namespace webshell
