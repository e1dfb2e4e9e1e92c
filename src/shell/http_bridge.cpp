#include "shell/http_bridge.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "shell/http_bridge_args.hpp"
#include "shell/http_bridge_state.hpp"

namespace webshell {
namespace {

constexpr const char* kPageGone = "the page went away";

std::string not_found(std::uint64_t id) { return fmt::format("request {} not found", id); }

}  // namespace

HttpBridge::HttpBridge(AccessRules access, Runtime& runtime, std::string client_unavailable,
                       ExchangeObserver observer)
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
