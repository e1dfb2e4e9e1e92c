// Where the shell's work runs: the runtime's pools, how they end, and jobs for the main loop.
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace webshell {
namespace {

// More than a pool has threads, so that some are still queued when the runtime goes.
constexpr int kJobs = 80;

// Jobs wait behind it until the test is about to let the runtime go.
struct Gate {
  std::promise<void> opener;
  std::shared_future<void> open = opener.get_future().share();
};

TEST(Runtime, GoingAwayRunsAndWaitsForEveryQueuedJob) {
  struct Case {
    const char* pool;
    void (Runtime::*spawn)(Job);
  };
  const Case cases[] = {{"tasks", &Runtime::spawn}, {"blocking", &Runtime::spawn_blocking}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    // Shared, so that a runtime that let its jobs outlive it fails here rather than corrupting.
    auto ran = std::make_shared<std::atomic<int>>(0);
    Gate gate;
    {
      Runtime runtime;
      for (int i = 0; i < kJobs; ++i) {
        (runtime.*c.spawn)([open = gate.open, ran] {
          open.wait();
          ++*ran;
        });
      }
      // One that throws takes nothing down with it.
      (runtime.*c.spawn)([] { throw std::runtime_error("job failed"); });
      gate.opener.set_value();
    }
    EXPECT_EQ(*ran, kJobs);
  }
}

TEST(Runtime, ATaskMayHandWorkToTheBlockingPoolWhileTheRuntimeGoes) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  Gate gate;
  {
    Runtime runtime;
    for (int i = 0; i < kJobs; ++i) {
      runtime.spawn([&runtime, open = gate.open, ran] {
        open.wait();
        runtime.spawn_blocking([ran] { ++*ran; });
      });
    }
    gate.opener.set_value();
  }
  EXPECT_EQ(*ran, kJobs);
}

TEST(RunOnMain, JobsRunOnceInTheOrderPostedAndNothingEscapes) {
  std::vector<int> order;  // main thread only
  bool done = false;
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  std::thread poster([&order, &done, held = std::move(held)]() mutable {
    for (int i = 0; i < 5; ++i) run_on_main([&order, i] { order.push_back(i); });
    run_on_main([] { throw std::runtime_error("job failed"); });
    // Move-only, and what it holds goes once it ran.
    run_on_main([&order, held = std::move(held), owned = std::make_unique<int>(6)] {
      order.push_back(*held);
      order.push_back(*owned);
    });
    run_on_main([&done] { done = true; });
  });
  poster.join();
  while (!done) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(watch.expired()) << "a job that ran still holds what it took";
}

}  // namespace
}  // namespace webshell
