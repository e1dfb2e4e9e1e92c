#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace kaldo::net {

// An agent package response whose status was accepted, with the local name for its file.
struct AgentResponse {
  HttpResponse response;
  std::string file_name;
};

// Sends the download request, shared by both modes' downloads, and checks the status; the
// error is why it failed: the send's error, or "HTTP 404 Not Found" for a status outside 2xx.
// The file name comes from the Content-Disposition header, else the default name.
std::expected<AgentResponse, std::string> request_agent(HttpClient& client, std::string_view url);

}  // namespace kaldo::net
