/*
 * Sends one HTTP request, provided that its URL and the redirect targets on the way pass the
 * access rules. fetch_allowed checks the first URL, creates a client that asks check_hop about
 * redirects, and sends the checked text. The result holds both client and response.
 */
#include "shell/allowed_fetch.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/proxy_settings.hpp"

namespace webshell {
namespace {

using kaldo::net::Error;

std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error{Error::Kind::refused, std::move(text)});
}

std::unexpected<Error> cancelled() {
  return std::unexpected(Error{Error::Kind::cancelled, "request cancelled"});
}

// Yields the URL to request next or the error that ends the fetch. In both modes the access rules
// judge the target; outside the usual mode the redirect limit and the refusals are handled here.
kaldo::net::RedirectStep check_hop(const AccessRules& access, Redirects redirects,
                                   const kaldo::net::Cancellation* cancel,
                                   const kaldo::net::Redirect& hop) {
  kaldo::net::RedirectStep next;
  if (redirects == Redirects::usual) {
    next = kaldo::net::usual_redirect(
        hop, [&access](std::string_view target) { return access.check_http_url(target); });
  } else if (hop.followed == hop.max_redirects) {
    // The limit comes before the target: with max_redirects at 5, a hop that arrives with 5
    // already followed is refused even if its target is allowed.
    return refused(fmt::format("too many redirects ({})", hop.from));
  } else if (auto allowed = hop.target ? access.allowed_http_url(*hop.target) : std::nullopt) {
    next = std::move(allowed);
  } else {
    // Without a usable target, the refusal names the location as the server sent it.
    return refused(url_not_allowed(hop.target.value_or(std::string{hop.location})));
  }
  // A cancellation replaces only a permitted hop; a refusal keeps its own error.
  if (next && cancel != nullptr && cancel->cancelled()) return cancelled();
  return next;
}

}  // namespace

std::expected<AllowedResponse, Error> fetch_allowed(const AccessRules& access,
                                                    kaldo::net::HttpRequest request,
                                                    const FetchOptions& options) {
  // Checked before a client is created, so a refused URL costs no set-up and no proxy lookup.
  auto first = access.check_http_url(request.url);
  if (!first) return refused(std::move(first.error()));
  // Asked only within the send below, while `access` is alive.
  auto check = [&access, redirects = options.redirects,
                cancel = options.cancel.get()](const kaldo::net::Redirect& hop) {
    return check_hop(access, redirects, cancel, hop);
  };
  auto client = kaldo::net::HttpClient::create({.check_redirect = check,
                                                .proxies_for = desktop_proxies(options.cancel),
                                                .cancel = options.cancel});
  if (!client) {
    // Keeps the kind of the failure and puts the caller's wording in front of its text.
    return std::unexpected(
        Error{client.error().kind,
              fmt::format("{}: {}", options.client_unavailable, client.error().text)});
  }
  // The client moves into the result before sending, because a response's transfer works on the
  // client's multi handle and must not outlive it.
  AllowedResponse fetched{std::move(*client)};
  // Catches a cancellation that came during set-up, before anything is sent.
  if (options.cancel && options.cancel->cancelled()) return cancelled();
  // The text that passed the check replaces the caller's, so what is sent is what was checked.
  request.url = std::move(*first);
  auto response = fetched.client_.send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  fetched.response_.emplace(std::move(*response));
  return fetched;
}

}  // namespace webshell
