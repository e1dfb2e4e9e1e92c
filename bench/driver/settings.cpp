/*
 * Holds the settings object shared by the whole driver and small helpers for statistics, URLs,
 * child environments and folders. Several of them read `g` at each call, so it has to be filled in
 * first.
 */
#include "settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "service/service_paths.hpp"

namespace bench {

Settings g;

void note(const std::string& text) { std::cerr << "bench: " << text << std::endl; }

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::ranges::sort(values);
  std::size_t n = values.size();
  // An even count averages the middle two: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  auto [lo, hi] = std::ranges::minmax(values);
  // "{:.1f}" becomes "{:.1f}–{:.1f}"; built at run time, it needs fmt::runtime.
  return fmt::format(fmt::runtime(std::string{format} + "–" + format), lo, hi);
}

int port_of(const std::string& authority) {
  // Searching from the end keeps an IPv6 host intact: "[::1]:8443" gives 8443.
  return std::stoi(authority.substr(authority.rfind(':') + 1));
}

std::string base_url() {
  return fmt::format("https://{}{}", g.authority[0], kaldo::service::kServiceBasePath);
}

std::string download_url() {
  return fmt::format("{}inst-4711{}", base_url(), kaldo::service::kDownloadAction);
}

std::map<std::string, std::string> base_env() {
  return {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", (g.scratch / "home").string()},
          {"LANG", "C.UTF-8"},
          {"TMPDIR", (g.scratch / "tmp").string()}};
}

void reset_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

bool wanted(const std::string& name) { return g.only.empty() || g.only.contains(name); }

}  // namespace bench
