// The running application: the parts of the shell, put together once. There is one per process;
// it lives from run() until the window closes and the process ends. Each part is handed only to
// the code that uses it. Main thread only, except where a member says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/http_bridge.hpp"
#include "shell/messages.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace webshell {

struct App {
  App(CommandRegistry commands, Context context, LinkPolicy links)
      : commands(std::move(commands)),
        context(std::move(context)),
        events(this->context.names),
        window{.context = this->context, .links = links},
        messages{window.page, this->commands, this->context.access, events, runtime} {}
  // Callbacks and queued jobs hold the addresses of its parts.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  CommandRegistry commands;
  const Context context;
  EventBatch events;                 // posted to from any thread
  std::unique_ptr<HttpBridge> http;  // when the facility is registered
  GObjectPtr<WebKitWebContext> web_context;
  MainWindow window;
  MessageRoute messages;
  // Last, so that it goes first: going away it waits for the jobs, which use the members above.
  Runtime runtime;
};

}  // namespace webshell
