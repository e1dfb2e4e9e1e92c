// The installer's journal records, as journal-ns decodes them from a socket of its own.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kaldo::e2e {

using JournalRecord = std::map<std::string, std::string>;

// Starts a program with a journal of its own whose records go to `file`; with `dead`, the
// journal's socket is there but nothing reads it.
std::vector<std::string> journal_launcher(const std::filesystem::path& file, bool dead = false);

// The records in `file`. A record journal-ns could not decode, or one that names a field twice,
// fails the test.
std::vector<JournalRecord> journal_records(const std::filesystem::path& file);

// The field, or "(none)".
std::string field(const JournalRecord& record, const std::string& name);

}  // namespace kaldo::e2e
