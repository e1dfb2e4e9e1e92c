#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cancellation.hpp"

namespace kaldo::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// 301, 302, 303, 307 or 308: statuses whose Location is followed.
bool is_redirect_status(long status);

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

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
using RedirectStep = std::expected<std::optional<std::string>, std::string>;

// Asked with a redirect target before it is contacted: the URL to request, or the error that ends
// the send.
using ApproveUrl = std::function<std::expected<std::string, std::string>(std::string_view url)>;

// The rule of a client without one of its own: a target that cannot be resolved leaves the
// answer as the response; one redirect more than max_redirects fails with
// "Maximum (N) redirects followed (url)"; every other target passes `approve`, when given.
RedirectStep usual_redirect(const Redirect& hop, const ApproveUrl& approve = {});

// Asked with a URL before it is contacted: the proxies to try for it, in order. "direct://" is a
// connection without a proxy; every other entry is a proxy URL as libcurl takes it
// ("http://user:password@host:port", "socks5h://host:port", ...). The error ends the send.
using ProxiesFor =
    std::function<std::expected<std::vector<std::string>, std::string>(std::string_view url)>;

struct HttpSettings {
  // Waiting for the final response head (connection set-up and redirects included).
  std::optional<std::chrono::milliseconds> head_timeout;
  // Reading the body, counted afresh from the moment the head has arrived.
  std::optional<std::chrono::milliseconds> body_timeout;
  // Connection set-up (name lookup, TCP, proxy, TLS); libcurl would wait 300 s.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves no byte for this long fails (libcurl's low-speed limit); a slow but
  // moving one never does. A paused transfer, whose body nobody reads yet, is not counted.
  std::chrono::seconds stall_timeout{60};
  long max_redirects = 10;
  // Decides each redirect answer before anything more is contacted; usual_redirect when unset.
  std::function<RedirectStep(const Redirect& hop)> check_redirect;
  // Decides the proxy of each hop, redirects included. When an attempt cannot reach its proxy (or,
  // direct, its server), the next one is tried; the last attempt's error is the send's. Unset,
  // libcurl takes the proxy from the proxy variables.
  ProxiesFor proxies_for;
  // Cancelled from another thread, it ends a waiting send or body read at once.
  std::shared_ptr<Cancellation> cancel;
};

// A response whose head has arrived; its body is read on demand. Must not outlive its client.
class HttpResponse {
 public:
  struct Transfer;

  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  const Headers& headers() const;
  // The URL that gave this response: after redirects, the last one.
  const std::string& url() const;
  // The announced body length, if any.
  std::optional<std::uint64_t> content_length() const;
  // How much to set aside for the whole body: the announced length, capped at 1 GiB so that a
  // false length cannot claim the machine's memory; 0 without one. Only for a caller whose
  // reservation can fail softly (the package buffer), never for a plain allocation.
  std::size_t body_reserve() const;
  // Where a redirect response points, as an absolute URL.
  std::optional<std::string> redirect_url() const;

  // Hands the body to `sink` chunk by chunk as it arrives. When the sink returns false, reading
  // stops and the result is an error whose text the caller should not show (it has its own).
  using Sink = std::function<bool(std::string_view chunk)>;
  std::expected<void, std::string> read_body(const Sink& sink);

  // The whole body in memory, grown as it arrives (no reservation from the announced length).
  std::expected<std::string, std::string> read_all();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// HTTPS only, certificates checked against the built-in roots, proxies from the environment unless
// HttpSettings::proxies_for decides them, no User-Agent, "Accept: */*" unless the request sets its
// own. Connections are reused between the requests of one client; a client runs one request at a
// time and is used by one thread.
class HttpClient {
 public:
  // The error is libcurl's reason why no client can be made.
  static std::expected<HttpClient, std::string> create(HttpSettings settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and waits for the final response head, following redirects as
  // HttpSettings::check_redirect decides. The error is a one-line description of the failure.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request);

  struct State;

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kaldo::net
