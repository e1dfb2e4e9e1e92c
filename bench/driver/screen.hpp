// Watches the X server's screen for the first pixel of one colour: when a program's page content
// is actually on the screen, whatever the program says about it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bench {

class ScreenWatch {
 public:
  // Connects to `display` and waits until the screen holds no pixel of `rgb` (the previous
  // program's window may still be going away); throws when it cannot watch.
  ScreenWatch(const std::string& display, std::uint32_t rgb);
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // CLOCK_MONOTONIC of the first screen change after the watch began, and of the first
  // change that put the colour on the screen; nullopt when not seen within the timeout.
  std::optional<std::int64_t> first_change(std::chrono::milliseconds timeout);
  std::optional<std::int64_t> first_seen(std::chrono::milliseconds timeout);

 private:
  void run();
  bool grab_has_colour(int x, int y, int width, int height);

  struct Impl;
  Impl* x_ = nullptr;
  std::uint32_t rgb_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t first_change_ns_ = 0;
  std::int64_t seen_ns_ = 0;
};

}  // namespace bench
