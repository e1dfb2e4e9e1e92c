/*
 * Builds the shell's Context from the configuration JSON: the app's identity, its one window, the
 * access rules and the embedded assets. The window is read first, because read_access() picks the
 * capabilities by the window's label. Both readers throw on bad input, and build_context() turns
 * that into an error text, so a caller gets a complete Context or none.
 */
#include "lib/shell/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kaldo::shell {
namespace {

using Json = nlohmann::json;

// Reads the window and the access rules of the capabilities that name it. Throws on a
// malformed configuration; the caller turns that into one message.
WindowConfig read_window(const Json& json) {
  WindowConfig window;
  // Only the label is required. Any other missing key keeps the default that WindowConfig brings
  // along, while a value of the wrong type throws.
  window.label = json.at("label").get<std::string>();
  window.url = json.value("url", window.url);
  window.title = json.value("title", window.title);
  window.width = json.value("width", window.width);
  window.height = json.value("height", window.height);
  window.center = json.value("center", window.center);
  window.resizable = json.value("resizable", window.resizable);
  window.maximizable = json.value("maximizable", window.maximizable);
  window.minimizable = json.value("minimizable", window.minimizable);
  window.closable = json.value("closable", window.closable);
  window.decorations = json.value("decorations", window.decorations);
  window.visible = json.value("visible", window.visible);
  window.focus = json.value("focus", window.focus);
  return window;
}

// Merges the permissions and URL patterns of every capability that lists `label`.
AccessRules read_access(const Json& security, const std::string& label) {
  std::vector<std::string> granted;
  std::vector<UrlPattern> http_allow;
  for (const auto& capability : security.value("capabilities", Json::array())) {
    const auto windows = capability.value("windows", Json::array());
    // Labels are compared whole, so "*" would name only a window with that label. A capability
    // without a window list applies to none.
    if (std::find(windows.begin(), windows.end(), Json(label)) == windows.end()) continue;
    for (const auto& permission : capability.at("permissions")) {
      if (permission.is_string()) {
        granted.push_back(permission.get<std::string>());
        continue;
      }
      // The object form carries a name and may carry allowed URLs. These all go into one list,
      // whichever permission they stand under.
      granted.push_back(permission.at("identifier").get<std::string>());
      for (const auto& entry : permission.value("allow", Json::array())) {
        std::string url = entry.at("url").get<std::string>();
        auto pattern = parse_url_pattern(url);
        // One bad pattern fails the whole configuration, so a typing error shows up at once and
        // not as a refused request later.
        if (!pattern) throw std::runtime_error(fmt::format("invalid URL pattern {}", url));
        http_allow.push_back(*pattern);
      }
    }
  }
  return AccessRules{granted, std::move(http_allow)};
}

}  // namespace

std::expected<Context, std::string> build_context(std::string_view config_json,
                                                  const assets::AssetSet& assets) {
  try {
    Json json = Json::parse(config_json);
    Context context;
    context.identity = {json.at("productName").get<std::string>(),
                        json.at("version").get<std::string>()};
    const Json& app = json.at("app");
    const Json& windows = app.at("windows");
    // The Context has room for one window and for the rules of one label.
    if (windows.size() != 1) {
      return std::unexpected(std::string{"exactly one window must be configured"});
    }
    context.window = read_window(windows.at(0));
    context.access = read_access(app.value("security", Json::object()), context.window.label);
    // Only the address is kept, so `assets` has to outlive the Context.
    context.assets = &assets;
    // Assets are looked up with a leading slash: "index.html" is searched as "/index.html", so the
    // configured page is written without one.
    if (assets::find_asset(assets, "/" + context.window.url) == nullptr) {
      return std::unexpected(
          fmt::format("the start page {} is not among the embedded assets", context.window.url));
    }
    return context;
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("invalid shell configuration: {}", error.what()));
  }
}

}  // namespace kaldo::shell
