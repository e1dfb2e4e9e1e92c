/*
 * Turns the outcome of a step or HTTP request into text fields and sends them to the journal's
 * local socket. The path runs from write through fields, which shortens URLs in the error before
 * message builds the readable line from it, to native_entry and send_native. The origin carried in
 * a record comes from origin_of, which matches a URL's host and port against the service's known
 * environments. The text helpers masked and failure stand apart: write calls neither, so their
 * results reach a record only through its caller. No state is kept between calls.
 */
#include "journal/journal.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "journal/native_send.hpp"
#include "net/url_user.hpp"
#include "service/service_address.hpp"
#include "sys/handle.hpp"

namespace kaldo::journal {
namespace {

constexpr const char* kSocket = "/run/systemd/journal/socket";
constexpr std::string_view kMask = "***";
// Masking shorter values would also blot out ordinary text that happens to contain them.
constexpr std::size_t kMinSecret = 4;
constexpr int kPriorityError = 3;
constexpr int kPriorityInfo = 6;

std::string_view mode_name(Mode mode) { return mode == Mode::desktop ? "desktop" : "headless"; }

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  sys::Owned<char, curl_free> owned{raw};
  return std::string{raw};
}

// host[:port] as the URL gives it; empty for text that is no URL.
std::string authority(std::string_view text) {
  sys::Owned<CURLU, curl_url_cleanup> url{curl_url()};
  // Flags 0 also make curl refuse text without a scheme, so a bare host name ends up empty here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string{text}.c_str(), 0) != CURLUE_OK)
    return {};
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host) return {};
  auto port = url_part(url.get(), CURLUPART_PORT);
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

// Only `text` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string one_line(std::string_view text) {
  std::string line{text};
  std::ranges::replace_if(
      line, [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return line;
}

// An error returns early, so the details and the duration appear only in success lines. Package
// agent, version 1.2, exit status 0 and 1500 ms give "install succeeded: agent 1.2, exit status 0
// in 1500 ms". A nonzero exit status without an error still reads as succeeded.
std::string message(const Record& record) {
  std::string subject = record.step ? std::string{step_name(*record.step)}
                                    : fmt::format("{} {}", record.method, record.origin.host);
  if (record.error) return fmt::format("{} failed: {}", subject, *record.error);
  std::vector<std::string> details;
  if (record.http_status) details.push_back(fmt::format("HTTP {}", *record.http_status));
  if (record.bytes) details.push_back(fmt::format("{} bytes", *record.bytes));
  if (!record.package.empty())
    details.push_back(fmt::format("{} {}", record.package, record.version));
  if (record.exit_status) details.push_back(fmt::format("exit status {}", *record.exit_status));
  std::string text = fmt::format("{} succeeded", subject);
  if (!details.empty()) text += fmt::format(": {}", fmt::join(details, ", "));
  if (record.duration) text += fmt::format(" in {} ms", record.duration->count());
  return text;
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::lookup:
      return "lookup";
    case Step::activation:
      return "activation";
    case Step::download:
      return "download";
    case Step::install:
      return "install";
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // name.
    case Step::report:
      break;
  }
  return "report";
}

Origin origin_of(Mode mode, std::string_view url) {
  Origin origin{.mode = mode, .env = {}, .host = authority(url)};
  using service::Environment;
  constexpr std::array<std::pair<Environment, std::string_view>, 3> kEnvironments{
      {{Environment::Prod, "prod"}, {Environment::Test, "test"}, {Environment::Dev, "dev"}}};
  for (auto [environment, name] : kEnvironments) {
    // The whole host[:port] must match, so a known host on another port keeps env empty. The check
    // for empty keeps text that is no URL from matching.
    if (!origin.host.empty() && origin.host == service::service_authority(environment)) {
      origin.env = name;
      break;
    }
  }
  return origin;
}

std::vector<std::string> fields(const Record& record) {
  // Working on a copy lets MESSAGE and KALDO_ERROR both show the cleaned error while the caller's
  // record stays as it was.
  Record shown = record;
  if (shown.error) shown.error = one_line(without_url_paths(*shown.error));
  std::vector<std::string> out{
      fmt::format("SYSLOG_IDENTIFIER={}", kIdentifier),
      fmt::format("MESSAGE={}", message(shown)),
      fmt::format("PRIORITY={}", shown.error ? kPriorityError : kPriorityInfo),
      fmt::format("KALDO_MODE={}", mode_name(shown.origin.mode)),
      fmt::format("KALDO_OUTCOME={}", shown.error ? "failed" : "succeeded"),
  };
  auto add = [&out](std::string_view name, const auto& value) {
    out.push_back(fmt::format("{}={}", name, value));
  };
  if (shown.step) add("KALDO_STEP", step_name(*shown.step));
  if (!shown.origin.env.empty()) add("KALDO_ENV", shown.origin.env);
  if (!shown.origin.host.empty()) add("KALDO_SERVICE_HOST", shown.origin.host);
  if (shown.error) add("KALDO_ERROR", *shown.error);
  if (!shown.method.empty()) add("KALDO_HTTP_METHOD", shown.method);
  if (shown.http_status) add("KALDO_HTTP_STATUS", *shown.http_status);
  if (shown.duration) add("KALDO_DURATION_MS", shown.duration->count());
  if (shown.bytes) add("KALDO_DOWNLOAD_BYTES", *shown.bytes);
  if (!shown.sha256.empty()) add("KALDO_DOWNLOAD_SHA256", shown.sha256);
  if (!shown.package.empty()) add("KALDO_PACKAGE_NAME", shown.package);
  if (!shown.version.empty()) add("KALDO_PACKAGE_VERSION", shown.version);
  if (shown.exit_status) add("KALDO_EXIT_STATUS", *shown.exit_status);
  return out;
}

bool available() {
  // Looks only at the file's type and opens no connection; sending can still fail afterwards.
  struct stat info {};
  return ::stat(kSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

void write(const Record& record) {
  // Building the fields allocates and may throw. install_and_record calls this after the
  // installation and still has to return its exit code, which an escaping exception would lose.
  try {
    if (!available()) return;
    // Without waiting: a journal whose queue is full must not hold up the step. A record the
    // socket does not take at once is lost, never the run.
    (void)send_native(kSocket, native_entry(fields(record)));
  } catch (...) {
  }
}

std::string without_url_paths(std::string_view text) {
  constexpr std::string_view kUrlEnd = " \t\r\n\"'<>)]}";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::string_view rest = text.substr(at);
    // The length of the scheme doubles as the offset where the host begins; 0 means that no URL
    // starts here.
    std::size_t scheme = starts_with_ascii_nocase(rest, "https://")  ? 8
                         : starts_with_ascii_nocase(rest, "http://") ? 7
                                                                     : 0;
    if (scheme == 0) {
      out += text[at++];
      continue;
    }
    // A URL that runs to the end of the text finds no end character, and min turns npos into the
    // remaining length.
    std::size_t end = std::min(rest.find_first_of(kUrlEnd, scheme), rest.size());
    // The user part goes first: a '/', '?' or '#' in a password would cut it short.
    const std::string url = net::without_user(rest.substr(0, end));
    // Searching from behind the scheme skips the two slashes in "://", which would otherwise count
    // as the end of the host.
    std::size_t host_end = std::min(url.find_first_of("/?#", scheme), url.size());
    out.append(url, 0, host_end);
    if (host_end < url.size()) out += "/…";
    // Advances by the URL's length in the original text, not by that of the shortened copy.
    at += end;
  }
  return out;
}

std::string masked(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string_view> longest_first;
  for (const auto& secret : secrets) {
    if (secret.size() >= kMinSecret) longest_first.push_back(secret);
  }
  // With the secrets abcd and abcdef, masking the shorter first would turn abcdef into ***ef and
  // leave its tail readable.
  std::ranges::sort(longest_first, [](auto a, auto b) { return a.size() > b.size(); });
  std::string out{text};
  for (auto secret : longest_first) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kMask);
      // Continues behind the mask, so the inserted text is not searched again for this secret.
      at += kMask.size();
    }
  }
  return out;
}

// A failure after a 2xx answer, or without any answer, keeps its own message, since the status
// would not explain it.
std::string failure(std::optional<long> status, std::string_view message) {
  if (status && (*status < 200 || *status > 299)) return fmt::format("HTTP {}", *status);
  return std::string{message};
}

// The steady clock is unaffected by changes to the system time; fractions are cut off, so 1.9 ms
// counts as 1.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace kaldo::journal
