/*
 * Wraps one web view in a GTK window and decides which pages may load in it. The constructor
 * installs the bridge script and connects static callbacks that receive the Window as user data.
 * load remembers a data: address, and decide_policy compares later navigations with it or asks
 * is_own_page. Closing and minimising are passed to handlers set from outside, which choose
 * between hiding and quitting.
 */
#include "window.hpp"

#include "ambrisa/desktop/protocol/scheme.hpp"

namespace ambrisa::halvane {

Window::Window(WebKitWebContext* context, WebKitUserContentManager* content, const std::string& bridge_script,
               bool automation) {
  // The null-ended list limits the bridge script to these addresses, so the data: fallback page
  // does not get it. TOP_FRAME also keeps it out of embedded frames.
  const gchar* own_pages[] = {"ambrisa://ambrisa.localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The callbacks hold a raw pointer to this object, so it must stay at the same address while the
  // signals are connected.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Ambrisa");
  gtk_window_set_default_size(GTK_WINDOW(window_), 520, 360);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(state_event), this);
}

Window::~Window() {
  // Destroying the top-level window also destroys the view inside it, so view_ is not released
  // separately.
  if (window_) gtk_widget_destroy(window_);
}

void Window::load(const std::string& uri) {
  // The start-up fallback page is the one address outside the scheme that
  // the shell itself may open.
  if (uri.rfind("data:", 0) == 0) allowed_data_uri_ = uri;
  // The address has to be stored before this call, because decide_policy is asked about this very
  // navigation and would refuse an unknown data: address. Only the latest one is kept.
  webkit_web_view_load_uri(view_, uri.c_str());
}

void Window::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::hide() { gtk_widget_hide(window_); }

void Window::restore() {
  // A window hidden by the minimise handler is both iconified and hidden, so both states have to
  // be undone.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

gboolean Window::state_event(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  // Both masks are needed. A focus change on a minimised window still carries ICONIFIED in the new
  // state but not in the changed mask, so the handler does not run twice for one minimising.
  const bool now_minimized = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                             (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
  if (now_minimized && self->minimized_handler_) self->minimized_handler_();
  return FALSE;
}

void Window::run_script(const std::string& script) {
  // The length -1 means the text ends at its null byte. Without a callback, the script's result
  // and errors are dropped.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Window::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  // Other decisions, such as those on responses, keep WebKit's default handling. This test must
  // precede the cast below, which fits only navigation decisions.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes an empty string. The emptiness test below keeps it from matching an
  // allowed address that was never set.
  const std::string target = uri ? uri : "";
  // Only the desktop's own pages may load: another origin would reach the
  // scheme and the bridge. New windows are never opened.
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (desktop::protocol::is_own_page(target) ||
                  (!self->allowed_data_uri_.empty() && target == self->allowed_data_uri_));
  // FALSE leaves the decision to WebKit's default, which goes ahead; TRUE says that it was settled
  // here.
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Window::delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  if (self->close_handler_) self->close_handler_();
  return TRUE;  // the handler decides; the window stays until the program ends
}

bool Window::is_maximized() { return gtk_window_is_maximized(GTK_WINDOW(window_)); }

std::expected<void, std::string> Window::set_resizable(bool resizable) {
  gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
  return {};
}

std::expected<void, std::string> Window::set_min_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  // The flag tells GTK which fields to read, so the zeroed rest of the geometry sets no limits.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return {};
}

std::expected<void, std::string> Window::set_size(int width, int height) {
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

std::expected<void, std::string> Window::maximize() {
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

}  // namespace ambrisa::halvane
