#include "cli/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "cli/package_buffer.hpp"
#include "common/download_name.hpp"
#include "common/os_error.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"

namespace kaldo::cli {

std::expected<std::string, std::string> download(common::HttpClient& client, std::string_view url) {
  auto agent = common::request_agent(client, url);
  if (!agent) return std::unexpected(agent.error());

  // At most 1 GiB up front, so that a false length cannot claim the machine's memory.
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  PackageBuffer body;
  std::string buffer_error;
  if (auto length = agent->response.content_length()) {
    if (auto reserved = body.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve))); !reserved) {
      return std::unexpected(fmt::format("Download abgebrochen: {}", reserved.error()));
    }
  }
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
