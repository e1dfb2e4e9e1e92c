#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <sys/socket.h>

#include "sys/os_error.hpp"
#include "net/response_head.hpp"
#include "sys/text.hpp"
#include "net/tls_trust.hpp"

namespace kaldo::net {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string seconds_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                   : fmt::format("{} ms", limit.count());
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void follow_redirect(HttpRequest& request, long status, std::string url) {
  request.url = std::move(url);
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    if (request.method != "HEAD") request.method = "GET";
    request.body.reset();
  }
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  auto it = std::ranges::find_if(headers, [&](const Header& h) { return sys::iequals_ascii(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

struct HttpClient::State {
  HttpSettings settings;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
};

struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> request_headers;
  std::string url;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::chrono::milliseconds> body_timeout;
  const std::atomic<bool>* cancel = nullptr;

  ResponseHead head;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Set when one of our callbacks failed; it then stops the transfer and this is the reason.
  std::optional<std::string> callback_error;

  const Sink* sink = nullptr;
  bool sink_stopped = false;

  ~Transfer() {
    if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
  }

  std::string describe(CURLcode code) const {
    std::string_view detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return fmt::format("{} ({})", detail, url);
  }

  // Nothing may unwind through libcurl: a failure inside a callback stops the transfer instead.
  void fail_in_callback() noexcept {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      callback_error = sys::os_error_text(ENOMEM);
    } catch (const std::exception& error) {
      callback_error = error.what();
    } catch (...) {
      callback_error = "internal error";
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    try {
      t.head.feed({data, size * count});
      // Redirects are followed by the client, one transfer per hop: every final-looking head ends the wait.
      if (t.head.complete && !t.head.interim()) t.head_done = true;
    } catch (...) {
      t.fail_in_callback();
      return 0;
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view chunk{data, size * count};
    t.head_done = true;
    // Nobody reads yet: hold the transfer so memory stays flat until read_body takes over.
    if (t.sink == nullptr) return CURL_WRITEFUNC_PAUSE;
    try {
      if (!(*t.sink)(chunk)) {
        t.sink_stopped = true;
        return 0;
      }
    } catch (...) {
      t.fail_in_callback();
      return 0;
    }
    return chunk.size();
  }

  // Runs the transfer until `done()` holds, the transfer ends, or the deadline passes.
  template <typename Done>
  std::expected<void, std::string> drive(Done done, std::optional<Clock::time_point> deadline,
                                         std::string_view timeout_text) {
    while (!done() && !finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(fmt::format("{} ({})", curl_multi_strerror(mc), url));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
          finished = true;
          result = message->data.result;
        }
      }
      if (done() || finished) break;
      if (cancel != nullptr && cancel->load()) return std::unexpected(fmt::format("cancelled ({})", url));
      // Also the longest a cancellation waits to be seen.
      int wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(fmt::format("{} ({})", timeout_text, url));
        wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return std::unexpected(fmt::format("{} ({})", curl_multi_strerror(mc), url));
    }
    if (callback_error) return std::unexpected(fmt::format("{} ({})", *callback_error, url));
    // Once the head is in, a later failure belongs to the body.
    if (done()) return {};
    if (finished && result != CURLE_OK) {
      if (sink_stopped) return std::unexpected(std::string{"stopped by receiver"});
      return std::unexpected(describe(result));
    }
    return {};
  }
};

// A socket of ours must not reach the programs we start (package tools run as root).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(HttpSettings settings) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    return std::unexpected(fmt::format("HTTP-Client nicht verfügbar: {}", curl_easy_strerror(init_result)));
  }
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->multi.reset(curl_multi_init());
  if (!state->multi) return std::unexpected(std::string{"HTTP-Client nicht verfügbar: curl_multi_init"});
  return HttpClient{std::move(state)};
}

std::expected<std::unique_ptr<HttpResponse::Transfer>, std::string> HttpClient::start(const HttpRequest& request) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->url = request.url;
  t->body_timeout = state_->settings.body_timeout;
  t->cancel = state_->settings.cancel;
  t->easy.reset(curl_easy_init());
  if (!t->easy) return std::unexpected(fmt::format("curl_easy_init failed ({})", request.url));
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
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->settings.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(state_->settings.stall_timeout.count()));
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
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    if (request.method != "POST" || !request.body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  if (CURLMcode mc = curl_multi_add_handle(state_->multi.get(), easy); mc != CURLM_OK) {
    return std::unexpected(fmt::format("{} ({})", curl_multi_strerror(mc), request.url));
  }
  t->multi = state_->multi.get();
  return t;
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) {
  const HttpSettings& settings = state_->settings;
  std::optional<Clock::time_point> deadline;
  std::string timeout_text;
  if (auto limit = settings.head_timeout) {
    deadline = Clock::now() + *limit;
    timeout_text = fmt::format("no response within {}", seconds_text(*limit));
  }
  HttpRequest hop = request;
  for (long followed = 0;; ++followed) {
    auto t = start(hop);
    if (!t) return std::unexpected(t.error());
    HttpResponse::Transfer& transfer = **t;
    if (auto driven = transfer.drive([&] { return transfer.head_done; }, deadline, timeout_text); !driven) {
      return std::unexpected(driven.error());
    }
    HttpResponse response{std::move(*t)};
    if (!settings.follow_redirects || !is_redirect_status(response.status())) return response;
    auto next = response.redirect_url();
    if (!next) return response;
    if (followed == settings.max_redirects) {
      return std::unexpected(fmt::format("Maximum ({}) redirects followed ({})", settings.max_redirects, hop.url));
    }
    if (settings.check_redirect) {
      auto checked = settings.check_redirect(*next);
      if (!checked) return std::unexpected(checked.error());
      next = std::move(*checked);
    }
    follow_redirect(hop, response.status(), std::move(*next));
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->head.status; }
const Headers& HttpResponse::headers() const { return transfer_->head.headers; }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> HttpResponse::redirect_url() const {
  // libcurl only fills CURLINFO_REDIRECT_URL once the whole response is read; the Location is
  // resolved here, against this hop's URL, the way libcurl would resolve it.
  auto location = find_header(transfer_->head.headers, "location");
  if (!location || location->empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{curl_url(), &curl_url_cleanup};
  if (!url || curl_url_set(url.get(), CURLUPART_URL, transfer_->url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string target{*location};
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved{text};
  curl_free(text);
  return resolved;
}

std::expected<void, std::string> HttpResponse::read_body(const Sink& sink) {
  Transfer& t = *transfer_;
  std::optional<Clock::time_point> deadline;
  std::string timeout_text;
  if (t.body_timeout) {
    deadline = Clock::now() + *t.body_timeout;
    timeout_text = fmt::format("body not complete within {}", seconds_text(*t.body_timeout));
  }
  t.sink = &sink;
  // Delivers what arrived together with the head, right away, to the sink.
  // A transfer that already ended (a bodiless answer such as 304) has nothing left to resume.
  CURLcode resumed = t.finished ? CURLE_OK : curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
  if (resumed != CURLE_OK && !t.sink_stopped) {
    t.sink = nullptr;
    if (t.callback_error) return std::unexpected(fmt::format("{} ({})", *t.callback_error, t.url));
    return std::unexpected(t.describe(resumed));
  }
  auto driven = t.drive([] { return false; }, deadline, timeout_text);
  t.sink = nullptr;
  return driven;
}

std::size_t HttpResponse::body_reserve() const {
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  return static_cast<std::size_t>(std::min(content_length().value_or(0), kMaxReserve));
}

std::expected<std::string, std::string> HttpResponse::read_all() {
  std::string body;
  auto read = read_body([&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return body;
}

}  // namespace kaldo::net
