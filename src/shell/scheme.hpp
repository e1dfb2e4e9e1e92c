// The app's own URI scheme, which serves the embedded page to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace webshell {

struct Context;

// The origin the page is loaded from: the development server's, or "<scheme>://localhost".
std::expected<std::string, std::string> page_origin(const Context& context);

// Registers the scheme, marked secure, on the web context; it answers from the context's assets.
// The context lives as long as the process.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace webshell
