// kaldo-bench-probe: an LD_PRELOAD observer that reports, with CLOCK_MONOTONIC timestamps, when
// a WebKitGTK program's page has finished loading and when its first script message reaches the
// native side. The same shim goes into the installer and the floor, so both are measured alike
// and neither carries benchmark code of its own.
//
// Environment (read once, then removed so the WebKit child processes do not load the shim):
//   KALDO_PROBE_FD      events go here, one line each: "<name> <ns> [text]"
//   KALDO_PROBE_CMD_FD  optional: each line read here is JavaScript run in the page
//   KALDO_PROBE_READY=1 on the page's load event, once the wizard is rendered, make the page's
//                       first bridge call (app.version); a page without the bridge, or one that
//                       did not render, says so through its title instead
// Events: "load-uri" (the program asks for its page: its own start-up is done), "load"
// (load-changed FINISHED), "ipc" (a script message arrived), "eval" (a command
// line was handed to the page), "title" (the page set document.title to "kaldo-probe:<text>").
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_fd = -1;
int g_cmd_fd = -1;
bool g_ready = false;
bool g_hooked = false;
bool g_loaded = false;
bool g_first_ipc = false;
WebKitWebView* g_view = nullptr;
std::string g_pending;

constexpr const char* kTitlePrefix = "kaldo-probe:";

constexpr const char* kReadyScript = R"JS(addEventListener('load', () => {
  const rendered = !!document.getElementById('activation-code');
  if (rendered && window.__KALDO__) window.__KALDO__.invoke('app.version').catch(() => {});
  else document.title = 'kaldo-probe:' + (rendered ? 'rendered' : 'blank');
});)JS";

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void report(const char* name, long long ns, const char* text = nullptr) {
  std::string line = std::string{name} + " " + std::to_string(ns);
  if (text != nullptr) line += std::string{" "} + text;
  line += "\n";
  // One write per line keeps lines whole on the pipe.
  [[maybe_unused]] ssize_t n = write(g_fd, line.data(), line.size());
}

gboolean on_message_hook(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  long long t = now_ns();
  if (!g_first_ipc) {
    g_first_ipc = true;
    report("ipc", t);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_loaded) return;
  g_loaded = true;
  report("load", now_ns());
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  long long t = now_ns();
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || std::strncmp(title, kTitlePrefix, std::strlen(kTitlePrefix)) != 0) return;
  report("title", t, title + std::strlen(kTitlePrefix));
}

gboolean on_command(gint fd, GIOCondition, gpointer) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return G_SOURCE_REMOVE;
  g_pending.append(buffer, static_cast<std::size_t>(n));
  for (auto end = g_pending.find('\n'); end != std::string::npos; end = g_pending.find('\n')) {
    std::string script = g_pending.substr(0, end);
    g_pending.erase(0, end + 1);
    report("eval", now_ns());
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void hook(WebKitWebView* view) {
  if (g_hooked || g_fd < 0) return;
  g_hooked = true;
  g_view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  // An emission hook runs before every handler, so the program's own handler cannot hide it.
  for (const char* name : {"script-message-received", "script-message-with-reply-received"}) {
    guint id = g_signal_lookup(name, WEBKIT_TYPE_USER_CONTENT_MANAGER);
    if (id != 0) g_signal_add_emission_hook(id, 0, &on_message_hook, nullptr, nullptr);
  }
  if (g_ready) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(kReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (g_cmd_fd >= 0) g_unix_fd_add(g_cmd_fd, G_IO_IN, &on_command, nullptr);
}

int env_fd(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : -1;
}

__attribute__((constructor)) void init() {
  g_fd = env_fd("KALDO_PROBE_FD");
  g_cmd_fd = env_fd("KALDO_PROBE_CMD_FD");
  const char* ready = std::getenv("KALDO_PROBE_READY");
  g_ready = ready != nullptr && std::strcmp(ready, "1") == 0;
  for (const char* name :
       {"LD_PRELOAD", "KALDO_PROBE_FD", "KALDO_PROBE_CMD_FD", "KALDO_PROBE_READY"})
    unsetenv(name);
}

}  // namespace

// Every program here starts its page with this call; it is where the view becomes known.
extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  using Real = void (*)(WebKitWebView*, const gchar*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  report("load-uri", now_ns());
  hook(view);
  real(view, uri);
}
