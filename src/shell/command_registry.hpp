// Every command the page can call, the shell's own and the application's, in one table: a name,
// the permission that must be granted for it (none for the application's own commands), and the
// handler that runs it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/facilities.hpp"
#include "shell/invocation.hpp"

namespace webshell {

// Runs on the main thread and must return at once; long work goes to the runtime's pools and
// answers through the call's responder.
using CommandHandler = std::function<void(Invocation& call)>;

// For the application's own commands: the page may call them without a grant.
inline constexpr std::nullopt_t kNoPermission = std::nullopt;

struct Command {
  std::optional<std::string> permission;
  CommandHandler handler;
};

class CommandRegistry {
 public:
  // Throws std::logic_error for a name that is taken already.
  void add(std::string name, std::optional<std::string> permission, CommandHandler handler);
  // Adds a facility's commands, each behind its permission. Throws std::logic_error unless the
  // handlers are for exactly the facility's commands, so that none is left without a handler
  // and none runs without a permission.
  void add_facility(const Facility& facility,
                    std::vector<std::pair<std::string_view, CommandHandler>> handlers);

  // Runs the command the call names once the call's access rules grant its permission;
  // anything else rejects.
  void dispatch(Invocation& call) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace webshell
