// The table kaldo-bench prints, the details below it in the results file, and the machine line.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string what;
  std::string ours;
  std::string reference;
  std::string ratio;
  std::string target;
  std::string met;  // "yes", "no" or "—"
};

// Echoes the row on stderr at once, so a long run shows its progress.
void add_row(Row row);
// A paragraph or table for the results file only.
void add_detail(std::string text);
std::string yes_no(bool met);

// A ratio whose rounds scatter: "0.93× (0.85–1.01)", the median of the per-round ratios and their
// min–max.
std::string ratio_with_spread(const std::vector<double>& ratios);
// Judges per-round ratios against a lower bound: "yes" when the median reaches it, missed only
// when every round fell short, and "within spread" when the median misses but rounds reached it,
// since one noisy median is no verdict.
std::string judge_spread(const std::vector<double>& ratios, double at_least);
// The same for an upper bound: a time ratio or an extra time that should stay at most `at_most`.
std::string judge_spread_at_most(const std::vector<double>& values, double at_most);

// The table and the machine line on stdout; with --results, also into that file with the details.
void write_report();

}  // namespace bench
