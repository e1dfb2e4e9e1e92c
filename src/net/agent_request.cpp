#include "net/agent_request.hpp"

#include <fmt/format.h>

#include "net/download_name.hpp"
#include "net/status_phrase.hpp"

namespace kaldo::net {

std::expected<AgentResponse, AgentRefusal> request_agent(HttpClient& client, std::string_view url) {
  auto response = client.send({.method = "GET", .url = std::string{url}});
  if (!response) return std::unexpected(AgentRefusal{response.error(), std::nullopt});
  long status = response->status();
  if (status < 200 || status > 299)
    return std::unexpected(AgentRefusal{fmt::format("HTTP {}", status_text(status)), status});
  std::string name = content_disposition_filename(response->headers())
                         .value_or(std::string{kDefaultAgentFileName});
  return AgentResponse{std::move(*response), std::move(name)};
}

}  // namespace kaldo::net
