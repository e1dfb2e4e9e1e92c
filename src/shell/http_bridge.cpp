#include "shell/http_bridge.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "shell/runtime.hpp"

namespace webshell {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
// Far above any answer a page of ours reads, low enough that a runaway body cannot take the
// machine's memory.
constexpr std::size_t kMaxBodyMiB = 4;
constexpr std::size_t kMaxBody = kMaxBodyMiB << 20;

std::expected<kaldo::net::Headers, std::string> read_headers(const Invocation& call) {
  kaldo::net::Headers headers;
  auto it = call.args.find("headers");
  if (it == call.args.end() || it->is_null()) return headers;
  auto bad = [&] {
    return fmt::format(
        "invalid args `headers` for command `{}`: expected a list of [name, value] pairs",
        call.command);
  };
  if (!it->is_array()) return std::unexpected(bad());
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected(bad());
    auto name = pair[0].get<std::string>();
    auto value = pair[1].get<std::string>();
    // A line break would let the page write its own header lines.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(bad());
    }
    headers.push_back({std::move(name), std::move(value)});
  }
  return headers;
}

std::expected<std::string, std::string> read_method(const Invocation& call) {
  if (!call.args.contains("method")) return std::string{"GET"};
  auto method = string_arg(call, "method");
  if (!method) return method;
  // libcurl writes the method into the request line as it stands.
  if (!is_method_token(*method)) {
    return std::unexpected(
        fmt::format("invalid args `method` for command `{}`: not an HTTP method token: {:?}",
                    call.command, *method));
  }
  // The methods fetch() forbids: a tunnel or an echo of the request is no business of the page.
  for (const char* forbidden : {"CONNECT", "TRACE", "TRACK"}) {
    if (g_ascii_strcasecmp(method->c_str(), forbidden) == 0) {
      return std::unexpected(fmt::format("method {} is not allowed", *method));
    }
  }
  return method;
}

std::expected<std::uint64_t, std::string> read_id(const Invocation& call) {
  auto it = call.args.find("rid");
  if (it == call.args.end()) {
    return std::unexpected(
        fmt::format("invalid args `rid` for command `{0}`: command {0} missing required key rid",
                    call.command));
  }
  if (!it->is_number_unsigned()) {
    return std::unexpected(
        fmt::format("invalid args `rid` for command `{}`: expected a request id, found {}",
                    call.command, it->type_name()));
  }
  return it->get<std::uint64_t>();
}

// Declared in this order so that the response, which uses the client's handles, goes first.
struct Exchange {
  explicit Exchange(kaldo::net::HttpClient c) : client(std::move(c)) {}
  kaldo::net::HttpClient client;
  std::optional<kaldo::net::HttpResponse> response;
  std::string url;
};

// Sends the request and follows redirects itself, so that every hop is checked before it is
// contacted. No deadline of its own: the client's connect and no-progress limits apply.
std::expected<std::shared_ptr<Exchange>, std::string> exchange_head(
    const AccessRules& access, const std::atomic<bool>& cancelled, kaldo::net::HttpRequest request) {
  // The flag lives in the request, which the sending and the reading thread both hold.
  auto client = kaldo::net::HttpClient::create({.follow_redirects = false, .cancel = &cancelled});
  if (!client) return std::unexpected(client.error());
  auto exchange = std::make_shared<Exchange>(std::move(*client));
  for (int hop = 0;; ++hop) {
    if (cancelled) return std::unexpected(std::string{"request cancelled"});
    auto response = exchange->client.send(request);
    if (!response) return std::unexpected(response.error());
    long status = response->status();
    auto location = kaldo::net::find_header(response->headers(), "Location");
    if (!kaldo::net::is_redirect_status(status) || !location) {
      exchange->response.emplace(std::move(*response));
      exchange->url = request.url;
      return exchange;
    }
    if (hop == kMaxRedirects)
      return std::unexpected(fmt::format("too many redirects ({})", request.url));
    // Resolved and checked by the parser that the request is made with.
    auto target = response->redirect_url();
    auto next = target ? access.allowed_http_url(*target) : std::nullopt;
    if (!next) return std::unexpected(url_not_allowed(target.value_or(std::string{*location})));
    kaldo::net::follow_redirect(request, status, *next);
  }
}

Json head_of(const Exchange& exchange) {
  Json headers = Json::array();
  for (const auto& header : exchange.response->headers())
    headers.push_back({header.name, header.value});
  return {{"status", exchange.response->status()},
          {"url", exchange.url},
          {"headers", std::move(headers)}};
}

std::string not_found(std::uint64_t id) { return fmt::format("request {} not found", id); }
std::string cancelled_text(std::uint64_t id) { return fmt::format("request {} cancelled", id); }

}  // namespace

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!g_ascii_isalnum(c) && kTokenSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

struct HttpBridge::State {
  enum class Stage { created, sending, received, reading };

  struct Request {
    kaldo::net::HttpRequest request;
    Stage stage = Stage::created;
    // The send or body read that waits for the network.
    std::shared_ptr<Responder> waiting;
    // Between the response head and the body read: the open transfer, held paused.
    std::shared_ptr<Exchange> exchange;
    // Also read by the body sink without the lock.
    std::atomic<bool> cancelled{false};
  };

  explicit State(AccessRules rules) : access(std::move(rules)) {}

  const AccessRules access;
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests;
  std::uint64_t next_id = 1;

  std::shared_ptr<Request> find(std::uint64_t id) {
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }
};

namespace {

using State = HttpBridge::State;

// A transfer is closed off the main thread: closing may mean a TLS goodbye on the socket.
void close_off_main(Runtime& runtime, std::shared_ptr<Exchange> exchange) {
  if (exchange) runtime.spawn([exchange = std::move(exchange)]() mutable { exchange.reset(); });
}

// Ends the request with its id: a pending call rejects with `why`, the transfer is closed.
// Called with the lock held; returns what must be done once it is released.
struct Ended {
  std::shared_ptr<Responder> waiting;
  std::shared_ptr<Exchange> exchange;
};
Ended end_locked(State& state, std::uint64_t id, State::Request& request) {
  state.requests.erase(id);
  request.cancelled = true;
  return {std::exchange(request.waiting, nullptr), std::exchange(request.exchange, nullptr)};
}

void run_send(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, kaldo::net::HttpRequest message) {
  auto outcome = exchange_head(state->access, request->cancelled, std::move(message));
  std::shared_ptr<Responder> waiting;
  Json head;
  {
    std::lock_guard lock{state->mutex};
    // Nobody waits when it was cancelled meanwhile; the transfer then closes with `outcome`.
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting && outcome) {
      head = head_of(**outcome);
      request->exchange = std::move(*outcome);
      request->stage = State::Stage::received;
    } else if (waiting) {
      state->requests.erase(id);
    }
  }
  if (!waiting) return;
  if (!outcome) return waiting->reject(outcome.error());
  waiting->resolve(head);
}

void run_read(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, std::shared_ptr<Exchange> exchange) {
  std::string body;
  bool out_of_memory = false;
  // An announced length over the limit fails before a byte is read.
  bool too_large = exchange->response->content_length().value_or(0) > kMaxBody;
  std::expected<void, std::string> read;
  if (!too_large) {
    // Called inside libcurl's write callback: nothing may leave it but the answer.
    read = exchange->response->read_body([&](std::string_view chunk) noexcept {
      if (request->cancelled) return false;
      if (chunk.size() > kMaxBody - body.size()) {
        too_large = true;
        return false;
      }
      try {
        body.append(chunk);
      } catch (...) {
        out_of_memory = true;
        return false;
      }
      return true;
    });
  }
  exchange.reset();
  std::shared_ptr<Responder> waiting;
  {
    std::lock_guard lock{state->mutex};
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting) state->requests.erase(id);
  }
  if (!waiting) return;
  if (too_large)
    return waiting->reject(
        fmt::format("the body of request {} is larger than {} MiB", id, kMaxBodyMiB));
  if (out_of_memory)
    return waiting->reject(fmt::format("the body of request {} does not fit into memory", id));
  if (!read) return waiting->reject(read.error());
  waiting->resolve(Json(std::move(body)));
}

}  // namespace

HttpBridge::HttpBridge(AccessRules access, Runtime& runtime)
    : state_(std::make_shared<State>(std::move(access))), runtime_(runtime) {}

void HttpBridge::fetch(Invocation& call) {
  auto url = string_arg(call, "url");
  if (!url) return call.responder->reject(url.error());
  auto method = read_method(call);
  if (!method) return call.responder->reject(method.error());
  auto headers = read_headers(call);
  if (!headers) return call.responder->reject(headers.error());
  std::optional<std::string> body;
  if (auto it = call.args.find("body"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) {
      return call.responder->reject(
          fmt::format("invalid args `body` for command `{}`: expected a string", call.command));
    }
    body = it->get<std::string>();
  }
  auto checked = state_->access.check_http_url(*url);
  if (!checked) return call.responder->reject(checked.error());

  auto request = std::make_shared<State::Request>();
  request->request = {.method = std::move(*method),
                      .url = std::move(*checked),
                      .headers = std::move(*headers),
                      .body = std::move(body)};
  std::uint64_t id = 0;
  {
    std::lock_guard lock{state_->mutex};
    id = state_->next_id++;
    state_->requests.emplace(id, std::move(request));
  }
  call.responder->resolve(id);
}

void HttpBridge::send(Invocation& call) {
  auto id = read_id(call);
  if (!id) return call.responder->reject(id.error());
  std::shared_ptr<State::Request> request;
  kaldo::net::HttpRequest message;
  {
    std::lock_guard lock{state_->mutex};
    request = state_->find(*id);
    if (!request) return call.responder->reject(not_found(*id));
    if (request->stage != State::Stage::created) {
      return call.responder->reject(fmt::format("request {} was sent already", *id));
    }
    request->stage = State::Stage::sending;
    request->waiting = call.responder;
    message = std::move(request->request);
  }
  runtime_.spawn([state = state_, id = *id, request, message = std::move(message)]() mutable {
    run_send(state, id, request, std::move(message));
  });
}

void HttpBridge::read_body(Invocation& call) {
  auto id = read_id(call);
  if (!id) return call.responder->reject(id.error());
  std::shared_ptr<State::Request> request;
  std::shared_ptr<Exchange> exchange;
  {
    std::lock_guard lock{state_->mutex};
    request = state_->find(*id);
    if (!request) return call.responder->reject(not_found(*id));
    if (request->stage == State::Stage::reading) {
      return call.responder->reject(
          fmt::format("the body of request {} is being read already", *id));
    }
    if (request->stage != State::Stage::received) {
      return call.responder->reject(fmt::format("request {} has no response yet", *id));
    }
    request->stage = State::Stage::reading;
    request->waiting = call.responder;
    exchange = std::exchange(request->exchange, nullptr);
  }
  runtime_.spawn([state = state_, id = *id, request, exchange = std::move(exchange)]() mutable {
    run_read(state, id, request, std::move(exchange));
  });
}

void HttpBridge::cancel(Invocation& call) { end(call, false); }
void HttpBridge::cancel_body(Invocation& call) { end(call, true); }

void HttpBridge::end(Invocation& call, bool body_only) {
  auto id = read_id(call);
  if (!id) return call.responder->reject(id.error());
  Ended ended;
  {
    std::lock_guard lock{state_->mutex};
    auto request = state_->find(*id);
    if (!request) return call.responder->reject(not_found(*id));
    // Only a request with a response has a body to drop.
    if (body_only && request->stage != State::Stage::received && request->stage != State::Stage::reading) {
      return call.responder->reject(fmt::format("request {} has no response yet", *id));
    }
    ended = end_locked(*state_, *id, *request);
  }
  if (ended.waiting) ended.waiting->reject(cancelled_text(*id));
  close_off_main(runtime_, std::move(ended.exchange));
  call.responder->resolve(nullptr);
}

void HttpBridge::drop_all() {
  std::vector<Ended> all;
  {
    std::lock_guard lock{state_->mutex};
    all.reserve(state_->requests.size());
    while (!state_->requests.empty()) {
      auto [id, request] = *state_->requests.begin();
      all.push_back(end_locked(*state_, id, *request));
    }
  }
  for (auto& ended : all) {
    if (ended.waiting) ended.waiting->reject("the page went away");
    close_off_main(runtime_, std::move(ended.exchange));
  }
}

}  // namespace webshell
