#pragma once

// Hands work to the GTK main loop: web-view objects may be touched only there.

#include <glib.h>

#include <functional>
#include <memory>

namespace ambrisa::halvane {

inline void on_main_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ambrisa::halvane
