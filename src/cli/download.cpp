#include "cli/download.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "cli/package_buffer.hpp"
#include "install/temp_dir_text.hpp"
#include "journal/journal.hpp"
#include "net/agent_request.hpp"
#include "sys/os_error.hpp"
#include "sys/private_file.hpp"
#include "sys/text.hpp"

namespace kaldo::cli {
namespace {

std::expected<install::DownloadedPackage, std::string> fetch(net::HttpClient& client,
                                                             std::string_view url,
                                                             std::optional<long>& status) {
  auto agent = net::request_agent(client, url);
  if (!agent) {
    status = agent.error().status;
    return std::unexpected(fmt::format("Download fehlgeschlagen: {}", agent.error().text));
  }
  status = agent->response.status();

  PackageBuffer body;
  if (auto reserved = body.reserve(agent->response.body_reserve()); !reserved) {
    return std::unexpected(fmt::format("Download abgebrochen: {}", reserved.error()));
  }
  // Hashed as it arrives, while the next bytes are still on their way, and never read back.
  auto hasher = install::PackageHasher::create();
  if (!hasher) return std::unexpected(hasher.error());
  std::string buffer_error;
  std::string hash_error;
  auto read = agent->response.read_body([&](std::string_view chunk) {
    if (auto appended = body.append(chunk); !appended) {
      buffer_error = appended.error();
      return false;
    }
    if (auto hashed = hasher->update(chunk); !hashed) {
      hash_error = hashed.error();
      return false;
    }
    return true;
  });
  if (!hash_error.empty()) return std::unexpected(hash_error);
  if (!read) {
    return std::unexpected(fmt::format("Download abgebrochen: {}",
                                       buffer_error.empty() ? read.error() : buffer_error));
  }
  auto digest = hasher->finish();
  if (!digest) return std::unexpected(digest.error());

  auto file = sys::create_private_file(agent->file_name);
  if (!file) return std::unexpected(fmt::format("Schreibfehler: {}", file.error()));
  if (auto written = sys::write_all(file->fd.get(), body.view()); !written) {
    return std::unexpected(fmt::format("Schreibfehler: {}", written.error()));
  }
  if (file->fd.close() != 0)
    return std::unexpected(fmt::format("Schreibfehler: {}", sys::os_error_text(errno)));
  if (!sys::is_valid_utf8(file->path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
  return install::DownloadedPackage{std::move(file->path), std::move(*digest)};
}

}  // namespace

std::expected<install::DownloadedPackage, std::string> download(net::HttpClient& client,
                                                                std::string_view url) {
  journal::Record record{.step = journal::Step::download,
                         .origin = journal::origin_of(journal::Mode::headless, url),
                         .method = "GET"};
  const auto started = std::chrono::steady_clock::now();
  auto package = fetch(client, url, record.http_status);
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

}  // namespace kaldo::cli
