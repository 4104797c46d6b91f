/*
 * Builds the two-item tray menu and, where a session bus is configured, an indicator that carries
 * it. A click arrives in activate, which reads the id stored on the item and runs the matching
 * callback given to the constructor. Whether a host can show the icon is kept in reachable_, asked
 * for once at construction and again when the indicator's connection changes. The menu is built
 * before the indicator, so its texts can be set even where no indicator exists.
 */
#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace ambrisa::halvane {

namespace {
// Both items store their id under this one key; the value, not the key, tells them apart.
constexpr const char* kOpenKey = "ambrisa-tray-id";

// Looks only at the environment and the file system, so true does not mean that the bus answers.
// An empty variable counts as unset. With no address and XDG_RUNTIME_DIR=/run/user/1000, the
// result is whether /run/user/1000/bus exists.
bool session_bus_configured() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  gchar* socket = g_build_filename(runtime, "bus", nullptr);
  const bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return present;
}
}  // namespace

Tray::Tray(std::function<void()> open, std::function<void()> quit) : open_(std::move(open)), quit_(std::move(quit)) {
  menu_ = gtk_menu_new();
  // Takes the tray's own reference to the menu, which the destructor gives back.
  g_object_ref_sink(menu_);
  open_item_ = gtk_menu_item_new_with_label("Open Ambrisa");
  quit_item_ = gtk_menu_item_new_with_label("Quit Ambrisa");
  // GObject stores the bare pointer without copying the text, so the ids must outlive the items.
  // The cast only fits the signature; activate just reads them.
  g_object_set_data(G_OBJECT(open_item_), kOpenKey, const_cast<char*>(desktop::shell::kTrayOpenId));
  g_object_set_data(G_OBJECT(quit_item_), kOpenKey, const_cast<char*>(desktop::shell::kTrayQuitId));
  for (GtkWidget* item : {open_item_, quit_item_}) {
    g_signal_connect(item, "activate", G_CALLBACK(activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  // Without a session bus the indicator would start one of its own; the
  // menu then only keeps its texts and the tray counts as unreachable.
  if (!session_bus_configured()) return;
  indicator_ = app_indicator_new("com.kestorin.ambrisa", "image-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Ambrisa");
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // The host's primary activation (a left click where the host sends one)
  // opens the window rather than the menu.
  app_indicator_set_secondary_activate_target(indicator_, open_item_);
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(connection_changed), this);
  // The signal reports changes only, so the starting value is asked for here.
  reachable_.store(status_notifier_host_present());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_) {
    // Handlers go before the references: another holder may keep these objects alive, and a later
    // signal would then reach a destroyed Tray.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_) {
    for (GtkWidget* item : {open_item_, quit_item_}) g_signal_handlers_disconnect_by_data(item, this);
    g_object_unref(menu_);
  }
}

std::expected<void, std::string> Tray::set_open_text(const std::string& text) {
  if (!open_item_) return std::unexpected("the tray menu is unavailable");
  gtk_menu_item_set_label(GTK_MENU_ITEM(open_item_), text.c_str());
  return {};
}

std::expected<void, std::string> Tray::set_quit_text(const std::string& text) {
  if (!quit_item_) return std::unexpected("the tray menu is unavailable");
  gtk_menu_item_set_label(GTK_MENU_ITEM(quit_item_), text.c_str());
  return {};
}

void Tray::activate(GtkMenuItem* item, gpointer self_ptr) {
  auto* self = static_cast<Tray*>(self_ptr);
  const std::string_view id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kOpenKey));
  if (id == desktop::shell::kTrayOpenId && self->open_) self->open_();
  if (id == desktop::shell::kTrayQuitId && self->quit_) self->quit_();
}

void Tray::connection_changed(AppIndicator*, gboolean connected, gpointer self_ptr) {
  // A connected indicator is not enough, as a watcher can run without a host. When disconnected,
  // the bus is not asked at all.
  static_cast<Tray*>(self_ptr)->reachable_.store(connected && status_notifier_host_present());
}

bool status_notifier_host_present() {
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // This blocks the calling thread, for at most 1000 ms. NO_AUTO_START keeps the question itself
  // from launching a watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  // Unpacking gives a separate reference to the inner value, released apart from the reply. Its
  // type is checked first because g_variant_get_boolean accepts nothing but a boolean.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace ambrisa::halvane
