#include "cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cli/activation_code.hpp"
#include "cli/code_mask.hpp"
#include "cli/console.hpp"
#include "cli/flow.hpp"
#include "service/service_address.hpp"
#include "sys/text.hpp"

namespace kaldo::cli {
namespace {

// Only whole arguments choose the mode, so the choice never depends on how the parser below reads
// a value: `--code=X` alone leaves the desktop chosen, and run_cli reads its code only once another
// switch has chosen the headless mode.
constexpr std::array<std::string_view, 5> kHeadlessSwitches{"-c", "-h", "--code", "--help",
                                                            "--headless"};

void print_usage() {
  print_out("KALDO Geräte-Installer (Headless-CLI)");
  print_out("");
  print_out("Aufruf:");
  print_out("  kaldo-device-installer --code <AKTIVIERUNGSCODE> [--env dev|test|prod]");
  print_out("");
  print_out("Ohne Argumente startet die grafische Oberfläche (Desktop).");
  print_out("Auf Servern ohne Desktop diesen CLI-Modus nutzen und mit sudo ausführen.");
}

}  // namespace

bool selects_headless(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](std::string_view arg) {
    return std::ranges::find(kHeadlessSwitches, arg) != kHeadlessSwitches.end();
  });
}

// The first match decides. The argument after it is the value even if it looks like an option:
// `--env --code=X` gives "--code=X" for --env. A name in last place counts as absent.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The '=' must follow the name directly, so `--codec=X` is not read as --code; `--code=` gives
    // an empty value, not nullopt.
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::string{arg.substr(name.size() + 1)};
    }
  }
  return std::nullopt;
}

int run_cli(std::span<const std::string> args) {
  // Help wins over everything else on the line, even arguments that would be refused below.
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    print_usage();
    return 0;
  }

  auto code = arg_value(args, "--code");
  // The short form counts only when --code yields nothing, whatever their order.
  if (!code) code = arg_value(args, "-c");
  if (!code) {
    print_err("Fehlt: --code <AKTIVIERUNGSCODE>");
    print_usage();
    return 2;
  }

  const CodeSource source = code_source(*code);
  auto environment = service::Environment::Prod;
  if (auto name = arg_value(args, "--env")) {
    auto parsed = service::parse_environment(*name);
    if (!parsed) {
      // The value may be the code itself (`--env --code=CODE`); a code still to be read is not.
      auto* given = std::get_if<std::string>(&source);
      print_err(fmt::format("Unbekannte --env '{}' (erwartet dev|test|prod)",
                            given != nullptr ? mask_code(*name, *given) : *name));
      return 2;
    }
    environment = *parsed;
  }

  // Read only once the arguments are known to be usable; nothing is sent before this.
  auto code_text = resolve_code(*code);
  if (!code_text) {
    print_err(code_text.error());
    return 2;
  }
  std::string normalized = normalize_code(*code_text);

  if (auto result = run_flow(normalized, service::service_base_url(environment)); !result) {
    print_err(fmt::format("Fehler: {}", mask_code(result.error(), *code_text)));
    return 1;
  }
  print_out("Fertig — das Gerät wird zu deinem KALDO-Account hinzugefügt.");
  return 0;
}

}  // namespace kaldo::cli
