#include "shell/http_bridge_state.hpp"

#include <fmt/format.h>

#include <utility>

namespace webshell {
namespace {

// Far above any answer a page of ours reads, low enough that a runaway body cannot take the
// machine's memory.
constexpr std::size_t kMaxBodyMiB = 4;
constexpr std::size_t kMaxBody = kMaxBodyMiB << 20;

std::string too_large_text(std::uint64_t id) {
  return fmt::format("the body of request {} is larger than {} MiB", id, kMaxBodyMiB);
}

// {status, url, headers} of the response, as http.fetch_send answers.
Json head_of(const kaldo::net::HttpResponse& response) {
  Json headers = Json::array();
  for (const auto& header : response.headers()) headers.push_back({header.name, header.value});
  return {{"status", response.status()}, {"url", response.url()}, {"headers", std::move(headers)}};
}

// The page's fetch names the hop where the chain went past the limit.
std::string too_many_redirects(const kaldo::net::Redirect& hop) {
  return fmt::format("too many redirects ({})", hop.from);
}

}  // namespace

std::string cancelled_text(std::uint64_t id) { return fmt::format("request {} cancelled", id); }

Ended end_locked(State& state, std::uint64_t id, State::Request& request, std::string why) {
  state.requests.erase(id);
  request.cancel->cancel();
  // A response whose body was not asked for ends as it was; one still on its way failed.
  auto told =
      state.told(request, request.stage == State::Stage::received ? std::nullopt
                                                                  : std::optional{std::move(why)});
  return {std::exchange(request.waiting, nullptr), std::exchange(request.exchange, nullptr),
          std::move(told)};
}

void close_off_main(Runtime& runtime, const std::shared_ptr<State>& state, Ended& ended) {
  if (!ended.exchange && !ended.told) return;
  runtime.spawn(
      [state, exchange = std::move(ended.exchange), told = std::move(ended.told)]() mutable {
        exchange.reset();
        state->tell(told);
      });
}

void run_send(const std::shared_ptr<State>& state, std::uint64_t id,
              const std::shared_ptr<State::Request>& request, kaldo::net::HttpRequest message) {
  auto outcome = fetch_allowed(state->access, std::move(message),
                               {.too_many_redirects = too_many_redirects,
                                .cancel = request->cancel,
                                .client_unavailable = state->client_unavailable});
  std::shared_ptr<Responder> waiting;
  Json head;
  std::optional<State::Told> told;
  {
    std::lock_guard lock{state->mutex};
    // Nobody waits when it was cancelled meanwhile; the transfer then closes with `outcome`.
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting && outcome) {
      head = head_of(outcome->response());
      request->status = outcome->response().status();
      request->exchange = std::make_shared<AllowedResponse>(std::move(*outcome));
      request->stage = State::Stage::received;
    } else if (waiting) {
      state->requests.erase(id);
      told = state->told(*request, outcome.error().text);
    }
  }
  if (!waiting) return;
  state->tell(told);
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
          if (request->cancel->cancelled())
            return std::unexpected(Error{Error::Kind::cancelled, cancelled_text(id)});
          if (chunk.size() > kMaxBody - body.size())
            return std::unexpected(Error{Error::Kind::too_large, too_large_text(id)});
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
  exchange.reset();
  std::shared_ptr<Responder> waiting;
  std::optional<State::Told> told;
  {
    std::lock_guard lock{state->mutex};
    waiting = std::exchange(request->waiting, nullptr);
    if (waiting) {
      state->requests.erase(id);
      told = state->told(*request, error);
    }
  }
  if (!waiting) return;
  state->tell(told);
  if (error) return waiting->reject(*error);
  waiting->resolve(Json(std::move(body)));
}

}  // namespace webshell
