#pragma once

// The page's calls: a script message handler with reply named "ambrisa",
// answered through the command dispatcher. Replies hop back to the main thread.
// The shell's own dialog facility (`pick_folders`) is answered here, on the
// main thread, since it opens a window.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::halvane {

class Bridge {
 public:
  // `automation_folders`: the folder chooser's answer when a test drives the window.
  Bridge(WebKitUserContentManager* content, WebKitWebView* const* view, desktop::ipc::Dispatcher& dispatcher,
         GtkWindow* parent, std::optional<std::vector<std::string>> automation_folders);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);

  WebKitWebView* const* view_;
  desktop::ipc::Dispatcher& dispatcher_;
  GtkWindow* parent_;
  std::optional<std::vector<std::string>> automation_folders_;
};

}  // namespace ambrisa::halvane
