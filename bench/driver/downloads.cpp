// download_agent in a fresh installer window against curl into the same folder, at 64 MiB and
// 1 GiB, on loopback and across a link of a real size (link.cpp); curl_download and
// verified_download are also the headless rows' references.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmarks.hpp"
#include "link.hpp"
#include "probed.hpp"
#include "proc.hpp"
#include "results.hpp"
#include "settings.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace bench {
namespace {

// Times one download through the installer window, through plain curl and through two
// curl-plus-sha256sum peers, in rotating order within each round. The two public entry points set
// the simulator's body size, let download_rounds() collect seconds, CPU and memory per round, and
// hand the result to report(), which writes rows and details. The size set on the simulator must
// equal the one passed to the rounds, because desktop_download() and verified_download() throw on
// any other. A Setting says in which network namespace the clients run and which throughput they
// are held to.
double cpu_of(const rusage& usage) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The result travels back through the window title, which desktop_download() receives as a "title"
// event. A failed call is caught and sent as `err`, so it is reported at once instead of leaving
// the driver to wait. The doubled braces are fmt escapes, and dumping the URL as JSON yields a
// quoted string literal for the script.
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

// The time runs from the "eval" event to the "title" event. The memory figures cover the window's
// own process only, while the CPU figures cover its whole process tree.
struct DesktopDownload {
  double seconds = 0;
  double growth = 0;  // peak RSS over the idle RSS just before, bytes
  double idle_rss = 0;
  double cpu = 0;  // user + system seconds of the UI, web and network processes meanwhile
  std::map<std::string, double> cpu_by_process;
};

// CPU seconds (user + system) of the program and every process below it, by process name.
std::map<std::string, double> tree_cpu(pid_t root) {
  std::map<std::string, double> by_name;
  // Adds up processes that share a name: two of them with 1.5 s and 0.5 s make one entry of 2.0 s.
  for (pid_t pid : process_tree(root)) by_name[process_name(pid)] += cpu_seconds(pid);
  return by_name;
}
double total_of(const std::map<std::string, double>& by_name) {
  double total = 0;
  for (const auto& [name, seconds] : by_name) total += seconds;
  return total;
}

// Opens a new window for each call, takes the baselines, hands over the script and follows the
// events until the title arrives. Throws if the window ends early, the command fails or the file
// has another size, so a returned time belongs to a finished download.
DesktopDownload desktop_download(std::uint64_t size, const fs::path& installer) {
  reset_dir(g.scratch / "tmp");
  std::optional<Probed> window;
  start_ready(window, {installer.string()}, true);
  Probed& probed = *window;
  // Gives start-up work a second to die down before the idle baselines are taken.
  std::this_thread::sleep_for(1s);
  pid_t pid = probed.child().pid();
  // VmHWM is the highest RSS since the process began or since the last reset. Without this reset a
  // peak from start-up could pass for one of the download.
  if (!reset_peak_rss(pid)) throw std::runtime_error("cannot reset the peak RSS (needs root)");
  double idle = static_cast<double>(status_bytes(pid, "VmRSS").value_or(0));
  auto cpu_before = tree_cpu(pid);
  probed.run_script(download_script());
  std::int64_t started = 0;
  while (true) {
    // The 600 s apply to each wait for an event, not to the download as a whole.
    auto event = probed.next(600s);
    if (!event) {
      // Its events end with the window: say how, a crash reads differently from a kill.
      auto exit = probed.child().wait_for(2s);
      // The order of the cases matters: exit may be dereferenced only after the first one, and a
      // code below 0 means there was no exit status. A window that died of SIGSEGV reads "ended by
      // signal 11".
      throw std::runtime_error(fmt::format(
          "the desktop download did not finish ({})",
          !exit               ? "the window still runs"
          : exit->code >= 0   ? fmt::format("the window exited with status {}", exit->code)
          : exit->signal != 0 ? fmt::format("the window was ended by signal {}", exit->signal)
                              : "the window is gone"));
    }
    // The clock starts at the stamp of the event, not when this loop gets round to reading it.
    if (event->name == "eval") started = event->at_ns;
    if (event->name != "title") continue;
    auto result = json::parse(event->text);
    if (!result.contains("ok")) throw std::runtime_error("download_agent failed: " + event->text);
    // Read while the window is still alive, as its status goes with the process. With 120 MiB idle
    // and a peak of 131 MiB the growth is 11 MiB.
    double peak = static_cast<double>(status_bytes(pid, "VmHWM").value_or(0));
    auto cpu_by_process = tree_cpu(pid);
    // Leaves only the CPU time spent since the baseline. A process name that was not there before
    // is looked up as 0 and so counts in full.
    for (auto& [name, seconds] : cpu_by_process) seconds -= cpu_before[name];
    double cpu = total_of(cpu_by_process);
    auto file = fs::path{result["ok"].get<std::string>()};
    // Compares the length only; the digest check is made for the curl peers, in
    // verified_download().
    if (fs::file_size(file) != size)
      throw std::runtime_error("the downloaded file has the wrong size");
    return {static_cast<double>(event->at_ns - started) / 1e9, peak - idle, idle, cpu,
            cpu_by_process};
  }
}

// The SHA-256 of what the simulator serves for `size` (its generated body: byte i is i % 251).
const std::string& served_digest(std::uint64_t size) {
  // Hashing 1 GiB takes a while, so each size is computed once. The references handed out stay
  // valid because a map does not move its elements when others are added.
  static std::map<std::uint64_t, std::string> known;
  if (auto it = known.find(size); it != known.end()) return it->second;
  // A whole number of periods, so every block starts the pattern at 0.
  std::vector<unsigned char> block(251 * 4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i % 251);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  // For 1 MiB the first pass takes the whole block of 1,028,096 bytes and the second the remaining
  // 20,480, again from the start of the block. That is right because the block length is a
  // multiple of 251.
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    EVP_DigestUpdate(context, block.data(), n);
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  // The assignment yields the string stored in the map, so the returned reference does not point
  // at the local `hex`.
  return known[size] = hex;
}

// `output` says where the body goes; with an empty list curl writes it to stdout, which the piped
// peer relies on. --fail turns an HTTP error status into a failing exit code, so an error page is
// not timed as a download. The caller still has to close its own copy of stdout_fd.
Child spawn_curl(const std::vector<std::string>& output, int stdout_fd) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--fail", "--cacert", g.ca.string()};
  argv.insert(argv.end(), output.begin(), output.end());
  argv.push_back(download_url());
  return Child::spawn({.argv = argv,
                       .env = base_env(),
                       .stdout_fd = stdout_fd,
                       .stderr_file = g.scratch / "curl.log"});
}

// Where one set of download rounds runs.
struct Setting {
  std::string name;          // in the rows: "loopback TLS"
  int client_netns;          // the clients run in this network namespace; -1: the driver's own
  double curl_target;        // throughput against curl -o, at 64 MiB
  double curl_target_large;  // … and at 1 GiB
};

// Seconds of every counted round, and what the details need.
struct Rounds {
  // Entry i of every vector comes from the same counted round, which the per-round ratios depend
  // on. `curl` holds curl's own time_total and `curl_wall` the time from spawn to exit of the same
  // run.
  std::vector<double> ours, curl, curl_wall, sequential, piped;
  std::vector<double> growth, idle;
  std::vector<double> ours_cpu, curl_cpu, sequential_cpu, piped_cpu;  // seconds per GiB
  std::vector<std::vector<double>> candidates;                        // seconds, per candidate
};

Rounds download_rounds(std::uint64_t size, const Setting& where) {
  served_digest(size);  // before the clock runs
  Rounds r;
  r.candidates.resize(g.candidates.size());
  // Scales CPU time to one GiB so that both sizes compare: 64 MiB is 0.0625 GiB, so 0.05 s of CPU
  // becomes 0.8 s per GiB.
  const double gib = static_cast<double>(size) / (1024.0 * kMiB);
  const fs::path out = g.scratch / "tmp" / "curl.out";
  for (int round = -1; round < g.runs; ++round) {
    std::optional<InNetns> inside;
    // The clients are spawned while `inside` lives and inherit its network namespace. It ends with
    // the round, also when a download throws.
    if (where.client_netns >= 0) inside.emplace(where.client_netns);
    DesktopDownload mine;
    CurlRun curl;
    VerifiedRun sequential, piped;
    // Round -1 warms the caches and is not counted; the order rotates so drift hits all alike.
    for (int turn = 0; turn < 4; ++turn) {
      // Round -1 runs the cases 0, 1, 2, 3, round 0 runs 1, 2, 3, 0 and round 1 runs 2, 3, 0, 1.
      // Each round visits each case exactly once, so all four results are filled when the turns
      // are over.
      switch ((turn + round + 1) % 4) {
        case 0:
          mine = desktop_download(size, g.installer);
          break;
        case 1:
          reset_dir(g.scratch / "tmp");
          curl = curl_download(out);
          break;
        case 2:
          reset_dir(g.scratch / "tmp");
          sequential = verified_download(out, size, false);
          break;
        case 3:
          reset_dir(g.scratch / "tmp");
          piped = verified_download(out, size, true);
          break;
      }
      // Clears the finished download away before the next client writes its own, which matters at
      // 1 GiB each.
      reset_dir(g.scratch / "tmp");
    }
    std::vector<double> candidate_seconds;
    // Run after the four turns, in the order of g.candidates; report() uses the same index to find
    // the name.
    for (const auto& candidate : g.candidates) {
      candidate_seconds.push_back(desktop_download(size, candidate.second).seconds);
      reset_dir(g.scratch / "tmp");
    }
    if (round < 0) continue;
    for (std::size_t i = 0; i < candidate_seconds.size(); ++i)
      r.candidates[i].push_back(candidate_seconds[i]);
    r.ours.push_back(mine.seconds);
    r.curl.push_back(curl.seconds);
    r.curl_wall.push_back(curl.wall);
    r.sequential.push_back(sequential.seconds);
    r.piped.push_back(piped.seconds);
    r.growth.push_back(mine.growth);
    r.idle.push_back(mine.idle_rss);
    r.ours_cpu.push_back(mine.cpu / gib);
    r.curl_cpu.push_back(curl.cpu / gib);
    r.sequential_cpu.push_back(sequential.cpu / gib);
    r.piped_cpu.push_back(piped.cpu / gib);
    if (g.verbose) {
      std::string parts;
      // Each part starts with a space, and substr(1) below drops the first one. It needs at least
      // one process in the map, as it throws on an empty text.
      for (const auto& [name, seconds] : mine.cpu_by_process)
        parts += fmt::format(" {} {:.2f}", name, seconds);
      auto rate = [&](double seconds) { return static_cast<double>(size) / seconds / kMiB; };
      note(fmt::format(
          "desktop {} MiB, {}: ours {:.0f} MiB/s {:.2f} s CPU ({}), curl {:.0f} MiB/s {:.2f} s "
          "CPU, curl && sha256sum {:.0f} MiB/s, curl | tee | sha256sum {:.0f} MiB/s, growth "
          "{:.1f} MiB",
          size / kMiB, where.name, rate(mine.seconds), mine.cpu, parts.substr(1),
          rate(curl.seconds), curl.cpu, rate(sequential.seconds), rate(piped.seconds),
          mine.growth / kMiB));
    }
  }
  return r;
}

// Per round, `reference` seconds over `ours` seconds: our throughput over the reference's.
std::vector<double> throughput_ratios(const std::vector<double>& ours,
                                      const std::vector<double>& reference) {
  // The size cancels out, so seconds are enough, and the quotient is turned round to make larger
  // better: 2.0 s of ours against 1.8 s of curl is 0.90. `reference` must be at least as long as
  // `ours`.
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size(); ++i) ratio.push_back(reference[i] / ours[i]);
  return ratio;
}

// MiB/s of each round, for the details.
std::string rates(std::uint64_t size, const std::vector<double>& seconds) {
  std::vector<double> v;
  for (double s : seconds) v.push_back(static_cast<double>(size) / s / kMiB);
  return fmt::format("{:.0f} MiB/s ({})", median(v), spread(v, "{:.0f}"));
}

// Writes one row against plain curl and one against the better verifying peer, then the comparison
// of the candidates, if there are any, and two details with the figures behind the rows.
void report(std::uint64_t size, const Setting& where, const Rounds& r) {
  auto rate = [&](const std::vector<double>& seconds) {
    return static_cast<double>(size) / median(seconds) / kMiB;
  };
  // The ratio column is the median of these per-round values, so it need not equal the quotient of
  // the two rates printed beside it.
  std::vector<double> ratio = throughput_ratios(r.ours, r.curl);
  // With the sizes in use, 64 MiB takes the first target and 1 GiB the second.
  double target = size >= 1024 * kMiB ? where.curl_target_large : where.curl_target;
  add_row({fmt::format("Desktop download_agent {} MiB, {}: throughput", size / kMiB, where.name),
           fmt::format("{:.0f} MiB/s", rate(r.ours)),
           fmt::format("curl -o {:.0f} MiB/s", rate(r.curl)), ratio_with_spread(ratio),
           fmt::format("≥ {:.2g}×", target), judge_spread(ratio, target)});

  // The peers that take the SHA-256 as well; the faster of the two is the row's reference.
  bool piped_faster = median(r.piped) < median(r.sequential);
  // Escaped: the name stands in a cell of the markdown table.
  const char* peer = piped_faster ? "curl \\| tee \\| sha256sum" : "curl -o && sha256sum";
  // The peer is chosen once, by its median over all rounds, and every round is then compared with
  // that same peer. On a tie it is the sequential one.
  std::vector<double> to_peer = throughput_ratios(r.ours, piped_faster ? r.piped : r.sequential);
  add_row({"… against the faster peer that also takes the SHA-256 (wall time)",
           fmt::format("{:.0f} MiB/s", rate(r.ours)),
           fmt::format("{} {:.0f} MiB/s", peer, rate(piped_faster ? r.piped : r.sequential)),
           ratio_with_spread(to_peer), "≥ 1.0×", judge_spread(to_peer, 1.0)});

  if (!g.candidates.empty()) {
    std::string compared = fmt::format(
        "Desktop download {} MiB, {}, installers compared in the same rounds (throughput over "
        "curl's, median of the per-round ratios, min–max): installer {}",
        size / kMiB, where.name, ratio_with_spread(ratio));
    for (std::size_t i = 0; i < g.candidates.size(); ++i)
      compared += fmt::format("; {} {}", g.candidates[i].first,
                              ratio_with_spread(throughput_ratios(r.candidates[i], r.curl)));
    add_detail(compared + ".");
    note(compared);
  }
  auto growth_mib = r.growth;
  for (auto& x : growth_mib) x /= kMiB;
  add_detail(fmt::format(
      "Desktop download {} MiB, {}: UI process idle RSS {:.1f} MiB; peak growth {:.1f} MiB ({} "
      "MiB); CPU per GiB (user + system) ours {:.2f} s (UI, web and network processes), curl "
      "{:.2f} s; throughput ours {}, curl -o {} by its time_total.",
      size / kMiB, where.name, median(r.idle) / kMiB, median(r.growth) / kMiB,
      spread(growth_mib, "{:.1f}"), median(r.ours_cpu), median(r.curl_cpu), rates(size, r.ours),
      rates(size, r.curl)));
  std::vector<double> start_ms;
  // What time_total leaves out of a curl run: 0.130 s of wall time with a time_total of 0.118 s is
  // 12 ms.
  for (std::size_t i = 0; i < r.curl.size(); ++i)
    start_ms.push_back((r.curl_wall[i] - r.curl[i]) * 1e3);
  add_detail(fmt::format(
      "Desktop download {} MiB, {}, peers that take the SHA-256 too, timed from spawning curl to "
      "the end of sha256sum (process starts included): curl -o && sha256sum {}, CPU per GiB "
      "{:.2f} s, ours against it {}; curl | tee | sha256sum {}, CPU per GiB {:.2f} s, ours "
      "against it {}. curl -o from spawn to exit {} (ours against that {}); its time_total, the "
      "reference of the row above, leaves out {:.0f} ms ({} ms) of process start. Ours runs from "
      "handing the page its script to the result, without the window's start.",
      size / kMiB, where.name, rates(size, r.sequential), median(r.sequential_cpu),
      ratio_with_spread(throughput_ratios(r.ours, r.sequential)), rates(size, r.piped),
      median(r.piped_cpu), ratio_with_spread(throughput_ratios(r.ours, r.piped)),
      rates(size, r.curl_wall), ratio_with_spread(throughput_ratios(r.ours, r.curl_wall)),
      median(start_ms), spread(start_ms, "{:.0f}")));
}

}  // namespace

CurlRun curl_download(const fs::path& file) {
  Pipe out = make_pipe();
  // The body goes to the file, so the pipe carries nothing but the time that -w prints after the
  // transfer.
  Child curl = spawn_curl({"-o", file.string(), "-w", "%{time_total}\n"}, out.write);
  ::close(out.write);
  LineReader reader{out.read};
  // The driver's own write end is closed by now. If it were still open, a curl that died without
  // printing would not end the read, and the wait would last the full 600 s.
  auto line = reader.next(600s);
  ::close(out.read);
  auto exit = curl.wait();
  if (exit.code != 0 || !line)
    throw std::runtime_error("curl failed, see " + (g.scratch / "curl.log").string());
  // Linux gives ru_maxrss in KiB, hence the factor 1024.
  return {std::stod(line->text), static_cast<double>(exit.ended_ns - curl.started_ns()) / 1e9,
          static_cast<double>(exit.usage.ru_maxrss) * 1024, cpu_of(exit.usage)};
}

// Both forms run the same steps of accounting: the clock goes from curl's start to the latest end
// of a process, CPU times add up, and the peak RSS is that of the largest process. The final check
// covers both the file and the digest.
VerifiedRun verified_download(const fs::path& file, std::uint64_t size, bool piped) {
  VerifiedRun run;
  std::int64_t started = 0, ended = 0;
  std::optional<LineReader::Line> line;
  // Called once for every process, with its exit. Any failure throws, so a curl that breaks off in
  // the pipe is noticed even though tee and sha256sum finish normally on the shortened input.
  auto account = [&](Child::Exit exit, const char* what) {
    if (exit.code != 0)
      throw std::runtime_error(
          fmt::format("{} failed, see {}", what, (g.scratch / "curl.log").string()));
    // The processes of the pipe need not end in the order in which they are waited for, so the
    // latest stamp is kept.
    ended = std::max(ended, exit.ended_ns);
    run.cpu += cpu_of(exit.usage);
    run.peak_rss = std::max(run.peak_rss, static_cast<double>(exit.usage.ru_maxrss) * 1024);
  };
  Pipe digest = make_pipe();
  if (piped) {
    // As a shell runs `curl … | tee FILE | sha256sum`: all three at once.
    Pipe body = make_pipe(), copy = make_pipe();
    Child curl = spawn_curl({}, body.write);
    started = curl.started_ns();
    ::close(body.write);
    // Once a child has its ends of the pipes, the driver closes its own copies. tee sees the end
    // of the body only when the last write end is gone, and sha256sum prints only after tee's end
    // is closed in turn.
    Child tee = Child::spawn({.argv = {"/usr/bin/tee", file.string()},
                              .env = base_env(),
                              .stdin_fd = body.read,
                              .stdout_fd = copy.write,
                              .stderr_file = g.scratch / "curl.log"});
    ::close(body.read);
    ::close(copy.write);
    Child sum = Child::spawn({.argv = {"/usr/bin/sha256sum"},
                              .env = base_env(),
                              .stdin_fd = copy.read,
                              .stdout_fd = digest.write,
                              .stderr_file = g.scratch / "curl.log"});
    ::close(copy.read);
    ::close(digest.write);
    line = LineReader{digest.read}.next(600s);
    account(curl.wait(), "curl");
    account(tee.wait(), "tee");
    account(sum.wait(), "sha256sum");
  } else {
    // `curl -o FILE … && sha256sum FILE`: one after the other.
    Child curl = spawn_curl({"-o", file.string()}, -1);
    started = curl.started_ns();
    // Throws if curl failed, so sha256sum starts only after a successful download, as && would
    // have it.
    account(curl.wait(), "curl");
    Child sum = Child::spawn({.argv = {"/usr/bin/sha256sum", file.string()},
                              .env = base_env(),
                              .stdout_fd = digest.write,
                              .stderr_file = g.scratch / "curl.log"});
    ::close(digest.write);
    line = LineReader{digest.read}.next(600s);
    account(sum.wait(), "sha256sum");
  }
  ::close(digest.read);
  run.seconds = static_cast<double>(ended - started) / 1e9;
  // sha256sum prints the digest, spaces and a file name; cutting at the first space keeps the
  // digest. If no line came, the check below throws.
  run.digest = line ? line->text.substr(0, line->text.find(' ')) : "";
  // In the piped form the digest speaks for the stream that passed through tee and the size for
  // the file that tee wrote.
  if (fs::file_size(file) != size || run.digest != served_digest(size))
    throw std::runtime_error(
        fmt::format("the verifying download got {} bytes with SHA-256 \"{}\", not the {} served",
                    fs::file_size(file), run.digest, size));
  return run;
}

namespace {

// What one download costs whatever its size, measured directly: a download so small that the
// transfer takes about a millisecond, ours against curl's in the same rounds.
void fixed_cost(Simulator& sim) {
  constexpr std::uint64_t kSize = kMiB;
  // The simulator keeps this size after the return, so whatever downloads next has to set its own.
  // desktop_downloads() calls this after its two large sizes are done.
  sim.download_size(kSize);
  std::vector<double> ours, curl, extra;
  const fs::path out = g.scratch / "tmp" / "curl.out";
  for (int round = -1; round < g.runs; ++round) {
    double mine = 0, theirs = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // Swaps the order from round to round. In round 0 ours goes first and in round 1 curl does.
      // In round -1 the remainder is -1, not 0, so curl goes first there too.
      if ((turn == 0) == (round % 2 == 0)) {
        mine = desktop_download(kSize, g.installer).seconds * 1e3;
      } else {
        theirs = curl_download(out).seconds * 1e3;
      }
      reset_dir(g.scratch / "tmp");
    }
    if (round < 0) continue;
    ours.push_back(mine);
    curl.push_back(theirs);
    // The difference is taken within the round and then judged against 5 ms: 14.2 ms of ours
    // against 10.0 ms of curl is +4.2 ms.
    extra.push_back(mine - theirs);
  }
  add_row({"Desktop download, fixed cost: 1 MiB, script handed over → result (loopback TLS)",
           fmt::format("{:.1f} ms", median(ours)),
           fmt::format("curl -o {:.1f} ms (time_total)", median(curl)),
           fmt::format("{:+.1f} ms ({})", median(extra), spread(extra, "{:+.1f}")), "≤ curl + 5 ms",
           judge_spread_at_most(extra, 5)});
}

}  // namespace

void desktop_downloads(Simulator& sim) {
  // The small download weighs the fixed cost of each download (bridge call, new client, TLS
  // handshake) more, so its target is lower.
  const Setting loopback{"loopback TLS", -1, 0.9, 0.95};
  // Both maps outlive the loop because the rows and details below need the two sizes side by side.
  std::map<std::uint64_t, std::vector<double>> growth_by_size;
  std::map<std::uint64_t, std::pair<double, double>> seconds_by_size;  // ours, curl
  for (std::uint64_t size : {64 * kMiB, 1024 * kMiB}) {
    sim.download_size(size);
    Rounds r = download_rounds(size, loopback);
    report(size, loopback, r);
    growth_by_size[size] = r.growth;
    seconds_by_size[size] = {median(r.ours), median(r.curl)};
  }
  double small = median(growth_by_size[64 * kMiB]), large = median(growth_by_size[1024 * kMiB]);
  // Flat: the larger download may not need more than 2 MiB beyond the smaller one.
  bool flat = large - small < 2.0 * kMiB;
  // The limit is in decimal megabytes while the row prints MiB: 16e6 bytes are about 15.26 MiB, so
  // a growth of 15.5 MiB fails. Growth from 9.0 to 10.5 MiB counts as flat, from 9.0 to 11.5 MiB
  // it does not.
  add_row({"Desktop download: peak RSS growth of the UI process, 64 MiB → 1 GiB",
           fmt::format("{:.1f} → {:.1f} MiB", small / kMiB, large / kMiB),
           "the same process at 64 MiB", fmt::format("{:.2f}×", large / small),
           "< 16 MB, flat (Δ < 2 MiB)", yes_no(large < 16e6 && small < 16e6 && flat)});
  // Time = fixed cost + size / rate, solved from the two sizes.
  auto fixed = [&](int who) {
    auto pick = [&](std::uint64_t size) {
      return who == 0 ? seconds_by_size[size].first : seconds_by_size[size].second;
    };
    // The extra 960 MiB of the larger download give the rate, free of the fixed part. With 0.11 s
    // and 1.07 s that is 960 MiB in 0.96 s, or 1000 MiB/s; 64 MiB then take 0.064 s, which leaves
    // 46 ms fixed.
    double rate =
        static_cast<double>(1024 * kMiB - 64 * kMiB) / (pick(1024 * kMiB) - pick(64 * kMiB));
    return (pick(64 * kMiB) - static_cast<double>(64 * kMiB) / rate) * 1e3;
  };
  fixed_cost(sim);
  add_detail(
      fmt::format("Desktop download, fixed cost per download (from the two sizes): ours {:.0f} ms "
                  "(bridge call, a new client, "
                  "TLS handshake against the built-in roots), curl {:.0f} ms.",
                  fixed(0), fixed(1)));
}

void desktop_downloads_on_link() {
  // The link first: the simulator in it is stopped before the link goes.
  Link link;
  Simulator sim;
  {
    InNetns inside{link.far()};
    // Started while the driver is inside the far namespace, so the server listens there; the
    // driver steps back out at the end of the block.
    sim.start();
  }
  auto before = link.ping(20);
  // Read after the first ping, and read again before the second, so the pings do not count towards
  // the forwarding load.
  const double forwarding_before = link.forwarding_cpu();
  const std::int64_t rounds_started = now_ns();
  // On a line the transfer waits for the line, not for either client's CPU: nearly curl's.
  const Setting setting{
      fmt::format("{} Gbit/s {} ms link", Link::kRateBitsPerSecond / 1e9, Link::kDelayMs),
      link.near(), 0.97, 0.97};
  std::vector<double> curl_at_large;
  for (std::uint64_t size : {64 * kMiB, 1024 * kMiB}) {
    {
      // The size is set from the simulator's side of the link. The block ends before the rounds,
      // which enter the near namespace themselves.
      InNetns inside{link.far()};
      sim.download_size(size);
    }
    Rounds r = download_rounds(size, setting);
    report(size, setting, r);
    // Only the large body is kept for the share of the line, since connection set-up weighs least
    // there.
    if (size == 1024 * kMiB) curl_at_large = r.curl;
  }
  // CPU seconds over wall seconds: 45 s of CPU in 30 s are 1.5 cores. The wall time includes
  // window starts and pauses, so the load during a transfer is higher than this average.
  const double forwarding_cores = (link.forwarding_cpu() - forwarding_before) /
                                  (static_cast<double>(now_ns() - rounds_started) / 1e9);
  auto after = link.ping(20);
  std::vector<double> line_share;
  // Body bits per second over the line rate: 1 GiB is about 8.59 Gbit, so 9.0 s on a line of 1
  // Gbit/s give 0.954, just under the 0.956 that the headers leave.
  for (double seconds : curl_at_large)
    line_share.push_back(1024.0 * kMiB * 8 / seconds / Link::kRateBitsPerSecond);
  add_detail(fmt::format(
      "The link: two tap devices in network namespaces of the run, joined by vde_switch and "
      "wirefilter (delay {} ms each way), each shaped by tbf to {} (burst 128 KiB); the clients in "
      "one namespace, the simulator in the other, the built-in https://localhost URLs sent across "
      "by nftables. RTT by ping, 20 each, min/avg/max: {:.2f}/{:.2f}/{:.2f} ms before the rounds, "
      "{:.2f}/{:.2f}/{:.2f} ms after. curl -o moved the 1 GiB body at {:.3f} of the line rate "
      "({}); TCP/IP headers leave 1448 of every 1514 bytes that tbf counts, 0.956, for TLS and "
      "the body. vde_switch and wirefilter, which move every frame in user space, used {:.2f} "
      "cores on average during the rounds.",
      Link::kDelayMs, Link::kRate, before.min, before.avg, before.max, after.min, after.avg,
      after.max, median(line_share), spread(line_share, "{:.3f}"), forwarding_cores));
}

}  // namespace bench
