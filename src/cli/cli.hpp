#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kaldo::cli {

// Whether some argument is, byte for byte and whole, one of the headless switches.
bool selects_headless(std::span<const std::string> args);

// The value of `--name value` or `--name=value`; the first element that matches decides.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view name);

// The headless mode: help, code, environment, enrolment. Returns the exit code (0, 1 or 2).
int run_cli(std::span<const std::string> args);

}  // namespace kaldo::cli
