#include "cli/download.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/download_name.hpp"
#include "common/os_error.hpp"
#include "common/private_file.hpp"
#include "common/status_phrase.hpp"
#include "common/text.hpp"

namespace kaldo::cli {

std::expected<std::string, std::string> download(common::HttpClient& client, std::string_view url) {
  auto response = client.send({.method = "GET", .url = std::string{url}, .headers = {}, .body = {}});
  if (!response) return std::unexpected(fmt::format("Download fehlgeschlagen: {}", response.error()));
  long status = response->status();
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("Download fehlgeschlagen: HTTP {}", common::status_text(status)));
  }
  std::string name = common::content_disposition_filename(response->headers())
                         .value_or(std::string{common::kDefaultAgentFileName});

  auto body = response->read_all();
  if (!body) return std::unexpected(fmt::format("Download abgebrochen: {}", body.error()));

  auto file = common::create_private_file(name);
  if (!file) return std::unexpected(fmt::format("Schreibfehler: {}", file.error()));
  if (auto written = common::write_all(file->fd.get(), *body); !written) {
    return std::unexpected(fmt::format("Schreibfehler: {}", written.error()));
  }
  if (file->fd.close() != 0) return std::unexpected(fmt::format("Schreibfehler: {}", common::os_error_text(errno)));
  if (!common::is_valid_utf8(file->path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
  return file->path;
}

}  // namespace kaldo::cli
