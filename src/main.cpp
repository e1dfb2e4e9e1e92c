#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "desktop_loader.hpp"
#include "start_failure.hpp"
#include "sys/process.hpp"

namespace {

constexpr std::array<std::string_view, 5> kHeadlessSwitches{"-c", "-h", "--code", "--help",
                                                            "--headless"};

bool is_headless_switch(std::string_view arg) {
  for (auto headless : kHeadlessSwitches) {
    if (arg == headless) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (is_headless_switch(arg)) return kaldo::cli::run_cli(args);
  }
  auto run = kaldo::load_desktop();
  if (!run) {
    fmt::print(stderr, "{}{}\n", kaldo::kStartFailure, run.error());
    return kaldo::kStartFailureStatus;
  }
  (*run)();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kaldo::sys::reset_inherited_state();
  // The operations return their own errors; this is the last line against an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("Fehler: Cannot allocate memory (os error 12)\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Fehler: %s\n", error.what());
  } catch (...) {
    std::fputs("Fehler: internal error\n", stderr);
  }
  return 1;
}
