/*
 * Performs HTTPS requests with curl's multi interface, split into a head phase and a body phase.
 * send() sets up a Transfer, attaches it to the client's multi handle and drives it until the
 * final head is in; the returned HttpResponse owns it. Body data stays paused in curl until
 * read_body(), or read_all() on top of it, installs a sink and drives the same transfer to its
 * end. Each phase has its own optional deadline. A response still uses the client's multi handle,
 * so it must be destroyed before the client.
 */
#include "common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <mutex>

#include "common/text.hpp"
#include "common/tls_roots.hpp"

namespace kaldo::common {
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

// The unsigned parameters keep bytes from 0x80 up within the range std::tolower accepts.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Whole seconds print as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                   : fmt::format("{} ms", limit.count());
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the first match when a name repeats. The view points into `headers` and is valid only as
// long as that list is unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  auto it = std::ranges::find_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

struct HttpClient::State {
  HttpSettings settings;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
};

// The state of one request, shared between the curl callbacks and the response. curl holds raw
// pointers to this object, its error buffer and its request body, so it lives on the heap and
// never moves; moving an HttpResponse moves only the owning pointer.
struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> request_headers;
  std::string url;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::chrono::milliseconds> body_timeout;

  long status = 0;
  bool follows_redirects = true;
  bool redirect_location = false;
  Headers headers;
  bool head_done = false;
  bool finished = false;
  // Kept after the transfer ends: if it fails once the head is in, send() still succeeds and the
  // next drive(), from read_body(), reports the failure.
  CURLcode result = CURLE_OK;

  // Borrowed from the caller of read_body() for the length of that call; null makes on_body()
  // pause.
  const Sink* sink = nullptr;
  bool sink_stopped = false;

  // curl wants an easy handle detached from its multi handle before cleanup. This body runs before
  // the members are destroyed, which gives that order.
  ~Transfer() {
    if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
  }

  // Prefers curl's detailed message and falls back to the generic text for the code. The URL is
  // the one requested, not a redirect target.
  std::string describe(CURLcode code) const {
    std::string_view detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return fmt::format("{} ({})", detail, url);
  }

  // curl passes one header line per call, for each response in the chain. With redirects followed,
  // a 302 with Location ends in a blank line that leaves `head_done` false; the next status line
  // clears the headers, and the blank line after a 200 completes the head. A 302 without Location
  // is not followed and therefore counts as final.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line{data, size * count};
    if (line.starts_with("HTTP/")) {
      // A new response in the chain (interim or redirect): start its head afresh.
      t.headers.clear();
      t.redirect_location = false;
      auto space = line.find(' ');
      t.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    } else if (line == "\r\n" || line == "\n") {
      bool interim = t.status >= 100 && t.status < 200;
      bool followed = t.follows_redirects && is_redirect_status(t.status) && t.redirect_location;
      if (!interim && !followed) t.head_done = true;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A line starting with a blank continues the previous field and is joined to it with one
      // space; before the first field it is dropped.
      if (!t.headers.empty()) {
        t.headers.back().value += ' ';
        t.headers.back().value += trim_blanks(line.substr(0, line.find_first_of("\r\n")));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      value = value.substr(0, value.find_first_of("\r\n"));
      t.headers.push_back({std::string{line.substr(0, colon)}, std::string{trim_blanks(value)}});
      if (iequals(t.headers.back().name, "location")) t.redirect_location = true;
    }
    // Any other count would make curl abort the transfer.
    return size * count;
  }

  // After a pause curl keeps the chunk and delivers it again on resumption, so nothing is lost
  // between send() and read_body(). Body data also marks the head as done, whatever on_header()
  // concluded. Returning 0 for a chunk makes curl fail with a write error, which drive() words as
  // "stopped by receiver" by means of `sink_stopped`.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view chunk{data, size * count};
    t.head_done = true;
    // Nobody reads yet: hold the transfer so memory stays flat until read_body takes over.
    if (t.sink == nullptr) return CURL_WRITEFUNC_PAUSE;
    if (!(*t.sink)(chunk)) {
      t.sink_stopped = true;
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
      int wait_ms = 1000;
      if (deadline) {
        // Rounded up, so 0.4 ms left still waits 1 ms and does not count as expired. With 250 ms
        // left the poll waits at most 250 ms, with 30 s left at most 1000 ms. The check follows
        // curl_multi_perform, so data that has already arrived is handled before a timeout is
        // reported.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(fmt::format("{} ({})", timeout_text, url));
        wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return std::unexpected(fmt::format("{} ({})", curl_multi_strerror(mc), url));
    }
    // Once the head is in, a later failure belongs to the body.
    if (done()) return {};
    if (finished && result != CURLE_OK) {
      if (sink_stopped) return std::unexpected(std::string{"stopped by receiver"});
      return std::unexpected(describe(result));
    }
    return {};
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(HttpSettings settings) {
  // curl's global setup runs once per process, even with several threads creating clients. Its
  // result is kept, so after a failure each later create() returns the same error.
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

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->url = request.url;
  t->body_timeout = state_->settings.body_timeout;
  t->follows_redirects = state_->settings.follow_redirects;
  t->easy.reset(curl_easy_init());
  if (!t->easy) return std::unexpected(fmt::format("curl_easy_init failed ({})", request.url));
  CURL* easy = t->easy.get();

  // With CURL_BLOB_NOCOPY curl keeps only the pointer, so the certificate bytes must outlive the
  // handle. The small curl_blob struct itself may go out of scope.
  curl_blob roots{const_cast<char*>(tls_roots_pem().data()), tls_roots_pem().size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Certificates and redirects must never take the request off verified HTTPS.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  // Null clears curl's built-in default locations, leaving the blob as the source of roots; the
  // proxy options below do the same for an HTTPS proxy.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, state_->settings.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, state_->settings.max_redirects);
  // A proxy's CONNECT answer is not the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  // An empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for an interim
  // answer before a larger body.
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
      // curl does not copy POSTFIELDS, so the body is stored in the Transfer first.
      t->request_body = *request.body;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    // A POST with a body already has its verb from POSTFIELDS. A custom verb would also stick
    // across redirects, where curl otherwise turns a POST into a GET after a 303. A PUT with a
    // body needs both options.
    if (request.method != "POST" || !request.body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  if (CURLMcode mc = curl_multi_add_handle(state_->multi.get(), easy); mc != CURLM_OK) {
    return std::unexpected(fmt::format("{} ({})", curl_multi_strerror(mc), request.url));
  }
  // Set only once the handle is attached, so the destructor does not detach one that never was.
  t->multi = state_->multi.get();

  std::optional<Clock::time_point> deadline;
  std::string timeout_text;
  if (auto limit = state_->settings.head_timeout) {
    // One deadline for the whole head phase: connecting, sending the request and all redirect hops
    // together.
    deadline = Clock::now() + *limit;
    timeout_text = fmt::format("no response within {}", seconds_text(*limit));
  }
  HttpResponse::Transfer& transfer = *t;
  if (auto driven = transfer.drive([&] { return transfer.head_done; }, deadline, timeout_text); !driven) {
    return std::unexpected(driven.error());
  }
  return HttpResponse{std::move(t)};
}

// Defined here, where Transfer is complete, as unique_ptr needs that to destroy it. A moved-from
// response holds no transfer and may only be assigned to or destroyed.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->status; }
const Headers& HttpResponse::headers() const { return transfer_->headers; }

// curl reports -1 for an unknown length, which becomes an empty optional; an announced length of 0
// is a value.
std::optional<std::uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> HttpResponse::redirect_url() const {
  char* url = nullptr;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_REDIRECT_URL, &url);
  if (url == nullptr) return std::nullopt;
  // Copied, because the string belongs to the curl handle.
  return std::string{url};
}

// The time limit starts with this call, not with the head. A body can be read only once: after the
// transfer has ended, a second call delivers nothing and returns the stored result.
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
  if (CURLcode resumed = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT); resumed != CURLE_OK && !t.sink_stopped) {
    t.sink = nullptr;
    return std::unexpected(t.describe(resumed));
  }
  // Never done by itself, so it runs until the transfer ends or the deadline passes.
  auto driven = t.drive([] { return false; }, deadline, timeout_text);
  // The sink belongs to the caller, and later activity on the shared multi handle must not reach
  // it.
  t.sink = nullptr;
  return driven;
}

std::size_t HttpResponse::body_reserve() const {
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  // The cap limits the advance reservation, not the body: 50 MiB announced reserves 50 MiB, 5 GiB
  // reserves 1 GiB, and an unknown length reserves nothing.
  return static_cast<std::size_t>(std::min(content_length().value_or(0), kMaxReserve));
}

std::expected<std::string, std::string> HttpResponse::read_all() {
  std::string body;
  // One buffer of the announced size: growing by doubling copies the body again and again and,
  // while it grows, holds up to twice its size.
  body.reserve(body_reserve());
  auto read = read_body([&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  // On failure the part received so far is discarded.
  if (!read) return std::unexpected(read.error());
  return body;
}

}  // namespace kaldo::common
