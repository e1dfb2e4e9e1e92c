/*
 * Lends agent::download a callback that performs the GET: a transport error becomes the callback's
 * error, while a response, whatever its status, is handed to `receive` before the callback returns
 * and destroys it.
 */
#include "cli/download.hpp"

#include <string>
#include <utility>

#include "agent/download.hpp"

namespace kaldo::cli {

std::expected<install::DownloadedPackage, std::string> download(net::HttpClient& client,
                                                                std::string_view url) {
  auto send = [&](const agent::Receive& receive) -> std::expected<void, net::Error> {
    auto response = client.send({.method = "GET", .url = std::string{url}});
    if (!response) return std::unexpected(std::move(response.error()));
    receive(*response);
    return {};
  };
  return agent::download(journal::Mode::headless, url, send, agent::Storing::buffered);
}

}  // namespace kaldo::cli
