// The shell's own commands, each behind its permission: events, the window, the app's identity,
// and the HTTP bridge and the opener when those facilities are registered.
#pragma once

namespace webshell {

struct App;

// Adds them to the app's command registry; throws std::logic_error if the application took one
// of their names.
void register_builtin_commands(App& app);

}  // namespace webshell
