#include "shell/runtime.hpp"

#include <memory>
#include <utility>

namespace webshell {
namespace {

constexpr int kMaxThreadsPerPool = 32;

// Nothing may unwind into GLib: a job reports its own failures, and anything escaping it must
// not take the process down.
void run_guarded(Job& work) noexcept {
  if (!work) return;
  try {
    work();
  } catch (...) {
  }
}

void run_pool_job(gpointer data, gpointer) {
  std::unique_ptr<Job> work{static_cast<Job*>(data)};
  run_guarded(*work);
}

GThreadPool* make_pool() {
  return g_thread_pool_new(&run_pool_job, nullptr, kMaxThreadsPerPool, FALSE, nullptr);
}

gboolean run_main_job(gpointer data) {
  // Taken out of its slot so that it runs at most once, and what it holds goes right after it
  // ran, still on the main thread.
  Job work = std::exchange(*static_cast<Job*>(data), nullptr);
  run_guarded(work);
  return G_SOURCE_REMOVE;
}

void drop_main_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

void detail::finish_pool(GThreadPool* pool) noexcept { g_thread_pool_free(pool, FALSE, TRUE); }

Runtime::Runtime() : blocking_(make_pool()), tasks_(make_pool()) {}

void Runtime::push(GThreadPool* pool, Job work) {
  auto job = std::make_unique<Job>(std::move(work));
  g_thread_pool_push(pool, job.release(), nullptr);
}

void run_on_main(Job work) noexcept {
  // An idle source keeps the order of calls from one thread; g_main_context_invoke would run
  // at once when already on the main thread and could overtake queued work.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_main_job, new Job(std::move(work)), &drop_main_job);
}

}  // namespace webshell
