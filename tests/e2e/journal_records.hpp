// The installer's journal records, as journal-ns decodes them from a socket of its own or reads
// them back from a real journald.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kaldo::e2e {

using JournalRecord = std::map<std::string, std::string>;

// What listens on the journal's socket (journal-ns's options).
enum class JournalKind {
  listening,  // journal-ns itself, which decodes every datagram
  dead,       // nothing: the socket is there but closed
  full,       // nothing any more: the socket's queue is full and nobody reads it
  journald,   // the real systemd-journald
};

// Starts a program with a journal of its own whose records go to `file`.
std::vector<std::string> journal_launcher(const std::filesystem::path& file,
                                          JournalKind kind = JournalKind::listening);

// The records in `file`. A record journal-ns could not decode, or one that names a field twice,
// fails the test.
std::vector<JournalRecord> journal_records(const std::filesystem::path& file);

// The field, or "(none)".
std::string field(const JournalRecord& record, const std::string& name);

}  // namespace kaldo::e2e
