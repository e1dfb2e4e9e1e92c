#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "desktop_loader.hpp"
#include "start_failure.hpp"
#include "sys/process.hpp"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kaldo::cli::selects_headless(args)) return kaldo::cli::run_cli(args);
  auto run = kaldo::load_desktop();
  if (!run) kaldo::fail_start(run.error());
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
