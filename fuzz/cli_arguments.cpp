// The command-line grammar, the code sources and the code normalisation. The input is split into
// arguments at NUL bytes, as the kernel hands them to main(). Nothing is read from files or
// standard input: each argument is also taken as the bytes such a read would yield.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "cli/activation_code.hpp"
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

// `-` and `file:PATH` are the only forms that read; every other value is the code itself.
void check_source(const std::string& arg) {
  auto source = kaldo::cli::code_source(arg);
  if (arg == "-") {
    KALDO_FUZZ_CHECK(std::holds_alternative<kaldo::cli::CodeFromStdin>(source));
  } else if (arg.starts_with("file:")) {
    const auto* file = std::get_if<kaldo::cli::CodeFromFile>(&source);
    KALDO_FUZZ_CHECK(file && "file:" + file->path == arg);
  } else {
    const auto* code = std::get_if<std::string>(&source);
    KALDO_FUZZ_CHECK(code && *code == arg);
  }
}

// A line read as the code is a non-empty, short, valid prefix of what was read, ended there.
void check_line(std::string_view bytes) {
  auto line = kaldo::cli::code_line(bytes);
  if (!line) return;
  KALDO_FUZZ_CHECK(!line->empty() && line->size() <= kaldo::cli::kMaxCodeLine);
  KALDO_FUZZ_CHECK(line->find('\n') == std::string::npos);
  KALDO_FUZZ_CHECK(g_utf8_validate_len(line->data(), line->size(), nullptr));
  KALDO_FUZZ_CHECK(bytes.starts_with(*line));
  std::string_view rest = bytes.substr(line->size());
  KALDO_FUZZ_CHECK(rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = split_at_nul({reinterpret_cast<const char*>(data), size});
  for (std::string_view name : {"--code", "-c", "--env"}) check_value(args, name);

  check_line({reinterpret_cast<const char*>(data), size});

  for (const std::string& arg : args) {
    check_source(arg);
    const std::string code = kaldo::cli::normalize_code(arg);
    // Goes into a URL path and into messages: always valid UTF-8. Normalising twice is not
    // asked to change nothing: GLib's full upper-casing moves U+0345 behind the marks that
    // follow it, so a second pass can reorder again (seed ypogegrammeni-twice); the code is
    // normalised once.
    KALDO_FUZZ_CHECK(g_utf8_validate_len(code.data(), code.size(), nullptr));
  }
  return 0;
}
