#include "cli/download.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "cli/package_buffer.hpp"
#include "common/agent_request.hpp"
#include "common/os_error.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace kaldo::cli {

std::expected<std::string, std::string> download(common::HttpClient& client, std::string_view url) {
  auto agent = common::request_agent(client, url);
  if (!agent) return std::unexpected(agent.error());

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
    return std::unexpected(
        fmt::format("Download abgebrochen: {}", buffer_error.empty() ? read.error() : buffer_error));
  }

  auto file = common::create_private_file(agent->file_name);
  if (!file) return std::unexpected(fmt::format("Schreibfehler: {}", file.error()));
  if (auto written = common::write_all(file->fd.get(), body.view()); !written) {
    return std::unexpected(fmt::format("Schreibfehler: {}", written.error()));
  }
  if (file->fd.close() != 0) return std::unexpected(fmt::format("Schreibfehler: {}", common::os_error_text(errno)));
  if (!common::is_valid_utf8(file->path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
  return file->path;
}

}  // namespace kaldo::cli
