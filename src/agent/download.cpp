/*
 * Sends the package's GET through the caller's `send`, turns the answer into a stored file or a
 * German error, and journals the outcome either way. The callback fills `record` and `package`,
 * which live in download(), because the response is valid only while it runs. The record is
 * written last, once duration and result are known.
 */
#include "agent/download.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "net/download_name.hpp"
#include "net/status_phrase.hpp"

namespace kaldo::agent {
namespace {

using Stored = std::expected<install::DownloadedPackage, std::string>;

Stored receive(net::HttpResponse& response, Storing storing, const ProgressFn& progress) {
  long status = response.status();
  if (status < 200 || status > 299)
    return std::unexpected(
        fmt::format("Download fehlgeschlagen: HTTP {}", net::status_text(status)));
  std::string name =
      net::content_disposition_filename(response.headers()).value_or(std::string{kDefaultFileName});
  return store_agent(response, name, storing, progress);
}

}  // namespace

std::expected<install::DownloadedPackage, std::string> download(journal::Mode mode,
                                                                std::string_view url,
                                                                const Send& send, Storing storing,
                                                                const ProgressFn& progress) {
  journal::Record record{
      .step = journal::Step::download, .origin = journal::origin_of(mode, url), .method = "GET"};
  const auto started = std::chrono::steady_clock::now();
  // An error until the callback replaces it, so a send that never calls back cannot pass for a
  // package.
  Stored package = std::unexpected(std::string{});
  auto sent = send([&](net::HttpResponse& response) {
    // Noted before the body is read, so a download that breaks off later still has its status in
    // the journal.
    record.http_status = response.status();
    package = receive(response, storing, progress);
  });
  // Replaces even a result the callback has already stored.
  if (!sent)
    package = std::unexpected(fmt::format("Download fehlgeschlagen: {}", sent.error().text));
  record.duration = journal::since(started);
  if (package) {
    record.bytes = package->digest.size;
    record.sha256 = package->digest.sha256;
  } else {
    record.error = journal::failure(record.http_status, package.error());
  }
  journal::write(record);
  return package;
}

}  // namespace kaldo::agent
