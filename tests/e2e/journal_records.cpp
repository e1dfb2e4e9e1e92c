/*
 * Builds the command line that runs a program under journal-ns, then turns the JSON lines left in
 * the file into maps from name to value. The program and its arguments go after the launcher's
 * closing "--".
 */
#include "journal_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace kaldo::e2e {

std::vector<std::string> journal_launcher(const std::filesystem::path& file, JournalKind kind) {
  std::vector<std::string> launcher{KALDO_TEST_JOURNAL_NS};
  // journal-ns looks for an option only in its first argument, so it must precede the file;
  // listening adds none.
  if (kind == JournalKind::dead) launcher.emplace_back("--dead");
  if (kind == JournalKind::full) launcher.emplace_back("--full");
  if (kind == JournalKind::journald) launcher.emplace_back("--journald");
  launcher.push_back(file.string());
  launcher.emplace_back("--");
  return launcher;
}

std::vector<JournalRecord> journal_records(const std::filesystem::path& file) {
  std::vector<JournalRecord> records;
  // A file that cannot be opened gives an empty result, with no test failure from here.
  std::ifstream in{file};
  for (std::string line; std::getline(in, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("fields")) {
      ADD_FAILURE() << "an unreadable journal record: " << line;
      continue;
    }
    JournalRecord record;
    for (const auto& pair : parsed["fields"]) {
      auto name = pair[0].get<std::string>();
      // emplace keeps the first value: A=1 then A=2 leaves 1, and reading goes on.
      EXPECT_TRUE(record.emplace(name, pair[1].get<std::string>()).second)
          << name << " twice in " << line;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string field(const JournalRecord& record, const std::string& name) {
  auto found = record.find(name);
  return found == record.end() ? "(none)" : found->second;
}

}  // namespace kaldo::e2e
