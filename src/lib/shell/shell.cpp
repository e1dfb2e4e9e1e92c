/*
 * Runs one GTK window with one WebKit view as an application and answers the commands its page
 * sends. run() creates the view, connects the callbacks and enters the GTK main loop. A message
 * from the page then passes through on_script_message, take_message and handle_call to a built-in
 * command or the dispatcher, and its answer returns through a ScriptReply. Answers and events are
 * queued onto the main thread, where g_app and the event queue are used without a lock. Other
 * callbacks serve the embedded assets and keep the view on the application's own origin.
 */
#include "lib/shell/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "lib/shell/bridge_script.hpp"
#include "lib/shell/http_bridge.hpp"
#include "lib/shell/opener.hpp"
#include "lib/shell/runtime.hpp"

namespace kaldo::shell {
namespace {

constexpr const char* kScheme = "kaldo";
constexpr const char* kAssetHost = "localhost";
constexpr const char* kMessageHandler = "kaldo";

// The callbacks reach this through g_app, as they are connected with null user data. run() fills
// it by position, so a field added in the middle shifts the values after it. `origin` carries no
// trailing slash; its users add one.
struct App {
  Builder::Facilities facilities;
  Context context;
  std::string origin;  // the page's own origin, e.g. "kaldo://localhost"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::uint64_t next_listener = 1;
  std::unique_ptr<HttpBridge> http;  // when the facility is registered
};

// The one application of the process; touched on the main thread only.
App* g_app = nullptr;

void flush_events();

// Answers a script message; WebKit objects are only touched on the main thread.
class ScriptReply final : public Responder {
 public:
  // Takes its own references, because the answer may come long after the WebKit signal that
  // supplied both objects has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // A null reply_ means that an answer is already queued. Otherwise this calls send() directly and
  // not reject(): if an earlier send() threw before queueing, the answered flag is already set and
  // reject() would do nothing.
  ~ScriptReply() override {
    if (reply_ == nullptr) return;
    try {
      send(false, "the command ended without an answer");
    } catch (...) {
      // Out of memory: the page's call stays open rather than the program ending.
    }
  }

 protected:
  void deliver(bool ok, std::string payload) override { send(ok, std::move(payload)); }

 private:
  // The job takes over the two references along with the raw pointers. If run_on_main throws, the
  // members below are still set and this object keeps the references.
  void send(bool ok, std::string payload) {
    // Handed over only once the job is queued, so that a failure leaves the destructor to answer.
    run_on_main([reply = reply_, js = js_, ok, payload = std::move(payload)] {
      // Events sent before the answer reach the page before it.
      flush_events();
      if (ok) {
        // Sent as JSON text and parsed by the page: a JS object handed across would lose its member order.
        JSCValue* value = jsc_value_new_string(js, payload.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        // An error travels as plain text, not as JSON, and is read up to its first NUL byte.
        webkit_script_message_reply_return_error_message(reply, payload.c_str());
      }
      // Releases the references taken in the constructor, here in the job so that it happens on
      // the main thread.
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    reply_ = nullptr;
    js_ = nullptr;
  }

  // Both pointers are set until an answer is queued and both are null afterwards; the destructor
  // relies on that.
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

bool is_app_uri(const char* uri) {
  if (uri == nullptr || g_app == nullptr) return false;
  std::string_view text{uri};
  return text.starts_with(g_app->origin + "/");
}

// Events wait up to one frame and reach the page together, one script per frame instead of one
// per event: a fast download's progress would otherwise keep the web process busy. None is
// dropped and the order stays. Main thread only.
constexpr guint kEventBatchMs = 16;
std::string g_queued_events;
bool g_flush_scheduled = false;

// Called by the timer and also before each answer, so the queue may be emptied while a timer is
// still due. That timer then finds nothing to send, or sends newer events a little early. The
// script runs in the bridge's world, so `window.kaldoEmit` is looked up there.
void flush_events() {
  std::string script = std::exchange(g_queued_events, {});
  g_flush_scheduled = false;
  if (script.empty() || g_app == nullptr || g_app->view == nullptr) return;
  webkit_web_view_evaluate_javascript(g_app->view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The script text is built on the calling thread and only the append runs on the main one. Name
// and payload go in as JSON, so quotes in them cannot end the call: "progress" with {"n":1}
// becomes `window.kaldoEmit && window.kaldoEmit("progress", {"n":1});`. The closing semicolon lets
// calls be joined end to end, and invalid UTF-8 is replaced instead of throwing.
void emit_on_main(std::string event, Json payload) {
  std::string call = fmt::format("window.kaldoEmit && window.kaldoEmit({}, {});",
                                 Json(event).dump(-1, ' ', false, Json::error_handler_t::replace),
                                 payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  run_on_main([call = std::move(call)] {
    g_queued_events += call;
    if (g_flush_scheduled) return;
    // Set until the next flush, so that further events join the queue without starting a timer
    // each.
    g_flush_scheduled = true;
    g_timeout_add(kEventBatchMs, [](gpointer) -> gboolean {
      flush_events();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
}

// ---- shell commands, each guarded by a permission ----

using ShellCommand = void (*)(App&, Invocation&);

// handle_call checks `permission` before it calls `run`, so the commands below do not check it
// themselves.
struct ShellEntry {
  const char* permission;
  ShellCommand run;
};

GtkWindow* window_of(App& app) { return GTK_WINDOW(app.window); }

void not_found(Invocation& call) { call.responder->reject(fmt::format("command {} not found", call.command)); }

// A facility that was not registered has no commands.
void http(App& app, Invocation& call, void (HttpBridge::*command)(Invocation&)) {
  if (!app.http) return not_found(call);
  (app.http.get()->*command)(call);
}

// Built on the first call and shared from then on. The commands run on the main thread inside the
// WebKit callback, which is why they may call GTK directly but should not block.
const std::map<std::string, ShellEntry, std::less<>>& shell_commands() {
  static const std::map<std::string, ShellEntry, std::less<>> table{
      {"event.listen", {"core:event:allow-listen", [](App& app, Invocation& call) {
         auto event = string_arg(call, "event");
         if (!event) return call.responder->reject(event.error());
         // The id is just the next number, starting at 1. No listener is recorded on this side,
         // which is why event.unlisten has nothing to undo.
         call.responder->resolve(app.next_listener++);
       }}},
      {"event.unlisten", {"core:event:allow-unlisten", [](App&, Invocation& call) { call.responder->resolve(nullptr); }}},
      {"event.emit", {"core:event:allow-emit", [](App&, Invocation& call) {
         auto event = string_arg(call, "event");
         if (!event) return call.responder->reject(event.error());
         // A missing payload is sent as null. The event is queued ahead of the answer, and the
         // answer flushes the queue first, so the page sees the event before its call resolves.
         call.emit(*event, call.args.value("payload", Json(nullptr)));
         call.responder->resolve(nullptr);
       }}},
      {"window.close", {"core:window:allow-close", [](App& app, Invocation& call) {
         // Answered before closing, because destroying the window ends the process in
         // on_window_destroy.
         call.responder->resolve(nullptr);
         gtk_window_close(window_of(app));
       }}},
      {"window.title", {"core:window:allow-title", [](App& app, Invocation& call) {
         const char* title = gtk_window_get_title(window_of(app));
         call.responder->resolve(title != nullptr ? title : "");
       }}},
      {"window.inner_size", {"core:window:allow-inner-size", [](App& app, Invocation& call) {
         int width = 0, height = 0;
         // GTK counts in logical pixels: with a scale factor of 2, a width of 800 covers 1600
         // device pixels.
         gtk_window_get_size(window_of(app), &width, &height);
         call.responder->resolve({{"width", width}, {"height", height}});
       }}},
      {"window.outer_position", {"core:window:allow-outer-position", [](App& app, Invocation& call) {
         int x = 0, y = 0;
         gtk_window_get_position(window_of(app), &x, &y);
         call.responder->resolve({{"x", x}, {"y", y}});
       }}},
      {"window.is_resizable", {"core:window:allow-is-resizable", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_window_get_resizable(window_of(app))));
       }}},
      {"window.is_maximizable", {"core:window:allow-is-maximizable", [](App& app, Invocation& call) {
         // GTK has no maximize switch of its own: a window that cannot be resized cannot be maximized.
         bool resizable = gtk_window_get_resizable(window_of(app));
         call.responder->resolve(resizable && app.context.window.maximizable);
       }}},
      {"window.is_minimizable", {"core:window:allow-is-minimizable", [](App& app, Invocation& call) {
         call.responder->resolve(app.context.window.minimizable);
       }}},
      {"window.is_closable", {"core:window:allow-is-closable", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_window_get_deletable(window_of(app))));
       }}},
      {"window.is_decorated", {"core:window:allow-is-decorated", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_window_get_decorated(window_of(app))));
       }}},
      {"window.is_visible", {"core:window:allow-is-visible", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_widget_is_visible(app.window)));
       }}},
      {"window.is_focused", {"core:window:allow-is-focused", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_window_is_active(window_of(app))));
       }}},
      {"window.is_maximized", {"core:window:allow-is-maximized", [](App& app, Invocation& call) {
         call.responder->resolve(static_cast<bool>(gtk_window_is_maximized(window_of(app))));
       }}},
      {"window.scale_factor", {"core:window:allow-scale-factor", [](App& app, Invocation& call) {
         call.responder->resolve(gtk_widget_get_scale_factor(app.window));
       }}},
      {"app.name", {"core:app:allow-name", [](App& app, Invocation& call) {
         call.responder->resolve(app.context.identity.product_name);
       }}},
      {"app.version", {"core:app:allow-version", [](App& app, Invocation& call) {
         call.responder->resolve(app.context.identity.version);
       }}},
      {"http.fetch", {"http:allow-fetch", [](App& app, Invocation& call) { http(app, call, &HttpBridge::fetch); }}},
      {"http.fetch_send", {"http:allow-fetch-send", [](App& app, Invocation& call) { http(app, call, &HttpBridge::send); }}},
      {"http.fetch_read_body", {"http:allow-fetch-read-body", [](App& app, Invocation& call) {
         http(app, call, &HttpBridge::read_body);
       }}},
      {"http.fetch_cancel", {"http:allow-fetch-cancel", [](App& app, Invocation& call) {
         http(app, call, &HttpBridge::cancel);
       }}},
      {"http.fetch_cancel_body", {"http:allow-fetch-cancel-body", [](App& app, Invocation& call) {
         http(app, call, &HttpBridge::cancel_body);
       }}},
      {"opener.open_url", {"opener:allow-open-url", [](App& app, Invocation& call) {
         // The permission has already passed here. Without the facility the command still answers
         // as unknown, just like a name that nobody handles.
         if (!app.facilities.opener) return not_found(call);
         auto url = string_arg(call, "url");
         if (!url) return call.responder->reject(url.error());
         if (!is_opener_scheme(*url)) return call.responder->reject(fmt::format("url not allowed to be opened: {}", *url));
         open_externally(*url);
         call.responder->resolve(nullptr);
       }}},
      {"opener.reveal_item_in_dir", {"opener:allow-reveal-item-in-dir", [](App& app, Invocation& call) {
         if (!app.facilities.opener) return not_found(call);
         reveal_item_in_dir(call);
       }}},
  };
  return table;
}

// The built-in table comes first, and a name found there never reaches the dispatcher, even when
// its permission is refused. For other names no permission is checked here. The dispatcher returns
// false for a command it does not know; with true it takes over the answer, which it may give
// later through the shared responder.
void handle_call(App& app, Invocation call) {
  const auto& table = shell_commands();
  if (auto entry = table.find(call.command); entry != table.end()) {
    if (!app.context.access.allows(entry->second.permission)) {
      return call.responder->reject(fmt::format("{} not allowed. Permissions associated with this command: {}",
                                                call.command, entry->second.permission));
    }
    return entry->second.run(app, call);
  }
  if (app.facilities.dispatcher && app.facilities.dispatcher(call)) return;
  not_found(call);
}

// ---- WebKit callbacks ----

// Where WebKit or GLib called us and an exception arrived: the call rejects with its text.
void reject_with(Responder& responder, const std::exception_ptr& failure) noexcept {
  // The inner try turns a std::exception into text. The outer one takes any other exception and a
  // failure while building that text, since an exception leaving a noexcept function would end the
  // program.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      responder.reject(fmt::format("internal error: {}", error.what()));
    }
  } catch (...) {
    // Nothing left to say it with; the responder answers when it goes away.
  }
}

void take_message(App& app, JSCValue* value, const std::shared_ptr<Responder>& responder) {
  // Only the bridge script's world has the handler, and it runs in the top frame of our own
  // page alone. WebKit does not say which frame posted, so this also checks what the top shows.
  if (!is_app_uri(webkit_web_view_get_uri(app.view))) {
    return responder->reject("messages are only accepted from the application's own page");
  }
  std::unique_ptr<char, decltype(&g_free)> text{jsc_value_to_json(value, 0), &g_free};
  // Parsing does not throw here: bad text gives a discarded value and missing text gives null.
  // Neither is an object, so both end in the rejection below.
  Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return responder->reject("malformed message: expected {cmd, args}");
  }
  // Missing and null args both become an empty object, so a command without parameters can be sent
  // as {cmd: "app.name"}. Commands can rely on an object, which their find() and value() lookups
  // need.
  Json args = message.value("args", Json::object());
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return responder->reject("malformed message: args must be an object");
  handle_call(app, Invocation{message["cmd"].get<std::string>(), std::move(args), responder, &emit_on_main});
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Declared outside the try so that the handler can tell whether a reply object exists. Once it
  // does, it owes the page an answer and TRUE is returned even after an exception. No exception
  // may pass from here into WebKit's C code.
  std::shared_ptr<Responder> responder;
  try {
    responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    take_message(*g_app, value, responder);
  } catch (...) {
    // Unhandled, WebKit rejects the call itself.
    if (!responder) return FALSE;
    reject_with(*responder, std::current_exception());
  }
  return TRUE;
}

// Finishes the request with an empty body. It makes only C calls, so on_asset_request can use it
// from its catch block.
void respond_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void serve_asset(WebKitURISchemeRequest* request) {
  const App& app = *g_app;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri{
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr), &g_uri_unref};
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  std::string path = uri ? g_uri_get_path(uri.get()) : "";
  if (path.empty() || path == "/") path = "/index.html";
  const assets::Asset* asset = nullptr;
  if (host != nullptr && g_ascii_strcasecmp(host, kAssetHost) == 0 && app.context.assets != nullptr) {
    asset = assets::find_asset(*app.context.assets, path);
  }
  if (asset == nullptr) return respond_status(request, 404, "Not Found");
  auto content = assets::decompress(*asset);
  if (!content) return respond_status(request, 500, "Internal Server Error");

  // The stream may be read after this function returns, so the content moves to the heap and
  // belongs to the GBytes. Its free function deletes the string when the last reference is gone.
  auto* owned = new std::string(std::move(*content));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime{asset->mime_type};
  // WebKit wants the bare media type here; the full value (with charset) goes into the header.
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released below like the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  // Nothing in serve_asset throws once the request is finished, so the 500 below is never a second
  // answer.
  try {
    serve_asset(request);
  } catch (...) {
    respond_status(request, 500, "Internal Server Error");
  }
}

// Decides whether a link click leaves for the system's handler. It takes the left button and
// either a link that asks for a new window or Ctrl or Shift held down; Alt, Meta or Super rule it
// out. A plain click on an outside link gives false and is then refused by allows_navigation, so
// nothing opens.
bool opens_externally(WebKitNavigationAction* action, bool new_window) {
  const App& app = *g_app;
  if (!app.facilities.opener || !app.facilities.intercept_links) return false;
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return false;
  bool ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  return new_window || ctrl_or_shift;
}

// Returns whether the view itself may navigate. Handing a link to the system's handler is a side
// effect, and the view then stays where it is. A new window is refused even for the application's
// own pages.
bool allows_navigation(WebKitNavigationAction* action, bool new_window) {
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_text != nullptr ? uri_text : "";
  if (is_opener_scheme(uri) && opens_externally(action, new_window)) {
    open_externally(uri);
    return false;
  }
  // Neither the page nor any frame in it may show anything but the application's own origin:
  // about:blank, about:srcdoc and data: documents would be frames of our page that we did not write.
  return !new_window && is_app_uri(uri.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  // Starts as refused, so an exception during the check blocks the navigation. Returning FALSE
  // further down leaves the decision to WebKit's default, which goes ahead.
  bool allowed = false;
  try {
    allowed = allows_navigation(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  } catch (...) {
  }
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // window.open: never a second view; an allowed link goes to the system's handler.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Unlike opens_externally, this looks neither at intercept_links nor at the keys held. A user
  // gesture is required, so a script acting by itself opens nothing.
  if (uri != nullptr && g_app->facilities.opener && is_opener_scheme(uri) && webkit_navigation_action_is_user_gesture(action)) {
    try {
      open_externally(uri);
    } catch (...) {
      // Not opened; the page stays as it is.
    }
  }
  return nullptr;
}

// The page that started the bridge's requests is gone: nobody is left to read them.
void drop_requests() {
  if (!g_app->http) return;
  try {
    g_app->http->drop_all();
  } catch (...) {
    // They end with the process then.
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // This event comes before the new document is committed, so none of that document's own requests
  // can be among those dropped. A reload counts as well.
  if (event == WEBKIT_LOAD_STARTED) drop_requests();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { drop_requests(); }

void on_view_close(WebKitWebView*, gpointer) {
  // run() connects this before it creates the window, hence the null check. Destroying the window
  // leads on to on_window_destroy.
  if (g_app->window != nullptr) gtk_widget_destroy(g_app->window);
}

void on_window_destroy(GtkWidget*, gpointer) {
  // Closing the window ends the program at once, even while a command is still at work.
  std::fflush(nullptr);
  // Skips exit handlers and static destructors, which could otherwise run while other threads
  // still use the objects. It does not flush stdio either, so that is done by hand above.
  _exit(0);
}

// Hands the automation client the existing view instead of a new one. WebKit expects a view built
// with "is-controlled-by-automation", which run() sets under the same condition that allows
// automation.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_app->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  const App& app = *g_app;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.context.identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are not found stay 0: "1.4" gives 1, 4, 0, and "2.0.1-beta" gives 2, 0, 1.
  std::sscanf(app.context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Serves only the error message of run(): the display named on the command line, then the
// environment, then an empty text.
std::string display_name() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr) name = g_getenv("DISPLAY");
  return name != nullptr ? name : "";
}

}  // namespace

// The exchange lets the first answer through, from whichever thread, and drops later ones;
// reject() shares the same flag. The text must already be valid JSON, because the page parses it.
void Responder::resolve_json(std::string json_text) {
  if (!answered_.exchange(true)) deliver(true, std::move(json_text));
}

// Invalid UTF-8 in a string is replaced during the dump, where the default would throw and leave
// the call without its result.
void Responder::resolve(const Json& value) {
  resolve_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::reject(std::string error) {
  if (!answered_.exchange(true)) deliver(false, std::move(error));
}

// A key that is present but null counts as a wrong type, not as missing. With 5 for `url`, the
// text ends in "expected a string, found number".
std::expected<std::string, std::string> string_arg(const Invocation& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return std::unexpected(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                       key, call.command));
  }
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string, found {}", key,
                                       call.command, it->type_name()));
  }
  return it->get<std::string>();
}

Builder& Builder::http_bridge() {
  facilities_.http_bridge = true;
  return *this;
}

// `intercept_links` affects only clicks judged by opens_externally. The opener commands and
// window.open depend on the facility alone.
Builder& Builder::opener(bool intercept_links) {
  facilities_.opener = true;
  facilities_.intercept_links = intercept_links;
  return *this;
}

// There is one dispatcher; a second call replaces the first.
Builder& Builder::dispatcher(Dispatcher dispatcher) {
  facilities_.dispatcher = std::move(dispatcher);
  return *this;
}

// Call it on the main thread, and once per process, as it sets g_app and then blocks in the main
// loop. A setup failure is returned as text. g_app is set before any callback is connected,
// because the callbacks use it without a check.
std::expected<void, std::string> run(const Builder& builder, Context context) {
  // An inherited inspector port would expose a page that may run as root.
  bool automation = context.automation && g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  // Done before the first WebKit object exists, so neither WebKit nor a child process started
  // later finds the variables.
  if (!context.automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(fmt::format("cannot open display: {}", display_name()));

  auto* app = new App{builder.facilities(), std::move(context), {}, nullptr, nullptr, nullptr, 1, nullptr};
  g_app = app;
  // Uses the rules inside `app`, since `context` was moved from just above.
  if (app->facilities.http_bridge) app->http = std::make_unique<HttpBridge>(app->context.access);
  bool dev = !app->context.dev_url.empty();
  if (dev) {
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri{g_uri_parse(app->context.dev_url.c_str(), G_URI_FLAGS_NONE, nullptr),
                                                     &g_uri_unref};
    if (!uri) return std::unexpected(fmt::format("invalid development URL {}", app->context.dev_url));
    int port = g_uri_get_port(uri.get());
    app->origin = fmt::format("{}://{}{}", g_uri_get_scheme(uri.get()), g_uri_get_host(uri.get()),
                              port > 0 ? fmt::format(":{}", port) : "");
  } else {
    app->origin = fmt::format("{}://{}", kScheme, kAssetHost);
  }

  // An ephemeral context keeps cookies, cache and page storage in memory, so nothing of them
  // remains after the process ends.
  app->web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(app->web_context, kScheme, &on_asset_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(app->web_context), kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(app->web_context, TRUE);
    g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string own_pages = app->origin + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  // The handler and the script that uses it live in their own world, the page's API in the page's.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                              allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* page_api = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_api);
  webkit_user_script_unref(page_api);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld)) {
    return std::unexpected(std::string{"the message handler cannot be registered"});
  }
  // The part after `::` has to equal kMessageHandler, or messages would not arrive at
  // on_script_message. The view does not exist yet, so no message can come in before this is
  // connected.
  g_signal_connect(content, "script-message-with-reply-received::kaldo", G_CALLBACK(on_script_message), nullptr);

  // These three properties can only be set at construction, hence g_object_new with all of them at
  // once.
  app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                           "user-content-manager", content, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(app->view);
  webkit_settings_set_enable_developer_extras(settings, dev);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(app->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(app->view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(app->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  const WindowConfig& config = app->context.window;
  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  // GTK ignores the default size for a window that cannot be resized and uses what its content
  // requests, so the view asks for the configured size. For a resizable window this is also the
  // lower limit.
  gtk_widget_set_size_request(GTK_WIDGET(app->view), config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Only an icon of exactly 32 by 32 RGBA pixels, 4096 bytes, is used; any other size leaves the
  // window without one. The pixbuf points into this buffer without copying it, so the bytes must
  // stay in place in app->context.
  if (app->context.window_icon_rgba.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(app->context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  g_signal_connect(app->window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  std::string start = dev ? app->context.dev_url : fmt::format("{}/{}", app->origin, config.url);
  webkit_web_view_load_uri(app->view, start.c_str());
  if (config.visible) {
    gtk_widget_show_all(app->window);
    if (config.focus) gtk_window_present(window);
  }
  // Closing the window ends the process from within this call, so the return below is reached only
  // if something else quits the loop.
  gtk_main();
  return {};
}

}  // namespace kaldo::shell
