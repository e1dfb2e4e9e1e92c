// One HTTP bridge request on the network: sent with every redirect hop checked against the
// allow-list, its response then held open until the body is read.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "shell/access.hpp"
#include "shell/invocation.hpp"

namespace webshell {

// Declared in this order so that the response, which uses the client's handles, goes first.
struct Exchange {
  explicit Exchange(kaldo::net::HttpClient c) : client(std::move(c)) {}
  kaldo::net::HttpClient client;
  std::optional<kaldo::net::HttpResponse> response;
};

// Sends the request on a client of its own and waits for the final response head. A hop off the
// allow-list is refused before it is contacted. No deadline of its own: the client's connect and
// no-progress limits apply. `cancel` ends the wait.
std::expected<std::shared_ptr<Exchange>, std::string> exchange_head(
    const AccessRules& access, const std::shared_ptr<kaldo::net::Cancellation>& cancel,
    const kaldo::net::HttpRequest& request);

// {status, url, headers} of the response, as http.fetch_send answers.
Json head_of(const Exchange& exchange);

}  // namespace webshell
