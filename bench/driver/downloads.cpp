// download_agent in a fresh installer window against curl into the same folder, at 64 MiB and
// 1 GiB; curl_download is also the headless rows' reference.
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmarks.hpp"
#include "probed.hpp"
#include "proc.hpp"
#include "results.hpp"
#include "settings.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace bench {
namespace {

// Measures download throughput, CPU time and memory growth of the installer window and sets them
// against curl fetching the same URL. For each size the simulator is told the length first; then
// each round runs one window download and one curl run in alternating order, followed by the
// candidates. A window download is driven by a script injected into the page, which reports back
// through the document title, while CPU and memory are read from the process tree from outside.
// Medians per size are kept beyond the loop, because the flatness check and the fixed cost need
// both sizes.
double cpu_of(const rusage& usage) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Builds the script that desktop_download runs in the page. Doubled braces are fmt's escape for
// single ones, and dumping the URL as JSON yields a quoted and escaped string literal. The title
// is set last, after the listener is removed, and carries either ok with the command's result or
// err with the message, so a failure is reported instead of leaving the driver to wait for its
// timeout.
std::string download_script() {
  // As the wizard does: listen to the progress events, then call the command.
  return fmt::format(
      "(async () => {{ let events = 0; const k = window.__KALDO__;"
      " const off = await k.listen('download-progress', () => {{ events++; }});"
      " let result; try {{ result = {{ ok: await k.invoke('download_agent', {{ url: {} }}) }}; }}"
      " catch (e) {{ result = {{ err: String(e && e.message || e) }}; }}"
      " result.events = events; await off();"
      " document.title = 'kaldo-probe:' + JSON.stringify(result); }})()",
      json(download_url()).dump());
}

struct DesktopDownload {
  // From the eval event to the title event, so it covers the bridge call and the script's own
  // steps as well as the transfer.
  double seconds = 0;
  double growth = 0;  // peak RSS over the idle RSS just before, bytes
  double idle_rss = 0;
  double cpu = 0;  // user + system seconds of the UI, web and network processes meanwhile
  std::map<std::string, double> cpu_by_process;
};

// CPU seconds (user + system) of the program and every process below it, by process name.
std::map<std::string, double> tree_cpu(pid_t root) {
  std::map<std::string, double> by_name;
  // Processes that share a name are added together.
  for (pid_t pid : process_tree(root)) by_name[process_name(pid)] += cpu_seconds(pid);
  return by_name;
}
double total_of(const std::map<std::string, double>& by_name) {
  double total = 0;
  for (const auto& [name, seconds] : by_name) total += seconds;
  return total;
}

// Starts a new window for each call, so no download inherits connections or memory from the one
// before. Throws on a timeout, a failed command or a wrong file size, which ends the benchmark
// instead of recording a bad sample.
DesktopDownload desktop_download(std::uint64_t size, const fs::path& installer) {
  reset_dir(g.scratch / "tmp");
  std::optional<Probed> window;
  start_ready(window, {installer.string()}, true);
  Probed& probed = *window;
  std::this_thread::sleep_for(1s);
  pid_t pid = probed.child().pid();
  // Without the reset the peak would still include the start-up and page load, and the growth
  // would be measured against the wrong high point. It has to come before the script runs.
  if (!reset_peak_rss(pid)) throw std::runtime_error("cannot reset the peak RSS (needs root)");
  double idle = static_cast<double>(status_bytes(pid, "VmRSS").value_or(0));
  auto cpu_before = tree_cpu(pid);
  probed.run_script(download_script());
  std::int64_t started = 0;
  // Handles events until the title arrives. The 600 s limit applies to each wait for an event, not
  // to the whole download.
  while (true) {
    auto event = probed.next(600s);
    if (!event) throw std::runtime_error("the desktop download did not finish");
    if (event->name == "eval") started = event->at_ns;
    if (event->name != "title") continue;
    auto result = json::parse(event->text);
    if (!result.contains("ok")) throw std::runtime_error("download_agent failed: " + event->text);
    // The peak has to be read while the window is still alive, as its status disappears with the
    // process.
    double peak = static_cast<double>(status_bytes(pid, "VmHWM").value_or(0));
    auto cpu_by_process = tree_cpu(pid);
    // Leaves only the CPU time spent since the snapshot: 0.8 s before and 1.5 s after give 0.7 s.
    // A process name that was not there before gets 0 from the map, so all its time counts.
    for (auto& [name, seconds] : cpu_by_process) seconds -= cpu_before[name];
    double cpu = total_of(cpu_by_process);
    auto file = fs::path{result["ok"].get<std::string>()};
    // A truncated file would otherwise look like a very fast download.
    if (fs::file_size(file) != size)
      throw std::runtime_error("the downloaded file has the wrong size");
    return {static_cast<double>(event->at_ns - started) / 1e9, peak - idle, idle, cpu,
            cpu_by_process};
  }
}

}  // namespace

CurlRun curl_download(const fs::path& file) {
  Pipe out = make_pipe();
  // The body goes to the file, so stdout carries just the time_total line. With --fail an HTTP
  // error gives a non-zero exit code instead of a saved error page.
  Child curl = Child::spawn({.argv = {"/usr/bin/curl", "-sS", "--fail", "--cacert", g.ca.string(),
                                      "-o", file.string(), "-w", "%{time_total}\n", download_url()},
                             .env = base_env(),
                             .stdout_fd = out.write,
                             .stderr_file = g.scratch / "curl.log"});
  ::close(out.write);
  // The parent's copy of the write end is closed by now; otherwise the pipe would never reach its
  // end if curl exited without printing.
  LineReader reader{out.read};
  auto line = reader.next(600s);
  ::close(out.read);
  auto exit = curl.wait();
  if (exit.code != 0 || !line)
    throw std::runtime_error("curl failed, see " + (g.scratch / "curl.log").string());
  // Linux gives ru_maxrss in KiB, hence the factor 1024 to get bytes.
  return {std::stod(line->text), static_cast<double>(exit.ended_ns - curl.started_ns()) / 1e9,
          static_cast<double>(exit.usage.ru_maxrss) * 1024, cpu_of(exit.usage)};
}

void desktop_downloads(Simulator& sim) {
  std::map<std::uint64_t, std::vector<double>> growth_by_size;
  std::map<std::uint64_t, std::pair<double, double>> seconds_by_size;  // ours, curl
  for (std::uint64_t size : {64 * kMiB, 1024 * kMiB}) {
    sim.download_size(size);
    std::vector<double> ours, theirs, ratio, growth, idle, ours_cpu, curl_cpu;
    // Per candidate, its throughput over curl's in the same round.
    std::vector<std::vector<double>> candidate_ratio(g.candidates.size());
    for (int round = -1; round < g.runs; ++round) {
      // Alternates who goes first: round 0 starts with the installer, round 1 with curl. In round
      // -1 the remainder is -1, not 0, so curl starts the warm-up.
      bool ours_first = round % 2 == 0;
      DesktopDownload mine;
      CurlRun curl;
      for (int turn = 0; turn < 2; ++turn) {
        // True in the first turn when the installer leads and in the second when it does not, so
        // each side runs exactly once per round.
        if ((turn == 0) == ours_first) {
          mine = desktop_download(size, g.installer);
        } else {
          reset_dir(g.scratch / "tmp");
          curl = curl_download(g.scratch / "tmp" / "curl.out");
        }
      }
      reset_dir(g.scratch / "tmp");
      std::vector<double> candidate_seconds;
      for (const auto& candidate : g.candidates) {
        candidate_seconds.push_back(desktop_download(size, candidate.second).seconds);
        reset_dir(g.scratch / "tmp");
      }
      if (round < 0) continue;
      double mine_rate = static_cast<double>(size) / mine.seconds,
             curl_rate = static_cast<double>(size) / curl.seconds;
      for (std::size_t i = 0; i < candidate_seconds.size(); ++i)
        candidate_ratio[i].push_back(curl.seconds / candidate_seconds[i]);
      ours.push_back(mine_rate);
      theirs.push_back(curl_rate);
      ratio.push_back(mine_rate / curl_rate);
      growth.push_back(mine.growth);
      idle.push_back(mine.idle_rss);
      // Scales to CPU seconds per GiB so the two sizes can be compared. At 64 MiB the divisor is
      // 0.0625, so 0.05 s becomes 0.8 s.
      ours_cpu.push_back(mine.cpu / (static_cast<double>(size) / (1024.0 * kMiB)));
      curl_cpu.push_back(curl.cpu / (static_cast<double>(size) / (1024.0 * kMiB)));
      if (g.verbose) {
        std::string parts;
        for (const auto& [name, seconds] : mine.cpu_by_process)
          parts += fmt::format(" {} {:.2f}", name, seconds);
        // Each entry in parts starts with a space; substr(1) drops the first one.
        note(
            fmt::format("desktop {} MiB: ours {:.0f} MiB/s {:.2f} s CPU ({}), curl {:.0f} MiB/s "
                        "{:.2f} s CPU, growth {:.1f} MiB",
                        size / kMiB, mine_rate / kMiB, mine.cpu, parts.substr(1), curl_rate / kMiB,
                        curl.cpu, mine.growth / kMiB));
      }
    }
    // The small download weighs the fixed cost of each download (bridge call, new client, TLS
    // handshake) more, so its target is lower.
    double target = size >= 1024 * kMiB ? 0.95 : 0.9;
    add_row({fmt::format("Desktop download_agent {} MiB, loopback TLS: throughput", size / kMiB),
             fmt::format("{:.0f} MiB/s", median(ours) / kMiB),
             fmt::format("curl -o {:.0f} MiB/s", median(theirs) / kMiB), ratio_with_spread(ratio),
             fmt::format("≥ {:.2g}×", target), judge_spread(ratio, target)});
    if (!g.candidates.empty()) {
      std::string compared = fmt::format(
          "Desktop download {} MiB, installers compared in the same rounds (throughput over "
          "curl's, median of the per-round ratios, min–max): installer {}",
          size / kMiB, ratio_with_spread(ratio));
      for (std::size_t i = 0; i < g.candidates.size(); ++i)
        compared +=
            fmt::format("; {} {}", g.candidates[i].first, ratio_with_spread(candidate_ratio[i]));
      add_detail(compared + ".");
      note(compared);
    }
    growth_by_size[size] = growth;
    // Seconds are derived back from the median throughput, the input for the fixed-cost
    // calculation after the loop.
    seconds_by_size[size] = {static_cast<double>(size) / median(ours),
                             static_cast<double>(size) / median(theirs)};
    auto growth_mib = growth;
    for (auto& x : growth_mib) x /= kMiB;
    add_detail(
        fmt::format("Desktop download {} MiB: UI process idle RSS {:.1f} MiB; peak growth {:.1f} "
                    "MiB ({} MiB); CPU per GiB "
                    "(user + system) ours {:.2f} s (UI, web and network processes), curl {:.2f} s; "
                    "throughput ours {} MiB/s, "
                    "curl {} MiB/s.",
                    size / kMiB, median(idle) / kMiB, median(growth) / kMiB,
                    spread(growth_mib, "{:.1f}"), median(ours_cpu), median(curl_cpu),
                    spread(
                        [&] {
                          auto v = ours;
                          for (auto& x : v) x /= kMiB;
                          return v;
                        }(),
                        "{:.0f}"),
                    spread(
                        [&] {
                          auto v = theirs;
                          for (auto& x : v) x /= kMiB;
                          return v;
                        }(),
                        "{:.0f}")));
  }
  // These keys must equal the sizes in the loop above; a missing one would be silently created as
  // an empty vector.
  double small = median(growth_by_size[64 * kMiB]), large = median(growth_by_size[1024 * kMiB]);
  // Flat: the larger download may not need more than 2 MiB beyond the smaller one.
  bool flat = large - small < 2.0 * kMiB;
  // The limit of 16e6 is in decimal bytes and applies to both sizes, while the flatness margin is
  // in MiB. All three conditions must hold.
  add_row({"Desktop download: peak RSS growth of the UI process, 64 MiB → 1 GiB",
           fmt::format("{:.1f} → {:.1f} MiB", small / kMiB, large / kMiB),
           "the same process at 64 MiB", fmt::format("{:.2f}×", large / small),
           "< 16 MB, flat (Δ < 2 MiB)", yes_no(large < 16e6 && small < 16e6 && flat)});
  // Time = fixed cost + size / rate, solved from the two sizes.
  auto fixed = [&](int who) {
    auto pick = [&](std::uint64_t size) {
      return who == 0 ? seconds_by_size[size].first : seconds_by_size[size].second;
    };
    double rate =
        static_cast<double>(1024 * kMiB - 64 * kMiB) / (pick(1024 * kMiB) - pick(64 * kMiB));
    return (pick(64 * kMiB) - static_cast<double>(64 * kMiB) / rate) * 1e3;
  };
  add_detail(
      fmt::format("Desktop download, fixed cost per download (from the two sizes): ours {:.0f} ms "
                  "(bridge call, a new client, "
                  "TLS handshake against the built-in roots), curl {:.0f} ms.",
                  fixed(0), fixed(1)));
}

}  // namespace bench
