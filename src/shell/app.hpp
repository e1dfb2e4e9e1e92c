// The running application, shared by the parts of the shell. There is one per process; it lives
// from run() until the window closes and the process ends, and reaches every callback as its user
// data. Main thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/http_bridge.hpp"
#include "shell/messages.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace webshell {

struct App {
  App(Builder::Facilities facilities, CommandRegistry commands, Context context)
      : facilities(facilities),
        commands(std::move(commands)),
        context(std::move(context)),
        events(this->context.names) {}
  // Callbacks and queued jobs hold its address.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Whether `uri` (may be null) is a document of the page's own origin.
  bool is_own_page(const char* uri) const {
    if (uri == nullptr) return false;
    std::string_view text{uri};
    return text.size() > origin.size() && text.starts_with(origin) && text[origin.size()] == '/';
  }

  const Builder::Facilities facilities;
  CommandRegistry commands;
  const Context context;
  std::string origin;                // "<scheme>://localhost", or the development server's
  EventBatch events;                 // posted to from any thread
  std::unique_ptr<HttpBridge> http;  // when the facility is registered
  std::uint64_t next_listener = 1;
  bool automation = false;  // a WebKitWebDriver session started us (test builds)
  GObjectPtr<WebKitWebContext> web_context;
  GtkWidget* window = nullptr;    // GTK holds the toplevel until it is destroyed, which ends us
  WebKitWebView* view = nullptr;  // held by the window
  // Last, so that it goes first: going away it waits for the jobs, which use the members above.
  Runtime runtime;
};

}  // namespace webshell
