#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace kaldo::net {

// An agent package response whose status was accepted, with the local name for its file.
struct AgentResponse {
  HttpResponse response;
  std::string file_name;
};

// Why the request failed: the send's error, or "HTTP 404 Not Found" with the status for a status
// outside 2xx.
struct AgentRefusal {
  std::string text;
  std::optional<long> status;
};

// Sends the download request, shared by both modes' downloads, and checks the status. The file
// name comes from the Content-Disposition header, else the default name.
std::expected<AgentResponse, AgentRefusal> request_agent(HttpClient& client, std::string_view url);

}  // namespace kaldo::net
