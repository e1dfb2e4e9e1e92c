#pragma once

#include <functional>

namespace webshell {

// Work that blocks (files, child processes): a pool of its own so it never starves network tasks.
void spawn_blocking(std::function<void()> work);

// Network and other long-running tasks.
void spawn(std::function<void()> work);

// Runs `work` on the main thread, the only one allowed to touch GTK and WebKit. Calls made from
// one thread run in the order they were made.
void run_on_main(std::function<void()> work);

}  // namespace webshell
