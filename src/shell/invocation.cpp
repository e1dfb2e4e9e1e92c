/*
 * Settles a call's answer through one atomic flag shared by success and failure, then hands the
 * text to the subclass's deliver.
 */
#include "shell/invocation.hpp"

#include <fmt/format.h>

#include <utility>

namespace webshell {

void Responder::resolve_json(std::string json_text) {
  // The exchange returns the old value, so of two racing threads just one sees false and delivers.
  if (!answered_.exchange(true)) deliver(true, std::move(json_text));
}

void Responder::resolve(const Json& value) {
  // Invalid UTF-8 is replaced, where the default handler would throw and leave the call unanswered
  // here.
  resolve_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::reject(std::string error) {
  if (!answered_.exchange(true)) deliver(false, std::move(error));
}

std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return std::unexpected(
        fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                    key, call.command));
  }
  // A null value counts as present and fails here, with "found null".
  if (!it->is_string()) {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: expected a string, found {}", key,
                    call.command, it->type_name()));
  }
  return it->get<std::string>();
}

}  // namespace webshell
