/*
 * Carries out an HTTP request on behalf of the page. http_fetch checks the arguments and the first
 * URL, then hands spawn a job that owns the request, a copy of the access rules and a share of the
 * responder, so it does not need the Invocation any more. The job follows redirects itself, and
 * the loop ends with one answer: a rejection with a text, or the status, headers and whole body of
 * the last response.
 */
#include "lib/shell/http_bridge.hpp"

#include <fmt/format.h>

#include "common/http.hpp"
#include "lib/shell/runtime.hpp"

namespace kaldo::shell {
namespace {

constexpr int kMaxRedirects = 10;

std::string refused(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

// A missing or null `headers` gives an empty list, while one malformed pair fails the whole call.
// Pairs are appended in the order given, so a repeated name stays repeated.
std::expected<common::Headers, std::string> read_headers(const Invocation& call) {
  common::Headers headers;
  auto it = call.args.find("headers");
  if (it == call.args.end() || it->is_null()) return headers;
  auto bad = [&] {
    return fmt::format("invalid args `headers` for command `{}`: expected a list of [name, value] pairs", call.command);
  };
  if (!it->is_array()) return std::unexpected(bad());
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::unexpected(bad());
    auto name = pair[0].get<std::string>();
    auto value = pair[1].get<std::string>();
    // A line break would let the page write its own header lines.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(bad());
    }
    headers.push_back({std::move(name), std::move(value)});
  }
  return headers;
}

}  // namespace

void http_fetch(Invocation& call, const AccessRules& access) {
  auto url = string_arg(call, "url");
  if (!url) return call.responder->reject(url.error());
  std::string method = "GET";
  if (call.args.contains("method")) {
    auto given = string_arg(call, "method");
    if (!given) return call.responder->reject(given.error());
    method = *given;
  }
  auto headers = read_headers(call);
  if (!headers) return call.responder->reject(headers.error());
  std::optional<std::string> body;
  if (auto it = call.args.find("body"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) {
      return call.responder->reject(fmt::format("invalid args `body` for command `{}`: expected a string", call.command));
    }
    body = it->get<std::string>();
  }
  auto checked = access.allowed_http_url(*url);
  if (!checked) return call.responder->reject(refused(*url));

  common::HttpRequest request{.method = method, .url = *checked, .headers = std::move(*headers), .body = std::move(body)};
  spawn([request = std::move(request), access, responder = call.responder]() mutable {
    // The client must not follow redirects on its own, or the loop below would never see the next
    // URL to check it.
    auto client = common::HttpClient::create({.follow_redirects = false});
    if (!client) return responder->reject(client.error());
    for (int hop = 0;; ++hop) {
      auto response = client->send(request);
      if (!response) return responder->reject(response.error());
      long status = response->status();
      auto location = response->redirect_url();
      // A redirect status without a target falls through and is returned to the page like any
      // other response.
      if (common::is_redirect_status(status) && location) {
        // `hop` counts the redirects already followed. With a limit of 10 the eleventh request may
        // still be sent; if its response is a redirect too, the call is rejected.
        if (hop == kMaxRedirects) return responder->reject(fmt::format("too many redirects ({})", request.url));
        auto next = access.allowed_http_url(*location);
        if (!next) return responder->reject(refused(*location));
        request.url = *next;
        // The usual browser rules: 303 always, and 301/302 after a POST, continue as GET.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
          // A HEAD request stays HEAD even on 303. Statuses such as 307 skip this block and repeat
          // method and body unchanged.
          if (request.method != "HEAD") request.method = "GET";
          request.body.reset();
        }
        continue;
      }
      auto text = response->read_all();
      if (!text) return responder->reject(text.error());
      Json headers_out = Json::array();
      for (const auto& header : response->headers()) headers_out.push_back({header.name, header.value});
      return responder->resolve({{"status", status}, {"headers", headers_out}, {"body", *text}});
    }
  });
}

}  // namespace kaldo::shell
