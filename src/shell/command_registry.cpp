#include "shell/command_registry.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace webshell {

void CommandRegistry::add(std::string name, std::optional<std::string> permission,
                          CommandHandler handler) {
  if (commands_.contains(name)) {
    throw std::logic_error(fmt::format("command {} is registered twice", name));
  }
  commands_.emplace(std::move(name), Command{std::move(permission), std::move(handler)});
}

void CommandRegistry::dispatch(Invocation& call, const AccessRules& access) const {
  auto entry = commands_.find(call.command);
  if (entry == commands_.end()) {
    return call.responder->reject(fmt::format("command {} not found", call.command));
  }
  const Command& command = entry->second;
  if (command.permission && !access.allows(*command.permission)) {
    return call.responder->reject(
        fmt::format("{} not allowed. Permissions associated with this command: {}", call.command,
                    *command.permission));
  }
  command.handler(call);
}

}  // namespace webshell
