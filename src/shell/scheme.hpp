// The app's own URI scheme, which serves the embedded page to the web view.
#pragma once

#include <expected>
#include <string>

namespace webshell {

struct App;
struct Context;

// The origin the page is loaded from: the development server's, or "<scheme>://localhost".
std::expected<std::string, std::string> page_origin(const Context& context);

// Registers the scheme, marked secure, on the app's web context; it answers from the context's
// assets.
void register_asset_scheme(App& app);

}  // namespace webshell
