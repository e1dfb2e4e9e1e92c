// kaldo-bench-floor: the least a GTK 3 + WebKitGTK 4.1 program does to show the installer's page:
// one 480x640 window, the same embedded (Brotli) page from the same kind of app scheme, the same
// bridge script and a message handler that answers every call with null. The installer's
// start-up and memory are compared against this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "assets/embedded_assets.hpp"
#include "frontend_assets.hpp"
#include "shell/bridge_script.hpp"

namespace {

// Answers one page request from the embedded assets. The bare root is mapped to the index page; an
// unknown path and a failed decompression both end in the same not-found error.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const auto* asset = kaldo::assets::find_asset(kaldo::assets::frontend_assets(), path);
  auto content = asset != nullptr ? kaldo::assets::decompress(*asset) : std::nullopt;
  if (!content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit does not take over the error, so it is freed here once the request is finished.
    return g_error_free(error);
  }
  // The body must outlive this function, since WebKit reads the stream later. It moves to the
  // heap, and the GBytes deletes it with its last reference, which avoids another copy.
  auto* owned = new std::string(std::move(*content));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  std::string mime{asset->mime_type};
  // Parameters are cut off: "text/html; charset=utf-8" becomes "text/html". Without a semicolon,
  // find returns npos and the whole type is kept.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(owned->size()),
                                   mime.substr(0, mime.find(';')).c_str());
  // These drop only the local references; the request holds the stream, and the stream holds the
  // bytes.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The reply is a string containing the word null, not a JavaScript null. Returning TRUE tells
// WebKit that the message has been handled here.
gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "null");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // An ephemeral context keeps website data off the disk, so one run leaves no cache for the next.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "kaldo", &serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "kaldo");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = webshell::bridge_script({.scheme = "kaldo",
                                                      .message_handler = "kaldo",
                                                      .page_global = "__KALDO__",
                                                      .script_world = "kaldo-bridge"});
  // Injection at document start puts the bridge in place before the page's own scripts run.
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // This name must match the bridge's message_handler and the detail after "::" in the signal,
  // otherwise messages do not reach answer().
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kaldo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kaldo", G_CALLBACK(answer),
                   nullptr);

  // Both properties can be set only at construction, so the context and the content manager are
  // passed here rather than attached afterwards.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main(), which lets the program return.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kaldo://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
