#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/access.hpp"
#include "shell/allowed_fetch.hpp"
#include "shell/invocation.hpp"

namespace webshell {

class Runtime;

// How one of the page's requests went, once it has ended: its body read, dropped by the page, or
// its send failed. Told only of requests that were sent, once each, and never on the main thread.
struct ExchangeEnd {
  std::string_view method;
  std::string_view url;                   // as the page asked for it, path and query included
  std::optional<long> status;             // of the final response, once its head was in
  std::optional<std::string_view> error;  // why it failed; none when it completed or the page
                                          // let go of a response it had
  std::chrono::milliseconds duration;     // from the send to the end
};
using ExchangeObserver = std::function<void(const ExchangeEnd&)>;

// The page's HTTP requests. Each one is a resource named by the id that "http.fetch" returns and
// lives until its body has been read, it is cancelled, or the page goes away:
//   http.fetch {url, method?, headers?: [[name, value]...], body?} -> id; checks, contacts nothing
//   http.fetch_send {rid} -> {status, url, headers} as soon as the response head is in
//   http.fetch_read_body {rid} -> the whole body as text, at most 4 MiB; the request ends with it
//   http.fetch_cancel {rid}, http.fetch_cancel_body {rid} -> null; a pending send or read
//     rejects, and whatever was not read is dropped
// Every URL, each redirect hop included, must be on the allow-list; a refused URL is never
// contacted. Calls come from the main thread; the network work runs off it.
class HttpBridge {
 public:
  // `client_unavailable` goes before libcurl's reason when no client can be made.
  HttpBridge(AccessRules access, Runtime& runtime, std::string client_unavailable,
             ExchangeObserver observer = {});

  void fetch(Invocation& call);
  void send(Invocation& call);
  void read_body(Invocation& call);
  void cancel(Invocation& call);
  void cancel_body(Invocation& call);
  // The page went away: every request is dropped, and pending calls reject.
  void drop_all();

  struct State;

 private:
  // Cancelling a request and dropping its body both end it; `body_only` needs a response first.
  void end(Invocation& call, bool body_only);
  std::shared_ptr<State> state_;
  Runtime& runtime_;
};

}  // namespace webshell
