#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace kaldo::common {

inline constexpr std::string_view kDefaultAgentFileName = "kaldo-agent.pkg";

// The bare file name proposed by the response's Content-Disposition header, if usable.
std::optional<std::string> content_disposition_filename(const Headers& headers);

// An agent package response whose status was accepted, with the local name for its file.
struct AgentResponse {
  HttpResponse response;
  std::string file_name;
};

// Sends the download request and checks the status; the error is the German message
// ("Download fehlgeschlagen: …").
std::expected<AgentResponse, std::string> request_agent(HttpClient& client, std::string_view url);

}  // namespace kaldo::common
