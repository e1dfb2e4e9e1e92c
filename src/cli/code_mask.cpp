/*
 * Hides an activation code in message text. code_forms() derives the spellings to look for,
 * mask_once() turns their matches and the path segment after `base_url` into ranges and writes one
 * mask per merged range, and mask_code() repeats that pass until the text stops changing.
 */
#include "cli/code_mask.hpp"

#include <algorithm>
#include <utility>

#include "cli/activation_code.hpp"
#include "cli/service_client.hpp"
#include "sys/text.hpp"

namespace kaldo::cli {
namespace {

// A replaced form is thus at least four bytes long against the three of kCodeMask, so masking
// forms shortens the text and mask_code() comes to an end.
constexpr std::size_t kMinFormLength = 4;
constexpr std::string_view kSegmentEnd = "/?#) \t\n\v\f\r";

// Skips UTF-8 continuation bytes (10xxxxxx): "äöü" is six bytes but counts as 3.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Upper case only, as encode_path_segment() writes its escapes.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Changes escapes alone: "A%2FB" becomes "A%2fB".
std::string lower_hex(std::string encoded) {
  for (std::size_t i = 0; i + 2 < encoded.size(); ++i) {
    if (encoded[i] != '%' || !is_hex(encoded[i + 1]) || !is_hex(encoded[i + 2])) continue;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      if (encoded[j] >= 'A') encoded[j] = static_cast<char>(encoded[j] - 'A' + 'a');
    }
    i += 2;
  }
  return encoded;
}

std::string grouped(std::string_view letters) {
  std::string text;
  for (std::size_t i = 0; i < letters.size(); i += 4) {
    if (i > 0) text += '-';
    text += letters.substr(i, 4);
  }
  return text;
}

using Range = std::pair<std::size_t, std::size_t>;

std::string mask_once(std::string_view text, const std::vector<std::string>& forms,
                      std::string_view base_url) {
  std::vector<Range> ranges;
  if (!base_url.empty()) {
    // Searching on from at + 1 finds overlapping matches: "AAAA" in "AAAAA" gives [0,4) and [1,5),
    // merged below to [0,5), so no last "A" remains.
    for (auto at = text.find(base_url); at != std::string_view::npos;
         at = text.find(base_url, at + 1)) {
      const std::size_t start = at + base_url.size();
      const std::size_t end = std::min(text.find_first_of(kSegmentEnd, start), text.size());
      // An already masked segment is replaced by the same "***", so repeating the pass is
      // harmless.
      if (end > start) ranges.emplace_back(start, end);
    }
  }
  for (const auto& form : forms) {
    for (auto at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
      ranges.emplace_back(at, at + form.size());
    }
  }
  std::ranges::sort(ranges);
  std::string masked;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t start = ranges[i].first;
    std::size_t end = ranges[i].second;
    // `<=` also joins ranges that only touch: [0,4) and [4,8) yield a single mask.
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
      end = std::max(end, ranges[i].second);
    masked.append(text.substr(copied, start - copied)).append(kCodeMask);
    copied = end;
  }
  return masked.append(text.substr(copied));
}

}  // namespace

std::vector<std::string> code_forms(std::string_view code) {
  const std::string valid = sys::utf8_lossy(code);
  const std::string normalized = normalize_code(code);
  std::string letters;
  std::ranges::copy_if(normalized, std::back_inserter(letters),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  const std::string encoded = encode_path_segment(normalized);
  std::vector<std::string> forms;
  for (std::string form : {std::string{sys::trim_unicode(valid)}, normalized, letters,
                           grouped(letters), encoded, lower_hex(encoded)}) {
    // If `normalized` is "ABCD-1234", the grouped and both encoded forms equal it and are dropped
    // here.
    if (code_points(form) >= kMinFormLength && std::ranges::find(forms, form) == forms.end())
      forms.push_back(std::move(form));
  }
  return forms;
}

std::string mask_code(std::string_view text, std::string_view code, std::string_view base_url) {
  const auto forms = code_forms(code);
  std::string masked{text};
  // A mask can complete what was left of a form next to it; each further pass only shortens.
  while (true) {
    std::string again = mask_once(masked, forms, base_url);
    if (again == masked) return masked;
    masked = std::move(again);
  }
}

}  // namespace kaldo::cli
