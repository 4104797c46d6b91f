// A stand-in StatusNotifier watcher with a host, for tests on a private
// session bus: owns org.kde.StatusNotifierWatcher, says that a host is
// present, and prints one line per item that registers:
//   registered <bus name> <object path>
// It prints "ready" once it owns its name, and ends when the bus goes away.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks calls and property reads against this description. main registers the first
// interface in it, so the watcher's must stay first.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// One entry per registration, bus name and path joined. Entries are not removed and repeats are
// kept. Both callbacks run on the main loop's thread, so no lock is needed.
std::vector<std::string> items;

void call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* argument = nullptr;
    // The & borrows the string from the parameters, so it is not freed and is valid only as long
    // as they are.
    g_variant_get(parameters, "(&s)", &argument);
    // An item names its object path (or its bus name); the sender is its bus name.
    std::string service = argument[0] == '/' ? std::string(sender) : std::string(argument);
    // From sender :1.42, the argument /org/demo/Item gives service :1.42 with that path, stored as
    // :1.42/org/demo/Item. The argument org.demo.Item gives the default path, stored as
    // org.demo.Item/StatusNotifierItem.
    std::string path = argument[0] == '/' ? std::string(argument) : std::string("/StatusNotifierItem");
    items.push_back(service + path);
    std::printf("registered %s %s\n", service.c_str(), path.c_str());
    // Output to a pipe is buffered, so without the flush a waiting test would not see the line in
    // time.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", items.back().c_str()), nullptr);
  }
  // Every method is answered, including RegisterStatusNotifierHost, which does nothing else; a
  // caller left without a reply would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems is left here, as GDBus refuses undeclared names. The
  // explicit type lets an empty list still form a valid array.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVtable = {call, property, nullptr, {}};

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return 2;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }
  // By default, losing the shared session bus would end the process at once. With that off, the
  // closed signal below stops the loop and main returns 0.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The object is registered before the name is requested, so a client that sees the name can be
  // answered straight away.
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable, nullptr,
                                         nullptr, &error))
    return 2;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(bus, "closed", G_CALLBACK(g_main_loop_quit), loop);
  // If the name is lost, or is already owned by another process, the second callback stops the
  // loop; in the latter case "ready" is never printed.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer loop_ptr) { g_main_loop_quit(static_cast<GMainLoop*>(loop_ptr)); },
      loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
