// The desktop's own proxy settings for the shell's requests, as GLib's proxy resolver reads them:
// GNOME's settings, PAC and WPAD through glib-networking and libproxy. A program started from the
// menu sees no proxy variable, only these.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/cancellation.hpp"
#include "net/http.hpp"

namespace webshell {

// Whether ALL_PROXY, HTTP_PROXY, HTTPS_PROXY or NO_PROXY is set, in either case; an empty one
// counts as unset, as libcurl takes it.
bool proxy_variables_set();

// HttpSettings::proxies_for from the desktop's settings; unset when a proxy variable is set, since
// then the variables decide, as in the headless mode. Each call blocks while GLib looks the URL
// up (a PAC script may take long): call it off the main thread. `cancel`, when given, ends a
// waiting lookup. Only the URL's scheme and authority are looked up, never its path.
kaldo::net::ProxiesFor desktop_proxies(std::shared_ptr<kaldo::net::Cancellation> cancel = nullptr);

// Loads GLib's proxy resolver (its GIO modules, libproxy and its settings: about 10 ms), unless
// a proxy variable decides. Asks nothing, so no PAC script or WPAD is fetched. Blocks.
void load_proxy_resolver();

// GLib's answers in libcurl's terms, in their order: "direct://", http and https as they are,
// SOCKS 5 with the name resolved by the proxy as GLib's does, SOCKS 4a and 4; other kinds are
// left out.
std::vector<std::string> curl_proxies(const std::vector<std::string>& answers);

}  // namespace webshell
