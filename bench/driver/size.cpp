// The stripped executable against its target, the desktop module's stripped size, and the embedded
// assets from the same generator.
#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "assets/embedded_assets.hpp"
#include "benchmarks.hpp"
#include "frontend_assets.hpp"
#include "proc.hpp"
#include "results.hpp"
#include "settings.hpp"
#include "shell_config_assets.hpp"

namespace bench {

namespace {

// Strips into a copy under the scratch directory through `-o`, so the file being measured keeps
// its symbols. `name` picks the copy's file name: two calls with the same name would write to the
// same path. A non-zero exit from strip throws, so no size is taken from a missing or partial
// copy.
std::uintmax_t stripped_size(const fs::path& file, const std::string& name) {
  fs::path stripped = g.scratch / (name + ".stripped");
  Child strip = Child::spawn(
      {.argv = {"/usr/bin/strip", "-o", stripped.string(), file.string()}, .env = base_env()});
  if (strip.wait().code != 0) throw std::runtime_error("strip failed: " + file.string());
  return fs::file_size(stripped);
}

}  // namespace

void binary_size() {
  constexpr std::uintmax_t kTarget = 900'000;
  auto size = stripped_size(g.installer, "installer");
  // The verdict compares whole bytes, not the rounded ratio: 899,999 bytes passes although it
  // prints as "1.00 of target", and exactly 900,000 does not pass. Dividing by 1024.0 keeps the
  // KiB figure fractional until it is rounded, so 450,000 bytes shows as 439 KiB and 0.50 of
  // target.
  add_row({"Binary size, stripped (executable; the desktop module apart)",
           fmt::format("{:.0f} KiB ({} bytes)", size / 1024.0, size), "target 900,000 bytes",
           fmt::format("{:.2f} of target", static_cast<double>(size) / kTarget), "< 900,000 bytes",
           yes_no(size < kTarget)});
  // The module the executable loads for the desktop mode lies next to it.
  fs::path module = g.installer.parent_path() / "kaldo-desktop.so";
  // A missing module only changes the detail line; the run goes on.
  if (fs::exists(module)) {
    auto module_size = stripped_size(module, "module");
    add_detail(fmt::format("Desktop module `kaldo-desktop.so`, stripped: {:.0f} KiB ({} bytes).",
                           module_size / 1024.0, module_size));
  } else {
    add_detail("Desktop module: no `kaldo-desktop.so` next to " + g.installer.string() + ".");
  }
  // Both sums and the table rows are gathered in one pass over the two sets, so the totals match
  // the listed assets.
  std::size_t compressed = 0, plain = 0;
  std::string files;
  for (const auto* set :
       {&kaldo::assets::frontend_assets(), &kaldo::assets::shell_config_assets()}) {
    for (const auto& asset : set->assets) {
      compressed += asset.compressed_size;
      plain += asset.size;
      files += fmt::format("| `{}` | {} | {} |\n", asset.path, asset.size, asset.compressed_size);
    }
  }
  // The ratio is compressed over plain, so lower is better: 100 KiB from 400 KiB gives 0.25.
  add_row({"Compressed asset set (page + shell configuration + icon), Brotli",
           fmt::format("{:.1f} KiB", compressed / 1024.0),
           fmt::format("{:.1f} KiB uncompressed", plain / 1024.0),
           fmt::format("{:.2f}", static_cast<double>(compressed) / static_cast<double>(plain)), "—",
           "—"});
  add_detail("Embedded assets (bytes):\n\n| Asset | Size | Brotli |\n|---|---|---|\n" + files);
}

}  // namespace bench
