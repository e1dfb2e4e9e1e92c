#include "shell/opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

namespace webshell {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

struct Reveal {
  std::shared_ptr<Responder> responder;
  std::string uri;
};

std::string no_file_manager(GError* error) {
  // The remote error name in front of the message helps nobody.
  g_dbus_error_strip_remote_error(error);
  return fmt::format("no file manager answered on the session bus: {}", error->message);
}

// GIO callbacks: nothing may unwind through them. A call that cannot be answered here is
// answered by its responder going away.
void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal{static_cast<Reveal*>(data)};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  try {
    if (!reply) return reveal->responder->reject(no_file_manager(error));
    reveal->responder->resolve(nullptr);
  } catch (...) {
  }
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal{static_cast<Reveal*>(data)};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  try {
    if (!bus) return reveal->responder->reject(no_file_manager(error));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&uris, "s", reveal->uri.c_str());
    // The bus starts a file manager that is installed but not running.
    g_dbus_connection_call(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, &on_shown, reveal.get());
    reveal.release();
  } catch (...) {
  }
}

}  // namespace

bool is_opener_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
      return true;
  }
  return false;
}

void open_externally(const std::string& uri) {
  // The system's handler decides what to do; a failure leaves the page as it is.
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void reveal_item_in_dir(Invocation& call) {
  auto path = string_arg(call, "path");
  if (!path) return call.responder->reject(path.error());
  if (path->find('\0') != std::string::npos || !g_path_is_absolute(path->c_str())) {
    return call.responder->reject(fmt::format("path must be absolute: {}", *path));
  }
  if (!g_file_test(path->c_str(), G_FILE_TEST_EXISTS)) {
    return call.responder->reject(fmt::format("no such file: {}", *path));
  }
  g_autoptr(GError) error = nullptr;
  g_autofree char* uri = g_filename_to_uri(path->c_str(), nullptr, &error);
  if (uri == nullptr) return call.responder->reject(error->message);
  // Asynchronous all the way: connecting to the bus may take a moment, and the window must not
  // wait.
  auto reveal = std::make_unique<Reveal>(Reveal{call.responder, uri});
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, reveal.get());
  reveal.release();
}

}  // namespace webshell
