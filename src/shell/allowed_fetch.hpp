// Requests under the allow-list: the first URL and every redirect hop are checked before they are
// contacted, in the form that the request is then made with.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "shell/access.hpp"

namespace webshell {

struct FetchOptions {
  // The words of a chain past the redirect limit; the HTTP client's own when unset. Every hop
  // is otherwise judged by the one rule (net::usual_redirect) with the allow-list.
  kaldo::net::RedirectLimitText too_many_redirects;
  // Ends the send at once, also between two hops.
  std::shared_ptr<kaldo::net::Cancellation> cancel;
  // The application's words put before libcurl's reason when no client can be made:
  // "{client_unavailable}: {reason}".
  std::string client_unavailable;
};

// A response with the client that it came on, whose handles its transfer uses.
class AllowedResponse {
 public:
  explicit AllowedResponse(kaldo::net::HttpClient client) : client_(std::move(client)) {}

  kaldo::net::HttpResponse& response() { return *response_; }
  const kaldo::net::HttpResponse& response() const { return *response_; }

 private:
  friend std::expected<AllowedResponse, kaldo::net::Error> fetch_allowed(
      const AccessRules& access, kaldo::net::HttpRequest request, const FetchOptions& options);

  // Declared in this order so that the response is destroyed first.
  kaldo::net::HttpClient client_;
  std::optional<kaldo::net::HttpResponse> response_;
};

// Sends `request` on a client of its own, with the desktop's proxies, and waits for the final
// response head. A URL off the allow-list is refused before it is contacted. No deadline of its
// own: the client's connect and no-progress limits apply. Call it off the main thread.
std::expected<AllowedResponse, kaldo::net::Error> fetch_allowed(const AccessRules& access,
                                                                kaldo::net::HttpRequest request,
                                                                const FetchOptions& options);

// Sets up, on a thread of its own and a moment after the call, what every process's first
// request would otherwise wait for: GLib's proxy resolver and the store of the built-in roots.
// Once per process; nothing is contacted.
void prepare_requests();

}  // namespace webshell
