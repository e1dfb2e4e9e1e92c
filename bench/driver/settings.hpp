// What every benchmark of kaldo-bench shares: the settings of the run and small helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kCode = "BENCH-0001";

struct Settings {
  fs::path source = BENCH_SOURCE_DIR;
  fs::path build = BENCH_PROJECT_BUILD;
  fs::path installer;
  fs::path simulator;
  fs::path scratch;
  int runs = 7;
  std::uint64_t headless_mib = 256;
  std::set<std::string> only;  // empty: every benchmark
  fs::path results;            // markdown copy of the table, with details
  std::string authority[3];    // prod, test, dev
  fs::path ca;
  fs::path agent;
  bool verbose = false;
  std::vector<std::pair<std::string, fs::path>>
      candidates;       // --candidate NAME=PATH: more installers in the desktop and download rounds
  bool wayland = true;  // the desktop rounds also under sway (--no-wayland: X only)
  int x_restarts = 0;   // starts repeated on a new X server, see start_ready
};

extern Settings g;

void note(const std::string& text);
double median(std::vector<double> values);
// "lo–hi" of the values, each printed with `format`; "-" when there are none.
std::string spread(std::vector<double> values, const char* format);

int port_of(const std::string& authority);
std::string base_url();
std::string download_url();
std::map<std::string, std::string> base_env();
void reset_dir(const fs::path& dir);
bool wanted(const std::string& name);

}  // namespace bench
