#pragma once

#include "lib/shell/command_registry.hpp"

namespace kaldo::lib {

// The installer's commands: collect_hardware, download_agent and install_agent. The page calls
// them without a permission; each answers later, from work that runs off the main thread.
void register_commands(shell::CommandRegistry& commands);

}  // namespace kaldo::lib
