#pragma once

#include "shell/command_registry.hpp"

namespace kaldo::desktop {

// The installer's commands: collect_hardware, download_agent and install_agent. The page calls
// them without a permission; each answers later, from work that runs off the main thread.
void register_commands(webshell::CommandRegistry& commands);

}  // namespace kaldo::desktop
