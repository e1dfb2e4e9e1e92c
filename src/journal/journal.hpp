// Structured records of the enrolment steps in the systemd journal, one per step, for admins who
// need to know which step failed on which machine and why.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::journal {

inline constexpr std::string_view kIdentifier = "kaldo-device-installer";

enum class Step { lookup, activation, download, install, report };
enum class Mode { headless, desktop };

std::string_view step_name(Step step);

// Where a step went: the service environment ("prod", "test", "dev"; empty for a host that is
// none of the service's) and the host as host[:port].
struct Origin {
  Mode mode = Mode::headless;
  std::string env;
  std::string host;
};

// The origin of a request to `url`: the environment whose service base URL it starts with.
Origin origin_of(Mode mode, std::string_view url);

struct Record {
  std::optional<Step> step;  // none for a request that is none of the steps
  Origin origin;
  std::optional<std::string> error;  // set when the step failed: why, in one line
  std::string method;                // HTTP steps
  std::optional<long> http_status;
  std::optional<std::chrono::milliseconds> duration;
  std::optional<std::uint64_t> bytes;  // the download
  std::string sha256;
  std::string package;  // the install
  std::string version;
  std::optional<int> exit_status;
};

// The record as journal fields, "NAME=value" each, MESSAGE and PRIORITY included. Every URL in
// the error keeps only its scheme and host.
std::vector<std::string> fields(const Record& record);

// Whether a journal listens on this machine; without one, nothing is sent and nothing else that
// only a record needs is done.
bool available();

// Sends the record. One that cannot be sent is dropped: the journal never changes a run.
void write(const Record& record);

// Every http:// or https:// URL in `text` cut down to its scheme and host ("https://host/…"):
// user parts, paths, queries and fragments may hold secrets. The user part is dropped as
// net::without_user drops it.
std::string without_url_paths(std::string_view text);

// `text` with every occurrence of a secret of at least four bytes replaced by "***".
std::string masked(std::string_view text, std::span<const std::string> secrets);

// Why a step failed: "HTTP 404" when the service refused it with a status outside 2xx, else
// `message`.
std::string failure(std::optional<long> status, std::string_view message);

// Milliseconds since `start`, for the records' durations.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start);

}  // namespace kaldo::journal
