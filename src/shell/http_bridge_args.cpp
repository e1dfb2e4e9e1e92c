/*
 * Turns a call's JSON arguments into typed values or an error text, leaving the call unchanged.
 * The readers share no state, so their order is free, and each stops at its first failed check.
 * Headers and body may be left out, a missing method becomes GET, and the id is required.
 */
#include "shell/http_bridge_args.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <string_view>
#include <utility>

namespace webshell {
namespace {

constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";

}  // namespace

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    // The ASCII test ignores the locale, so bytes of a UTF-8 letter such as "é" are refused, as
    // are spaces and line breaks.
    if (!g_ascii_isalnum(c) && kTokenSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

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
    // The size is checked before indexing, since reading past the end of a const JSON array is
    // undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected(bad());
    auto name = pair[0].get<std::string>();
    auto value = pair[1].get<std::string>();
    // A line break would let the page write its own header lines.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(bad());
    }
    // Appending keeps the page's order and repeated names.
    headers.push_back({std::move(name), std::move(value)});
  }
  return headers;
}

std::expected<std::string, std::string> read_method(const Invocation& call) {
  // Only a missing key gives GET; an explicit null goes on to string_arg and is an error, unlike
  // for headers and body.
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
    // Case is ignored, so "trace" is refused too, while an accepted method keeps its spelling:
    // "get" stays "get".
    if (g_ascii_strcasecmp(method->c_str(), forbidden) == 0) {
      return std::unexpected(fmt::format("method {} is not allowed", *method));
    }
  }
  return method;
}

std::expected<std::optional<std::string>, std::string> read_body_arg(const Invocation& call) {
  auto it = call.args.find("body");
  // No body and an empty one stay distinct: "" comes back as a string of length zero.
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(
        fmt::format("invalid args `body` for command `{}`: expected a string", call.command));
  }
  return it->get<std::string>();
}

std::expected<std::uint64_t, std::string> read_id(const Invocation& call) {
  auto it = call.args.find("rid");
  if (it == call.args.end()) {
    return std::unexpected(
        fmt::format("invalid args `rid` for command `{0}`: command {0} missing required key rid",
                    call.command));
  }
  // The JSON parser stores 7 as unsigned, -1 as signed and 7.0 as a float, so only the first
  // passes and the conversion below cannot wrap.
  if (!it->is_number_unsigned()) {
    return std::unexpected(
        fmt::format("invalid args `rid` for command `{}`: expected a request id, found {}",
                    call.command, it->type_name()));
  }
  return it->get<std::uint64_t>();
}

}  // namespace webshell
