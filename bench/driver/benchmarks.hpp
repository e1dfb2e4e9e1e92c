// The benchmarks; each adds its rows to the table and its details to the results file. `--only`
// names them: desktop, size, desktop-download, desktop-download-link, headless-download,
// enrolment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "services.hpp"

namespace bench {

// desktop (desktop.cpp): cold start, first paint and idle memory of the installer, the floor,
// MiniBrowser and any --candidate, in the same rounds.
void desktop_start_and_memory();

// size (size.cpp): the stripped executable and the embedded asset set.
void binary_size();

// desktop-download (downloads.cpp): download_agent in a fresh window against curl and the
// verifying peers below, two sizes.
void desktop_downloads(Simulator& sim);
// desktop-download-link (downloads.cpp): the same across a 1 Gbit/s link with 1 ms delay each way
// between two network namespaces (link.cpp), with a simulator of its own on the far side.
void desktop_downloads_on_link();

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

// A reference that does the installer's work with a download: the bytes into `file` and their
// SHA-256. `piped`: `curl … | tee FILE | sha256sum`, side by side; otherwise `curl -o FILE … &&
// sha256sum FILE`, one after the other. Throws unless `file` holds the `size` bytes the simulator
// serves and the printed digest is theirs.
struct VerifiedRun {
  double seconds = 0;   // wall time from spawning curl to the end of the last process
  double peak_rss = 0;  // the largest of its processes
  double cpu = 0;       // user + system seconds of all of them
  std::string digest;
};
VerifiedRun verified_download(const std::filesystem::path& file, std::uint64_t size, bool piped);

}  // namespace bench
