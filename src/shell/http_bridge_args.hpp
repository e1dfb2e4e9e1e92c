// The arguments of the HTTP bridge's commands, read and checked before anything is contacted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "shell/invocation.hpp"

namespace webshell {

// The errors are the shell's argument errors naming key and command.
std::expected<kaldo::net::Headers, std::string> read_headers(const Invocation& call);
std::expected<std::string, std::string> read_method(const Invocation& call);
std::expected<std::optional<std::string>, std::string> read_body_arg(const Invocation& call);
std::expected<std::uint64_t, std::string> read_id(const Invocation& call);

// An RFC 9110 method token: one or more of ALPHA, DIGIT and !#$%&'*+-.^_`|~.
bool is_method_token(std::string_view method);

}  // namespace webshell
