// What a command gets when the page calls it, and how it answers.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/access.hpp"

namespace webshell {

using Json = nlohmann::json;

class Runtime;

// The one answer to a command call. Thread-safe: may be answered from any thread; the answer
// reaches the page on the main thread. Only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json_text` is sent as it is, so member order survives.
  void resolve_json(std::string json_text);
  void resolve(const Json& value);
  void reject(std::string error);

 protected:
  virtual void deliver(bool ok, std::string payload) = 0;

 private:
  std::atomic<bool> answered_{false};
};

// Sends an event to every listener in the page; callable from any thread, failures ignored.
using EventSink = std::function<void(std::string event, Json payload)>;

struct Invocation {
  std::string command;
  Json args;  // always an object
  std::shared_ptr<Responder> responder;
  EventSink emit;
  // What the calling window may do, for commands that reach out on the page's behalf. Lives as
  // long as the process; null means nothing is allowed.
  const AccessRules* access = nullptr;
  // Where work that must not hold up the main thread goes; set for every call from the page.
  Runtime* runtime = nullptr;
};

// Reads a string argument; the error is the shell's argument error naming key and command.
std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key);

}  // namespace webshell
