#include "net/transfer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>

#include "net/tls_trust.hpp"
#include "net/url_user.hpp"
#include "sys/os_error.hpp"

namespace kaldo::net {
namespace {

// The proxy answer for "no proxy". libcurl expresses that as an empty proxy string, so
// start_transfer translates it.
constexpr std::string_view kDirect = "direct://";

// A socket of ours must not reach the programs we start (package tools run as root).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  // The flag is set as the socket is created, so a fork on another thread cannot come between
  // creation and a later fcntl. The -1 of a failed call is what libcurl takes as CURL_SOCKET_BAD.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Zero counts as whole seconds and gives "0 s"; 90000 ms gives "90 s", as nothing is turned into
// minutes.
std::string seconds_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                   : fmt::format("{} ms", limit.count());
}

// Runs before the members are destroyed, so the easy handle leaves the multi handle before it is
// cleaned up. The multi handle must therefore still exist here. `multi` is null unless the handle
// was added, which lets a half-configured transfer be dropped at any point.
HttpResponse::Transfer::~Transfer() {
  if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
}

std::string HttpResponse::Transfer::describe(CURLcode code) const {
  std::string_view detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // Naming a proxy's host that it cut from the user part, libcurl would give that piece away.
  for (const auto& proxy : proxies) {
    for (const auto& piece : user_pieces_taken_for_host(proxy)) {
      if (detail.find(piece) != std::string_view::npos) detail = curl_easy_strerror(code);
    }
  }
  return fmt::format("{} ({})", without_proxy_users(detail, proxies), url);
}

Error HttpResponse::Transfer::failure(CURLcode code) const {
  // libcurl's own limits: connecting, and no progress for too long.
  auto kind = code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::time_limit : Error::Kind::transport;
  return {kind, describe(code)};
}

bool HttpResponse::Transfer::unreachable() const {
  // Until the transfer has finished, `result` holds just its initial value and says nothing.
  if (!finished) return false;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // One code covers a connection that never stood and a transfer that stalled later. The
      // connect time tells them apart: it stays 0 without a connection, while 35000 (microseconds)
      // means one was made and another route would not help.
      curl_off_t connected = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

void HttpResponse::Transfer::fail_in_callback() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this may be called only from
    // inside a catch block; elsewhere the bare throw would end the process.
    throw;
  } catch (const std::bad_alloc&) {
    callback_error = sys::os_error_text(ENOMEM);
  } catch (const std::exception& error) {
    callback_error = error.what();
  } catch (...) {
    callback_error = "internal error";
  }
}

std::size_t HttpResponse::Transfer::on_header(char* data, std::size_t size, std::size_t count,
                                              void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    t.head.feed({data, size * count});
    // The client follows redirects, one transfer per hop: every final-looking head ends the wait.
    if (t.head.complete && !t.head.interim()) t.head_done = true;
  } catch (...) {
    t.fail_in_callback();
    // Any count other than the one delivered makes libcurl abort with a write error. drive reports
    // callback_error in its place, since that code does not tell the cause.
    return 0;
  }
  return size * count;
}

// The return value steers libcurl: the full size means taken, 0 ends the transfer, and the pause
// value means not consumed, so the same bytes are delivered again once the transfer is resumed.
std::size_t HttpResponse::Transfer::on_body(char* data, std::size_t size, std::size_t count,
                                            void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk{data, size * count};
  // Body bytes prove that the head is over, so a drive waiting for it can return.
  t.head_done = true;
  // Nobody reads yet: hold the transfer so memory stays flat until read_body takes over.
  if (t.sink == nullptr) return CURL_WRITEFUNC_PAUSE;
  // A sink that failed hears nothing more, even where libcurl still delivers what it holds.
  if (t.sink_error) return 0;
  try {
    if (auto taken = (*t.sink)(chunk); !taken) {
      t.sink_error = std::move(taken.error());
      return 0;
    }
  } catch (...) {
    t.fail_in_callback();
    return 0;
  }
  return chunk.size();
}

// Each pass lets libcurl work, collects the completion, then checks cancellation and deadline
// before it sleeps. With `until_head`, success means the head is in, even if the transfer has
// already ended with an error; the next call without it reports that error. A finished transfer
// skips the loop and yields its stored result again.
std::expected<void, Error> HttpResponse::Transfer::drive(bool until_head,
                                                         std::optional<Clock::time_point> deadline,
                                                         std::string_view timeout_text) {
  auto fail = [&](Error::Kind kind, std::string_view what) {
    return std::unexpected(Error{kind, fmt::format("{} ({})", what, url)});
  };
  auto done = [&] { return until_head && head_done; };
  while (!done() && !finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(Error::Kind::transport, curl_multi_strerror(mc));
    int queued = 0;
    // A completion is announced once and the message belongs to libcurl, so the result is copied
    // out at once. Messages of other easy handles on the same multi handle are consumed here and
    // dropped.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
        finished = true;
        result = message->data.result;
      }
    }
    // Leaving before the checks below lets a completion win over a cancellation or deadline that
    // falls in the same pass.
    if (done() || finished) break;
    if (cancel != nullptr && cancel->cancelled()) return fail(Error::Kind::cancelled, "cancelled");
    // libcurl shortens the wait to its own next timeout, and a cancellation wakes it.
    int wait_ms = std::numeric_limits<int>::max();
    if (deadline) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and report
      // the time limit too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return fail(Error::Kind::time_limit, timeout_text);
      // Compared as long long before narrowing, because a deadline more than 2147483647 ms away
      // (about 24.8 days) does not fit an int.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return fail(Error::Kind::transport, curl_multi_strerror(mc));
  }
  // Tested before the head check, so an exception in a callback is reported even when the head had
  // been completed.
  if (callback_error) return fail(Error::Kind::transport, *callback_error);
  // Once the head is in, a later failure belongs to the body.
  if (done()) return {};
  if (finished && result != CURLE_OK) {
    // libcurl knows only that the write callback refused the data; the sink's own error says why.
    if (sink_error) return std::unexpected(*sink_error);
    return std::unexpected(failure(result));
  }
  return {};
}

std::expected<std::unique_ptr<HttpResponse::Transfer>, Error> start_transfer(
    CURLM* multi, const HttpSettings& settings, const HttpRequest& request,
    const std::string* proxy) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->url = request.url;
  t->body_timeout = settings.body_timeout;
  t->cancel = settings.cancel.get();
  t->easy.reset(curl_easy_init());
  if (!t->easy) {
    return std::unexpected(
        Error{Error::Kind::transport, fmt::format("curl_easy_init failed ({})", request.url)});
  }
  CURL* easy = t->easy.get();

  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // Certificates and redirects must never take the request off verified HTTPS.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  trust_built_in_roots(easy);
  // libcurl would also follow 300 and 305; the client follows exactly the redirect statuses itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  if (proxy != nullptr) {
    // The caller decides, whatever the variables say: "" is no proxy, and no host is exempt.
    curl_easy_setopt(easy, CURLOPT_PROXY, *proxy == kDirect ? "" : proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (*proxy != kDirect) t->proxies.push_back(*proxy);
  } else {
    t->proxies = proxy_variables();
  }
  // A proxy's CONNECT answer is not the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& header : request.headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", header.name, header.value).c_str());
  }
  t->request_headers.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      t->request_body = *request.body;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    if (request.method != "POST" || !request.body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return std::unexpected(Error{Error::Kind::transport,
                                 fmt::format("{} ({})", curl_multi_strerror(mc), request.url)});
  }
  t->multi = multi;
  return t;
}

}  // namespace kaldo::net
