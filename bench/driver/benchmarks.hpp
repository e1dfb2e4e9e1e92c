// The benchmarks; each adds its rows to the table and its details to the results file. `--only`
// names them: desktop, size, desktop-download, headless-download, enrolment.
#pragma once

#include <filesystem>
#include <string>

#include "services.hpp"

namespace bench {

// desktop (desktop.cpp): cold start, first paint and idle memory of the installer, the floor,
// MiniBrowser and any --candidate, in the same rounds.
void desktop_start_and_memory();

// size (size.cpp): the stripped executable and the embedded asset set.
void binary_size();

// desktop-download (downloads.cpp): download_agent in a fresh window against curl, two sizes.
void desktop_downloads(Simulator& sim);

// headless-download and enrolment (headless.cpp): the console mode with fake package tools.
void headless_download(Simulator& sim);
void enrolment(Simulator& sim);

// The headless runs store a device id as root; put back whatever was there before.
class DeviceIdGuard {
 public:
  DeviceIdGuard();
  ~DeviceIdGuard();

 private:
  static constexpr const char* kRoot = "/opt/KALDO";
  static constexpr const char* kDir = "/opt/KALDO/DeviceInstaller";
  static constexpr const char* kFile = "/opt/KALDO/DeviceInstaller/device-id";
  bool existed_ = false, dir_existed_ = false, root_existed_ = false;
  std::string saved_;
};

// The reference for every download row: curl into `file`, from the simulator's download URL.
struct CurlRun {
  double seconds = 0;  // curl's own time_total: connect, TLS, transfer, no process start
  double wall = 0;
  double peak_rss = 0;
  double cpu = 0;  // user + system seconds
};
CurlRun curl_download(const std::filesystem::path& file);

}  // namespace bench
