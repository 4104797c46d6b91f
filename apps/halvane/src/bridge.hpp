#pragma once

// The page's calls: a script message handler with reply named "ambrisa",
// answered through the command dispatcher. Replies hop back to the main thread.

#include <webkit2/webkit2.h>

#include "ambrisa/desktop/ipc/dispatcher.hpp"

namespace ambrisa::halvane {

class Bridge {
 public:
  Bridge(WebKitUserContentManager* content, WebKitWebView* const* view, desktop::ipc::Dispatcher& dispatcher);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);

  WebKitWebView* const* view_;
  desktop::ipc::Dispatcher& dispatcher_;
};

}  // namespace ambrisa::halvane
