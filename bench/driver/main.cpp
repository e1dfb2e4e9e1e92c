// kaldo-bench: runs every benchmark of the installer against its reference in the same run and
// prints one table. Medians over interleaved runs; see bench/README.md for the method.
//
// The parts: options.cpp (command line, the build under test), services.cpp (simulator, Xvfb),
// probed.cpp (a desktop program under the probe), one file per benchmark (desktop.cpp, size.cpp,
// downloads.cpp, headless.cpp) and results.cpp (the table, the details, the machine line).
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "benchmarks.hpp"
#include "options.hpp"
#include "results.hpp"
#include "services.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
  using namespace bench;
  if (!parse_arguments(argc, argv)) return 2;
  if (geteuid() != 0) {
    std::cerr << "kaldo-bench: run as root (the headless enrolment installs, peak RSS is reset via "
                 "/proc)\n";
    return 2;
  }
  // Helpers of stopped programs become ours, so they are reaped before the next measurement.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (!settings_from_build()) return 2;
  char scratch[] = "/tmp/kaldo-bench.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  g.scratch = scratch;
  for (const char* dir : {"home", "tmp", "xdg"}) fs::create_directories(g.scratch / dir);
  fs::permissions(g.scratch / "xdg", fs::perms::owner_all);

  int status = 0;
  try {
    Simulator sim;
    sim.start();
    if (wanted("desktop") || wanted("desktop-download") || wanted("desktop-download-link"))
      g_x.start();
    if (wanted("desktop")) desktop_start_and_memory();
    if (wanted("size")) binary_size();
    if (wanted("desktop-download")) desktop_downloads(sim);
    if (wanted("desktop-download-link")) desktop_downloads_on_link();
    // Only the headless rows store a device id; the guard would write back one it never saw
    // change, over another run's.
    if (wanted("headless-download") || wanted("enrolment")) {
      DeviceIdGuard guard;
      if (wanted("headless-download")) headless_download(sim);
      if (wanted("enrolment")) enrolment(sim);
    }
  } catch (const std::exception& error) {
    std::cerr << "kaldo-bench: " << error.what() << "\n";
    status = 1;
  }

  if (g.x_restarts > 0) {
    add_detail(
        fmt::format("Xvfb left {} program start(s) waiting for the X connection set-up; each was "
                    "repeated once on a new X server.",
                    g.x_restarts));
  }
  // Their CPU time then counts as the benchmark's own in the machine line.
  g_sway.stop();
  g_x.stop();
  write_report();
  if (status == 0) {
    fs::remove_all(g.scratch);
  } else {
    std::cerr << "kaldo-bench: logs kept in " << g.scratch << "\n";
  }
  return status;
}
