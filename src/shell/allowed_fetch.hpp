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

// How a redirect that the allow-list cannot judge ends, and how the redirect limit is worded.
enum class Redirects {
  // A Location that does not resolve is refused like a URL off the list, and one redirect too
  // many fails with "too many redirects (url)".
  strict,
  // The client's own rule (net::usual_redirect): a redirect answer whose Location does not resolve
  // is kept as the response, and the limit fails as the client words it.
  usual,
};

struct FetchOptions {
  Redirects redirects = Redirects::strict;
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

}  // namespace webshell
