// Stands in for the desktop's file manager on a test's private session bus, which starts it on
// the first call: appends the URIs of every ShowItems call, one per line, to the file named by
// its argument.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer record) {
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  g_autofree const char** uris = nullptr;
  const char* startup_id = nullptr;
  g_variant_get(parameters, "(^a&s&s)", &uris, &startup_id);
  if (FILE* file = std::fopen(static_cast<const char*>(record), "a")) {
    for (const char** uri = uris; *uri != nullptr; ++uri) std::fprintf(file, "%s\n", *uri);
    std::fclose(file);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORD-FILE\n", argv[0]);
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  // The bus that started us; the connection's end ends the program.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_STARTER, nullptr, &error);
  g_autoptr(GDBusNodeInfo) node = bus ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
  static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
  if (node == nullptr ||
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, argv[1], nullptr, &error) == 0) {
    std::fprintf(stderr, "fake file manager: %s\n", error->message);
    return 1;
  }
  g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
