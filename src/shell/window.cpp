#include "shell/window.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "shell/allowed_fetch.hpp"
#include "shell/context.hpp"
#include "shell/http_bridge.hpp"
#include "shell/opener.hpp"

namespace webshell {
namespace {

constexpr int kIconSize = 32;

// ---- navigation policy ----

bool opens_externally(const LinkPolicy& links, WebKitNavigationAction* action, bool new_window) {
  if (!links.opener || !links.intercept_links) return false;
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return false;
  bool ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  return new_window || ctrl_or_shift;
}

bool allows_navigation(const MainWindow& window, WebKitNavigationAction* action, bool new_window) {
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_text != nullptr ? uri_text : "";
  if (is_opener_scheme(uri) && opens_externally(window.links, action, new_window)) {
    open_externally(uri);
    return false;
  }
  // Neither the page nor any frame in it may show anything but the application's own origin:
  // about:blank, about:srcdoc and data: documents would be frames of our page that we did not
  // write.
  return !new_window && window.page.is_own_page(uri.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  bool allowed = false;
  try {
    allowed = allows_navigation(*static_cast<const MainWindow*>(data), action,
                                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  } catch (...) {
  }
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open: never a second view; an allowed link goes to the system's handler.
  const MainWindow& window = *static_cast<const MainWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && window.links.opener && is_opener_scheme(uri) &&
      webkit_navigation_action_is_user_gesture(action)) {
    try {
      open_externally(uri);
    } catch (...) {
      // Not opened; the page stays as it is.
    }
  }
  return nullptr;
}

// ---- what the page may use ----

// Our page asks for nothing; a prompt would only ever come from content that is not ours.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page is HTML and CSS: no GPU contexts, sound, cameras, microphones or media playback.
void turn_off_unused_features(WebKitSettings* settings) {
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
}

// ---- the page's life and the window's end ----

// The page that started the bridge's requests is gone: nobody is left to read them.
void drop_requests(const MainWindow& window) {
  if (window.http == nullptr) return;
  try {
    window.http->drop_all();
  } catch (...) {
    // They end with the process then.
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) drop_requests(*static_cast<const MainWindow*>(data));
  if (event == WEBKIT_LOAD_FINISHED) prepare_requests();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  drop_requests(*static_cast<const MainWindow*>(data));
}

void on_view_close(WebKitWebView*, gpointer data) {
  const Page& page = static_cast<const MainWindow*>(data)->page;
  if (page.window != nullptr) gtk_widget_destroy(page.window);
}

void on_window_destroy(GtkWidget*, gpointer) {
  // Closing the window ends the program at once, even while a command is still at work.
  std::fflush(nullptr);
  _exit(0);
}

// ---- automation ----

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<const MainWindow*>(data)->page.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const Identity& identity = static_cast<const MainWindow*>(data)->context.identity;
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// ---- the window ----

WebKitWebView* create_view(MainWindow& window, WebKitWebContext* web_context,
                           WebKitUserContentManager* content, bool automation) {
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                   content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, !window.context.dev_url.empty());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  turn_off_unused_features(settings);
  // One small page needs no GPU compositing: without it the first frame does not wait for GL
  // compositing to be set up (in software where there is no GPU), nor keeps its buffers.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  return view;
}

// See-through where the page paints nothing, when the screen can show it.
void make_transparent(GtkWidget* window, WebKitWebView* view) {
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// The desktop's text scale (GNOME's text scaling factor, the font DPI, GDK_DPI_SCALE), which the
// web view applies to the whole page; 1 when the text is not enlarged.
double text_scale(GtkWidget* window) {
  const double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(window));
  return dpi > 96.0 ? dpi / 96.0 : 1.0;
}

struct Size {
  int width = 0;
  int height = 0;
};

// The configured size grown with the text scale, so the page keeps the room it was laid out for,
// but no larger than the monitor's work area leaves (less a title bar); the page scrolls in what
// is missing then.
Size scaled_size(GtkWidget* window, const WindowConfig& config) {
  const double scale = text_scale(window);
  if (scale == 1.0) return {config.width, config.height};
  Size size{static_cast<int>(config.width * scale), static_cast<int>(config.height * scale)};
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return size;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int frame = config.decorations ? 64 : 0;
  size.width = std::max(config.width, std::min(size.width, area.width));
  size.height = std::max(std::min(config.height, area.height - frame),
                         std::min(size.height, area.height - frame));
  return size;
}

void apply_config(GtkWindow* window, WebKitWebView* view, const WindowConfig& config) {
  gtk_window_set_title(window, config.title.c_str());
  const Size size = scaled_size(GTK_WIDGET(window), config);
  gtk_window_set_default_size(window, size.width, size.height);
  gtk_widget_set_size_request(GTK_WIDGET(view), size.width, size.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.always_on_top) gtk_window_set_keep_above(window, TRUE);
  if (config.always_on_bottom) gtk_window_set_keep_below(window, TRUE);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.skip_taskbar) gtk_window_set_skip_taskbar_hint(window, TRUE);
  if (config.transparent) make_transparent(GTK_WIDGET(window), view);
}

void set_icon(GtkWindow* window, const std::vector<unsigned char>& rgba) {
  if (rgba.size() != kIconSize * kIconSize * 4) return;
  // The pixels stay in the context, which outlives the window.
  g_autoptr(GdkPixbuf) icon =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                               kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
}

}  // namespace

void allow_automation(MainWindow& window, WebKitWebContext* web_context) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &window);
}

void open_window(MainWindow& window, WebKitWebContext* web_context,
                 WebKitUserContentManager* content, bool automation) {
  Page& page = window.page;
  page.view = create_view(window, web_context, content, automation);

  const WindowConfig& config = window.context.window;
  page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* toplevel = GTK_WINDOW(page.window);
  apply_config(toplevel, page.view, config);
  set_icon(toplevel, window.context.window_icon_rgba);
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
  g_signal_connect(page.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  std::string start = window.context.dev_url.empty() ? fmt::format("{}/{}", page.origin, config.url)
                                                     : window.context.dev_url;
  webkit_web_view_load_uri(page.view, start.c_str());
  if (config.visible) {
    gtk_widget_show_all(page.window);
    if (config.focus) gtk_window_present(toplevel);
  }
}

}  // namespace webshell
