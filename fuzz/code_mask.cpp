// The masking of the activation code in messages. The input is the code, a NUL byte and the
// message; the message stands for outside text (libcurl's errors, a service's answer).
#include "cli/code_mask.hpp"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"

namespace {

constexpr std::string_view kBase = "https://localhost:18441/device/v1/deviceinstaller/";
constexpr std::string_view kSegmentEnd = "/?#) \t\n\v\f\r";

bool valid_utf8(std::string_view text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input{reinterpret_cast<const char*>(data), size};
  const auto split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view code = input.substr(0, split);
  const std::string_view text = input.substr(split + 1);

  const auto forms = kaldo::cli::code_forms(code);
  const std::string masked = kaldo::cli::mask_code(text, code, kBase);

  for (const auto& form : forms) KALDO_FUZZ_CHECK(masked.find(form) == std::string::npos);
  // After the base URL stands the mask or nothing.
  for (auto at = masked.find(kBase); at != std::string::npos; at = masked.find(kBase, at + 1)) {
    std::string_view rest = std::string_view{masked}.substr(at + kBase.size());
    if (rest.starts_with(kaldo::cli::kCodeMask)) rest.remove_prefix(kaldo::cli::kCodeMask.size());
    KALDO_FUZZ_CHECK(rest.empty() || kSegmentEnd.find(rest.front()) != std::string_view::npos);
  }
  KALDO_FUZZ_CHECK(kaldo::cli::mask_code(masked, code, kBase) == masked);
  if (valid_utf8(text)) KALDO_FUZZ_CHECK(valid_utf8(masked));

  bool touched = text.find(kBase) != std::string_view::npos;
  for (const auto& form : forms) touched = touched || text.find(form) != std::string_view::npos;
  if (!touched) KALDO_FUZZ_CHECK(masked == text);
  return 0;
}
