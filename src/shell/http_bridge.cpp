#include "shell/http_bridge.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "shell/http_bridge_args.hpp"
#include "shell/http_bridge_exchange.hpp"
#include "shell/runtime.hpp"

namespace webshell {
namespace {

// Far above any answer a page of ours reads, low enough that a runaway body cannot take the
// machine's memory.
constexpr std::size_t kMaxBodyMiB = 4;
constexpr std::size_t kMaxBody = kMaxBodyMiB << 20;

std::string not_found(std::uint64_t id) { return fmt::format("request {} not found", id); }
std::string cancelled_text(std::uint64_t id) { return fmt::format("request {} cancelled", id); }

}  // namespace

struct HttpBridge::State {
  enum class Stage { created, sending, received, reading };

  struct Request {
    kaldo::net::HttpRequest request;
    Stage stage = Stage::created;
    // The send or body read that waits for the network.
    std::shared_ptr<Responder> waiting;
    // Between the response head and the body read: the open transfer, held paused.
    std::shared_ptr<Exchange> exchange;
    // Cancelled with the request; also read by the body sink without the lock.
    std::shared_ptr<kaldo::net::Cancellation> cancel = std::make_shared<kaldo::net::Cancellation>();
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
  request.cancel->cancel();
  return {std::exchange(request.waiting, nullptr), std::exchange(request.exchange, nullptr)};
}

void run_send(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, kaldo::net::HttpRequest message) {
  auto outcome = exchange_head(state->access, request->cancel, message);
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
      if (request->cancel->cancelled()) return false;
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
  auto body = read_body_arg(call);
  if (!body) return call.responder->reject(body.error());
  auto checked = state_->access.check_http_url(*url);
  if (!checked) return call.responder->reject(checked.error());

  auto request = std::make_shared<State::Request>();
  request->request = {.method = std::move(*method),
                      .url = std::move(*checked),
                      .headers = std::move(*headers),
                      .body = std::move(*body)};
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
    if (body_only && request->stage != State::Stage::received &&
        request->stage != State::Stage::reading) {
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
