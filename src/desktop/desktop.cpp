#include "desktop/desktop.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "client_unavailable.hpp"
#include "desktop/commands.hpp"
#include "desktop/exchange_record.hpp"
#include "frontend_assets.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "shell_config_assets.hpp"
#include "start_failure.hpp"
#include "sys/os_error.hpp"

namespace kaldo::desktop {
namespace {

// Named in whole MiB in the line that says the thread could not start.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr std::string_view kContextFailed = "creating the generated application context failed";

// What the shell calls itself towards the page and WebKit: kaldo://localhost/, window.__KALDO__.
webshell::Names shell_names() {
  return {.scheme = "kaldo",
          .message_handler = "kaldo",
          .page_global = "__KALDO__",
          .script_world = "kaldo-bridge"};
}

// Throws instead of exiting, so that build_context_on_thread can put the same prefix before each
// reason.
webshell::Context make_context() {
  const assets::AssetSet& config = assets::shell_config_assets();
  const assets::Asset* json = assets::find_asset(config, "/shell.json");
  if (json == nullptr) throw std::runtime_error("the shell configuration is missing");
  auto text = assets::decompress(*json);
  if (!text) throw std::runtime_error("the shell configuration is damaged");
  auto context = webshell::build_context(*text, assets::frontend_assets());
  if (!context) throw std::runtime_error(context.error());
  // The icon is optional, unlike the configuration: when it is absent or cannot be decompressed,
  // the start goes on without this assignment.
  if (const auto* icon = assets::find_asset(config, "/icon-32.rgba")) {
    if (auto rgba = assets::decompress(*icon))
      context->window_icon_rgba.assign(rgba->begin(), rgba->end());
  }
  context->names = shell_names();
#ifdef KALDO_DEV_URL
  context->dev_url = KALDO_DEV_URL;
#endif
#ifdef KALDO_AUTOMATION
  context->automation = true;
#endif
  return std::move(*context);
}

// Built on a thread of its own with a known stack size, whatever the main thread has.
webshell::Context build_context_on_thread() {
  std::optional<webshell::Context> context;
  auto built = webshell::run_on_own_thread("gen-app-context", kContextThreadStack, [&context] {
    try {
      context = make_context();
    } catch (const std::exception& error) {
      fail_start(fmt::format("{}: {}", kContextFailed, error.what()), StartLine::alone);
    } catch (...) {
      fail_start(kContextFailed, StartLine::alone);
    }
  });
  if (!built) {
    fail_start(fmt::format("unable to create thread with {}MiB stack: {}",
                           kContextThreadStack / (1024 * 1024), sys::os_error_text(built.error())),
               StartLine::alone);
  }
  if (!context) fail_start(kContextFailed, StartLine::alone);
  return std::move(*context);
}

}  // namespace

void run() {
  webshell::Builder builder;
  builder.http_bridge(std::string{kaldo::kClientUnavailable}, &record_exchange).opener(true);
  register_commands(builder.commands());
  webshell::Context context = build_context_on_thread();
  if (auto started = webshell::run(std::move(builder), std::move(context)); !started) {
    fail_start(started.error());
  }
}

}  // namespace kaldo::desktop
