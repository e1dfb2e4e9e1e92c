// The desktop rounds: the installer, the floor, MiniBrowser and any --candidate started in turn
// under the same Xvfb; cold start, first paint from the screen, and memory of the idle page.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks.hpp"
#include "probed.hpp"
#include "results.hpp"
#include "screen.hpp"
#include "settings.hpp"

using namespace std::chrono_literals;

namespace bench {
namespace {

// Runs one warm-up round and g.runs counted rounds, starting every program once per round, timing
// it from its spawn and reading the memory of its idle page. Samples go two ways: into vectors
// keyed by program name, for medians and spreads, and into maps that live for one round, from
// which ratios are taken once the whole round is done. The names floor, installer and MiniBrowser
// tie the program list to those maps and to the rows. The page copy must be patched before
// MiniBrowser first opens it, and the X server must be running, which main sees to.
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

struct Program {
  // Key into the result maps as well as the table label, so it has to be unique: two programs
  // sharing a name would pool their samples.
  std::string name;
  std::vector<std::string> argv;
};

}  // namespace

void desktop_start_and_memory() {
  // The copy sits beside tmp, not in it, because tmp is reset before each start while the page has
  // to last for all rounds.
  fs::path page = g.scratch / "page";
  fs::copy(g.build / "frontend-dist", page, fs::copy_options::recursive);
  {
    // From disk the page's absolute asset paths would point at the file system's root.
    std::ifstream in{page / "index.html"};
    // The whole file is in memory before the same path is opened for writing, which truncates it.
    std::string html{std::istreambuf_iterator<char>{in}, {}};
    // The pattern is 10 characters long. Once replaced, the text at this position has a dot before
    // the slash and no longer matches, so the next search moves on to the following path; the loop
    // ends when none is left.
    for (std::size_t at = 0; (at = html.find("=\"/assets/", at)) != std::string::npos;)
      html.replace(at, 10, "=\"./assets/");
    std::ofstream{page / "index.html"} << html;
  }
  std::vector<Program> programs{
      {"floor", {BENCH_FLOOR}},
      {"installer", {g.installer.string()}},
      {"MiniBrowser",
       {kMiniBrowser, "--private", "--allow-file-access-from-file-urls=true",
        "file://" + (page / "index.html").string()}},
  };
  // Candidates join the same list, so they are measured in every round and rotate with the others.
  for (const auto& [name, path] : g.candidates) programs.push_back({name, {path.string()}});
  std::map<std::string, std::vector<double>> ready, load_uri, load, pss, uss, paint, first_change;
  std::map<std::string, std::map<std::string, double>> pss_parts;
  // One ratio per counted round, with both sides taken from that round, so slow drift of the
  // machine largely cancels out. The rows then show the median of these ratios.
  std::vector<double> ready_ratio, pss_ratio, paint_ratio, paint_ratio_mini;
  std::map<std::string, std::vector<double>> to_floor_of, to_mini_of, ready_to_floor_of,
      pss_to_floor_of;
  for (int round = -1; round < g.runs; ++round) {
    // Round -1 warms the caches and is not counted; the order rotates so drift hits all alike.
    std::map<std::string, double> this_ready, this_pss, this_paint;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      // The starting index moves by one each round. With three programs, round -1 begins at index
      // 0 (floor), round 0 at 1 (installer) and round 1 at 2 (MiniBrowser), each wrapping round to
      // run all three.
      const Program& program =
          programs[(i + static_cast<std::size_t>(round + 1)) % programs.size()];
      reset_dir(g.scratch / "tmp");
      std::optional<Probed> started;
      // Declared after started, so it is destroyed first: the watch goes before the program it
      // observes, also on continue or an exception.
      std::optional<ScreenWatch> screen;
      auto times = start_ready(started, program.argv, false, &screen);
      Probed& probed = *started;
      // Turns a nanosecond time stamp into milliseconds since the spawn, so both screen times
      // share the child's start as zero; a stamp 250,000,000 ns after it gives 250.
      auto since_spawn = [&](std::int64_t at) {
        return static_cast<double>(at - probed.child().started_ns()) / 1e6;
      };
      auto painted = screen->first_seen(30s);
      if (!painted)
        throw std::runtime_error(program.name +
                                 ": the page's content did not reach the screen within 30 s");
      double paint_ms = since_spawn(*painted);
      // Asked with no waiting time, since the content has already been seen by now. If no earlier
      // change was recorded, the paint time stands in and the gap between the two becomes 0.
      double change_ms = since_spawn(screen->first_change(0ms).value_or(*painted));
      screen.reset();                   // the idle page is measured without the watch
      std::this_thread::sleep_for(3s);  // idle page
      std::map<std::string, double> parts;
      std::uint64_t private_total = 0;
      double bytes = static_cast<double>(probed.tree_pss(&parts, &private_total));
      // Skips only after the full measurement, so the warm-up round does the same work as a
      // counted one.
      if (round < 0) continue;
      double ready_ms = times.ready, load_ms = times.load;
      ready[program.name].push_back(times.ready);
      load_uri[program.name].push_back(times.load_uri);
      load[program.name].push_back(times.load);
      pss[program.name].push_back(bytes);
      uss[program.name].push_back(static_cast<double>(private_total));
      // Adds up to a mean over the counted rounds: 30 MiB in each of 5 rounds adds 6 five times. A
      // process name absent from a round counts as 0 there. The total column is a median, so the
      // parts need not sum to it exactly.
      for (auto& [name, value] : parts) pss_parts[program.name][name] += value / g.runs;
      paint[program.name].push_back(paint_ms);
      first_change[program.name].push_back(change_ms);
      this_ready[program.name] = ready_ms;
      this_pss[program.name] = bytes;
      this_paint[program.name] = paint_ms;
      if (g.verbose) {
        note(
            fmt::format("{}: ready {:.0f} ms, load {:.0f} ms, first screen change {:.0f} ms, first "
                        "paint {:.0f} ms, "
                        "PSS {:.1f} MiB",
                        program.name, ready_ms, load_ms, change_ms, paint_ms, bytes / kMiB));
      }
    }
    // The ratios need every program's value from this round, so they wait until the inner loop is
    // done. The warm-up round left the maps empty and must not get here, or it would divide 0 by
    // 0.
    if (round < 0) continue;
    ready_ratio.push_back(this_ready["installer"] / this_ready["floor"]);
    pss_ratio.push_back(this_pss["installer"] / this_pss["floor"]);
    paint_ratio.push_back(this_paint["installer"] / this_paint["floor"]);
    paint_ratio_mini.push_back(this_paint["installer"] / this_paint["MiniBrowser"]);
    for (const auto& program : programs) {
      const std::string& p = program.name;
      // The floor's own ratio is 1 here, and so is MiniBrowser's below; the comparison table
      // leaves both programs out.
      to_floor_of[p].push_back(this_paint[p] / this_paint["floor"]);
      to_mini_of[p].push_back(this_paint[p] / this_paint["MiniBrowser"]);
      ready_to_floor_of[p].push_back(this_ready[p] / this_ready["floor"]);
      pss_to_floor_of[p].push_back(this_pss[p] / this_pss["floor"]);
    }
  }
  double start_ratio = median(ready_ratio);
  add_row({"Desktop cold start: spawn → page loaded + first IPC (Xvfb)",
           fmt::format("{:.0f} ms", median(ready["installer"])),
           fmt::format("floor {:.0f} ms", median(ready["floor"])),
           fmt::format("{:.2f}×", start_ratio), "≤ 1.15×", yes_no(start_ratio <= 1.15)});
  // This ratio divides two medians, unlike the other rows, which take the median of per-round
  // ratios. It is for information and has no target.
  add_row({"… second reference: MiniBrowser, page from disk (spawn → loaded + rendered)",
           fmt::format("{:.0f} ms", median(ready["installer"])),
           fmt::format("MiniBrowser {:.0f} ms", median(ready["MiniBrowser"])),
           fmt::format("{:.2f}×", median(ready["installer"]) / median(ready["MiniBrowser"])), "—",
           "—"});
  double to_floor = median(paint_ratio), to_mini = median(paint_ratio_mini);
  add_row({"Desktop first paint: spawn → page content on the screen (brand green, Xvfb)",
           fmt::format("{:.0f} ms", median(paint["installer"])),
           fmt::format("floor {:.0f} ms", median(paint["floor"])), fmt::format("{:.2f}×", to_floor),
           "≤ 1.05×", yes_no(to_floor <= 1.05)});
  add_row({"… against MiniBrowser, the same page from disk",
           fmt::format("{:.0f} ms", median(paint["installer"])),
           fmt::format("MiniBrowser {:.0f} ms", median(paint["MiniBrowser"])),
           fmt::format("{:.2f}×", to_mini), "≤ 1.00×", yes_no(to_mini <= 1.0)});
  double memory_ratio = median(pss_ratio);
  add_row({"Desktop memory, page idle 3 s: PSS of UI + web + network processes",
           fmt::format("{:.1f} MiB", median(pss["installer"]) / kMiB),
           fmt::format("floor {:.1f} MiB", median(pss["floor"]) / kMiB),
           fmt::format("{:.2f}×", memory_ratio), "≤ 1.10×", yes_no(memory_ratio <= 1.10)});

  // Takes its vector by value, so the stored samples stay in bytes for the medians that are
  // divided by kMiB separately.
  auto mib = [](std::vector<double> v) {
    for (auto& x : v) x /= kMiB;
    return v;
  };
  std::string detail =
      "Desktop start-up and memory, per program (medians, min–max). Phases: spawn → the program "
      "asks for "
      "its page (its own start-up) → load finished → page ready (first IPC).\n\n"
      "| Program | spawn → ready, ms | spawn → asks for page | → load finished | PSS total, MiB | "
      "private (USS), MiB | "
      "PSS by process, MiB |\n|---|---|---|---|---|---|---|\n";
  for (const auto& program : programs) {
    std::string parts;
    for (const auto& [name, bytes] : pss_parts[program.name])
      parts += fmt::format("{} {:.1f}; ", name, bytes / kMiB);
    const std::string& p = program.name;
    detail += fmt::format(
        "| {} | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) | {:.1f} ({}) | {:.1f} ({}) | {}|\n", p,
        median(ready[p]), spread(ready[p], "{:.0f}"), median(load_uri[p]),
        spread(load_uri[p], "{:.0f}"), median(load[p]), spread(load[p], "{:.0f}"),
        median(pss[p]) / kMiB, spread(mib(pss[p]), "{:.1f}"), median(uss[p]) / kMiB,
        spread(mib(uss[p]), "{:.1f}"), parts);
  }
  add_detail(detail);

  std::string paints = fmt::format(
      "Desktop first paint, per program (medians, min–max; ratios are medians of the per-round "
      "ratios: "
      "installer/floor {}, installer/MiniBrowser {}). The first screen change is the first drawing "
      "of "
      "the program's window of any kind.\n\n"
      "| Program | spawn → first screen change, ms | spawn → first paint, ms | change → paint, ms "
      "|\n"
      "|---|---|---|---|\n",
      spread(paint_ratio, "{:.2f}"), spread(paint_ratio_mini, "{:.2f}"));
  for (const auto& program : programs) {
    const std::string& p = program.name;
    std::vector<double> gap;
    // Both vectors get one entry in the same counted round, so equal indexes belong to the same
    // start and the difference is a true per-start gap.
    for (std::size_t i = 0; i < paint[p].size(); ++i)
      gap.push_back(paint[p][i] - first_change[p][i]);
    paints +=
        fmt::format("| {} | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) |\n", p,
                    median(first_change[p]), spread(first_change[p], "{:.0f}"), median(paint[p]),
                    spread(paint[p], "{:.0f}"), median(gap), spread(gap, "{:.0f}"));
  }
  add_detail(paints);
  if (!g.candidates.empty()) {
    std::string compared =
        "Installers compared in the same rounds (medians of the per-round ratios, min–max):\n\n"
        "| Program | first paint / floor | first paint / MiniBrowser | cold start / floor | PSS / "
        "floor |\n"
        "|---|---|---|---|---|\n";
    for (const auto& program : programs) {
      const std::string& p = program.name;
      // Leaves the installer and the candidates, which are the programs being compared; the other
      // two serve as references.
      if (p == "floor" || p == "MiniBrowser") continue;
      compared += fmt::format("| {} | {:.2f}× ({}) | {:.2f}× ({}) | {:.2f}× ({}) | {:.3f}× |\n", p,
                              median(to_floor_of[p]), spread(to_floor_of[p], "{:.2f}"),
                              median(to_mini_of[p]), spread(to_mini_of[p], "{:.2f}"),
                              median(ready_to_floor_of[p]), spread(ready_to_floor_of[p], "{:.2f}"),
                              median(pss_to_floor_of[p]));
    }
    add_detail(compared);
    std::cerr << compared;
  }
}

}  // namespace bench
