#pragma once

// The tray icon: an Ayatana application indicator with the two-item menu
// (open the window, quit the program). The indicator shows only where a
// StatusNotifier host runs; without one the window is the only way back to
// the program, so the shell must not hide it.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>

#include "ambrisa/desktop/shell/desktop_shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace ambrisa::halvane {

class Tray final : public desktop::shell::TrayMenu {
 public:
  // `open` brings the main window back; `quit` ends the program by its
  // normal exit path.
  Tray(std::function<void()> open, std::function<void()> quit);
  ~Tray() override;

  // Whether a StatusNotifier host shows the icon now.
  bool reachable() const { return reachable_.load(); }

  std::expected<void, std::string> set_open_text(const std::string& text) override;
  std::expected<void, std::string> set_quit_text(const std::string& text) override;

 private:
  static void activate(GtkMenuItem* item, gpointer self);
  static void connection_changed(AppIndicator*, gboolean connected, gpointer self);

  std::function<void()> open_;
  std::function<void()> quit_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* open_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  std::atomic<bool> reachable_{false};
};

// Asks the session bus whether a StatusNotifier host is registered; false
// without a session bus or a watcher.
bool status_notifier_host_present();

}  // namespace ambrisa::halvane
