#pragma once

#include "lib/shell/shell.hpp"

namespace kaldo::lib {

// The installer's commands: collect_hardware, download_agent, install_agent. Returns at once
// whether the name is one of them; the work runs off the main thread.
bool dispatch_command(shell::Invocation& call);

}  // namespace kaldo::lib
