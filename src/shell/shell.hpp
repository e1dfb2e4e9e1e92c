// A small web-view application shell over GTK 3 and WebKitGTK 4.1: one window, the page served
// from embedded assets through an app-owned URI scheme, named commands with JSON arguments and
// replies, events to the page, an HTTP bridge limited to an allow-list, and an opener for links.
#pragma once

#include <expected>
#include <string>

#include "shell/command_registry.hpp"
#include "shell/context.hpp"
#include "shell/http_bridge.hpp"
#include "shell/invocation.hpp"

namespace webshell {

class Builder {
 public:
  // `client_unavailable` goes before libcurl's reason when no client can be made. The observer,
  // when given, hears how each of the page's requests ended.
  Builder& http_bridge(std::string client_unavailable, ExchangeObserver observer = {});
  Builder& opener(bool intercept_links);
  // The application's commands; the shell adds its own to the same table when it runs.
  CommandRegistry& commands() { return commands_; }

  struct Facilities {
    bool http_bridge = false;
    ExchangeObserver http_observer;
    std::string http_client_unavailable;
    bool opener = false;
    bool intercept_links = false;
  };
  const Facilities& facilities() const { return facilities_; }

 private:
  Facilities facilities_;
  CommandRegistry commands_;
};

// Creates the window and runs the event loop. Returns an error if the application cannot be
// started; once running, closing the window ends the process.
std::expected<void, std::string> run(Builder builder, Context context);

}  // namespace webshell
