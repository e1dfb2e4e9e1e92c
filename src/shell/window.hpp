// The window and its web view: how they are made, where the view may navigate, what ends the
// program, and the WebKitWebDriver session that may control them in test builds.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

#include "shell/page.hpp"

namespace webshell {

class HttpBridge;
struct Context;

// How links leave the page.
struct LinkPolicy {
  bool opener = false;           // the opener facility is registered
  bool intercept_links = false;  // new-window and ctrl- or shift-clicked links go to the system
};

// The window with what its signal handlers use. Lives as long as the process: they hold its
// address.
struct MainWindow {
  const Context& context;  // its configuration, the identity, the development URL
  LinkPolicy links;
  HttpBridge* http = nullptr;  // the page's requests, which go with the page; null without them
  Page page;
};

// Lets an automation session that started the program take over the view (test builds).
void allow_automation(MainWindow& window, WebKitWebContext* web_context);

// Creates the view on `web_context` with `content` (the message bridge in it), the window around
// it as configured, and starts loading the page from its origin.
void open_window(MainWindow& window, WebKitWebContext* web_context,
                 WebKitUserContentManager* content, bool automation);

}  // namespace webshell
