#include "desktop/download_agent.hpp"

#include <utility>

#include "agent/download.hpp"
#include "client_unavailable.hpp"
#include "shell/allowed_fetch.hpp"

namespace kaldo::desktop {

std::expected<install::DownloadedPackage, std::string> download_agent(
    std::string_view url, const webshell::AccessRules& access, const agent::ProgressFn& progress) {
  // No time limit: a large package on a slow line must still arrive.
  auto send = [&](const agent::Receive& receive) -> std::expected<void, net::Error> {
    auto fetched = webshell::fetch_allowed(access, {.method = "GET", .url = std::string{url}},
                                           {.client_unavailable = std::string{kClientUnavailable}});
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    receive(fetched->response());
    return {};
  };
  return agent::download(journal::Mode::desktop, url, send, agent::Storing::streamed, progress);
}

}  // namespace kaldo::desktop
