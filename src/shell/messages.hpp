// Messages from the page and their replies, and events to the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <mutex>
#include <string>

#include "shell/invocation.hpp"
#include "shell/names.hpp"
#include "shell/runtime.hpp"

namespace webshell {

class CommandRegistry;
struct Page;

// Events wait up to 100 ms and reach the page together: one script and one message per batch
// instead of one per event, and no wake-up of the main thread per event. A fast download's
// progress would otherwise keep the web process and the main thread busy. None is dropped, the
// order stays, and a reply first sends the events queued before it.
class EventBatch {
 public:
  explicit EventBatch(const Names& names);

  // From any thread.
  void post(std::string event, Json payload);
  // Main thread only; sends what is queued at once.
  void flush();
  // The view the events go to; main thread only.
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  std::string world_;
  std::string emit_function_;
  WebKitWebView* view_ = nullptr;
  std::mutex mutex_;
  std::string queued_;  // "[event,payload],…", filled from any thread
  PendingJob flush_;    // the flush due on the main thread, if one is
};

// Where the page's messages go. Lives as long as the process: the handler holds its address.
struct MessageRoute {
  const Page& page;  // only its own page may send
  const CommandRegistry& commands;
  const AccessRules& access;  // what the page may call and reach
  EventBatch& events;
  Runtime& runtime;  // for the commands' work off the main thread
};

// Puts the bridge scripts into the content manager and takes the page's messages in the
// isolated world, where the calls are checked and dispatched to the commands.
std::expected<void, std::string> install_message_bridge(MessageRoute& route, const Names& names,
                                                        WebKitUserContentManager* content);

}  // namespace webshell
