#include "desktop/download_agent.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "install/temp_dir_text.hpp"
#include "journal/journal.hpp"
#include "net/agent_request.hpp"
#include "net/http.hpp"
#include "shell/proxy_settings.hpp"
#include "sys/os_error.hpp"
#include "sys/private_file.hpp"
#include "sys/text.hpp"

namespace kaldo::desktop {
namespace {

std::expected<install::DownloadedPackage, std::string> fetch_agent(
    std::string_view url, const webshell::AccessRules& access,
    const std::function<void(const DownloadProgress&)>& progress, std::optional<long>& status) {
  auto checked = access.check_http_url(url);
  if (!checked) return std::unexpected(fmt::format("Download fehlgeschlagen: {}", checked.error()));
  // No time limit: a large package on a slow line must still arrive.
  auto client = net::HttpClient::create(
      {.check_redirect =
           [&access](const net::Redirect& hop) {
             return net::usual_redirect(
                 hop, [&access](std::string_view next) { return access.check_http_url(next); });
           },
       .proxies_for = webshell::desktop_proxies()});
  if (!client) {
    return std::unexpected(
        fmt::format("Download fehlgeschlagen: HTTP-Client nicht verfügbar: {}", client.error()));
  }
  auto agent = net::request_agent(*client, *checked);
  if (!agent) {
    status = agent.error().status;
    return std::unexpected(fmt::format("Download fehlgeschlagen: {}", agent.error().text));
  }
  net::HttpResponse& response = agent->response;
  status = response.status();
  DownloadProgress state{.downloaded = 0, .total = response.content_length()};
  // An event that cannot be sent is left out; the download goes on.
  auto report = [&] {
    try {
      progress(state);
    } catch (...) {
    }
  };

  auto file = sys::create_private_file(agent->file_name);
  if (!file) return std::unexpected(fmt::format("Kann Datei nicht anlegen: {}", file.error()));
  // Hashed as written, so that the file is never read back.
  auto hasher = install::PackageHasher::create();
  if (!hasher) return std::unexpected(hasher.error());
  report();

  std::uint64_t reported = 0;
  std::optional<std::string> write_error;
  // An exception in here stops the transfer, and the HTTP client reports it as the read's error.
  auto read = response.read_body([&](std::string_view chunk) {
    if (auto written = sys::write_all(file->fd.get(), chunk); !written) {
      write_error = fmt::format("Schreibfehler: {}", written.error());
      return false;
    }
    if (auto hashed = hasher->update(chunk); !hashed) {
      write_error = hashed.error();
      return false;
    }
    state.downloaded += chunk.size();
    if (state.downloaded - reported >= kProgressStep) {
      reported = state.downloaded;
      report();
    }
    return true;
  });
  if (write_error) return std::unexpected(*write_error);
  if (!read) return std::unexpected(fmt::format("Download abgebrochen: {}", read.error()));
  report();

  if (!sys::is_valid_utf8(file->path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
  if (file->fd.close() != 0)
    return std::unexpected(fmt::format("Schreibfehler: {}", sys::os_error_text(errno)));
  auto digest = hasher->finish();
  if (!digest) return std::unexpected(digest.error());
  return install::DownloadedPackage{std::move(file->path), std::move(*digest)};
}

}  // namespace

std::expected<install::DownloadedPackage, std::string> download_agent(
    std::string_view url, const webshell::AccessRules& access,
    const std::function<void(const DownloadProgress&)>& progress) {
  journal::Record record{.step = journal::Step::download,
                         .origin = journal::origin_of(journal::Mode::desktop, url),
                         .method = "GET"};
  const auto started = std::chrono::steady_clock::now();
  auto package = fetch_agent(url, access, progress, record.http_status);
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

}  // namespace kaldo::desktop
