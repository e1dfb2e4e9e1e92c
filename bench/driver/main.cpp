// kaldo-bench: runs every benchmark of the installer against its reference in the same run and
// prints one table. Medians over interleaved runs; see bench/README.md for the method.
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "assets/embedded_assets.hpp"
#include "frontend_assets.hpp"
#include "proc.hpp"
#include "screen.hpp"
#include "shell_config_assets.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace bench {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr const char* kCode = "BENCH-0001";
// The wizard's header: the page's brand green, on the screen only once the page has rendered.
constexpr std::uint32_t kBrandGreen = 0x015239;

// ---------- settings and small helpers ----------

struct Settings {
  fs::path source = BENCH_SOURCE_DIR;
  fs::path build = BENCH_PROJECT_BUILD;
  fs::path installer;
  fs::path simulator;
  fs::path scratch;
  int runs = 7;
  std::uint64_t headless_mib = 256;
  std::set<std::string> only;  // empty: every benchmark
  fs::path results;            // markdown copy of the table, with details
  std::string authority[3];    // prod, test, dev
  fs::path ca;
  fs::path agent;
  bool verbose = false;
  std::vector<std::pair<std::string, fs::path>> candidates;  // --candidate NAME=PATH: more installers in the desktop rounds
  int x_restarts = 0;  // starts repeated on a new X server, see start_ready
};

Settings g;

void note(const std::string& text) { std::cerr << "bench: " << text << std::endl; }

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::ranges::sort(values);
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  auto [lo, hi] = std::ranges::minmax(values);
  return fmt::format(fmt::runtime(std::string{format} + "–" + format), lo, hi);
}

std::map<std::string, std::string> read_cache(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in{file};
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '/' || colon == std::string::npos || eq == std::string::npos) continue;
    values[line.substr(0, colon)] = line.substr(eq + 1);
  }
  return values;
}

int port_of(const std::string& authority) { return std::stoi(authority.substr(authority.rfind(':') + 1)); }

std::string base_url() { return fmt::format("https://{}/device/v1/deviceinstaller/", g.authority[0]); }

std::string download_url() { return base_url() + "inst-4711/download"; }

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

// ---------- the simulator and the X server ----------

class Simulator {
 public:
  void start() {
    control_port_ = free_port();
    Pipe out = make_pipe();
    child_ = Child::spawn({.argv = {g.simulator.string(), "--pki",
                                    (g.build / "sim-pki").string(), "--agent", g.agent.string(), "--prod-port",
                                    std::to_string(port_of(g.authority[0])), "--test-port",
                                    std::to_string(port_of(g.authority[1])), "--dev-port",
                                    std::to_string(port_of(g.authority[2])), "--control-port",
                                    std::to_string(control_port_)},
                           .env = base_env(),
                           .stdout_fd = out.write,
                           .stderr_file = g.scratch / "sim.log"});
    ::close(out.write);
    LineReader reader{out.read};
    auto line = reader.next(10s);
    ::close(out.read);
    if (!line || !line->text.starts_with("listening")) {
      throw std::runtime_error("the simulator did not start (ports " + g.authority[0] + "… busy? see " +
                               (g.scratch / "sim.log").string() + ")");
    }
  }

  // Replaces the scenario; members left out keep the happy path's answers.
  void scenario(const json& value) {
    CURL* curl = curl_easy_init();
    std::string body = value.dump();
    std::string url = fmt::format("http://127.0.0.1:{}/scenario", control_port_);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 204) throw std::runtime_error("the simulator refused the scenario " + body);
    // The simulator records every request; forget them so its memory stays flat over the runs.
    curl = curl_easy_init();
    url = fmt::format("http://127.0.0.1:{}/requests", control_port_);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }

  void download_size(std::uint64_t bytes) { scenario({{"download", {{"generatedSize", bytes}}}}); }

 private:
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  Child child_;
  int control_port_ = 0;
};

class XServer {
 public:
  void start() {
    Pipe display = make_pipe();
    child_ = Child::spawn({.argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(display.write), "-screen", "0",
                                    "1280x1024x24", "-nolisten", "tcp"},
                           .env = base_env(),
                           .keep_fds = {display.write},
                           .stderr_file = g.scratch / "xvfb.log"});
    ::close(display.write);
    LineReader reader{display.read};
    auto line = reader.next(10s);
    ::close(display.read);
    if (!line) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + line->text;
  }
  void restart() {
    child_.stop();
    start();
  }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

XServer g_x;

// ---------- a desktop program under the probe ----------

std::map<std::string, std::string> desktop_env() {
  auto env = base_env();
  env["DISPLAY"] = g_x.display();
  env["GDK_BACKEND"] = "x11";
  env["NO_AT_BRIDGE"] = "1";
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  env["XDG_RUNTIME_DIR"] = (g.scratch / "xdg").string();
  return env;
}

// The program's page did not get ready within the time given.
struct NotReady : std::runtime_error {
  NotReady() : std::runtime_error("the page did not get ready in time") {}
};

struct Event {
  std::string name;
  std::int64_t at_ns = 0;
  std::string text;
};

class Probed {
 public:
  Probed(std::vector<std::string> argv, std::map<std::string, std::string> env, bool commands) {
    events_ = make_pipe();
    env["LD_PRELOAD"] = BENCH_PROBE;
    env["KALDO_PROBE_FD"] = std::to_string(events_.write);
    env["KALDO_PROBE_READY"] = "1";
    std::vector<int> keep{events_.write};
    if (commands) {
      commands_ = make_pipe();
      env["KALDO_PROBE_CMD_FD"] = std::to_string(commands_.read);
      keep.push_back(commands_.read);
    }
    child_ = Child::spawn({.argv = std::move(argv), .env = std::move(env), .keep_fds = keep,
                           .stderr_file = g.scratch / "desktop.log"});
    ::close(events_.write);
    if (commands) ::close(commands_.read);
    reader_.emplace(events_.read);
  }
  ~Probed() {
    child_.stop();
    ::close(events_.read);
    if (commands_.write >= 0) ::close(commands_.write);
  }

  Child& child() { return child_; }

  std::optional<Event> next(std::chrono::milliseconds timeout) {
    auto line = reader_->next(timeout);
    if (!line) return std::nullopt;
    std::istringstream in{line->text};
    Event event;
    in >> event.name >> event.at_ns;
    std::getline(in >> std::ws, event.text);
    return event;
  }

  // Start-up: spawn -> the page has loaded and its first bridge call (or, without a bridge, its
  // rendered check) has reached the native side. Milliseconds after spawn.
  struct Ready {
    double ready = 0;     // load finished and first IPC, whichever is later
    double load_uri = 0;  // the program's own start-up: it asks for its page
    double load = 0;      // load-changed FINISHED
  };
  Ready wait_ready(std::chrono::milliseconds timeout) {
    std::int64_t uri = 0, load = 0, signal = 0;
    std::int64_t deadline = now_ns() + timeout.count() * 1'000'000;
    while (load == 0 || signal == 0) {
      auto event = next(std::chrono::milliseconds(std::max<std::int64_t>(1, (deadline - now_ns()) / 1'000'000)));
      if (!event) throw NotReady{};
      if (event->name == "load-uri" && uri == 0) uri = event->at_ns;
      if (event->name == "load") load = event->at_ns;
      if (event->name == "ipc") signal = event->at_ns;
      if (event->name == "title") {
        if (event->text == "blank") throw std::runtime_error("the page loaded but did not render the wizard");
        if (event->text == "rendered") signal = event->at_ns;
      }
    }
    auto ms = [&](std::int64_t t) { return static_cast<double>(t - child_.started_ns()) / 1e6; };
    return {ms(std::max(load, signal)), ms(uri), ms(load)};
  }

  void run_script(const std::string& script) {
    std::string line = script + "\n";
    if (::write(commands_.write, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot hand the script to the page");
    }
  }

  // PSS summed over the program and its helpers; `uss` gets their private memory, which other
  // programs mapping the same libraries do not change.
  std::uint64_t tree_pss(std::map<std::string, double>* by_name = nullptr, std::uint64_t* uss = nullptr) {
    std::uint64_t total = 0;
    for (pid_t pid : process_tree(child_.pid())) {
      auto pss = pss_bytes(pid);
      if (!pss) continue;
      total += *pss;
      if (uss != nullptr) *uss += private_bytes(pid).value_or(0);
      if (by_name != nullptr) (*by_name)[process_name(pid)] += static_cast<double>(*pss);
    }
    return total;
  }

 private:
  Pipe events_;
  Pipe commands_;
  Child child_;
  std::optional<LineReader> reader_;
};

// ---------- the table ----------

struct Row {
  std::string what;
  std::string ours;
  std::string reference;
  std::string ratio;
  std::string target;
  std::string met;  // "yes", "no" or "—"
};

std::vector<Row> g_rows;
std::vector<std::string> g_details;

void add_row(Row row) {
  std::cerr << fmt::format("bench: | {} | {} | {} | {} | {} | {} |", row.what, row.ours, row.reference, row.ratio,
                           row.target, row.met)
            << std::endl;
  g_rows.push_back(std::move(row));
}

std::string yes_no(bool met) { return met ? "yes" : "**no**"; }

// ---------- desktop start-up and memory ----------

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// Starts a desktop program and waits for its page. Xvfb on this machine now and then leaves a new
// client's connection set-up unanswered: the program, still single-threaded, waits for the reply
// for good while the server sits idle with the request unread (about one start in thirty). Such a
// start measures the X server, so it is repeated once on a new one; the details report how often.
// With `screen`, a watch for the page's first paint begins right before each start.
Probed::Ready start_ready(std::optional<Probed>& probed, const std::vector<std::string>& argv, bool commands,
                         std::optional<ScreenWatch>* screen = nullptr) {
  for (int attempt = 0;; ++attempt) {
    if (screen != nullptr) {
      screen->reset();
      screen->emplace(g_x.display(), kBrandGreen);
    }
    probed.emplace(argv, desktop_env(), commands);
    try {
      return probed->wait_ready(60s);
    } catch (const NotReady&) {
      probed.reset();
      if (screen != nullptr) screen->reset();
      if (attempt > 0) throw;
      ++g.x_restarts;
      note(fmt::format("{}: the page did not get ready in time; once more on a new X server", argv.front()));
      g_x.restart();
    }
  }
}

void desktop_start_and_memory() {
  fs::path page = g.scratch / "page";
  fs::copy(g.build / "frontend-dist", page, fs::copy_options::recursive);
  {
    // From disk the page's absolute asset paths would point at the file system's root.
    std::ifstream in{page / "index.html"};
    std::string html{std::istreambuf_iterator<char>{in}, {}};
    for (std::size_t at = 0; (at = html.find("=\"/assets/", at)) != std::string::npos;) html.replace(at, 10, "=\"./assets/");
    std::ofstream{page / "index.html"} << html;
  }
  std::vector<Program> programs{
      {"floor", {BENCH_FLOOR}},
      {"installer", {g.installer.string()}},
      {"MiniBrowser", {kMiniBrowser, "--private", "--allow-file-access-from-file-urls=true",
                       "file://" + (page / "index.html").string()}},
  };
  for (const auto& [name, path] : g.candidates) programs.push_back({name, {path.string()}});
  std::map<std::string, std::vector<double>> ready, load_uri, load, pss, uss, paint, first_change;
  std::map<std::string, std::map<std::string, double>> pss_parts;
  std::vector<double> ready_ratio, pss_ratio, paint_ratio, paint_ratio_mini;
  std::map<std::string, std::vector<double>> to_floor_of, to_mini_of, ready_to_floor_of, pss_to_floor_of;
  for (int round = -1; round < g.runs; ++round) {
    // Round -1 warms the caches and is not counted; the order rotates so drift hits all alike.
    std::map<std::string, double> this_ready, this_pss, this_paint;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const Program& program = programs[(i + static_cast<std::size_t>(round + 1)) % programs.size()];
      reset_dir(g.scratch / "tmp");
      std::optional<Probed> started;
      std::optional<ScreenWatch> screen;
      auto times = start_ready(started, program.argv, false, &screen);
      Probed& probed = *started;
      auto since_spawn = [&](std::int64_t at) { return static_cast<double>(at - probed.child().started_ns()) / 1e6; };
      auto painted = screen->first_seen(30s);
      if (!painted) throw std::runtime_error(program.name + ": the page's content did not reach the screen within 30 s");
      double paint_ms = since_spawn(*painted);
      double change_ms = since_spawn(screen->first_change(0ms).value_or(*painted));
      screen.reset();  // the idle page is measured without the watch
      std::this_thread::sleep_for(3s);  // idle page
      std::map<std::string, double> parts;
      std::uint64_t private_total = 0;
      double bytes = static_cast<double>(probed.tree_pss(&parts, &private_total));
      if (round < 0) continue;
      double ready_ms = times.ready, load_ms = times.load;
      ready[program.name].push_back(times.ready);
      load_uri[program.name].push_back(times.load_uri);
      load[program.name].push_back(times.load);
      pss[program.name].push_back(bytes);
      uss[program.name].push_back(static_cast<double>(private_total));
      for (auto& [name, value] : parts) pss_parts[program.name][name] += value / g.runs;
      paint[program.name].push_back(paint_ms);
      first_change[program.name].push_back(change_ms);
      this_ready[program.name] = ready_ms;
      this_pss[program.name] = bytes;
      this_paint[program.name] = paint_ms;
      if (g.verbose) {
        note(fmt::format("{}: ready {:.0f} ms, load {:.0f} ms, first screen change {:.0f} ms, first paint {:.0f} ms, "
                         "PSS {:.1f} MiB",
                         program.name, ready_ms, load_ms, change_ms, paint_ms, bytes / kMiB));
      }
    }
    if (round < 0) continue;
    ready_ratio.push_back(this_ready["installer"] / this_ready["floor"]);
    pss_ratio.push_back(this_pss["installer"] / this_pss["floor"]);
    paint_ratio.push_back(this_paint["installer"] / this_paint["floor"]);
    paint_ratio_mini.push_back(this_paint["installer"] / this_paint["MiniBrowser"]);
    for (const auto& program : programs) {
      const std::string& p = program.name;
      to_floor_of[p].push_back(this_paint[p] / this_paint["floor"]);
      to_mini_of[p].push_back(this_paint[p] / this_paint["MiniBrowser"]);
      ready_to_floor_of[p].push_back(this_ready[p] / this_ready["floor"]);
      pss_to_floor_of[p].push_back(this_pss[p] / this_pss["floor"]);
    }
  }
  double start_ratio = median(ready_ratio);
  add_row({"Desktop cold start: spawn → page loaded + first IPC (Xvfb)",
           fmt::format("{:.0f} ms", median(ready["installer"])),
           fmt::format("floor {:.0f} ms", median(ready["floor"])), fmt::format("{:.2f}×", start_ratio), "≤ 1.15×",
           yes_no(start_ratio <= 1.15)});
  add_row({"… second reference: MiniBrowser, page from disk (spawn → loaded + rendered)",
           fmt::format("{:.0f} ms", median(ready["installer"])),
           fmt::format("MiniBrowser {:.0f} ms", median(ready["MiniBrowser"])),
           fmt::format("{:.2f}×", median(ready["installer"]) / median(ready["MiniBrowser"])), "—", "—"});
  double to_floor = median(paint_ratio), to_mini = median(paint_ratio_mini);
  add_row({"Desktop first paint: spawn → page content on the screen (brand green, Xvfb)",
           fmt::format("{:.0f} ms", median(paint["installer"])), fmt::format("floor {:.0f} ms", median(paint["floor"])),
           fmt::format("{:.2f}×", to_floor), "≤ 1.05×", yes_no(to_floor <= 1.05)});
  add_row({"… against MiniBrowser, the same page from disk",
           fmt::format("{:.0f} ms", median(paint["installer"])),
           fmt::format("MiniBrowser {:.0f} ms", median(paint["MiniBrowser"])), fmt::format("{:.2f}×", to_mini),
           "≤ 1.00×", yes_no(to_mini <= 1.0)});
  double memory_ratio = median(pss_ratio);
  add_row({"Desktop memory, page idle 3 s: PSS of UI + web + network processes",
           fmt::format("{:.1f} MiB", median(pss["installer"]) / kMiB),
           fmt::format("floor {:.1f} MiB", median(pss["floor"]) / kMiB), fmt::format("{:.2f}×", memory_ratio),
           "≤ 1.10×", yes_no(memory_ratio <= 1.10)});

  auto mib = [](std::vector<double> v) {
    for (auto& x : v) x /= kMiB;
    return v;
  };
  std::string detail =
      "Desktop start-up and memory, per program (medians, min–max). Phases: spawn → the program asks for "
      "its page (its own start-up) → load finished → page ready (first IPC).\n\n"
      "| Program | spawn → ready, ms | spawn → asks for page | → load finished | PSS total, MiB | private (USS), MiB | "
      "PSS by process, MiB |\n|---|---|---|---|---|---|---|\n";
  for (const auto& program : programs) {
    std::string parts;
    for (const auto& [name, bytes] : pss_parts[program.name]) parts += fmt::format("{} {:.1f}; ", name, bytes / kMiB);
    const std::string& p = program.name;
    detail += fmt::format("| {} | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) | {:.1f} ({}) | {:.1f} ({}) | {}|\n", p,
                          median(ready[p]), spread(ready[p], "{:.0f}"), median(load_uri[p]),
                          spread(load_uri[p], "{:.0f}"), median(load[p]), spread(load[p], "{:.0f}"),
                          median(pss[p]) / kMiB, spread(mib(pss[p]), "{:.1f}"), median(uss[p]) / kMiB,
                          spread(mib(uss[p]), "{:.1f}"), parts);
  }
  g_details.push_back(detail);

  std::string paints =
      fmt::format("Desktop first paint, per program (medians, min–max; ratios are medians of the per-round ratios: "
                  "installer/floor {}, installer/MiniBrowser {}). The first screen change is the first drawing of "
                  "the program's window of any kind.\n\n"
                  "| Program | spawn → first screen change, ms | spawn → first paint, ms | change → paint, ms |\n"
                  "|---|---|---|---|\n",
                  spread(paint_ratio, "{:.2f}"), spread(paint_ratio_mini, "{:.2f}"));
  for (const auto& program : programs) {
    const std::string& p = program.name;
    std::vector<double> gap;
    for (std::size_t i = 0; i < paint[p].size(); ++i) gap.push_back(paint[p][i] - first_change[p][i]);
    paints += fmt::format("| {} | {:.0f} ({}) | {:.0f} ({}) | {:.0f} ({}) |\n", p, median(first_change[p]),
                          spread(first_change[p], "{:.0f}"), median(paint[p]), spread(paint[p], "{:.0f}"), median(gap),
                          spread(gap, "{:.0f}"));
  }
  g_details.push_back(paints);
  if (!g.candidates.empty()) {
    std::string compared =
        "Installers compared in the same rounds (medians of the per-round ratios, min–max):\n\n"
        "| Program | first paint / floor | first paint / MiniBrowser | cold start / floor | PSS / floor |\n"
        "|---|---|---|---|---|\n";
    for (const auto& program : programs) {
      const std::string& p = program.name;
      if (p == "floor" || p == "MiniBrowser") continue;
      compared += fmt::format("| {} | {:.2f}× ({}) | {:.2f}× ({}) | {:.2f}× ({}) | {:.3f}× |\n", p,
                              median(to_floor_of[p]), spread(to_floor_of[p], "{:.2f}"), median(to_mini_of[p]),
                              spread(to_mini_of[p], "{:.2f}"), median(ready_to_floor_of[p]),
                              spread(ready_to_floor_of[p], "{:.2f}"), median(pss_to_floor_of[p]));
    }
    g_details.push_back(compared);
    std::cerr << compared;
  }
}

// ---------- binary size ----------

void binary_size() {
  fs::path stripped = g.scratch / "installer.stripped";
  Child strip = Child::spawn({.argv = {"/usr/bin/strip", "-o", stripped.string(), g.installer.string()}, .env = base_env()});
  if (strip.wait().code != 0) throw std::runtime_error("strip failed");
  auto size = fs::file_size(stripped);
  add_row({"Binary size, stripped, assets included", fmt::format("{:.0f} KiB ({} bytes)", size / 1024.0, size),
           "budget 1.5 MB", fmt::format("{:.2f} of budget", static_cast<double>(size) / 1.5e6), "≤ 1.5 MB",
           yes_no(size <= 1'500'000)});
  std::size_t compressed = 0, plain = 0;
  std::string files;
  for (const auto* set : {&kaldo::assets::frontend_assets(), &kaldo::assets::shell_config_assets()}) {
    for (const auto& asset : set->assets) {
      compressed += asset.compressed_size;
      plain += asset.size;
      files += fmt::format("| `{}` | {} | {} |\n", asset.path, asset.size, asset.compressed_size);
    }
  }
  add_row({"Compressed asset set (page + shell configuration + icon), Brotli",
           fmt::format("{:.1f} KiB", compressed / 1024.0), fmt::format("{:.1f} KiB uncompressed", plain / 1024.0),
           fmt::format("{:.2f}", static_cast<double>(compressed) / static_cast<double>(plain)), "—", "—"});
  g_details.push_back("Embedded assets (bytes):\n\n| Asset | Size | Brotli |\n|---|---|---|\n" + files);
}

// ---------- downloads ----------

struct CurlRun {
  double seconds = 0;  // curl's own time_total: connect, TLS, transfer, no process start
  double wall = 0;
  double peak_rss = 0;
  double cpu = 0;  // user + system seconds
};

double cpu_of(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

CurlRun curl_download(const fs::path& file) {
  Pipe out = make_pipe();
  Child curl = Child::spawn({.argv = {"/usr/bin/curl", "-sS", "--fail", "--cacert", g.ca.string(), "-o",
                                      file.string(), "-w", "%{time_total}\n", download_url()},
                             .env = base_env(),
                             .stdout_fd = out.write,
                             .stderr_file = g.scratch / "curl.log"});
  ::close(out.write);
  LineReader reader{out.read};
  auto line = reader.next(600s);
  ::close(out.read);
  auto exit = curl.wait();
  if (exit.code != 0 || !line) throw std::runtime_error("curl failed, see " + (g.scratch / "curl.log").string());
  return {std::stod(line->text), static_cast<double>(exit.ended_ns - curl.started_ns()) / 1e9,
          static_cast<double>(exit.usage.ru_maxrss) * 1024, cpu_of(exit.usage)};
}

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
  double seconds = 0;
  double growth = 0;  // peak RSS over the idle RSS just before, bytes
  double idle_rss = 0;
  double cpu = 0;  // user + system seconds of the UI, web and network processes meanwhile
  std::map<std::string, double> cpu_by_process;
};

// CPU seconds (user + system) of the program and every process below it, by process name.
std::map<std::string, double> tree_cpu(pid_t root) {
  std::map<std::string, double> by_name;
  for (pid_t pid : process_tree(root)) by_name[process_name(pid)] += cpu_seconds(pid);
  return by_name;
}
double total_of(const std::map<std::string, double>& by_name) {
  double total = 0;
  for (const auto& [name, seconds] : by_name) total += seconds;
  return total;
}

DesktopDownload desktop_download(std::uint64_t size) {
  reset_dir(g.scratch / "tmp");
  std::optional<Probed> window;
  start_ready(window, {g.installer.string()}, true);
  Probed& probed = *window;
  std::this_thread::sleep_for(1s);
  pid_t pid = probed.child().pid();
  if (!reset_peak_rss(pid)) throw std::runtime_error("cannot reset the peak RSS (needs root)");
  double idle = static_cast<double>(status_bytes(pid, "VmRSS").value_or(0));
  auto cpu_before = tree_cpu(pid);
  probed.run_script(download_script());
  std::int64_t started = 0;
  while (true) {
    auto event = probed.next(600s);
    if (!event) throw std::runtime_error("the desktop download did not finish");
    if (event->name == "eval") started = event->at_ns;
    if (event->name != "title") continue;
    auto result = json::parse(event->text);
    if (!result.contains("ok")) throw std::runtime_error("download_agent failed: " + event->text);
    double peak = static_cast<double>(status_bytes(pid, "VmHWM").value_or(0));
    auto cpu_by_process = tree_cpu(pid);
    for (auto& [name, seconds] : cpu_by_process) seconds -= cpu_before[name];
    double cpu = total_of(cpu_by_process);
    auto file = fs::path{result["ok"].get<std::string>()};
    if (fs::file_size(file) != size) throw std::runtime_error("the downloaded file has the wrong size");
    return {static_cast<double>(event->at_ns - started) / 1e9, peak - idle, idle, cpu, cpu_by_process};
  }
}

void desktop_downloads(Simulator& sim) {
  std::map<std::uint64_t, std::vector<double>> growth_by_size;
  std::map<std::uint64_t, std::pair<double, double>> seconds_by_size;  // ours, curl
  for (std::uint64_t size : {64 * kMiB, 1024 * kMiB}) {
    sim.download_size(size);
    std::vector<double> ours, theirs, ratio, growth, idle, ours_cpu, curl_cpu;
    for (int round = -1; round < g.runs; ++round) {
      bool ours_first = round % 2 == 0;
      DesktopDownload mine;
      CurlRun curl;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == ours_first) {
          mine = desktop_download(size);
        } else {
          reset_dir(g.scratch / "tmp");
          curl = curl_download(g.scratch / "tmp" / "curl.out");
        }
      }
      reset_dir(g.scratch / "tmp");
      if (round < 0) continue;
      double mine_rate = static_cast<double>(size) / mine.seconds, curl_rate = static_cast<double>(size) / curl.seconds;
      ours.push_back(mine_rate);
      theirs.push_back(curl_rate);
      ratio.push_back(mine_rate / curl_rate);
      growth.push_back(mine.growth);
      idle.push_back(mine.idle_rss);
      ours_cpu.push_back(mine.cpu / (static_cast<double>(size) / (1024.0 * kMiB)));
      curl_cpu.push_back(curl.cpu / (static_cast<double>(size) / (1024.0 * kMiB)));
      if (g.verbose) {
        std::string parts;
        for (const auto& [name, seconds] : mine.cpu_by_process) parts += fmt::format(" {} {:.2f}", name, seconds);
        note(fmt::format("desktop {} MiB: ours {:.0f} MiB/s {:.2f} s CPU ({}), curl {:.0f} MiB/s {:.2f} s CPU, growth {:.1f} MiB",
                         size / kMiB, mine_rate / kMiB, mine.cpu, parts.substr(1), curl_rate / kMiB, curl.cpu,
                         mine.growth / kMiB));
      }
    }
    double r = median(ratio);
    // The small download weighs the fixed cost of each download (bridge call, new client, TLS
    // handshake) more, so its target is lower.
    double target = size >= 1024 * kMiB ? 0.95 : 0.9;
    add_row({fmt::format("Desktop download_agent {} MiB, loopback TLS: throughput", size / kMiB),
             fmt::format("{:.0f} MiB/s", median(ours) / kMiB), fmt::format("curl -o {:.0f} MiB/s", median(theirs) / kMiB),
             fmt::format("{:.2f}×", r), fmt::format("≥ {:.2g}×", target), yes_no(r >= target)});
    growth_by_size[size] = growth;
    seconds_by_size[size] = {static_cast<double>(size) / median(ours), static_cast<double>(size) / median(theirs)};
    auto growth_mib = growth;
    for (auto& x : growth_mib) x /= kMiB;
    g_details.push_back(fmt::format(
        "Desktop download {} MiB: UI process idle RSS {:.1f} MiB; peak growth {:.1f} MiB ({} MiB); CPU per GiB "
        "(user + system) ours {:.2f} s (UI, web and network processes), curl {:.2f} s; throughput ours {} MiB/s, "
        "curl {} MiB/s.",
        size / kMiB, median(idle) / kMiB, median(growth) / kMiB, spread(growth_mib, "{:.1f}"), median(ours_cpu),
        median(curl_cpu),
        spread([&] { auto v = ours; for (auto& x : v) x /= kMiB; return v; }(), "{:.0f}"),
        spread([&] { auto v = theirs; for (auto& x : v) x /= kMiB; return v; }(), "{:.0f}")));
  }
  double small = median(growth_by_size[64 * kMiB]), large = median(growth_by_size[1024 * kMiB]);
  // Flat: the larger download may not need more than 2 MiB beyond the smaller one.
  bool flat = large - small < 2.0 * kMiB;
  add_row({"Desktop download: peak RSS growth of the UI process, 64 MiB → 1 GiB",
           fmt::format("{:.1f} → {:.1f} MiB", small / kMiB, large / kMiB), "the same process at 64 MiB",
           fmt::format("{:.2f}×", large / small), "< 16 MB, flat (Δ < 2 MiB)",
           yes_no(large < 16e6 && small < 16e6 && flat)});
  // Time = fixed cost + size / rate, solved from the two sizes.
  auto fixed = [&](int who) {
    auto pick = [&](std::uint64_t size) { return who == 0 ? seconds_by_size[size].first : seconds_by_size[size].second; };
    double rate = static_cast<double>(1024 * kMiB - 64 * kMiB) / (pick(1024 * kMiB) - pick(64 * kMiB));
    return (pick(64 * kMiB) - static_cast<double>(64 * kMiB) / rate) * 1e3;
  };
  g_details.push_back(fmt::format(
      "Desktop download, fixed cost per download (from the two sizes): ours {:.0f} ms (bridge call, a new client, "
      "TLS handshake against the built-in roots), curl {:.0f} ms.",
      fixed(0), fixed(1)));
}

fs::path fake_tools() {
  fs::path dir = g.scratch / "bin";
  fs::create_directories(dir);
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream{dir / name} << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  };
  tool("id", "echo 0");
  for (const char* name : {"apt-get", "dpkg", "dnf", "yum", "rpm"}) tool(name, "exit 0");
  // The installer counts an install only when the archive's package is found installed after it.
  tool("dpkg-deb", "case \"$3\" in Package) echo kaldo-bench-agent ;; *) echo 1.0 ;; esac");
  tool("dpkg-query", "echo 'installed 1.0'");
  return dir;
}

struct Headless {
  double download_seconds = 0;
  double wall_seconds = 0;
  double peak_rss = 0;
};

Headless headless(const std::vector<std::string>& args) {
  reset_dir(g.scratch / "tmp");
  auto env = base_env();
  env["PATH"] = fake_tools().string() + ":" + env["PATH"];
  std::vector<std::string> argv{g.installer.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Pipe out = make_pipe();
  Child child = Child::spawn({.argv = argv, .env = env, .stdout_fd = out.write, .stderr_file = g.scratch / "headless.log"});
  ::close(out.write);
  LineReader reader{out.read};
  std::int64_t download_start = 0, download_end = 0;
  while (auto line = reader.next(600s)) {
    if (line->text.starts_with("Lade Agent")) download_start = line->at_ns;
    if (line->text.starts_with("Installiere Agent")) download_end = line->at_ns;
  }
  ::close(out.read);
  auto exit = child.wait();
  if (exit.code != 0) throw std::runtime_error("the headless run failed, see " + (g.scratch / "headless.log").string());
  return {static_cast<double>(download_end - download_start) / 1e9,
          static_cast<double>(exit.ended_ns - child.started_ns()) / 1e9,
          static_cast<double>(exit.usage.ru_maxrss) * 1024};
}

// The headless runs store a device id as root; put back whatever was there before.
class DeviceIdGuard {
 public:
  DeviceIdGuard() {
    existed_ = fs::exists(kFile);
    dir_existed_ = fs::exists(kDir);
    root_existed_ = fs::exists(kRoot);
    if (existed_) {
      std::ifstream in{kFile};
      saved_.assign(std::istreambuf_iterator<char>{in}, {});
    }
  }
  ~DeviceIdGuard() {
    std::error_code ignored;
    if (existed_) {
      std::ofstream{kFile} << saved_;
    } else {
      fs::remove(kFile, ignored);
      if (!dir_existed_) fs::remove(kDir, ignored);
      if (!root_existed_) fs::remove(kRoot, ignored);
    }
  }

 private:
  static constexpr const char* kRoot = "/opt/KALDO";
  static constexpr const char* kDir = "/opt/KALDO/DeviceInstaller";
  static constexpr const char* kFile = "/opt/KALDO/DeviceInstaller/device-id";
  bool existed_ = false, dir_existed_ = false, root_existed_ = false;
  std::string saved_;
};

void headless_download(Simulator& sim) {
  const std::uint64_t size = g.headless_mib * kMiB;
  sim.download_size(size);
  std::vector<double> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(headless({"--help"}).peak_rss);
  std::vector<double> ours, theirs, ratio, rss, curl_rss;
  for (int round = -1; round < g.runs; ++round) {
    Headless mine;
    CurlRun curl;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        mine = headless({"--code", kCode});
      } else {
        reset_dir(g.scratch / "tmp");
        curl = curl_download(g.scratch / "tmp" / "curl.out");
      }
    }
    reset_dir(g.scratch / "tmp");
    if (round < 0) continue;
    ours.push_back(mine.download_seconds);
    theirs.push_back(curl.seconds);
    ratio.push_back(curl.seconds / mine.download_seconds);
    rss.push_back(mine.peak_rss);
    curl_rss.push_back(curl.peak_rss);
    if (g.verbose) note(fmt::format("headless download: ours {:.3f} s, curl {:.3f} s, peak RSS {:.1f} MiB", mine.download_seconds, curl.seconds, mine.peak_rss / kMiB));
  }
  double r = median(ratio);
  add_row({fmt::format("Headless download {} MiB: time (as throughput ratio)", g.headless_mib), fmt::format("{:.2f} s", median(ours)),
           fmt::format("curl -o {:.2f} s", median(theirs)), fmt::format("{:.2f}×", r), "≥ 0.9×", yes_no(r >= 0.9)});
  double overhead = median(rss) - static_cast<double>(size) - median(idle);
  add_row({fmt::format("Headless download {} MiB: peak RSS", g.headless_mib), fmt::format("{:.1f} MiB", median(rss) / kMiB),
           fmt::format("package {} MiB + idle process {:.1f} MiB (curl -o: {:.1f} MiB)", g.headless_mib,
                       median(idle) / kMiB, median(curl_rss) / kMiB),
           fmt::format("{:.2f}× ({:+.1f} MiB)", median(rss) / (static_cast<double>(size) + median(idle)), overhead / kMiB),
           "≈ package + small constant (< 16 MB more)", yes_no(overhead < 16e6)});
  g_details.push_back(fmt::format(
      "Headless download {} MiB: the idle process is the peak RSS of `--help` (the binary with all its libraries "
      "loaded); time from the line \"Lade Agent …\" to \"Installiere Agent …\" on stdout, ours {} s, curl {} s.",
      g.headless_mib, spread(ours, "{:.2f}"), spread(theirs, "{:.2f}")));
}

void enrolment(Simulator& sim) {
  sim.scenario(json::object());
  fs::path script = g.source / "bench" / "enrol-with-curl";
  std::vector<double> ours, theirs, ratio, startup;
  for (int round = -1; round < g.runs; ++round) {
    double mine = 0, reference = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        mine = headless({"--code", kCode}).wall_seconds;
        if (round >= 0) startup.push_back(headless({"--help"}).wall_seconds);
      } else {
        reset_dir(g.scratch / "tmp");
        Child child = Child::spawn({.argv = {"/bin/sh", script.string(), g.ca.string(), base_url(), kCode,
                                             (g.scratch / "tmp").string()},
                                    .env = base_env(),
                                    .stderr_file = g.scratch / "enrol-with-curl.log"});
        auto exit = child.wait();
        if (exit.code != 0) throw std::runtime_error("the curl enrolment failed");
        reference = static_cast<double>(exit.ended_ns - child.started_ns()) / 1e9;
      }
    }
    if (round < 0) continue;
    ours.push_back(mine);
    theirs.push_back(reference);
    ratio.push_back(mine / reference);
  }
  double r = median(ratio);
  add_row({"Full headless enrolment (fake package tools): wall time", fmt::format("{:.0f} ms", median(ours) * 1e3),
           fmt::format("curl script {:.0f} ms", median(theirs) * 1e3), fmt::format("{:.2f}×", r), "≤ 1.2×",
           yes_no(r <= 1.2)});
  auto ms = [](std::vector<double> v) {
    for (auto& x : v) x *= 1e3;
    return v;
  };
  g_details.push_back(fmt::format(
      "Full enrolment: ours {} ms, curl script {} ms. Of ours, starting the process and loading its libraries "
      "(`--help`, spawn → exit) takes {:.0f} ms ({} ms).",
      spread(ms(ours), "{:.0f}"), spread(ms(theirs), "{:.0f}"), median(startup) * 1e3, spread(ms(startup), "{:.0f}")));
}

// ---------- output ----------

std::string table() {
  std::string text = "| What | Ours | Reference | Ratio | Target | Met? |\n|---|---|---|---|---|---|\n";
  for (const auto& row : g_rows) {
    text += fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.what, row.ours, row.reference, row.ratio, row.target,
                        row.met);
  }
  return text;
}

std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string machine() {
  return fmt::format(
      "{} · {} cores ({}) · {} RAM · Linux {} · WebKitGTK {} · curl {} · {} runs each (medians)",
      command_output("date -u '+%Y-%m-%d %H:%M UTC'"), command_output("nproc"),
      command_output("sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1"),
      command_output("free -h | awk '/^Mem:/ {print $2}'"), command_output("uname -r"),
      command_output("dpkg-query -W -f '${Version}' libwebkit2gtk-4.1-0"),
      command_output("curl --version | head -1 | cut -d' ' -f2"), g.runs);
}

[[noreturn]] void usage(int code) {
  std::cerr << "usage: kaldo-bench [--runs N] [--only NAME[,NAME...]] [--installer PATH] [--simulator PATH]\n"
               "                   [--headless-mib N] [--results FILE] [--verbose]\n"
               "                   [--candidate NAME=PATH ...]\n"
               "names: desktop, size, desktop-download, headless-download, enrolment\n"
               "--installer and --simulator measure other builds (e.g. patched copies) against the same references\n"
               "--candidate NAME=PATH (repeatable) adds another installer to the desktop rounds, compared in the details\n";
  std::exit(code);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--runs") {
      g.runs = std::stoi(value());
    } else if (arg == "--only") {
      std::stringstream list{value()};
      for (std::string name; std::getline(list, name, ',');) g.only.insert(name);
    } else if (arg == "--headless-mib") {
      g.headless_mib = std::stoull(value());
    } else if (arg == "--simulator") {
      g.simulator = value();
    } else if (arg == "--candidate") {
      std::string text = value();
      auto eq = text.find('=');
      if (eq == std::string::npos || eq == 0) usage(2);
      g.candidates.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else if (arg == "--installer") {
      g.installer = value();
    } else if (arg == "--results") {
      g.results = value();
    } else if (arg == "--verbose") {
      g.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      usage(2);
    }
  }
  if (g.runs < 5) {
    std::cerr << "kaldo-bench: at least 5 runs, or the medians say little\n";
    return 2;
  }
  if (geteuid() != 0) {
    std::cerr << "kaldo-bench: run as root (the headless enrolment installs, peak RSS is reset via /proc)\n";
    return 2;
  }
  // Helpers of stopped programs become ours, so they are reaped before the next measurement.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto cache = read_cache(g.build / "CMakeCache.txt");
  if (g.installer.empty()) g.installer = g.build / "src" / "kaldo-device-installer";
  if (g.simulator.empty()) g.simulator = g.build / "tools" / "device-service-sim" / "kaldo-device-service-sim";
  g.authority[0] = cache["KALDO_SERVICE_HOST_PROD"];
  g.authority[1] = cache["KALDO_SERVICE_HOST_TEST"];
  g.authority[2] = cache["KALDO_SERVICE_HOST_DEV"];
  g.ca = cache["KALDO_EXTRA_CA_FILE"];
  g.agent = g.build / "sim" / "kaldo-demo-agent_1.0_all.deb";
  if (g.ca.empty() || g.authority[0].find(':') == std::string::npos) {
    std::cerr << "kaldo-bench: " << g.build << " is not a loopback build (use the `local` preset)\n";
    return 2;
  }
  char scratch[] = "/tmp/kaldo-bench.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  g.scratch = scratch;
  for (const char* dir : {"home", "tmp", "xdg"}) fs::create_directories(g.scratch / dir);
  fs::permissions(g.scratch / "xdg", fs::perms::owner_all);

  int status = 0;
  try {
    Simulator sim;
    sim.start();
    if (wanted("desktop") || wanted("desktop-download")) g_x.start();
    if (wanted("desktop")) desktop_start_and_memory();
    if (wanted("size")) binary_size();
    if (wanted("desktop-download")) desktop_downloads(sim);
    {
      DeviceIdGuard guard;
      if (wanted("headless-download")) headless_download(sim);
      if (wanted("enrolment")) enrolment(sim);
    }
  } catch (const std::exception& error) {
    std::cerr << "kaldo-bench: " << error.what() << "\n";
    status = 1;
  }

  if (g.x_restarts > 0) {
    g_details.push_back(fmt::format(
        "Xvfb left {} program start(s) waiting for the X connection set-up; each was repeated once on a new X server.",
        g.x_restarts));
  }
  std::string report = table();
  std::cout << "\n" << report << "\n" << machine() << "\n";
  if (!g.results.empty()) {
    std::ofstream out{g.results};
    out << report << "\n" << machine() << "\n";
    for (const auto& detail : g_details) out << "\n" << detail << "\n";
  }
  if (status == 0) {
    fs::remove_all(g.scratch);
  } else {
    std::cerr << "kaldo-bench: logs kept in " << g.scratch << "\n";
  }
  return status;
}
