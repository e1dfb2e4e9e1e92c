// A desktop program under the probe (probe.cpp, preloaded): its events, its page's readiness,
// scripts handed to its page, and the memory of its process tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc.hpp"
#include "screen.hpp"

namespace bench {

// The environment the desktop tests use, on the benchmarks' own X server, or with `wayland` on
// the benchmarks' own compositor.
std::map<std::string, std::string> desktop_env(bool wayland = false);

// The program's page did not get ready within the time given.
struct NotReady : std::runtime_error {
  NotReady() : std::runtime_error("the page did not get ready in time") {}
};

struct Event {
  std::string name;
  std::int64_t at_ns = 0;
  std::string text;
};

class Probed {
 public:
  // With `commands`, run_script can hand the page scripts.
  Probed(std::vector<std::string> argv, std::map<std::string, std::string> env, bool commands);
  ~Probed();

  Child& child() { return child_; }

  std::optional<Event> next(std::chrono::milliseconds timeout);

  // Start-up: spawn -> the page has loaded and its first bridge call (or, without a bridge, its
  // rendered check) has reached the native side. Milliseconds after spawn.
  struct Ready {
    double ready = 0;     // load finished and first IPC, whichever is later
    double load_uri = 0;  // the program's own start-up: it asks for its page
    double load = 0;      // load-changed FINISHED
  };
  Ready wait_ready(std::chrono::milliseconds timeout);

  void run_script(const std::string& script);

  // PSS summed over the program and its helpers; `uss` gets their private memory, which other
  // programs mapping the same libraries do not change.
  std::uint64_t tree_pss(std::map<std::string, double>* by_name = nullptr,
                         std::uint64_t* uss = nullptr);

 private:
  Pipe events_;
  Pipe commands_;
  Child child_;
  std::optional<LineReader> reader_;
};

// What watches a program's first screen: the screen read back (and typed on), and on X also the
// DAMAGE reports, to compare.
struct Watches {
  std::optional<DamageWatch> damage;
  std::optional<ScreenWatch> screen;
  void reset() {
    screen.reset();
    damage.reset();
  }
};

// Starts a desktop program into `probed` and waits for its page; with `watches`, they begin right
// before the start. `wayland`: under the compositor instead of the X server.
Probed::Ready start_ready(std::optional<Probed>& probed, const std::vector<std::string>& argv,
                          bool commands, Watches* watches = nullptr, bool wayland = false);

}  // namespace bench
