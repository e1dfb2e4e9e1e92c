#include "results.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "settings.hpp"

namespace bench {
namespace {

std::vector<Row> g_rows;
std::vector<std::string> g_details;

std::string table() {
  std::string text =
      "| What | Ours | Reference | Ratio | Target | Met? |\n|---|---|---|---|---|---|\n";
  for (const auto& row : g_rows) {
    text += fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.what, row.ours, row.reference,
                        row.ratio, row.target, row.met);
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

// The one-minute load average when the run starts: what else was running just before.
std::string load_average() { return command_output("cut -d' ' -f1 /proc/loadavg"); }

// Seconds of CPU time, from the first line of /proc/stat: what the whole machine spent busy,
// and what the hypervisor gave to others.
struct MachineCpu {
  double busy = 0;
  double steal = 0;
};

MachineCpu machine_cpu() {
  std::ifstream stat{"/proc/stat"};
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {.busy = (user + nice + system + irq + softirq) / tick, .steal = steal / tick};
}

// CPU seconds of the benchmark itself: this process and every descendant that has been reaped
// (all of them by the time the report is written; orphans come back through the subreaper).
double own_cpu() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

const std::string g_load_at_start = load_average();
const MachineCpu g_cpu_at_start = machine_cpu();
const double g_started = monotonic_seconds();

// The load average alone cannot tell a quiet machine: the benchmark's own work raises it. The
// busy time of the machine less the benchmark's own is the other work that ran beside it.
std::string other_work() {
  const MachineCpu now = machine_cpu();
  const double wall = monotonic_seconds() - g_started;
  const double others = std::max(0.0, now.busy - g_cpu_at_start.busy - own_cpu());
  std::string text = fmt::format("other processes {:.2f} cores on average", others / wall);
  const double steal = now.steal - g_cpu_at_start.steal;
  if (steal > 0) text += fmt::format(", steal {:.2f} cores", steal / wall);
  return text;
}

std::string machine() {
  return fmt::format(
      "{} · {} cores ({}) · {} RAM · Linux {} · WebKitGTK {} · curl {} · {} runs each (medians) · "
      "load {} at start · {}",
      command_output("date -u '+%Y-%m-%d %H:%M UTC'"), command_output("nproc"),
      command_output("sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1"),
      command_output("free -h | awk '/^Mem:/ {print $2}'"), command_output("uname -r"),
      command_output("dpkg-query -W -f '${Version}' libwebkit2gtk-4.1-0"),
      command_output("curl --version | head -1 | cut -d' ' -f2"), g.runs, g_load_at_start,
      other_work());
}

}  // namespace

void add_row(Row row) {
  std::cerr << fmt::format("bench: | {} | {} | {} | {} | {} | {} |", row.what, row.ours,
                           row.reference, row.ratio, row.target, row.met)
            << std::endl;
  g_rows.push_back(std::move(row));
}

void add_detail(std::string text) { g_details.push_back(std::move(text)); }

std::string yes_no(bool met) { return met ? "yes" : "**no**"; }

std::string ratio_with_spread(const std::vector<double>& ratios) {
  return fmt::format("{:.2f}× ({})", median(ratios), spread(ratios, "{:.2f}"));
}

std::string judge_spread(const std::vector<double>& ratios, double at_least) {
  if (median(ratios) >= at_least) return "yes";
  if (std::ranges::all_of(ratios, [&](double r) { return r < at_least; })) return yes_no(false);
  return "within spread";
}

std::string judge_spread_at_most(const std::vector<double>& values, double at_most) {
  std::vector<double> negated;
  for (double x : values) negated.push_back(-x);
  return judge_spread(negated, -at_most);
}

void write_report() {
  const std::string report = table();
  // Once: the figures of other work change with every reading.
  const std::string machine_line = machine();
  std::cout << "\n" << report << "\n" << machine_line << "\n";
  if (!g.results.empty()) {
    std::ofstream out{g.results};
    out << report << "\n" << machine_line << "\n";
    for (const auto& detail : g_details) out << "\n" << detail << "\n";
  }
}

}  // namespace bench
