#include "cli/download.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "cli/package_buffer.hpp"
#include "install/temp_dir_text.hpp"
#include "net/agent_request.hpp"
#include "sys/os_error.hpp"
#include "sys/private_file.hpp"
#include "sys/text.hpp"

namespace kaldo::cli {

std::expected<install::DownloadedPackage, std::string> download(net::HttpClient& client,
                                                                std::string_view url) {
  auto agent = net::request_agent(client, url);
  if (!agent) return std::unexpected(fmt::format("Download fehlgeschlagen: {}", agent.error()));

  PackageBuffer body;
  if (auto reserved = body.reserve(agent->response.body_reserve()); !reserved) {
    return std::unexpected(fmt::format("Download abgebrochen: {}", reserved.error()));
  }
  std::string buffer_error;
  auto read = agent->response.read_body([&](std::string_view chunk) {
    auto appended = body.append(chunk);
    if (!appended) buffer_error = appended.error();
    return appended.has_value();
  });
  if (!read) {
    return std::unexpected(fmt::format("Download abgebrochen: {}",
                                       buffer_error.empty() ? read.error() : buffer_error));
  }

  // Taken from the memory that is written out, never read back from the file.
  auto digest = install::digest_of(body.view());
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

}  // namespace kaldo::cli
