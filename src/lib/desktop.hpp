#pragma once

namespace kaldo::lib {

// The desktop mode. Ends the process itself; returns only if the shell ever stops on its own.
void run();

}  // namespace kaldo::lib
