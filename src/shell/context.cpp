/*
 * Turns the JSON configuration into a Context, or into one error text. The window is read first,
 * because its label selects the capabilities that apply and its url is looked up among the assets.
 * The helpers report bad input by throwing, and build_context catches that, so a caller gets
 * either a context that passed the checks or a message.
 */
#include "shell/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace webshell {
namespace {

using Json = nlohmann::json;

// Reads the window and the access rules of the capabilities that name it. Throws on a
// malformed configuration; the caller turns that into one message.
WindowConfig read_window(const Json& json) {
  WindowConfig window;
  // Only the label is required. The other keys fall back to the defaults already in `window`, so a
  // label and a width of 1024 give 1024 by 600. A key that is present with an unsuitable type,
  // null included, throws and does not fall back.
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
  window.fullscreen = json.value("fullscreen", window.fullscreen);
  window.maximized = json.value("maximized", window.maximized);
  window.transparent = json.value("transparent", window.transparent);
  window.always_on_top = json.value("alwaysOnTop", window.always_on_top);
  window.always_on_bottom = json.value("alwaysOnBottom", window.always_on_bottom);
  window.visible_on_all_workspaces =
      json.value("visibleOnAllWorkspaces", window.visible_on_all_workspaces);
  window.skip_taskbar = json.value("skipTaskbar", window.skip_taskbar);
  // Neither X11 nor Wayland lets a GTK 3 window keep its content out of screenshots: a window
  // asking for it must not open unprotected.
  if (json.value("contentProtected", false)) {
    throw std::runtime_error("content protection is not available for GTK windows");
  }
  return window;
}

// Collects the grants of the capabilities that list this window. Their permissions and URL
// patterns add up, and a capability without a window list applies to none.
AccessRules read_access(const Json& security, const std::string& label) {
  std::vector<std::string> granted;
  std::vector<UrlPattern> http_allow;
  for (const auto& capability : security.value("capabilities", Json::array())) {
    const auto windows = capability.value("windows", Json::array());
    // Labels are compared as whole JSON values, so a wildcard in the list is not expanded.
    if (std::find(windows.begin(), windows.end(), Json(label)) == windows.end()) continue;
    for (const auto& permission : capability.at("permissions")) {
      // A permission is either a bare identifier or an object with an identifier and an optional
      // list of allowed URLs.
      if (permission.is_string()) {
        granted.push_back(permission.get<std::string>());
        continue;
      }
      granted.push_back(permission.at("identifier").get<std::string>());
      for (const auto& entry : permission.value("allow", Json::array())) {
        std::string url = entry.at("url").get<std::string>();
        auto pattern = parse_url_pattern(url);
        // One malformed pattern fails the whole configuration, so that a typing error shows at
        // once and not later as a refused request.
        if (!pattern) throw std::runtime_error(fmt::format("invalid URL pattern {}", url));
        http_allow.push_back(*pattern);
      }
    }
  }
  return AccessRules{granted, std::move(http_allow)};
}

// null: no policy, and the shell adds none.
std::optional<std::string> read_csp(const Json& security) {
  auto csp = security.find("csp");
  if (csp == security.end() || csp->is_null()) return std::nullopt;
  return csp->get<std::string>();
}

}  // namespace

std::expected<Context, std::string> build_context(std::string_view config_json,
                                                  const kaldo::assets::AssetSet& assets) {
  try {
    Json json = Json::parse(config_json);
    Context context;
    context.identity = {json.at("productName").get<std::string>(),
                        json.at("version").get<std::string>()};
    const Json& app = json.at("app");
    const Json& windows = app.at("windows");
    // Covers an empty list as well, so that the access to the first element below is valid.
    if (windows.size() != 1) {
      return std::unexpected(std::string{"exactly one window must be configured"});
    }
    context.window = read_window(windows.at(0));
    // Without a security section the empty object yields no capabilities and no policy.
    const Json security = app.value("security", Json::object());
    context.access = read_access(security, context.window.label);
    context.content_security_policy = read_csp(security);
    // Only the address is kept: the asset set must outlive the context.
    context.assets = &assets;
    // Asset paths begin with a slash, so "index.html" is looked up as "/index.html".
    if (kaldo::assets::find_asset(assets, "/" + context.window.url) == nullptr) {
      return std::unexpected(
          fmt::format("the start page {} is not among the embedded assets", context.window.url));
    }
    return context;
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("invalid shell configuration: {}", error.what()));
  }
}

}  // namespace webshell
