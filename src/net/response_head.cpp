#include "net/response_head.hpp"

#include <charconv>

#include "sys/text.hpp"

namespace kaldo::net {
namespace {

std::string_view without_line_end(std::string_view line) {
  return line.substr(0, line.find_first_of("\r\n"));
}

// "HTTP/1.1 200 OK", "HTTP/2 404": the three-digit code after the version, else 0.
long parse_status(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3) return 0;
  long status = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + 3, status);
  if (error != std::errc{} || end != rest.data() + 3 || status < 100) return 0;
  if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n') return 0;
  return status;
}

}  // namespace

void ResponseHead::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = ResponseHead{};
    status = parse_status(line);
    return;
  }
  if (line.empty()) return;
  if (line == "\r\n" || line == "\n") {
    complete = true;
    return;
  }
  if (complete) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the last value, joined by one blank; an empty fold adds nothing.
    std::string_view more = sys::trim_blanks(without_line_end(line));
    if (!headers.empty() && !more.empty()) {
      std::string& value = headers.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.push_back({std::string{line.substr(0, colon)},
                     std::string{sys::trim_blanks(without_line_end(line.substr(colon + 1)))}});
  if (sys::iequals_ascii(headers.back().name, "location")) has_location = true;
}

}  // namespace kaldo::net
