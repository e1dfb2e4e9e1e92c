#include "shell/allowed_fetch.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <mutex>
#include <utility>

#include "net/tls_trust.hpp"
#include "shell/proxy_settings.hpp"

namespace webshell {
namespace {

using kaldo::net::Error;

std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error{Error::Kind::refused, std::move(text)});
}

std::unexpected<Error> cancelled() {
  return std::unexpected(Error{Error::Kind::cancelled, "request cancelled"});
}

}  // namespace

std::expected<AllowedResponse, Error> fetch_allowed(const AccessRules& access,
                                                    kaldo::net::HttpRequest request,
                                                    const FetchOptions& options) {
  auto first = access.check_http_url(request.url);
  if (!first) return refused(std::move(first.error()));
  // Asked only within the send below, while `access` is alive.
  auto check = [&access, &limit_text = options.too_many_redirects, cancel = options.cancel.get()](
                   const kaldo::net::Redirect& hop) -> kaldo::net::RedirectStep {
    auto next = kaldo::net::usual_redirect(
        hop, [&access](std::string_view target) { return access.check_http_url(target); },
        limit_text);
    if (next && cancel != nullptr && cancel->cancelled()) return cancelled();
    return next;
  };
  auto client = kaldo::net::HttpClient::create({.check_redirect = check,
                                                .proxies_for = desktop_proxies(options.cancel),
                                                .cancel = options.cancel});
  if (!client) {
    return std::unexpected(
        Error{client.error().kind,
              fmt::format("{}: {}", options.client_unavailable, client.error().text)});
  }
  AllowedResponse fetched{std::move(*client)};
  if (options.cancel && options.cancel->cancelled()) return cancelled();
  request.url = std::move(*first);
  auto response = fetched.client_.send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  fetched.response_.emplace(std::move(*response));
  return fetched;
}

void prepare_requests() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Past the first frame, so that it takes no time from the page's first paint.
    g_timeout_add_once(
        250,
        [](gpointer) {
          GThread* thread = g_thread_try_new(
              "kaldo-prepare",
              [](gpointer) -> gpointer {
                load_proxy_resolver();
                kaldo::net::built_in_roots();
                return nullptr;
              },
              nullptr, nullptr);
          if (thread != nullptr) g_thread_unref(thread);
        },
        nullptr);
  });
}

}  // namespace webshell
