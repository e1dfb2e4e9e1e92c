#include "results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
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

// The one-minute load average: a run is quiet when it stays well below the number of cores.
std::string load_average() { return command_output("cut -d' ' -f1 /proc/loadavg"); }

const std::string g_load_at_start = load_average();

std::string machine() {
  return fmt::format(
      "{} · {} cores ({}) · {} RAM · Linux {} · WebKitGTK {} · curl {} · {} runs each (medians) · "
      "load {} at start, {} at end",
      command_output("date -u '+%Y-%m-%d %H:%M UTC'"), command_output("nproc"),
      command_output("sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1"),
      command_output("free -h | awk '/^Mem:/ {print $2}'"), command_output("uname -r"),
      command_output("dpkg-query -W -f '${Version}' libwebkit2gtk-4.1-0"),
      command_output("curl --version | head -1 | cut -d' ' -f2"), g.runs, g_load_at_start,
      load_average());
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

void write_report() {
  std::string report = table();
  std::cout << "\n" << report << "\n" << machine() << "\n";
  if (!g.results.empty()) {
    std::ofstream out{g.results};
    out << report << "\n" << machine() << "\n";
    for (const auto& detail : g_details) out << "\n" << detail << "\n";
  }
}

}  // namespace bench
