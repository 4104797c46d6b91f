#pragma once

// The main window: a GTK window around one WebKitGTK web view that shows only
// the desktop's own pages, served by the `ambrisa:` scheme.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "ambrisa/desktop/ipc/command_call.hpp"

namespace ambrisa::halvane {

class Window : public desktop::ipc::MainWindow {
 public:
  // `bridge_script` runs at document start in the desktop's own pages.
  // `automation`: the view may be driven by WebKitWebDriver (tests only).
  Window(WebKitWebContext* context, WebKitUserContentManager* content, const std::string& bridge_script,
         bool automation);
  ~Window() override;

  void load(const std::string& uri);
  void show();
  // Called when the user closes the window.
  void on_close(std::function<void()> handler) { close_handler_ = std::move(handler); }
  // Called when the window is minimised.
  void on_minimized(std::function<void()> handler) { minimized_handler_ = std::move(handler); }
  void hide();
  // Un-minimises, shows and focuses the window.
  void restore();
  // Runs a script in the page (events to listeners).
  void run_script(const std::string& script);

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

  bool is_maximized() override;
  std::expected<void, std::string> set_resizable(bool resizable) override;
  std::expected<void, std::string> set_min_size(int width, int height) override;
  std::expected<void, std::string> set_size(int width, int height) override;
  std::expected<void, std::string> maximize() override;

 private:
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> close_handler_;
  std::function<void()> minimized_handler_;
  std::string allowed_data_uri_;
};

}  // namespace ambrisa::halvane
