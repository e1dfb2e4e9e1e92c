// The names under which the shell shows itself to the page and to WebKit. They carry the host's
// brand, so the host chooses them and hands them over in the context.
#pragma once

#include <expected>
#include <string>

namespace webshell {

struct Names {
  std::string scheme;           // of the page and its assets: "<scheme>://localhost/index.html"
  std::string message_handler;  // WebKit's script message handler, in the isolated world
  std::string page_global;      // the page's API: window.<page_global>
  std::string script_world;     // the isolated script world that holds the handler
};

// Each name must be usable where it goes: a lower-case URI scheme, JavaScript identifiers for
// the handler and the page global, and a world name of letters, digits, '_', '-' and '.'.
std::expected<void, std::string> check_names(const Names& names);

}  // namespace webshell
