#include "shell/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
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

struct OwnThread {
  const char* name;
  Job work;
};

void* run_own_thread(void* data) {
  auto* thread = static_cast<OwnThread*>(data);
  pthread_setname_np(pthread_self(), thread->name);
  run_guarded(thread->work);
  return nullptr;
}

}  // namespace

void detail::finish_pool(GThreadPool* pool) noexcept { g_thread_pool_free(pool, FALSE, TRUE); }

void detail::remove_source(GSource* source) noexcept {
  g_source_destroy(source);
  g_source_unref(source);
}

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

PendingJob run_on_main_after(std::chrono::milliseconds delay, Job work) noexcept {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0,
                                                       std::numeric_limits<guint>::max());
  PendingJob source{g_timeout_source_new(static_cast<guint>(ms))};
  g_source_set_callback(source.get(), &run_main_job, new Job(std::move(work)), &drop_main_job);
  // The default context is the one the main thread runs.
  g_source_attach(source.get(), nullptr);
  return source;
}

std::expected<void, int> run_on_own_thread(const char* name, std::size_t stack_size, Job work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(error);
  OwnThread thread{name, std::move(work)};
  pthread_t id{};
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  if (error == 0) error = pthread_create(&id, &attributes, &run_own_thread, &thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(error);
  pthread_join(id, nullptr);
  return {};
}

}  // namespace webshell
