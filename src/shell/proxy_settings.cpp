/*
 * Finds the proxies for a URL through GLib's default proxy resolver and returns them as proxy URLs
 * in libcurl's spelling. desktop_proxies hands out a callback that runs look_up for a URL: it is
 * cut down by lookup_url, resolved under the request's cancellation, and the answers pass through
 * curl_proxies. If a proxy environment variable is set, the callback is empty and the resolver is
 * not asked.
 */
#include "shell/proxy_settings.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <utility>

#include "net/url_user.hpp"
#include "shell/glib_ptr.hpp"

namespace webshell {
namespace {

using kaldo::sys::Owned;

// What a proxy resolver is asked: the PAC script and the resolver's helpers see scheme, host and
// port only, as browsers hand them an https URL; a path may hold a secret.
std::expected<std::string, std::string> lookup_url(std::string_view url) {
  GError* error = nullptr;
  std::string text{url};
  Owned<GUri, g_uri_unref> uri{
      g_uri_parse(text.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), &error)};
  Owned<GError, g_error_free> owned_error{error};
  if (!uri || g_uri_get_host(uri.get()) == nullptr)
    return std::unexpected(std::string{"not a URL with a host"});
  Owned<char, g_free> joined{g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri.get()), nullptr,
                                        g_uri_get_host(uri.get()), g_uri_get_port(uri.get()), "/",
                                        nullptr, nullptr)};
  return std::string{joined.get()};
}

// A GCancellable that the request's cancellation cancels for as long as it lives.
class LinkedCancellable {
 public:
  explicit LinkedCancellable(std::shared_ptr<kaldo::net::Cancellation> cancel)
      : cancel_(std::move(cancel)) {
    if (!cancel_) return;
    GCancellable* cancellable = cancellable_.get();
    // The listener holds a bare pointer, so the destructor clears it before the members, and with
    // them cancellable_, are released.
    cancel_->set_listener([cancellable] { g_cancellable_cancel(cancellable); });
  }
  LinkedCancellable(const LinkedCancellable&) = delete;
  LinkedCancellable& operator=(const LinkedCancellable&) = delete;
  ~LinkedCancellable() {
    if (cancel_) cancel_->clear_listener();
  }
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  std::shared_ptr<kaldo::net::Cancellation> cancel_;
};

std::expected<std::vector<std::string>, std::string> look_up(
    std::string_view url, const std::shared_ptr<kaldo::net::Cancellation>& cancel) {
  auto asked = lookup_url(url);
  if (!asked) return std::unexpected(fmt::format("proxy lookup failed: {}", asked.error()));
  LinkedCancellable cancellable{cancel};
  GError* error = nullptr;
  // Blocks the calling thread until the resolver answers or the cancellable is cancelled.
  Owned<char*, g_strfreev> answers{g_proxy_resolver_lookup(
      g_proxy_resolver_get_default(), asked->c_str(), cancellable.get(), &error)};
  Owned<GError, g_error_free> owned_error{error};
  if (!answers) {
    return std::unexpected(
        fmt::format("proxy lookup failed: {} ({})", error ? error->message : "no answer", *asked));
  }
  std::vector<std::string> listed;
  for (char** answer = answers.get(); *answer != nullptr; ++answer) listed.emplace_back(*answer);
  auto usable = curl_proxies(listed);
  if (usable.empty()) {
    std::string named;
    // A proxy URL may carry credentials, so each answer goes through without_user before it enters
    // the error text.
    for (const auto& answer : listed)
      named += (named.empty() ? "" : ", ") + kaldo::net::without_user(answer);
    return std::unexpected(
        fmt::format("no proxy of a supported kind in the desktop's settings: {} ({})",
                    named.empty() ? "none" : named, *asked));
  }
  return usable;
}

}  // namespace

// An empty value counts as unset. NO_PROXY alone is enough to return true.
bool proxy_variables_set() {
  static constexpr std::array kNames{"ALL_PROXY",   "all_proxy",   "HTTP_PROXY", "http_proxy",
                                     "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};
  for (const char* name : kNames) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void load_proxy_resolver() {
  // GLib creates the default resolver on the first call and keeps it, so later lookups find it
  // ready; the returned pointer is not ours to release.
  if (!proxy_variables_set()) g_proxy_resolver_get_default();
}

kaldo::net::ProxiesFor desktop_proxies(std::shared_ptr<kaldo::net::Cancellation> cancel) {
  // Decided once here, not again for each lookup.
  if (proxy_variables_set()) return {};
  return [cancel = std::move(cancel)](std::string_view url) { return look_up(url, cancel); };
}

std::vector<std::string> curl_proxies(const std::vector<std::string>& answers) {
  // GLib's socks5 leaves the name to the proxy, which is libcurl's socks5h.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSchemes{{
      {"http", "http"},
      {"https", "https"},
      {"socks5", "socks5h"},
      {"socks", "socks5h"},
      {"socks4a", "socks4a"},
      {"socks4", "socks4"},
  }};
  std::vector<std::string> usable;
  for (const auto& answer : answers) {
    // Not in kSchemes, so without this branch a direct connection would be dropped from the list.
    if (answer == "direct://") {
      usable.push_back(answer);
      continue;
    }
    auto colon = answer.find("://");
    if (colon == std::string::npos) continue;
    std::string scheme = answer.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [glib, curl] : kSchemes) {
      if (scheme == glib) {
        usable.push_back(std::string{curl} + answer.substr(colon));
        break;
      }
    }
  }
  return usable;
}

}  // namespace webshell
