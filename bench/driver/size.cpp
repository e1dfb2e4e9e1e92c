// The stripped executable against its budget, and the embedded assets from the same generator.
#include <fmt/format.h>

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

// Strips into a copy under scratch, so the installer itself stays unchanged, and measures that
// copy. The asset figures come from the tables linked into this program, not from the stripped
// file.
void binary_size() {
  fs::path stripped = g.scratch / "installer.stripped";
  Child strip =
      Child::spawn({.argv = {"/usr/bin/strip", "-o", stripped.string(), g.installer.string()},
                    .env = base_env()});
  // Waiting comes first because the size may only be read once strip has finished writing.
  if (strip.wait().code != 0) throw std::runtime_error("strip failed");
  auto size = fs::file_size(stripped);
  // The budget is decimal while the size is shown in binary units: exactly 1,500,000 bytes prints
  // as 1465 KiB, 1.00 of budget, and still passes.
  add_row({"Binary size, stripped, assets included",
           fmt::format("{:.0f} KiB ({} bytes)", size / 1024.0, size), "budget 1.5 MB",
           fmt::format("{:.2f} of budget", static_cast<double>(size) / 1.5e6), "≤ 1.5 MB",
           yes_no(size <= 1'500'000)});
  std::size_t compressed = 0, plain = 0;
  std::string files;
  for (const auto* set :
       {&kaldo::assets::frontend_assets(), &kaldo::assets::shell_config_assets()}) {
    // One pass adds up both totals and writes a Markdown table row per asset for the detail
    // section below.
    for (const auto& asset : set->assets) {
      compressed += asset.compressed_size;
      plain += asset.size;
      files += fmt::format("| `{}` | {} | {} |\n", asset.path, asset.size, asset.compressed_size);
    }
  }
  // The ratio is compressed over plain, so 25 of 100 bytes gives 0.25; the casts prevent an
  // integer division that would yield 0.
  add_row({"Compressed asset set (page + shell configuration + icon), Brotli",
           fmt::format("{:.1f} KiB", compressed / 1024.0),
           fmt::format("{:.1f} KiB uncompressed", plain / 1024.0),
           fmt::format("{:.2f}", static_cast<double>(compressed) / static_cast<double>(plain)), "—",
           "—"});
  add_detail("Embedded assets (bytes):\n\n| Asset | Size | Brotli |\n|---|---|---|\n" + files);
}

}  // namespace bench
