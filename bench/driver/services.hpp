// What the benchmarks run against: the device-service simulator and an X server of their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "proc.hpp"

namespace bench {

class Simulator {
 public:
  void start();
  // Replaces the scenario; members left out keep the happy path's answers.
  void scenario(const nlohmann::json& value);
  void download_size(std::uint64_t bytes);

 private:
  static int free_port();

  Child child_;
  int control_port_ = 0;
};

class XServer {
 public:
  void start();
  // In the network namespace of the first start, whichever one the calling thread is in.
  void restart();
  void stop() { child_.stop(); }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
  int netns_ = -1;
};

// The one X server the desktop programs run under.
extern XServer g_x;

}  // namespace bench
