// The command-line grammar and the code normalisation. The input is split into arguments at NUL
// bytes, as the kernel hands them to main().
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "cli/cli.hpp"

namespace {

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> args;
  while (true) {
    auto end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return args;
    input.remove_prefix(end + 1);
  }
}

// A value found for `name` stands right after `name` or after `name=` in one argument.
void check_value(const std::vector<std::string>& args, std::string_view name) {
  auto value = kaldo::cli::arg_value(args, name);
  const std::string joined = std::string{name} + "=";
  bool named = false;
  bool explains = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name || args[i].starts_with(joined)) named = true;
    if (value && ((args[i] == name && i + 1 < args.size() && args[i + 1] == *value) ||
                  args[i] == joined + *value)) {
      explains = true;
    }
  }
  if (!named) KALDO_FUZZ_CHECK(!value);
  if (value) KALDO_FUZZ_CHECK(explains);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = split_at_nul({reinterpret_cast<const char*>(data), size});
  for (std::string_view name : {"--code", "-c", "--env"}) check_value(args, name);

  for (const std::string& arg : args) {
    const std::string code = kaldo::cli::normalize_code(arg);
    // Goes into a URL path and into messages: always valid UTF-8. Normalising twice is not
    // asked to change nothing: GLib's full upper-casing moves U+0345 behind the marks that
    // follow it, so a second pass can reorder again (seed ypogegrammeni-twice); the code is
    // normalised once.
    KALDO_FUZZ_CHECK(g_utf8_validate_len(code.data(), code.size(), nullptr));
  }
  return 0;
}
