#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "net/transfer.hpp"
#include "sys/text.hpp"

namespace kaldo::net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  auto it = std::ranges::find_if(headers,
                                 [&](const Header& h) { return sys::iequals_ascii(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

struct HttpClient::State {
  HttpSettings settings;
  CurlMulti multi;

  ~State() {
    if (settings.cancel) settings.cancel->detach(multi.get());
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, Error> HttpClient::create(HttpSettings settings) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK)
    return std::unexpected(Error{Error::Kind::transport, curl_easy_strerror(init_result)});
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->multi.reset(curl_multi_init());
  if (!state->multi) return std::unexpected(Error{Error::Kind::transport, "curl_multi_init"});
  if (state->settings.cancel) state->settings.cancel->attach(state->multi.get());
  return HttpClient{std::move(state)};
}

namespace {

// One hop, tried on each of its proxies in turn until one is reached, and driven until its
// response head is in.
std::expected<std::unique_ptr<HttpResponse::Transfer>, Error> contact(
    CURLM* multi, const HttpSettings& settings, const HttpRequest& hop,
    std::optional<Clock::time_point> deadline, std::string_view timeout_text) {
  std::vector<std::string> proxies;
  if (settings.proxies_for) {
    auto listed = settings.proxies_for(hop.url);
    // A lookup that a cancellation ended fails as a cancelled transfer does.
    if (settings.cancel && settings.cancel->cancelled())
      return std::unexpected(Error{Error::Kind::cancelled, fmt::format("cancelled ({})", hop.url)});
    if (!listed) return std::unexpected(Error{Error::Kind::transport, std::move(listed.error())});
    if (listed->empty()) {
      return std::unexpected(
          Error{Error::Kind::transport, fmt::format("no proxy to try ({})", hop.url)});
    }
    proxies = std::move(*listed);
  }
  // Without the hook, one attempt through whatever proxy the variables name.
  for (std::size_t i = 0;; ++i) {
    const std::string* proxy = proxies.empty() ? nullptr : &proxies[i];
    auto t = start_transfer(multi, settings, hop, proxy);
    if (!t) return t;
    auto driven = (*t)->drive(true, deadline, timeout_text);
    if (driven) return t;
    if (i + 1 >= proxies.size() || !(*t)->unreachable()) return std::unexpected(driven.error());
  }
}

}  // namespace

std::expected<HttpResponse, Error> HttpClient::send(const HttpRequest& request) {
  const HttpSettings& settings = state_->settings;
  std::optional<Clock::time_point> deadline;
  std::string timeout_text;
  if (auto limit = settings.head_timeout) {
    deadline = Clock::now() + *limit;
    timeout_text = fmt::format("no response within {}", seconds_text(*limit));
  }
  HttpRequest hop = request;
  for (long followed = 0;; ++followed) {
    auto t = contact(state_->multi.get(), settings, hop, deadline, timeout_text);
    if (!t) return std::unexpected(t.error());
    HttpResponse response{std::move(*t)};
    auto location = find_header(response.headers(), "location");
    if (!is_redirect_status(response.status()) || !location) return response;
    Redirect redirect{.status = response.status(),
                      .from = hop.url,
                      .location = *location,
                      .target = response.redirect_url(),
                      .followed = followed,
                      .max_redirects = settings.max_redirects};
    auto next =
        settings.check_redirect ? settings.check_redirect(redirect) : usual_redirect(redirect);
    if (!next) return std::unexpected(next.error());
    if (!*next) return response;
    follow_redirect(hop, response.status(), std::move(**next));
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->head.status; }
const Headers& HttpResponse::headers() const { return transfer_->head.headers; }
const std::string& HttpResponse::url() const { return transfer_->url; }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  curl_off_t length = -1;
  curl_easy_getinfo(transfer_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::expected<void, Error> HttpResponse::read_body(const Sink& sink) {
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
  if (resumed != CURLE_OK && !t.sink_error) {
    t.sink = nullptr;
    if (t.callback_error) {
      return std::unexpected(
          Error{Error::Kind::transport, fmt::format("{} ({})", *t.callback_error, t.url)});
    }
    return std::unexpected(t.failure(resumed));
  }
  auto driven = t.drive(false, deadline, timeout_text);
  t.sink = nullptr;
  return driven;
}

std::expected<std::string, Error> HttpResponse::read_all() {
  std::string body;
  auto read = read_body([&](std::string_view chunk) -> std::expected<void, Error> {
    body.append(chunk);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return body;
}

}  // namespace kaldo::net
