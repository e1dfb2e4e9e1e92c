/*
 * Assembles the application from a builder and a context, then hands the thread to the GTK main
 * loop. The builder calls merely record choices; run() acts on them once the display and the names
 * have passed their checks. Everything long-lived sits in one App, whose parts are wired together
 * before the window opens, because loading the page starts the signal handlers that use them. A
 * failed step returns its message.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "shell/app.hpp"
#include "shell/builtin_commands.hpp"
#include "shell/messages.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"

namespace webshell {
namespace {

// Serves the error text alone: GDK's display argument wins over DISPLAY, and with neither the name
// is empty rather than a null string.
std::string display_name() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr) name = g_getenv("DISPLAY");
  return name != nullptr ? name : "";
}

}  // namespace

Builder& Builder::http_bridge(std::string client_unavailable, ExchangeObserver observer) {
  facilities_.http_bridge = true;
  facilities_.http_observer = std::move(observer);
  facilities_.http_client_unavailable = std::move(client_unavailable);
  return *this;
}

Builder& Builder::opener(bool intercept_links) {
  facilities_.opener = true;
  facilities_.intercept_links = intercept_links;
  return *this;
}

std::expected<void, std::string> run(Builder builder, Context context) {
  // An inherited inspector port would expose a page that may run as root.
  bool automation = context.automation && g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  // With context.automation set but no inspector port in the environment, nothing is removed and
  // the session still runs as a normal one.
  if (!context.automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Unlike gtk_init, this returns on failure instead of ending the process, so the caller can
  // report it.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(fmt::format("cannot open display: {}", display_name()));
  }
  if (auto names = check_names(context.names); !names) return std::unexpected(names.error());

  // Lives until the process ends: the callbacks below hold the addresses of its parts.
  const Builder::Facilities& facilities = builder.facilities();
  // From here on the context is read through app->context, since the parameter has been moved
  // from.
  auto app = std::make_unique<App>(std::move(builder.commands()), std::move(context),
                                   LinkPolicy{facilities.opener, facilities.intercept_links});
  if (facilities.http_bridge) {
    app->http =
        std::make_unique<HttpBridge>(app->context.access, app->runtime,
                                     facilities.http_client_unavailable, facilities.http_observer);
    // Stays null without the bridge, which the window's handlers check before dropping requests.
    app->window.http = app->http.get();
  }
  try {
    register_builtin_commands(app->commands, {.page = app->window.page,
                                              .window = app->context.window,
                                              .identity = app->context.identity,
                                              .http = app->http.get(),
                                              .opener = facilities.opener});
  } catch (const std::logic_error& error) {
    return std::unexpected(std::string{error.what()});
  }
  auto origin = page_origin(app->context);
  if (!origin) return std::unexpected(origin.error());
  // Must be set before open_window, which builds the start address from it when there is no
  // development URL.
  app->window.page.origin = std::move(*origin);

  app->web_context.reset(webkit_web_context_new_ephemeral());
  register_asset_scheme(app->web_context.get(), app->context);
  if (automation) allow_automation(app->window, app->web_context.get());
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // Installed before the view is created with this content manager and starts loading.
  if (auto installed = install_message_bridge(app->messages, app->context.names, content);
      !installed) {
    return installed;
  }
  open_window(app->window, app->web_context.get(), content, automation);
  // The view exists only after open_window.
  app->events.attach(app->window.page.view);
  gtk_main();
  // Not reached while the window exists: its destruction ends the process. Should the loop end
  // otherwise, the app stays for the jobs still running rather than waiting for them.
  static_cast<void>(app.release());
  return {};
}

}  // namespace webshell
