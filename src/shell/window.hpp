// The window and its web view: how they are made, where the view may navigate, what ends the
// program, and the WebKitWebDriver session that may control them in test builds.
#pragma once

#include <expected>
#include <string>

namespace webshell {

struct App;

// Lets an automation session that started the program take over the view (test builds).
void allow_automation(App& app);

// Creates the view on the app's web context with the message bridge, the window around it as
// configured, and starts loading the page.
std::expected<void, std::string> open_window(App& app);

}  // namespace webshell
