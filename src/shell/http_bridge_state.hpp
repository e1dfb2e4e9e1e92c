// The HTTP bridge's requests and their transfers, which run off the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "shell/allowed_fetch.hpp"
#include "shell/http_bridge.hpp"
#include "shell/runtime.hpp"

namespace webshell {

struct HttpBridge::State {
  enum class Stage { created, sending, received, reading };

  struct Request {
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
  std::map<std::uint64_t, std::shared_ptr<Request>> requests;
  std::uint64_t next_id = 1;

  std::shared_ptr<Request> find(std::uint64_t id) {
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : it->second;
  }
};

using State = HttpBridge::State;

std::string cancelled_text(std::uint64_t id);

// Ends the request with its id: a pending call rejects with `why`, the transfer is closed.
// Called with the lock held; returns what must be done once it is released.
struct Ended {
  std::shared_ptr<Responder> waiting;
  std::shared_ptr<AllowedResponse> exchange;
  std::optional<State::Told> told;
};
Ended end_locked(State& state, std::uint64_t id, State::Request& request, std::string why);

// A transfer is closed off the main thread: closing may mean a TLS goodbye on the socket. The
// observer hears of the end there too.
void close_off_main(Runtime& runtime, const std::shared_ptr<State>& state, Ended& ended);

// Off the main thread: the send up to the response head, and the read of the whole body.
void run_send(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, kaldo::net::HttpRequest message);
void run_read(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request,
              std::shared_ptr<AllowedResponse> exchange);

}  // namespace webshell
