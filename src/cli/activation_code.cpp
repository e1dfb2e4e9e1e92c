#include "cli/activation_code.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/code_file.hpp"
#include "sys/os_error.hpp"
#include "sys/text.hpp"

namespace kaldo::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFilePrefix = "file:";
// A FIFO or process substitution given as file: may need a moment for its writer; a writer
// that never writes must not stall an unattended run.
constexpr auto kFileWaitLimit = 10s;

// The path as it appears in the one-line message: valid UTF-8, no control characters.
std::string printable(std::string_view text) {
  std::string valid = sys::utf8_lossy(text);
  std::string shown;
  for (char c : valid) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\uFFFD";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

CodeSource code_source(std::string_view value) {
  if (value == "-") return CodeFromStdin{};
  if (value.starts_with(kFilePrefix))
    return CodeFromFile{std::string{value.substr(kFilePrefix.size())}};
  return std::string{value};
}

std::expected<std::string, std::string> code_line(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.size() < bytes.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxCodeLine) {
    return std::unexpected(fmt::format("erste Zeile ist länger als {} Bytes", kMaxCodeLine));
  }
  if (!sys::is_valid_utf8(line))
    return std::unexpected(std::string{"erste Zeile ist kein gültiges UTF-8"});
  // Blanks alone would become an empty code and a lookup of the service's base path.
  if (sys::trim_unicode(line).empty()) return std::unexpected(std::string{"erste Zeile ist leer"});
  return std::string{line};
}

std::expected<std::string, std::string> read_code_line(
    int fd, std::optional<std::chrono::milliseconds> wait_limit) {
  // Room for the longest line with "\r\n": one byte more tells a longer line.
  std::array<char, kMaxCodeLine + 2> buffer{};
  std::size_t used = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait_limit.value_or(0ms);
  while (used < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int timeout_ms = -1;
      if (wait_limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left <= 0ms) {
          return std::unexpected(
              fmt::format("keine Zeile innerhalb von {} s",
                          std::chrono::ceil<std::chrono::seconds>(*wait_limit).count()));
        }
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd wanted{fd, POLLIN, 0};
      if (::poll(&wanted, 1, timeout_ms) < 0 && errno != EINTR)
        return std::unexpected(sys::os_error_text(errno));
      continue;
    }
    if (n < 0) return std::unexpected(sys::os_error_text(errno));
    if (n == 0) break;
    bool line_ended =
        std::memchr(buffer.data() + used, '\n', static_cast<std::size_t>(n)) != nullptr;
    used += static_cast<std::size_t>(n);
    if (line_ended) break;
  }
  return code_line({buffer.data(), used});
}

std::expected<std::string, std::string> resolve_code(std::string_view value, int stdin_fd) {
  auto source = code_source(value);
  if (auto* code = std::get_if<std::string>(&source)) return std::move(*code);

  std::expected<std::string, std::string> line;
  std::string shown;
  if (std::holds_alternative<CodeFromStdin>(source)) {
    shown = "-";
    line = read_code_line(stdin_fd, std::nullopt);
  } else {
    const auto& path = std::get<CodeFromFile>(source).path;
    shown = "file:" + printable(path);
    auto file = open_code_file(path);
    line = file ? read_code_line(file->get(), kFileWaitLimit) : std::unexpected(file.error());
  }
  if (!line)
    return std::unexpected(
        fmt::format("Aktivierungscode nicht lesbar (--code {}): {}", shown, line.error()));
  return line;
}

std::string normalize_code(std::string_view code) {
  std::string valid = sys::utf8_lossy(code);
  return sys::to_upper_unicode(sys::trim_unicode(valid));
}

}  // namespace kaldo::cli
