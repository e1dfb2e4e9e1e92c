#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kaldo::cli {

// `--code -`: the first line of standard input.
struct CodeFromStdin {};
// `--code file:PATH`: the first line of PATH.
struct CodeFromFile {
  std::string path;
};
// Any other value is the code itself. Real codes are letters, digits and dashes, so neither
// form was ever a usable code.
using CodeSource = std::variant<std::string, CodeFromStdin, CodeFromFile>;

CodeSource code_source(std::string_view value);

// A code line is short; nothing longer is read or kept.
inline constexpr std::size_t kMaxCodeLine = 1024;

// The first line of `bytes` (what was read: up to the first line feed, the end of input or
// kMaxCodeLine + 2 bytes), without its "\n" or "\r\n". Fails with a German reason when the
// line is empty (or white space only), longer than kMaxCodeLine bytes or not UTF-8.
std::expected<std::string, std::string> code_line(std::string_view bytes);

// Reads from `fd` until the first line feed, the end of input or the cap, and returns
// code_line of it. A descriptor without data waits at most `wait_limit` (none: no limit).
std::expected<std::string, std::string> read_code_line(
    int fd, std::optional<std::chrono::milliseconds> wait_limit);

// The code that `value` stands for: the value itself, or the line read from standard input or
// the file. The error is the whole German message line.
std::expected<std::string, std::string> resolve_code(std::string_view value, int stdin_fd = 0);

// Trims Unicode white space and upper-cases with the full case mapping.
std::string normalize_code(std::string_view code);

}  // namespace kaldo::cli
