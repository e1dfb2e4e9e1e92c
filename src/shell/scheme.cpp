/*
 * Answers WebKit's requests for the app's own scheme from the embedded assets, and works out the
 * origin the page has. Registration hands WebKit the context's address; each request then passes
 * through on_asset_request to serve_asset, which finds the asset, decompresses it and sends it
 * with its headers. The origin and the host test share one constant, so the address the page is
 * loaded from is one that is served.
 */
#include "shell/scheme.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "shell/context.hpp"

namespace webshell {
namespace {

constexpr const char* kAssetHost = "localhost";

// Finishes the request with an empty body, so the page sees an HTTP status and not a broken load.
void respond_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  g_autoptr(GInputStream) empty = g_memory_input_stream_new();
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void serve_asset(const Context& context, WebKitURISchemeRequest* request) {
  g_autoptr(GUri) uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  // "<scheme>://localhost" and "<scheme>://localhost/" both mean the index page. A URI that does
  // not parse also gets this path, but its null host fails the test below and it ends as a 404.
  if (path.empty() || path == "/") path = "/index.html";
  const kaldo::assets::Asset* asset = nullptr;
  if (host != nullptr && g_ascii_strcasecmp(host, kAssetHost) == 0 && context.assets != nullptr) {
    asset = kaldo::assets::find_asset(*context.assets, path);
  }
  if (asset == nullptr) return respond_status(request, 404, "Not Found");
  auto content = kaldo::assets::decompress(*asset);
  if (!content) return respond_status(request, 500, "Internal Server Error");

  // The decompressed data is handed on without a copy. The string moves to the heap so that its
  // buffer stays put until the last user of the bytes lets go and the callback deletes it.
  auto owned = std::make_unique<std::string>(std::move(*content));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned.get());
  static_cast<void>(owned.release());  // the bytes own it now
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // "text/html; charset=utf-8" is cut to "text/html" for the content type; without a ';' the whole
  // value is used.
  std::string mime{asset->mime_type};
  // WebKit wants the bare media type here; the full value (with charset) goes into the header.
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (context.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context.content_security_policy->c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(
      response, static_cast<SoupMessageHeaders*>(g_steal_pointer(&headers)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// No exception may unwind into WebKit's C code. What can throw in serve_asset comes before it
// finishes the request, so the 500 is the request's only answer.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve_asset(*static_cast<const Context*>(data), request);
  } catch (...) {
    respond_status(request, 500, "Internal Server Error");
  }
}

}  // namespace

std::expected<std::string, std::string> page_origin(const Context& context) {
  if (context.dev_url.empty()) return fmt::format("{}://{}", context.names.scheme, kAssetHost);
  g_autoptr(GUri) uri = g_uri_parse(context.dev_url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr)
    return std::unexpected(fmt::format("invalid development URL {}", context.dev_url));
  // This is -1 when the URL names no port, and nothing is appended then.
  int port = g_uri_get_port(uri);
  return fmt::format("{}://{}{}", g_uri_get_scheme(uri), g_uri_get_host(uri),
                     port > 0 ? fmt::format(":{}", port) : "");
}

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  const char* scheme = context.names.scheme.c_str();
  // WebKit takes a non-const pointer; the handler only reads.
  webkit_web_context_register_uri_scheme(web_context, scheme, &on_asset_request,
                                         const_cast<Context*>(&context), nullptr);
  // A secure scheme counts like https in WebKit, so the page's own assets are not treated as
  // insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), scheme);
}

}  // namespace webshell
