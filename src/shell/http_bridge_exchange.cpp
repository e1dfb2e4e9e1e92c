#include "shell/http_bridge_exchange.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/proxy_settings.hpp"

namespace webshell {
namespace {

// Every hop must be on the allow-list before it is contacted, in the form that the request is then
// made with; so a Location that cannot be resolved is refused rather than answered.
kaldo::net::RedirectStep check_hop(const AccessRules& access,
                                   const kaldo::net::Cancellation& cancel,
                                   const kaldo::net::Redirect& hop) {
  if (hop.followed == hop.max_redirects)
    return std::unexpected(fmt::format("too many redirects ({})", hop.from));
  auto next = hop.target ? access.allowed_http_url(*hop.target) : std::nullopt;
  if (!next)
    return std::unexpected(url_not_allowed(hop.target.value_or(std::string{hop.location})));
  if (cancel.cancelled()) return std::unexpected(std::string{"request cancelled"});
  return next;
}

}  // namespace

std::expected<std::shared_ptr<Exchange>, std::string> exchange_head(
    const AccessRules& access, const std::shared_ptr<kaldo::net::Cancellation>& cancel,
    const kaldo::net::HttpRequest& request) {
  // Asked only within the send below, while `access` is alive.
  auto check = [&access, cancel](const kaldo::net::Redirect& hop) {
    return check_hop(access, *cancel, hop);
  };
  auto client = kaldo::net::HttpClient::create(
      {.check_redirect = check, .proxies_for = desktop_proxies(cancel), .cancel = cancel});
  if (!client)
    return std::unexpected(fmt::format("HTTP-Client nicht verfügbar: {}", client.error()));
  auto exchange = std::make_shared<Exchange>(std::move(*client));
  if (cancel->cancelled()) return std::unexpected(std::string{"request cancelled"});
  auto response = exchange->client.send(request);
  if (!response) return std::unexpected(response.error());
  exchange->response.emplace(std::move(*response));
  return exchange;
}

Json head_of(const Exchange& exchange) {
  Json headers = Json::array();
  for (const auto& header : exchange.response->headers())
    headers.push_back({header.name, header.value});
  return {{"status", exchange.response->status()},
          {"url", exchange.response->url()},
          {"headers", std::move(headers)}};
}

}  // namespace webshell
