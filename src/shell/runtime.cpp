#include "shell/runtime.hpp"

#include <glib.h>

#include <exception>
#include <memory>
#include <mutex>

namespace webshell {
namespace {

constexpr int kMaxThreadsPerPool = 32;

void run_job(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> work{static_cast<std::function<void()>*>(data)};
  // A task reports its own failures; anything escaping here must not take the process down.
  try {
    (*work)();
  } catch (...) {
  }
}

GThreadPool* make_pool() {
  return g_thread_pool_new(&run_job, nullptr, kMaxThreadsPerPool, FALSE, nullptr);
}

void push(GThreadPool* pool, std::function<void()> work) {
  g_thread_pool_push(pool, new std::function<void()>(std::move(work)), nullptr);
}

gboolean run_main_job(gpointer data) {
  std::unique_ptr<std::function<void()>> work{static_cast<std::function<void()>*>(data)};
  try {
    (*work)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void spawn_blocking(std::function<void()> work) {
  static GThreadPool* pool = make_pool();
  push(pool, std::move(work));
}

void spawn(std::function<void()> work) {
  static GThreadPool* pool = make_pool();
  push(pool, std::move(work));
}

void run_on_main(std::function<void()> work) {
  // An idle source keeps the order of calls from one thread; g_main_context_invoke would run
  // at once when already on the main thread and could overtake queued work.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_main_job, new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace webshell
