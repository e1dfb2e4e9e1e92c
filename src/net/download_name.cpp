#include "net/download_name.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

#include "sys/text.hpp"

namespace kaldo::net {

std::optional<std::string> content_disposition_filename(const Headers& headers) {
  auto header = find_header(headers, "content-disposition");
  if (!header) return std::nullopt;
  std::string_view value = *header;

  bool printable = std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!printable) return std::nullopt;

  std::string lower{value};
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view kParameter = "filename=";
  auto at = lower.find(kParameter);
  if (at == std::string::npos) return std::nullopt;

  std::string_view name = value.substr(at + kParameter.size());
  name = name.substr(0, name.find(';'));
  name = sys::trim_blanks(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);

  // Only the last path component, so a proposed name can never leave the download directory.
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view piece =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!piece.empty() && piece != ".") {
      last = piece;
      found = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!found || last == "..") return std::nullopt;
  last = sys::trim_blanks(last);
  // A directory reference left after trimming (" .. ") could never be created as a file.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // A name the file system cannot hold would fail the run after the activation.
  if (last.size() > NAME_MAX) return std::nullopt;
  return std::string{last};
}

}  // namespace kaldo::net
