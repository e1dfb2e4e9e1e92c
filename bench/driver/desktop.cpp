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

// Each program goes through rounds(), which starts it afresh, waits for paint and typing, and
// files the raw figures under the program's name. desktop_start_and_memory() prepares the page
// copy, runs one pass under X and, if asked, one under sway, then turns the figures into table
// rows and markdown details. Comparisons go through per_round(), which pairs samples by index, so
// the figures of all programs must have the same length and the same round order. The names
// "floor", "installer" and "MiniBrowser" are the lookup keys throughout.
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// The name is the key under which rounds() files the samples, so it must be distinct: two programs
// with one name would append to the same vectors and break the pairing by round.
struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// One program's figures over the rounds, in milliseconds after spawn unless named otherwise.
struct Figures {
  // Entry i of each vector belongs to counted round i. pss and uss are in bytes, keys is a count,
  // and field and grab_ms are durations, not offsets from the spawn.
  std::vector<double> ready, load_uri, load, pss, uss, paint, typed, field, keys, grab_ms;
  // Stay at 0 when the pass has no DAMAGE watch; the entries are still pushed so that the lengths
  // match.
  std::vector<double> damage_paint, first_change;  // X only
  std::map<std::string, double> pss_parts;
};

// Per-round ratios of every program to one reference.
using Ratios = std::map<std::string, std::vector<double>>;

std::vector<Program> programs_with(const fs::path& page) {
  std::vector<Program> programs{
      {"floor", {BENCH_FLOOR}},
      {"installer", {g.installer.string()}},
      {"MiniBrowser",
       {kMiniBrowser, "--private", "--allow-file-access-from-file-urls=true",
        "file://" + (page / "index.html").string()}},
  };
  for (const auto& [name, path] : g.candidates) programs.push_back({name, {path.string()}});
  return programs;
}

// The rounds under one display; `memory` adds the idle page's PSS (X only, it is the same
// program).
std::map<std::string, Figures> rounds(const std::vector<Program>& programs, bool wayland,
                                      bool memory) {
  std::map<std::string, Figures> figures;
  for (int round = -1; round < g.runs; ++round) {
    // Round -1 warms the caches and is not counted; the order rotates so drift hits all alike.
    for (std::size_t i = 0; i < programs.size(); ++i) {
      // In round -1 the offset is 0, so the list runs as written. With three programs, round 0
      // runs indexes 1, 2, 0 and round 1 runs 2, 0, 1. Adding 1 before the cast keeps the unsigned
      // value from wrapping in the warm-up round.
      const Program& program =
          programs[(i + static_cast<std::size_t>(round + 1)) % programs.size()];
      reset_dir(g.scratch / "tmp");
      // Both objects live for one turn only. The watches are declared last and therefore destroyed
      // first, also when one of the waits below throws.
      std::optional<Probed> started;
      Watches watches;
      auto times = start_ready(started, program.argv, false, &watches, wayland);
      Probed& probed = *started;
      // Turns an absolute nanosecond stamp into milliseconds after this program's spawn: a stamp
      // 412,000,000 ns after it gives 412.0. Both stamps must come from the same clock.
      auto since_spawn = [&](std::int64_t at) {
        return static_cast<double>(at - probed.child().started_ns()) / 1e6;
      };
      // A program that never paints ends the whole benchmark: skipping just its sample would shift
      // its later rounds against those of the others.
      auto painted = watches.screen->first_seen(30s);
      if (!painted)
        throw std::runtime_error(program.name +
                                 ": the page's content did not reach the screen within 30 s");
      auto typed = watches.screen->typed(30s);
      if (!typed)
        throw std::runtime_error(program.name +
                                 ": the code field did not show a typed key within 30 s");
      double damage_ms = 0, change_ms = 0;
      // Unlike a missing paint, a missing DAMAGE report does not stop the run. The report figure
      // is then 0, and the first change falls back to the time of the read-back.
      if (watches.damage) {
        auto reported = watches.damage->first_seen(5s);
        damage_ms = reported ? since_spawn(*reported) : 0;
        change_ms = since_spawn(watches.damage->first_change(0ms).value_or(*painted));
      }
      // The counters belong to the screen watch, so they are copied before the watches are
      // dropped.
      auto cost = watches.screen->cost();
      watches.reset();  // the idle page is measured without the watches
      std::map<std::string, double> parts;
      std::uint64_t private_total = 0;
      double bytes = 0;
      // Without `memory` the totals stay 0 and are pushed as such; the Wayland tables and ratios
      // do not use them.
      if (memory) {
        std::this_thread::sleep_for(3s);  // idle page
        bytes = static_cast<double>(probed.tree_pss(&parts, &private_total));
      }
      // The warm-up round goes through the same waits and the same idle pause as a counted one and
      // is dropped only here, before anything is stored.
      if (round < 0) continue;
      Figures& f = figures[program.name];
      f.ready.push_back(times.ready);
      f.load_uri.push_back(times.load_uri);
      f.load.push_back(times.load);
      f.pss.push_back(bytes);
      f.uss.push_back(static_cast<double>(private_total));
      // Builds a mean rather than a list of samples. A process name seen in only some rounds is
      // averaged with zeros: 30 MiB in 5 of 10 rounds shows as 15 MiB.
      for (auto& [name, value] : parts) f.pss_parts[name] += value / g.runs;
      f.paint.push_back(since_spawn(*painted));
      f.typed.push_back(since_spawn(*typed));
      f.field.push_back(cost.seen_to_field_ms);
      f.keys.push_back(cost.keys);
      f.grab_ms.push_back(cost.grab_ms);
      f.damage_paint.push_back(damage_ms);
      f.first_change.push_back(change_ms);
      if (g.verbose) {
        note(
            fmt::format("{}{}: ready {:.0f} ms, first paint {:.0f} ms{}, typed {:.0f} "
                        "ms after {} key(s), {} grabs of {:.1f} ms, PSS {:.1f} MiB",
                        program.name, wayland ? " (Wayland)" : "", times.ready, f.paint.back(),
                        wayland ? "" : fmt::format(" (DAMAGE report {:.0f} ms)", damage_ms),
                        f.typed.back(), cost.keys, cost.grabs, cost.grab_ms, bytes / kMiB));
      }
    }
  }
  return figures;
}

// Ratio of each program's figure to the reference's, round by round.
Ratios per_round(const std::map<std::string, Figures>& figures, const std::string& reference,
                 std::vector<double> Figures::*field) {
  // Pairing within a round cancels what slowed that whole round down. Installer times of 500 and
  // 480 ms against a floor of 400 and 480 ms give 1.25 and 1.00. The reference is in the result
  // too, at 1.00.
  Ratios ratios;
  // at() throws if the reference was never measured, so this must not be called on the empty
  // Wayland map.
  const auto& ref = figures.at(reference).*field;
  for (const auto& [name, f] : figures)
    for (std::size_t i = 0; i < ref.size(); ++i) ratios[name].push_back((f.*field)[i] / ref[i]);
  return ratios;
}

}  // namespace

void desktop_start_and_memory() {
  fs::path page = g.scratch / "page";
  // Works on a copy so that the built front end stays as it is. Without an overwrite option the
  // copy throws on a file that already exists, so the scratch folder must not hold an earlier
  // page.
  fs::copy(g.build / "frontend-dist", page, fs::copy_options::recursive);
  {
    // From disk the page's absolute asset paths would point at the file system's root.
    std::ifstream in{page / "index.html"};
    std::string html{std::istreambuf_iterator<char>{in}, {}};
    // Turns src="/assets/app.js" into src="./assets/app.js". The 10 is the length of the searched
    // text. The search resumes at the same position, which is no endless loop because the replaced
    // text no longer matches.
    for (std::size_t at = 0; (at = html.find("=\"/assets/", at)) != std::string::npos;)
      html.replace(at, 10, "=\"./assets/");
    // The temporary stream is closed at the end of this statement, so the page is complete on disk
    // before any program opens it.
    std::ofstream{page / "index.html"} << html;
  }
  const auto programs = programs_with(page);
  auto x = rounds(programs, false, true);
  std::map<std::string, Figures> wl;
  if (g.wayland) {
    g_sway.start();
    // sway is stopped on both ways out, and the error is passed on once it is down.
    try {
      wl = rounds(programs, true, false);
    } catch (...) {
      g_sway.stop();
      throw;
    }
    g_sway.stop();
  }

  // The reference stays valid while x is indexed further, since a map does not move its elements.
  // A misspelled name in x[...] would add an empty entry instead of failing.
  auto& inst = x["installer"];
  auto ready_floor = per_round(x, "floor", &Figures::ready);
  auto paint_floor = per_round(x, "floor", &Figures::paint);
  auto paint_mini = per_round(x, "MiniBrowser", &Figures::paint);
  auto typed_floor = per_round(x, "floor", &Figures::typed);
  auto typed_mini = per_round(x, "MiniBrowser", &Figures::typed);
  auto damage_mini = per_round(x, "MiniBrowser", &Figures::damage_paint);
  auto pss_floor = per_round(x, "floor", &Figures::pss);

  // The median of the per-round ratios decides this row alone: 1.15 still passes, 1.16 does not.
  double start_ratio = median(ready_floor["installer"]);
  add_row({"Desktop cold start: spawn → page loaded + first IPC (Xvfb)",
           fmt::format("{:.0f} ms", median(inst.ready)),
           fmt::format("floor {:.0f} ms", median(x["floor"].ready)),
           fmt::format("{:.2f}×", start_ratio), "≤ 1.15×", yes_no(start_ratio <= 1.15)});
  // Here the ratio is that of the two medians, not the median of the ratios, and the two can
  // differ. Times of 100, 100, 300 against 50, 100, 100 give 1.00 this way and 2.00 per round. The
  // row carries no verdict.
  add_row({"… second reference: MiniBrowser, page from disk (spawn → loaded + rendered)",
           fmt::format("{:.0f} ms", median(inst.ready)),
           fmt::format("MiniBrowser {:.0f} ms", median(x["MiniBrowser"].ready)),
           fmt::format("{:.2f}×", median(inst.ready) / median(x["MiniBrowser"].ready)), "—", "—"});
  // Prints the median ratio but hands all per-round ratios to the judge. A target of 0.75 allows
  // three quarters of the reference's time: 600 ms against 800 ms.
  auto ratio_row = [](const std::string& what, const std::vector<double>& ours,
                      const std::string& reference, const std::vector<double>& theirs,
                      const std::vector<double>& ratios, double target) {
    double ratio = median(ratios);
    add_row({what, fmt::format("{:.0f} ms", median(ours)),
             fmt::format("{} {:.0f} ms", reference, median(theirs)),
             fmt::format("{:.2f}× ({})", ratio, spread(ratios, "{:.2f}")),
             fmt::format("≤ {:.2f}×", target), judge_spread_at_most(ratios, target)});
  };
  ratio_row(
      "Desktop first paint: spawn → page content read back from the screen (brand green, "
      "Xvfb)",
      inst.paint, "floor", x["floor"].paint, paint_floor["installer"], 1.05);
  ratio_row("… against MiniBrowser, the same page from disk", inst.paint, "MiniBrowser",
            x["MiniBrowser"].paint, paint_mini["installer"], 0.75);
  ratio_row("Desktop ready to type: spawn → a key typed into the code field is drawn (Xvfb)",
            inst.typed, "MiniBrowser", x["MiniBrowser"].typed, typed_mini["installer"], 0.75);
  // wl is filled only in this case; per_round() would throw on the empty map.
  if (g.wayland) {
    auto wl_paint = per_round(wl, "MiniBrowser", &Figures::paint);
    auto wl_typed = per_round(wl, "MiniBrowser", &Figures::typed);
    ratio_row(
        "Desktop first paint under Wayland (sway, headless): spawn → page content on the "
        "output",
        wl["installer"].paint, "MiniBrowser", wl["MiniBrowser"].paint, wl_paint["installer"], 0.75);
    ratio_row("Desktop ready to type under Wayland (sway, headless)", wl["installer"].typed,
              "MiniBrowser", wl["MiniBrowser"].typed, wl_typed["installer"], 0.75);
  }
  double memory_ratio = median(pss_floor["installer"]);
  add_row({"Desktop memory, page idle 3 s: PSS of UI + web + network processes",
           fmt::format("{:.1f} MiB", median(inst.pss) / kMiB),
           fmt::format("floor {:.1f} MiB", median(x["floor"].pss) / kMiB),
           fmt::format("{:.2f}×", memory_ratio), "≤ 1.10×", yes_no(memory_ratio <= 1.10)});

  // Takes its vector by value, so the figures themselves stay in bytes. The scaling is needed
  // because spread() formats the numbers as they come.
  auto mib = [](std::vector<double> v) {
    for (auto& value : v) value /= kMiB;
    return v;
  };
  std::string detail =
      "Desktop start-up and memory, per program (medians, min–max). Phases: spawn → the program "
      "asks for its page (its own start-up) → load finished → page ready (first IPC).\n\n"
      "| Program | spawn → ready, ms | spawn → asks for page | → load finished | PSS total, MiB | "
      "private (USS), MiB | PSS by process, MiB |\n|---|---|---|---|---|---|---|\n";
  // Walks the program list and not the map, which would sort the rows by name.
  for (const auto& program : programs) {
    const Figures& f = x[program.name];
    std::string parts;
    for (const auto& [name, bytes] : f.pss_parts)
      parts += fmt::format("{} {:.1f}; ", name, bytes / kMiB);
    detail += fmt::format(
        "| {} | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) | {:.1f} ({}) | {:.1f} ({}) | {}|\n",
        program.name, median(f.ready), spread(f.ready, "{:.0f}"), median(f.load_uri),
        spread(f.load_uri, "{:.0f}"), median(f.load), spread(f.load, "{:.0f}"),
        median(f.pss) / kMiB, spread(mib(f.pss), "{:.1f}"), median(f.uss) / kMiB,
        spread(mib(f.uss), "{:.1f}"), parts);
  }
  add_detail(detail);

  // `damage` adds two columns, and it has to do so in the header, in the separator line and in
  // every row, or the markdown table falls apart.
  auto screens = [&](const std::string& where, std::map<std::string, Figures>& figures,
                     bool damage) {
    std::string text = fmt::format(
        "The first screen {}, per program (medians, min–max). First paint: the first read-back "
        "of the whole screen that holds the brand green. Ready to type: keys ('a', one every "
        "10 ms) from the first read-back that shows the code field's placeholder, until a "
        "read-back shows the placeholder gone.{}\n\n"
        "| Program |{} first paint, ms | → placeholder drawn | ready to type, ms | keys sent | "
        "one read-back, ms |\n|---|{}---|---|---|---|---|\n",
        where,
        damage ? " The DAMAGE columns are the way the first paint was taken before, in the same "
                 "spawns: the X server's report on the root window whose batch first held the "
                 "green (first change: its first report of any drawing)."
               : "",
        damage ? " first change (DAMAGE), ms | first paint by DAMAGE report, ms |" : "",
        damage ? "---|---|" : "");
    for (const auto& program : programs) {
      const Figures& f = figures[program.name];
      std::string damage_columns;
      if (damage) {
        damage_columns = fmt::format(" {:.0f} ({}) | {:.0f} ({}) |", median(f.first_change),
                                     spread(f.first_change, "{:.0f}"), median(f.damage_paint),
                                     spread(f.damage_paint, "{:.0f}"));
      }
      text += fmt::format(
          "| {} |{} {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) | {:.1f} |\n",
          program.name, damage_columns, median(f.paint), spread(f.paint, "{:.0f}"), median(f.field),
          spread(f.field, "{:.0f}"), median(f.typed), spread(f.typed, "{:.0f}"), median(f.keys),
          spread(f.keys, "{:.0f}"), median(f.grab_ms));
    }
    return text;
  };
  std::string x_screens = screens("on Xvfb", x, true);
  x_screens += fmt::format(
      "\nInstaller / MiniBrowser per round: first paint read back {}, by DAMAGE report {}; ready "
      "to type {}. Installer / floor: first paint {}, ready to type {}.\n",
      spread(paint_mini["installer"], "{:.2f}"), spread(damage_mini["installer"], "{:.2f}"),
      spread(typed_mini["installer"], "{:.2f}"), spread(paint_floor["installer"], "{:.2f}"),
      spread(typed_floor["installer"], "{:.2f}"));
  add_detail(x_screens);
  if (g.wayland) add_detail(screens("under sway (Wayland, headless; grim and wtype)", wl, false));

  if (!g.candidates.empty()) {
    std::string compared =
        "Installers compared in the same rounds (medians of the per-round ratios, min–max):\n\n"
        "| Program | first paint / MiniBrowser | ready to type / MiniBrowser |{} first paint / "
        "floor | cold start / floor | PSS / floor |\n|---|---|---|{}---|---|---|\n";
    // The text so far is a template with two gaps, one in the header and one in the separator
    // line. It is a run-time string, which fmt accepts only through fmt::runtime. Both gaps are
    // filled or both stay empty.
    compared = fmt::format(fmt::runtime(compared),
                           g.wayland ? " Wayland: first paint / MiniBrowser | ready to type / "
                                       "MiniBrowser |"
                                     : "",
                           g.wayland ? "---|---|" : "");
    // The empty Ratios stand in when there was no Wayland pass, and wayland_cells then never looks
    // into them.
    auto wl_paint = g.wayland ? per_round(wl, "MiniBrowser", &Figures::paint) : Ratios{};
    auto wl_typed = g.wayland ? per_round(wl, "MiniBrowser", &Figures::typed) : Ratios{};
    auto cell = [](const std::vector<double>& v) {
      return fmt::format("{:.2f}× ({})", median(v), spread(v, "{:.2f}"));
    };
    for (const auto& program : programs) {
      const std::string& p = program.name;
      // The two references are the denominators of this table, so the rows left are the installer
      // and the candidates.
      if (p == "floor" || p == "MiniBrowser") continue;
      std::string wayland_cells =
          g.wayland ? fmt::format(" {} | {} |", cell(wl_paint[p]), cell(wl_typed[p])) : "";
      compared += fmt::format("| {} | {} | {} |{} {} | {} | {:.3f}× |\n", p, cell(paint_mini[p]),
                              cell(typed_mini[p]), wayland_cells, cell(paint_floor[p]),
                              cell(ready_floor[p]), median(pss_floor[p]));
    }
    add_detail(compared);
    std::cerr << compared;
  }
}

}  // namespace bench
