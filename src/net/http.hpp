#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cancellation.hpp"
#include "net/error.hpp"
#include "net/redirect.hpp"

namespace kaldo::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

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
  // Where a redirect response points, as an absolute URL.
  std::optional<std::string> redirect_url() const;

  // Hands the body to `sink` chunk by chunk as it arrives. When the sink fails, reading stops and
  // its error is the result, as the sink gave it.
  using Sink = std::function<std::expected<void, Error>(std::string_view chunk)>;
  std::expected<void, Error> read_body(const Sink& sink);

  // The whole body in memory, grown as it arrives (no reservation from the announced length).
  std::expected<std::string, Error> read_all();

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
  static std::expected<HttpClient, Error> create(HttpSettings settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and waits for the final response head, following redirects as
  // HttpSettings::check_redirect decides. The error's text is a one-line description of the
  // failure, with the URL where one was contacted.
  std::expected<HttpResponse, Error> send(const HttpRequest& request);

  struct State;

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kaldo::net
