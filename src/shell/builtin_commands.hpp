// The shell's own commands, each behind its permission: events, the window, the app's identity,
// and the HTTP bridge and the opener when those facilities are registered.
#pragma once

namespace webshell {

class CommandRegistry;
class HttpBridge;
struct Identity;
struct Page;
struct WindowConfig;

// What the commands answer about and act on; each part lives as long as the process.
struct BuiltinTargets {
  const Page& page;  // the window, once it is open
  const WindowConfig& window;
  const Identity& identity;
  HttpBridge* http = nullptr;  // null without the HTTP bridge
  bool opener = false;         // the opener facility is registered
};

// Adds them to the command registry; throws std::logic_error if the application took one of
// their names.
void register_builtin_commands(CommandRegistry& commands, const BuiltinTargets& targets);

}  // namespace webshell
