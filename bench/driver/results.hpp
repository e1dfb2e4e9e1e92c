// The table kaldo-bench prints, the details below it in the results file, and the machine line.
#pragma once

#include <string>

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

// The table and the machine line on stdout; with --results, also into that file with the details.
void write_report();

}  // namespace bench
