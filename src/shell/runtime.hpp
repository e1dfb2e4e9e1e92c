// Where work runs: the app's thread pools, the main loop, and threads of their own.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "sys/handle.hpp"

namespace webshell {

// One piece of work; runs once, on the thread it is handed to.
using Job = std::move_only_function<void()>;

namespace detail {
// Lets every queued job run, waits for them, then frees the pool.
void finish_pool(GThreadPool* pool) noexcept;
// Takes the source off its loop, if it is still there, and lets go of it.
void remove_source(GSource* source) noexcept;
}  // namespace detail

// The app's two thread pools. Jobs run detached and report their own failures; one that throws
// is dropped.
//
// Going away, the runtime waits for every queued job, so that none outlives the app state it
// uses. That happens only when the shell gives up before the page is loaded, when no job can be
// stuck in the network. Closing the window does not come here: it ends the process at once, a
// download or installation still running, because a stalled transfer must not hold the window
// open; nothing is freed then, so no job can touch freed state either.
class Runtime {
 public:
  Runtime();
  // Jobs and their owners keep its address.
  Runtime(Runtime&&) = delete;
  Runtime& operator=(Runtime&&) = delete;

  // Network and other long-running tasks.
  void spawn(Job work) { push(tasks_.get(), std::move(work)); }
  // Work that blocks (files, child processes): a pool of its own so it never starves the tasks.
  void spawn_blocking(Job work) { push(blocking_.get(), std::move(work)); }

 private:
  static void push(GThreadPool* pool, Job work);

  using Pool = kaldo::sys::Owned<GThreadPool, detail::finish_pool>;
  // The tasks go first: while they finish they may still hand work to the blocking pool.
  Pool blocking_;
  Pool tasks_;
};

// Runs `work` on the main thread, the only one allowed to touch GTK and WebKit. Calls made from
// one thread run in the order they were made. A job the loop never gets to is destroyed with its
// source. Running out of memory here ends the process, as it does in GLib for the source itself:
// a job is never half posted.
void run_on_main(Job work) noexcept;

// A job waiting on the main loop. Letting go of it, on any thread or in the job itself, takes
// the job off the loop if it has not run yet: it is then destroyed without running.
using PendingJob = kaldo::sys::Owned<GSource, detail::remove_source>;

// Runs `work` on the main thread once `delay` has passed. Its owner keeps the pending job, so
// that a job which would use the owner goes with it.
[[nodiscard]] PendingJob run_on_main_after(std::chrono::milliseconds delay, Job work) noexcept;

// Runs `work` on a new thread named `name` (at most 15 bytes) with a stack of `stack_size`
// bytes, whatever the calling thread has, and waits for it to end. Fails with the error number
// when the thread cannot be started; `work` has not run then.
std::expected<void, int> run_on_own_thread(const char* name, std::size_t stack_size, Job work);

}  // namespace webshell
