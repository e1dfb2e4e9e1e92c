/*
 * Runs the page's HTTP requests in steps tied together by an id: `fetch` checks and stores one,
 * `send` waits for the response head, `read_body` collects the body, and the cancel calls end it
 * early. The bridge's methods move a request's stage under the mutex and leave blocking work to
 * jobs on the runtime. A job and a cancellation may race; whoever takes `waiting` out under the
 * lock answers that call, and the other finds null and stays silent. Pending calls are answered,
 * and the observer told, after the lock is released.
 */
#include "shell/http_bridge.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "shell/allowed_fetch.hpp"
#include "shell/http_bridge_args.hpp"
#include "shell/runtime.hpp"

namespace webshell {
namespace {

// Far above any answer a page of ours reads, low enough that a runaway body cannot take the
// machine's memory.
constexpr std::size_t kMaxBodyMiB = 4;
// 4 shifted left by 20 is 4,194,304 bytes; a body of exactly that size still passes.
constexpr std::size_t kMaxBody = kMaxBodyMiB << 20;

constexpr const char* kPageGone = "the page went away";

std::string not_found(std::uint64_t id) { return fmt::format("request {} not found", id); }
std::string cancelled_text(std::uint64_t id) { return fmt::format("request {} cancelled", id); }
std::string too_large_text(std::uint64_t id) {
  return fmt::format("the body of request {} is larger than {} MiB", id, kMaxBodyMiB);
}

// {status, url, headers} of the response, as http.fetch_send answers.
Json head_of(const kaldo::net::HttpResponse& response) {
  // A list of pairs, not an object, so that repeated names survive: two Set-Cookie headers give
  // two entries. Starting from an array also makes a response without headers answer [] and not
  // null.
  Json headers = Json::array();
  for (const auto& header : response.headers()) headers.push_back({header.name, header.value});
  return {{"status", response.status()}, {"url", response.url()}, {"headers", std::move(headers)}};
}

}  // namespace

// Jobs share ownership of this, so it stays alive for as long as one of them runs. The mutex
// guards the map, `next_id` and the changing fields of each request; the const members are read
// without it.
struct HttpBridge::State {
  // Stages only move forward, in this order. There is none for a finished request, because such a
  // request leaves the map.
  enum class Stage { created, sending, received, reading };

  struct Request {
    // Filled until `send` moves it out, which is why the observer's method and url are kept
    // separately.
    kaldo::net::HttpRequest request;
    Stage stage = Stage::created;
    // The send or body read that waits for the network.
    std::shared_ptr<Responder> waiting;
    // Between the response head and the body read: the open transfer, held paused.
    std::shared_ptr<AllowedResponse> exchange;
    // Cancelled with the request; also read by the body sink without the lock.
    std::shared_ptr<kaldo::net::Cancellation> cancel = std::make_shared<kaldo::net::Cancellation>();
    // For the observer: what was sent, when, and the status once the head is in.
    std::string method;
    std::string url;
    std::chrono::steady_clock::time_point sent;
    std::optional<long> status;
  };

  // How a request ended, kept until the observer can be told off the lock.
  struct Told {
    std::string method;
    std::string url;
    std::optional<long> status;
    std::optional<std::string> error;
    std::chrono::milliseconds duration{};
  };

  State(AccessRules rules, ExchangeObserver watcher, std::string client_unavailable)
      : access(std::move(rules)),
        observer(std::move(watcher)),
        client_unavailable(std::move(client_unavailable)) {}

  // Reads guarded fields, so call it with the lock held. A request that was never sent has no
  // start time and gives no news. The duration is cut to whole milliseconds: 1.9 ms becomes 1.
  std::optional<Told> told(const Request& request, std::optional<std::string> error) const {
    if (!observer || request.stage == Stage::created) return std::nullopt;
    return Told{request.method, request.url, request.status, std::move(error),
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - request.sent)};
  }
  // An observer that throws loses only its own news.
  void tell(const std::optional<Told>& end) const noexcept {
    if (!end) return;
    try {
      // The error is passed as a view into `end`, so an observer that keeps the text must copy it.
      observer({.method = end->method,
                .url = end->url,
                .status = end->status,
                .error = end->error ? std::optional<std::string_view>{*end->error} : std::nullopt,
                .duration = end->duration});
    } catch (...) {
    }
  }

  const AccessRules access;
  const ExchangeObserver observer;
  const std::string client_unavailable;
  std::mutex mutex;
  // Shared ownership lets a job go on using its request after a cancellation has erased the entry.
  std::map<std::uint64_t, std::shared_ptr<Request>> requests;
  std::uint64_t next_id = 1;

  // Call it with the lock held. The returned pointer keeps the request alive even if its entry is
  // erased afterwards.
  std::shared_ptr<Request> find(std::uint64_t id) {
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }
};

namespace {

using State = HttpBridge::State;

// Ends the request with its id: a pending call rejects with `why`, the transfer is closed.
// Called with the lock held; returns what must be done once it is released.
struct Ended {
  std::shared_ptr<Responder> waiting;
  std::shared_ptr<AllowedResponse> exchange;
  std::optional<State::Told> told;
};
// The caller must own a share of `request`: the erase drops the map's share, and the reference is
// used after it.
Ended end_locked(State& state, std::uint64_t id, State::Request& request, std::string why) {
  state.requests.erase(id);
  request.cancel->cancel();
  // A response whose body was not asked for ends as it was; one still on its way failed.
  auto told =
      state.told(request, request.stage == State::Stage::received ? std::nullopt
                                                                  : std::optional{std::move(why)});
  // Emptying both fields ensures that a job finishing later finds nobody to answer. During a body
  // read `exchange` is null already, since the job owns the transfer and closes it itself.
  return {std::exchange(request.waiting, nullptr), std::exchange(request.exchange, nullptr),
          std::move(told)};
}

// A transfer is closed off the main thread: closing may mean a TLS goodbye on the socket. The
// observer hears of the end there too.
void close_off_main(Runtime& runtime, const std::shared_ptr<State>& state, Ended& ended) {
  // A request that was never sent has neither a transfer nor news, and needs no job.
  if (!ended.exchange && !ended.told) return;
  runtime.spawn(
      [state, exchange = std::move(ended.exchange), told = std::move(ended.told)]() mutable {
        // The transfer is closed before the observer hears of the end.
        exchange.reset();
        state->tell(told);
      });
}

void run_send(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, kaldo::net::HttpRequest message) {
  // Blocks this job's thread until the head is in. The lock is not held meanwhile, so the page can
  // still cancel.
  auto outcome =
      fetch_allowed(state->access, std::move(message),
                    {.cancel = request->cancel, .client_unavailable = state->client_unavailable});
  std::shared_ptr<Responder> waiting;
  Json head;
  std::optional<State::Told> told;
  {
    std::lock_guard lock{state->mutex};
    // Nobody waits when it was cancelled meanwhile; the transfer then closes with `outcome`.
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting && outcome) {
      // The head is copied out while `outcome` still owns the response; the move below hands that
      // over to the request.
      head = head_of(outcome->response());
      request->status = outcome->response().status();
      request->exchange = std::make_shared<AllowedResponse>(std::move(*outcome));
      request->stage = State::Stage::received;
    } else if (waiting) {
      // A failed send frees its id at once, so a later body read is told that the request was not
      // found.
      state->requests.erase(id);
      told = state->told(*request, outcome.error().text);
    }
  }
  if (!waiting) return;
  // Does nothing after a successful send, because the exchange has not ended yet; its news comes
  // with the body read or a cancellation.
  state->tell(told);
  // Still valid after the move above: an expected whose value was moved from keeps counting as
  // holding one.
  if (!outcome) return waiting->reject(outcome.error().text);
  waiting->resolve(head);
}

void run_read(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request,
              std::shared_ptr<AllowedResponse> exchange) {
  using kaldo::net::Error;
  std::string body;
  std::optional<std::string> error;
  // An announced length over the limit fails before a byte is read.
  if (exchange->response().content_length().value_or(0) > kMaxBody) {
    error = too_large_text(id);
  } else {
    auto read =
        exchange->response().read_body([&](std::string_view chunk) -> std::expected<void, Error> {
          // Tested for each chunk, so a cancelled read stops at the next one that arrives.
          if (request->cancel->cancelled())
            return std::unexpected(Error{Error::Kind::cancelled, cancelled_text(id)});
          // Written as a subtraction, which cannot wrap because `body` never exceeds the limit.
          // With 4,194,000 bytes collected, 304 are left: a chunk of 304 fits and one of 305
          // fails.
          if (chunk.size() > kMaxBody - body.size())
            return std::unexpected(Error{Error::Kind::too_large, too_large_text(id)});
          // A failed allocation becomes an error of this one request and does not leave the sink
          // as an exception.
          try {
            body.append(chunk);
          } catch (...) {
            return std::unexpected(
                Error{Error::Kind::too_large,
                      fmt::format("the body of request {} does not fit into memory", id)});
          }
          return {};
        });
    if (!read) error = std::move(read.error().text);
  }
  // Closes the transfer on this job's thread and before the lock is taken, so a slow close holds
  // up no other request.
  exchange.reset();
  std::shared_ptr<Responder> waiting;
  std::optional<State::Told> told;
  {
    std::lock_guard lock{state->mutex};
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting) {
      // Success and failure both end the request, so a body can be read only once.
      state->requests.erase(id);
      told = state->told(*request, error);
    }
  }
  if (!waiting) return;
  state->tell(told);
  if (error) return waiting->reject(*error);
  waiting->resolve(Json(std::move(body)));
}

}  // namespace

HttpBridge::HttpBridge(AccessRules access, Runtime& runtime, ExchangeObserver observer,
                       std::string client_unavailable)
    : state_(std::make_shared<State>(std::move(access), std::move(observer),
                                     std::move(client_unavailable))),
      runtime_(runtime) {}

// Contacts no server: it validates the arguments, stores the request and answers with its id. An
// id is used up only when all checks have passed.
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
  // Stores the URL in the form that the allow-list check returned, not as the page wrote it.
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
    // A second send has nothing to work with, since the first one moved the message out.
    if (request->stage != State::Stage::created) {
      return call.responder->reject(fmt::format("request {} was sent already", *id));
    }
    request->stage = State::Stage::sending;
    // From here the job or a cancellation settles the call. It must be set before the job starts,
    // or a quick job would find nobody waiting and drop its result.
    request->waiting = call.responder;
    // Copied for the observer before the move below empties the stored request.
    request->method = request->request.method;
    request->url = request->request.url;
    request->sent = std::chrono::steady_clock::now();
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
  std::shared_ptr<AllowedResponse> exchange;
  {
    std::lock_guard lock{state_->mutex};
    request = state_->find(*id);
    if (!request) return call.responder->reject(not_found(*id));
    // Told apart from a missing response for a clearer message; once the read is over, the id is
    // no longer found.
    if (request->stage == State::Stage::reading) {
      return call.responder->reject(
          fmt::format("the body of request {} is being read already", *id));
    }
    if (request->stage != State::Stage::received) {
      return call.responder->reject(fmt::format("request {} has no response yet", *id));
    }
    request->stage = State::Stage::reading;
    request->waiting = call.responder;
    // Makes the job the only owner of the transfer. A cancellation during the read then works
    // through `cancel` alone.
    exchange = std::exchange(request->exchange, nullptr);
  }
  runtime_.spawn([state = state_, id = *id, request, exchange = std::move(exchange)]() mutable {
    run_read(state, id, request, std::move(exchange));
  });
}

void HttpBridge::cancel(Invocation& call) { end(call, false); }
void HttpBridge::cancel_body(Invocation& call) { end(call, true); }

// Settles two calls when one is pending: cancelling request 7 during its send rejects the send
// with "request 7 cancelled" and resolves the cancel with null. A second cancel is rejected,
// because the id is gone.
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
    ended = end_locked(*state_, *id, *request, cancelled_text(*id));
  }
  if (ended.waiting) ended.waiting->reject(cancelled_text(*id));
  close_off_main(runtime_, state_, ended);
  call.responder->resolve(nullptr);
}

// Ends all requests at once but leaves the bridge usable. Ids keep counting up, so an id from
// before cannot name a request made afterwards.
void HttpBridge::drop_all() {
  std::vector<Ended> all;
  {
    std::lock_guard lock{state_->mutex};
    all.reserve(state_->requests.size());
    while (!state_->requests.empty()) {
      // Copies the map entry, so `request` stays alive when end_locked erases it. That erase also
      // moves the loop on to the next entry.
      auto [id, request] = *state_->requests.begin();
      all.push_back(end_locked(*state_, id, *request, kPageGone));
    }
  }
  // Pending calls are rejected only after the whole map has been emptied and the lock released.
  for (auto& ended : all) {
    if (ended.waiting) ended.waiting->reject(kPageGone);
    close_off_main(runtime_, state_, ended);
  }
}

}  // namespace webshell
