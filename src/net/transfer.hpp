// The libcurl side of HttpClient: one request's easy handle on the client's multi handle, the
// response head as it arrives, and the loop that drives them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/response_head.hpp"
#include "sys/handle.hpp"

namespace kaldo::net {

using Clock = std::chrono::steady_clock;
using CurlMulti = sys::Owned<CURLM, curl_multi_cleanup>;
using CurlEasy = sys::Owned<CURL, curl_easy_cleanup>;
using CurlList = sys::Owned<curl_slist, curl_slist_free_all>;

// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string seconds_text(std::chrono::milliseconds limit);

struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CurlEasy easy;
  CurlList request_headers;
  std::string url;
  // The proxies that libcurl may take for it: the one given, or those of the proxy variables.
  std::vector<std::string> proxies;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::chrono::milliseconds> body_timeout;
  // The client's, which this transfer does not outlive.
  const Cancellation* cancel = nullptr;

  ResponseHead head;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Set when one of our callbacks failed; it then stops the transfer and this is the reason.
  std::optional<std::string> callback_error;

  const Sink* sink = nullptr;
  // Why the sink stopped the transfer; its error is then the read's.
  std::optional<Error> sink_error;

  ~Transfer();

  // libcurl's words on the failure with `code`, without a proxy's user name or password, and
  // the URL.
  std::string describe(CURLcode code) const;
  // A failure of libcurl's with `code`, its kind read from the code.
  Error failure(CURLcode code) const;
  // The transfer ended before its connection stood: its proxy (or, direct, its server) could not
  // be resolved, reached or talked to, so another route may still work.
  bool unreachable() const;
  // Nothing may unwind through libcurl: a failure inside a callback stops the transfer instead.
  void fail_in_callback() noexcept;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;

  // Runs the transfer until it ends, the deadline passes, it is cancelled or, with `until_head`,
  // the response head is in.
  std::expected<void, Error> drive(bool until_head, std::optional<Clock::time_point> deadline,
                                   std::string_view timeout_text);
};

// Sets up `request` as a transfer on `multi`; driving it sends it. `proxy` is one answer of
// HttpSettings::proxies_for; without one, libcurl reads the proxy variables.
std::expected<std::unique_ptr<HttpResponse::Transfer>, Error> start_transfer(
    CURLM* multi, const HttpSettings& settings, const HttpRequest& request,
    const std::string* proxy = nullptr);

}  // namespace kaldo::net
