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
  void stop();
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
  int netns_ = -1;
};

// sway with its headless backend, run as an unprivileged user (it refuses root), on an output as
// large as the X server's screen; a virtual keyboard is on its seat before any program starts, as
// a person's keyboard is, so a new window gets the keyboard focus it would get on a desktop.
class Compositor {
 public:
  void start();
  void restart();
  void stop();
  // The absolute path of its socket, for WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }

 private:
  Child sway_;
  Child keyboard_;
  std::string dir_;
  std::string socket_;
};

// The one X server and the one compositor the desktop programs run under.
extern XServer g_x;
extern Compositor g_sway;

}  // namespace bench
