// Where the shell's work runs: the runtime's pools, how they end, jobs for the main loop, and
// threads of their own.
#include "shell/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

TEST(RunOnMainAfter, RunsOnTheMainThreadOnceTheDelayHasPassed) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kDelay{50};
  const auto main_thread = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;  // main thread only
  std::optional<Clock::duration> ran_after;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  PendingJob pending;
  Clock::time_point posted;
  std::thread poster([&, held = std::move(held)]() mutable {
    posted = Clock::now();
    pending = run_on_main_after(kDelay, [&, held = std::move(held)] {
      ran_on = std::this_thread::get_id();
      ran_after = Clock::now() - posted;
    });
  });
  poster.join();
  while (!ran_on) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(*ran_on, main_thread);
  EXPECT_GE(*ran_after, kDelay);
  EXPECT_TRUE(watch.expired()) << "a job that ran still holds what it took";
  // Its owner going away after it ran takes nothing else with it.
  pending.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(RunOnMainAfter, AJobDroppedBeforeItRanIsDestroyedUnrun) {
  struct Case {
    const char* dropped_on;
    bool other_thread;
  };
  const Case cases[] = {{"the main thread", false}, {"another thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped_on);
    bool ran = false;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    PendingJob pending =
        run_on_main_after(std::chrono::hours{1}, [&ran, held = std::move(held)] { ran = true; });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_FALSE(watch.expired()) << "the job went before its owner let it go";
    if (c.other_thread) {
      std::thread([&pending] { pending.reset(); }).join();
    } else {
      pending.reset();
    }
    EXPECT_TRUE(watch.expired()) << "the dropped job still holds what it took";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
  }
}

TEST(RunOnOwnThread, RunsOnANamedThreadWithItsStackAndWaitsForIt) {
  // Twice the usual default, so that a thread started without it shows.
  constexpr std::size_t kStack = 16 * 1024 * 1024;
  std::string name;
  std::size_t stack = 0;
  auto ran = run_on_own_thread("own-thread-test", kStack, [&] {
    char text[16] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    name = text;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(name, "own-thread-test");
  EXPECT_GE(stack, kStack);
  // One that throws takes nothing down with it.
  EXPECT_TRUE(run_on_own_thread("own-thread-test", kStack, [] { throw std::runtime_error("x"); }));
}

TEST(RunOnOwnThread, AThreadThatCannotStartFailsWithItsErrorAndRunsNothing) {
  bool ran = false;
  auto started = run_on_own_thread("own-thread-test", 1, [&ran] { ran = true; });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), EINVAL);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace webshell
