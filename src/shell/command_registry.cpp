/*
 * Holds the table of page commands and decides whether a call may run. Registration treats a clash
 * or mismatch as a programming error and throws, while dispatch turns an unknown name or a missing
 * grant into a rejection for the page.
 */
#include "shell/command_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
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

void CommandRegistry::add_facility(
    const Facility& facility, std::vector<std::pair<std::string_view, CommandHandler>> handlers) {
  // Equal counts, a known name for each handler and the duplicate check in `add` together give a
  // one-to-one match. With five permissions and one of five names given twice, this test passes
  // but the second `add` throws. Commands added before a throw stay in the table.
  if (handlers.size() != facility.permissions.size()) {
    throw std::logic_error(fmt::format("the {} facility has {} commands, {} handlers are given",
                                       facility.name, facility.permissions.size(),
                                       handlers.size()));
  }
  for (auto& [name, handler] : handlers) {
    auto permission = std::ranges::find(facility.permissions, name, &FacilityPermission::command);
    if (permission == facility.permissions.end()) {
      throw std::logic_error(
          fmt::format("command {} is not in the {} facility", name, facility.name));
    }
    add(std::string{name}, std::string{permission->id}, std::move(handler));
  }
}

void CommandRegistry::dispatch(Invocation& call) const {
  auto entry = commands_.find(call.command);
  if (entry == commands_.end()) {
    return call.responder->reject(fmt::format("command {} not found", call.command));
  }
  const Command& command = entry->second;
  // A call without access rules counts as having no grants; commands registered without a
  // permission still run for it.
  if (command.permission && (call.access == nullptr || !call.access->allows(*command.permission))) {
    return call.responder->reject(
        fmt::format("{} not allowed. Permissions associated with this command: {}", call.command,
                    *command.permission));
  }
  command.handler(call);
}

}  // namespace webshell
