#pragma once

namespace kaldo::desktop {

// The desktop mode. Ends the process itself; returns only if the shell ever stops on its own.
void run();

}  // namespace kaldo::desktop
