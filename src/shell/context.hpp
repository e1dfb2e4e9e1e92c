// Everything the shell is built from: the configuration (identity, the window, what the page may
// do), the embedded page, and the names the host gives the shell.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded_assets.hpp"
#include "shell/access.hpp"
#include "shell/names.hpp"

namespace webshell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
};

struct Identity {
  std::string product_name;
  std::string version;
};

// Produced once before the window exists.
struct Context {
  Identity identity;
  WindowConfig window;
  AccessRules access;                                  // for the window
  std::optional<std::string> content_security_policy;  // sent with every asset when set
  const kaldo::assets::AssetSet* assets = nullptr;
  std::vector<unsigned char> window_icon_rgba;  // 32x32 RGBA, may be empty
  Names names;
  std::string dev_url;      // load the page from here instead of the assets (development builds)
  bool automation = false;  // let WebKitWebDriver control the view when it started us
};

// Reads the shell configuration (JSON) and the asset set into a context; the host adds the rest.
std::expected<Context, std::string> build_context(std::string_view config_json,
                                                  const kaldo::assets::AssetSet& assets);

}  // namespace webshell
