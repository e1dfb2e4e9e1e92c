// The redirect loop's rules: which answers are redirects, how a request changes when it follows
// one, and the usual decision on each hop.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.hpp"

namespace kaldo::net {

struct HttpRequest;

// 301, 302, 303, 307 or 308: statuses whose Location is followed.
bool is_redirect_status(long status);

// Turns `request` into the next hop of a redirect answer with `status`, to `url`: as browsers and
// libcurl do, a 303 always, and a 301 or 302 after a POST, continue as GET without a body.
void follow_redirect(HttpRequest& request, long status, std::string url);

// A redirect answer (a redirect status with a Location header), before it is followed.
struct Redirect {
  long status = 0;
  std::string_view from;              // the URL that gave the answer
  std::string_view location;          // its Location header as sent
  std::optional<std::string> target;  // `location` resolved against `from`; none when it cannot be
  long followed = 0;                  // redirects followed before this one
  long max_redirects = 0;             // the client's limit
};

// What becomes of a redirect answer: the URL to request next, std::nullopt to keep the answer as
// the response, or the error that ends the send.
using RedirectStep = std::expected<std::optional<std::string>, Error>;

// Asked with a redirect target before it is contacted: the URL to request, or why it is refused.
using ApproveUrl = std::function<std::expected<std::string, std::string>(std::string_view url)>;

// The words of the refusal when a chain goes past the limit.
using RedirectLimitText = std::function<std::string(const Redirect& hop)>;

// The one redirect rule, also under an allow-list: a target that cannot be resolved leaves the
// answer as the response (nothing more is contacted); one redirect more than max_redirects fails
// with `limit_text`, by default "Maximum (N) redirects followed (url)"; every other target passes
// `approve`, when given. Its failures are refusals.
RedirectStep usual_redirect(const Redirect& hop, const ApproveUrl& approve = {},
                            const RedirectLimitText& limit_text = {});

}  // namespace kaldo::net
