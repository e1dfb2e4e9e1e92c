// The console mode with fake package tools: the download against curl, and a full enrolment
// against the same requests made by enrol-with-curl.
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "benchmarks.hpp"
#include "proc.hpp"
#include "results.hpp"
#include "settings.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace bench {
namespace {

// Writes shell scripts under the names of the system's package tools; headless() puts their
// directory first in PATH, so a lookup by name finds these before the real ones. Each call writes
// them again, truncating what the last one left.
fs::path fake_tools() {
  fs::path dir = g.scratch / "bin";
  fs::create_directories(dir);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream{dir / name} << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  };
  // Prints 0 whatever it is asked, so a caller that reads its user id from this tool sees root's.
  tool("id", "echo 0");
  // The package managers report success and change nothing on the machine, which leaves their own
  // work out of the timings.
  for (const char* name : {"apt-get", "dpkg", "dnf", "yum", "rpm"}) tool(name, "exit 0");
  // The installer counts an install only when the archive's package is found installed after it.
  tool("dpkg-deb",
       "shift 2; for f; do case $f in Package) v=kaldo-bench-agent ;; *) v=1.0 ;; esac; "
       "if [ $# -gt 1 ]; then echo \"$f: $v\"; else echo \"$v\"; fi; done");
  // Gives the same answer for any package. Its version agrees with dpkg-deb above, where each
  // field but Package yields 1.0: with the fields Package and Version it prints "Package:
  // kaldo-bench-agent" and "Version: 1.0", with Version alone just "1.0".
  tool("dpkg-query", "echo 'installed 1.0'");
  return dir;
}

// One run of an installer: times in seconds, memory in bytes.
struct Headless {
  // From the line "Lade Agent" to "Installiere Agent"; 0 when a run prints neither, as the
  // difference of two zeros.
  double download_seconds = 0;
  // From spawn to exit, so it includes process start and library loading, which download_seconds
  // leaves out.
  double wall_seconds = 0;
  double peak_rss = 0;  // VmHWM when the download is done ("Installiere"), its own memory's peak
  double idle_rss = 0;  // VmHWM at its first line: started, libraries loaded, nothing fetched
  // Each stdout line's first word with the seconds since spawn, then "exit".
  std::vector<std::pair<std::string, double>> lines;
};

// Runs an installer once, to its end, and takes the measurements from its stdout as the lines
// arrive. A non-zero exit throws, so a failed run never enters a median. The candidates go through
// the same path with their own binary as `installer`.
Headless headless(const std::vector<std::string>& args, const fs::path& installer = g.installer) {
  reset_dir(g.scratch / "tmp");
  auto env = base_env();
  env["PATH"] = fake_tools().string() + ":" + env["PATH"];
  std::vector<std::string> argv{installer.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The parent's write end is closed straight after the spawn: while it stayed open, the read loop
  // would get no end of file when the child exits.
  Pipe out = make_pipe();
  Child child = Child::spawn({.argv = argv,
                              .env = env,
                              .stdout_fd = out.write,
                              .stderr_file = g.scratch / "headless.log"});
  ::close(out.write);
  LineReader reader{out.read};
  std::int64_t download_start = 0, download_end = 0;
  double peak_rss = 0, idle_rss = 0;
  std::vector<std::pair<std::string, double>> lines;
  auto since_spawn = [&](std::int64_t at_ns) {
    return static_cast<double>(at_ns - child.started_ns()) / 1e9;
  };
  // Read from /proc while it runs: ru_maxrss would also hold our own memory's peak, which a
  // posix_spawn child shares until its exec.
  auto peak = [&] { return static_cast<double>(status_bytes(child.pid(), "VmHWM").value_or(0)); };
  while (auto line = reader.next(600s)) {
    // `lines` is filled at the end of the loop body, so it is empty only for the first line; later
    // ones must not overwrite the idle value.
    if (lines.empty()) idle_rss = peak();
    if (line->text.starts_with("Lade Agent")) download_start = line->at_ns;
    if (line->text.starts_with("Installiere Agent")) {
      download_end = line->at_ns;
      // Has to be read at this line and not after the loop, when the process may be gone from
      // /proc and the high-water mark would include the install step.
      peak_rss = peak();
    }
    // A line without a space is kept whole, since find() then gives npos and substr() takes
    // everything; "Lade Agent 1.0" becomes "Lade".
    lines.emplace_back(line->text.substr(0, line->text.find(' ')), since_spawn(line->at_ns));
  }
  ::close(out.read);
  // Waits only after stdout has been read to its end; the other way round, a child blocked on a
  // full pipe would never exit.
  auto exit = child.wait();
  if (exit.code != 0)
    throw std::runtime_error("the headless run failed, see " +
                             (g.scratch / "headless.log").string());
  // Closes the list, so that the time after the last printed line counts as a step of its own in
  // enrolment().
  lines.emplace_back("exit", since_spawn(exit.ended_ns));
  return {static_cast<double>(download_end - download_start) / 1e9, since_spawn(exit.ended_ns),
          peak_rss, idle_rss, std::move(lines)};
}

}  // namespace

// Records which of the three paths exist before a benchmark can create them, and the file's
// content; the destructor needs these answers from before the run to put back exactly that state.
DeviceIdGuard::DeviceIdGuard() {
  existed_ = fs::exists(kFile);
  dir_existed_ = fs::exists(kDir);
  root_existed_ = fs::exists(kRoot);
  if (existed_) {
    std::ifstream in{kFile};
    saved_.assign(std::istreambuf_iterator<char>{in}, {});
  }
}

DeviceIdGuard::~DeviceIdGuard() {
  // Takes the errors of remove(): the overloads without it throw, and an exception leaving a
  // destructor ends the program.
  std::error_code ignored;
  if (existed_) {
    std::ofstream{kFile} << saved_;
  } else {
    // From the inside out, because remove() deletes a directory only when it is empty. One that
    // has gained other entries stays, and so does one that was there before.
    fs::remove(kFile, ignored);
    if (!dir_existed_) fs::remove(kDir, ignored);
    if (!root_existed_) fs::remove(kRoot, ignored);
  }
}

// Times the same download four ways in each round and compares within the round, so that a slow
// spell of the machine touches both sides of a ratio.
void headless_download(Simulator& sim) {
  const std::uint64_t size = g.headless_mib * kMiB;
  sim.download_size(size);
  std::vector<double> idle;
  std::vector<double> ours, theirs, ratio, rss, sequential, piped;
  std::vector<std::vector<double>> candidate_ratio(g.candidates.size());
  const fs::path out = g.scratch / "tmp" / "curl.out";
  // Round -1 is a warm-up: everything runs, but nothing is recorded. With g.runs at 5, six rounds
  // run and five count.
  for (int round = -1; round < g.runs; ++round) {
    Headless mine;
    CurlRun curl;
    VerifiedRun one_after_other, side_by_side;
    // The order rotates so that drift hits all alike.
    for (int turn = 0; turn < 4; ++turn) {
      reset_dir(g.scratch / "tmp");
      // Round -1 begins with case 0, round 0 with case 1 and goes on 2, 3, 0; after four rounds
      // each variant has held each position once.
      switch ((turn + round + 1) % 4) {
        case 0:
          mine = headless({"--code", kCode});
          break;
        case 1:
          curl = curl_download(out);
          break;
        case 2:
          one_after_other = verified_download(out, size, false);
          break;
        case 3:
          side_by_side = verified_download(out, size, true);
          break;
      }
    }
    reset_dir(g.scratch / "tmp");
    // The candidates run after the four turns, in a fixed order, and are set against this round's
    // curl time.
    std::vector<double> candidate_seconds;
    for (const auto& candidate : g.candidates)
      candidate_seconds.push_back(headless({"--code", kCode}, candidate.second).download_seconds);
    // Must stay ahead of every push_back below: the vectors grow together, and index i means the
    // same round in all of them.
    if (round < 0) continue;
    for (std::size_t i = 0; i < candidate_seconds.size(); ++i)
      candidate_ratio[i].push_back(curl.seconds / candidate_seconds[i]);
    ours.push_back(mine.download_seconds);
    theirs.push_back(curl.seconds);
    sequential.push_back(one_after_other.seconds);
    piped.push_back(side_by_side.seconds);
    // Curl's time over ours, so above 1 means ours is faster: 2.0 s against 1.6 s gives 1.25.
    ratio.push_back(curl.seconds / mine.download_seconds);
    rss.push_back(mine.peak_rss);
    idle.push_back(mine.idle_rss);
    if (g.verbose)
      note(fmt::format("headless download: ours {:.3f} s, curl {:.3f} s, peak RSS {:.1f} MiB",
                       mine.download_seconds, curl.seconds, mine.peak_rss / kMiB));
  }
  add_row({fmt::format("Headless download {} MiB: time (as throughput ratio)", g.headless_mib),
           fmt::format("{:.2f} s", median(ours)), fmt::format("curl -o {:.2f} s", median(theirs)),
           ratio_with_spread(ratio), "≥ 0.9×", judge_spread(ratio, 0.9)});
  // The peers that take the SHA-256 as well; the faster of the two is the row's reference.
  const bool piped_faster = median(piped) < median(sequential);
  // One peer is chosen by its median for all rounds, even if the other won a single one; on equal
  // medians it is the sequential one.
  const auto& peer = piped_faster ? piped : sequential;
  std::vector<double> to_peer;
  for (std::size_t i = 0; i < ours.size(); ++i) to_peer.push_back(peer[i] / ours[i]);
  add_row({"… against the faster peer that also takes the SHA-256 (wall time)",
           fmt::format("{:.2f} s", median(ours)),
           fmt::format("{} {:.2f} s",
                       piped_faster ? "curl \\| tee \\| sha256sum" : "curl -o && sha256sum",
                       median(peer)),
           ratio_with_spread(to_peer), "≥ 1.0×", judge_spread(to_peer, 1.0)});
  if (!g.candidates.empty()) {
    std::string compared = fmt::format(
        "Headless download {} MiB, installers compared in the same rounds (time as throughput "
        "over curl's, median of the per-round ratios, min–max): installer {}",
        g.headless_mib, ratio_with_spread(ratio));
    for (std::size_t i = 0; i < g.candidates.size(); ++i)
      compared +=
          fmt::format("; {} {}", g.candidates[i].first, ratio_with_spread(candidate_ratio[i]));
    add_detail(compared + ".");
    note(compared);
  }
  // What the process holds beyond the package and its own start: a peak of 90 MiB with a 64 MiB
  // package and 20 MiB idle leaves 6 MiB. Computed in double because it can be negative. The limit
  // of 16e6 bytes is decimal, about 15.3 MiB, while the row prints MiB.
  double overhead = median(rss) - static_cast<double>(size) - median(idle);
  add_row({fmt::format("Headless download {} MiB: peak RSS", g.headless_mib),
           fmt::format("{:.1f} MiB", median(rss) / kMiB),
           fmt::format("package {} MiB + the process before its first request {:.1f} MiB",
                       g.headless_mib, median(idle) / kMiB),
           fmt::format("{:.2f}× ({:+.1f} MiB)",
                       median(rss) / (static_cast<double>(size) + median(idle)), overhead / kMiB),
           "≈ package + small constant (< 16 MB more)", yes_no(overhead < 16e6)});
  add_detail(
      fmt::format("Headless download {} MiB: peak RSS as /proc/PID/status VmHWM of the running "
                  "process, at its first line (the binary with all its libraries loaded, nothing "
                  "fetched) and once the download is in (\"Installiere Agent …\"); time from the "
                  "line \"Lade Agent …\" to \"Installiere Agent …\" on "
                  "stdout, ours {} s, curl {} s; curl -o && sha256sum {} s, curl | tee | "
                  "sha256sum {} s (spawn to the last exit).",
                  g.headless_mib, spread(ours, "{:.2f}"), spread(theirs, "{:.2f}"),
                  spread(sequential, "{:.2f}"), spread(piped, "{:.2f}")));
}

// Compares whole processes, spawn to exit, for the installer and the curl script, and splits the
// installer's time by its progress lines.
void enrolment(Simulator& sim) {
  sim.scenario(json::object());
  fs::path script = g.source / "bench" / "enrol-with-curl";
  std::vector<double> ours, theirs, ratio, startup;
  std::vector<std::vector<double>> candidate_ratio(g.candidates.size());
  // Per step, from one progress line to the next: its name and each round's milliseconds.
  std::vector<std::pair<std::string, std::vector<double>>> steps;
  for (int round = -1; round < g.runs; ++round) {
    double mine = 0, reference = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // Decides who goes first: ours in even rounds, the script in odd ones and in the warm-up, as
      // -1 % 2 is -1 in C++.
      if ((turn == 0) == (round % 2 == 0)) {
        Headless run = headless({"--code", kCode});
        mine = run.wall_seconds;
        if (round >= 0) {
          // The first counted run names the steps: the lines "Lade", "Installiere" and "exit" give
          // "spawn → Lade", "Lade → Installiere" and "Installiere → exit".
          if (steps.empty()) {
            std::string before = "spawn";
            for (const auto& [word, at] : run.lines) {
              steps.push_back({before + " → " + word, {}});
              before = word;
            }
          }
          // Values are added to the steps by index, so a run with more or fewer lines would land
          // in the wrong ones or read past the end.
          if (steps.size() != run.lines.size())
            throw std::runtime_error("the enrolment printed other lines than before");
          double before = 0;
          for (std::size_t i = 0; i < steps.size(); ++i) {
            // Times since spawn become gaps: lines at 0.10 s and 0.35 s give 100 ms and 250 ms.
            steps[i].second.push_back((run.lines[i].second - before) * 1e3);
            before = run.lines[i].second;
          }
        }
        // A separate process, started after `mine` was taken, so it adds nothing to the
        // enrolment's time.
        if (round >= 0) startup.push_back(headless({"--help"}).wall_seconds);
      } else {
        reset_dir(g.scratch / "tmp");
        Child child = Child::spawn({.argv = {"/bin/sh", script.string(), g.ca.string(), base_url(),
                                             kCode, (g.scratch / "tmp").string()},
                                    .env = base_env(),
                                    .stderr_file = g.scratch / "enrol-with-curl.log"});
        auto exit = child.wait();
        if (exit.code != 0) throw std::runtime_error("the curl enrolment failed");
        reference = static_cast<double>(exit.ended_ns - child.started_ns()) / 1e9;
      }
    }
    std::vector<double> candidate_seconds;
    for (const auto& candidate : g.candidates)
      candidate_seconds.push_back(headless({"--code", kCode}, candidate.second).wall_seconds);
    if (round < 0) continue;
    ours.push_back(mine);
    theirs.push_back(reference);
    // The other way up from the download's ratio: time over time, so lower is better, and 300 ms
    // against 600 ms gives 0.5.
    ratio.push_back(mine / reference);
    for (std::size_t i = 0; i < candidate_seconds.size(); ++i)
      candidate_ratio[i].push_back(candidate_seconds[i] / reference);
  }
  if (!g.candidates.empty()) {
    std::string compared = fmt::format(
        "Full enrolment, installers compared in the same rounds (time over the curl script's, "
        "median of the per-round ratios, min–max): installer {}",
        ratio_with_spread(ratio));
    for (std::size_t i = 0; i < g.candidates.size(); ++i)
      compared +=
          fmt::format("; {} {}", g.candidates[i].first, ratio_with_spread(candidate_ratio[i]));
    add_detail(compared + ".");
    note(compared);
  }
  add_row({"Full headless enrolment (fake package tools): wall time",
           fmt::format("{:.0f} ms", median(ours) * 1e3),
           fmt::format("curl script {:.0f} ms", median(theirs) * 1e3), ratio_with_spread(ratio),
           "≤ 0.6×", judge_spread_at_most(ratio, 0.6)});
  // Takes a copy, so the vectors themselves stay in seconds for the medians, which are scaled
  // separately.
  auto ms = [](std::vector<double> v) {
    for (auto& x : v) x *= 1e3;
    return v;
  };
  add_detail(
      fmt::format("Full enrolment: ours {} ms, curl script {} ms. Of ours, starting the process "
                  "and loading its libraries "
                  "(`--help`, spawn → exit) takes {:.0f} ms ({} ms).",
                  spread(ms(ours), "{:.0f}"), spread(ms(theirs), "{:.0f}"), median(startup) * 1e3,
                  spread(ms(startup), "{:.0f}")));
  // Where the time goes: from spawn to each progress line and to the exit (the root step, the
  // installed report and the journal record run between "Installiere" and "Fertig").
  std::string per_step;
  // Each step has its own median, so the figures need not add up to the median of the whole
  // enrolment.
  for (const auto& [name, values] : steps)
    per_step += fmt::format("; {} {:.1f} ({})", name, median(values), spread(values, "{:.1f}"));
  // substr(2) drops the leading "; " and would throw on an empty string, which is what remains
  // when no round was counted.
  if (!per_step.empty())
    add_detail("Full enrolment, ours per step, ms (median, min–max): " + per_step.substr(2) + ".");
}

}  // namespace bench
