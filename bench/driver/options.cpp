/*
 * Turns the command line into the shared settings `g`, then fills in the rest from the build
 * directory's CMake cache. The command line has to be parsed first: settings_from_build puts in
 * the build's own installer and simulator only where no path has been given. The service
 * addresses, the CA and the agent package come from the build alone. A malformed option ends the
 * process in usage(), while too few runs or an unsuitable build return false and leave the exit to
 * main.
 */
#include "options.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "settings.hpp"

namespace bench {
namespace {

// Keeps entries of the form NAME:TYPE=VALUE. The value starts after the first equals sign, so
// FOO:PATH=/a=b is stored as FOO with /a=b. A file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_cache(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in{file};
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '/' || colon == std::string::npos ||
        eq == std::string::npos)
      continue;
    values[line.substr(0, colon)] = line.substr(eq + 1);
  }
  return values;
}

[[noreturn]] void usage(int code) {
  std::cerr << "usage: kaldo-bench [--runs N] [--only NAME[,NAME...]] [--installer PATH] "
               "[--simulator PATH]\n"
               "                   [--headless-mib N] [--results FILE] [--verbose]\n"
               "                   [--candidate NAME=PATH ...] [--no-wayland]\n"
               "names: desktop, size, desktop-download, desktop-download-link, headless-download, "
               "enrolment\n"
               "--installer and --simulator measure other builds (e.g. patched copies) against the "
               "same references\n"
               "--candidate NAME=PATH (repeatable) adds another installer to the desktop and "
               "download rounds, "
               "compared in the details\n"
               "--no-wayland leaves out the desktop rounds under sway\n";
  std::exit(code);
}

}  // namespace

bool parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves `i` on to the value, so the loop does not take it for an option; an option with
    // nothing after it ends in usage(2).
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--runs") {
      g.runs = std::stoi(value());
    } else if (arg == "--only") {
      std::stringstream list{value()};
      for (std::string name; std::getline(list, name, ',');) g.only.insert(name);
    } else if (arg == "--headless-mib") {
      g.headless_mib = std::stoull(value());
    } else if (arg == "--simulator") {
      g.simulator = value();
    } else if (arg == "--candidate") {
      std::string text = value();
      auto eq = text.find('=');
      // Zero means an empty name. Only the first equals sign splits, so the path may hold others.
      if (eq == std::string::npos || eq == 0) usage(2);
      g.candidates.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else if (arg == "--installer") {
      g.installer = value();
    } else if (arg == "--results") {
      g.results = value();
    } else if (arg == "--no-wayland") {
      g.wayland = false;
    } else if (arg == "--verbose") {
      g.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      usage(2);
    }
  }
  if (g.runs < 5) {
    std::cerr << "kaldo-bench: at least 5 runs, or the medians say little\n";
    return false;
  }
  return true;
}

bool settings_from_build() {
  auto cache = read_cache(g.build / "CMakeCache.txt");
  if (g.installer.empty()) g.installer = g.build / "src" / "kaldo-device-installer";
  if (g.simulator.empty())
    g.simulator = g.build / "tools" / "device-service-sim" / "kaldo-device-service-sim";
  g.authority[0] = cache["KALDO_SERVICE_HOST_PROD"];
  g.authority[1] = cache["KALDO_SERVICE_HOST_TEST"];
  g.authority[2] = cache["KALDO_SERVICE_HOST_DEV"];
  g.ca = cache["KALDO_EXTRA_CA_FILE"];
  g.agent = g.build / "sim" / "kaldo-demo-agent_1.0_all.deb";
  // A missing cache file or entry ends here too, because operator[] yields an empty string for an
  // absent key. An address passes with a port, such as localhost:8443.
  if (g.ca.empty() || g.authority[0].find(':') == std::string::npos) {
    std::cerr << "kaldo-bench: " << g.build
              << " is not a loopback build (use the `local` preset)\n";
    return false;
  }
  return true;
}

}  // namespace bench
