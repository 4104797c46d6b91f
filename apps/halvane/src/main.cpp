// halvane: the desktop program. One window on a web view that shows the web
// UI from the `ambrisa:` scheme and reaches the desktop through named
// commands; it owns the local back end and its children.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/protocol/loopback_listener.hpp"
#include "ambrisa/desktop/protocol/scheme.hpp"
#include "ambrisa/desktop/protocol/ui_assets.hpp"
#include "ambrisa/desktop/shell/restart.hpp"
#include "ambrisa/platform/environment.hpp"
#include "ambrisa/platform/thread.hpp"
#include "bridge.hpp"
#include "main_thread.hpp"
#include "scheme_handler.hpp"
#include "setup.hpp"
#include "window.hpp"

namespace ambrisa::halvane {
extern const desktop::protocol::EmbeddedAsset kUiAssets[];
extern const std::size_t kUiAssetCount;
}  // namespace ambrisa::halvane

namespace {

using namespace ambrisa;

// What the shell is built from: the stored web UI and the bridge script.
struct ShellContext {
  std::shared_ptr<desktop::protocol::UiAssets> ui;
  std::string bridge_script;
};

ShellContext make_context() {
  ShellContext context;
  context.ui = std::make_shared<desktop::protocol::UiAssets>(
      std::span<const desktop::protocol::EmbeddedAsset>(halvane::kUiAssets, halvane::kUiAssetCount));
  context.bridge_script = context.ui->content("/bridge-install.js").value_or("");
  return context;
}

}  // namespace

int main() {
  // The shell's context is made on a thread with an 8 MiB stack.
  std::optional<ShellContext> context;
  {
    auto thread = platform::NativeThread::spawn("halvane-context", 8 * 1024 * 1024, [&] { context = make_context(); });
    if (!thread) {
      std::fprintf(stderr, "halvane: could not create a thread with an 8 MiB stack: %s\n", thread.error().c_str());
      return 1;
    }
    thread->join();
  }
  if (!context || context->bridge_script.empty()) {
    std::fprintf(stderr, "halvane: context creation failed\n");
    return 101;
  }

  // The command line is not read.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Ambrisa: no display could be opened\n");
    return 1;
  }

  boost::asio::thread_pool runtime(4);
  auto spawn = [&runtime](std::function<void()> task) { boost::asio::post(runtime, std::move(task)); };

  auto shell = std::make_unique<halvane::Setup>();
  // A restart ends the loop like a quit; the program then runs again.
  bool restart = false;
  shell->states.manage(std::make_shared<desktop::shell::RestartRequest>(desktop::shell::RestartRequest{[&restart] {
    halvane::on_main_thread([&restart] {
      restart = true;
      gtk_main_quit();
    });
  }}));
  // The ranged video routes on 127.0.0.1 for the media player; the page learns
  // the address and token from the bridge.
  auto listener = desktop::protocol::LoopbackListener::start([setup = shell.get()] { return setup->media_handler(); });
  std::string video = "null";
  if (listener)
    video = "{\"baseUrl\":" + json::write_text((*listener)->base_url()) +
            ",\"token\":" + json::write_text((*listener)->token()) + "}";
  else
    std::fprintf(stderr, "halvane: %s\n", listener.error().c_str());
  const std::string bridge_script = "(" + context->bridge_script + ")({\"video\":" + video + "});";

  desktop::ipc::CommandEnvironment environment;
  environment.states = &shell->states;

  WebKitWebContext* web_context = webkit_web_context_new();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  halvane::register_scheme(
      web_context,
      [ui = context->ui, setup = shell.get()](const desktop::protocol::ProtocolRequest& request) {
        return desktop::protocol::serve_scheme(*ui, setup->media_handler(), request);
      },
      spawn);

  WebKitWebView* view = nullptr;
  // A test harness may drive the real web view through WebKitWebDriver; only
  // when it says so explicitly.
  const bool automation = platform::env("AMBRISA_AUTOMATION").value_or("") == "1";
  auto window = std::make_unique<halvane::Window>(web_context, content, bridge_script, automation);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view_ptr) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shown) -> WebKitWebView* {
                                          return static_cast<WebKitWebView*>(shown);
                                        }),
                                        view_ptr);
                     }),
                     window->view());
  }
  view = window->view();
  environment.window = window.get();
  environment.emit = [&window](std::string_view event, std::string payload) {
    std::string script = "globalThis.__ambrisaEmit && globalThis.__ambrisaEmit(" +
                         json::write_text(std::string(event)) + "," + json::write_text(payload) + ");";
    halvane::on_main_thread([&window, script] { window->run_script(script); });
  };
  desktop::ipc::Dispatcher dispatcher(desktop::ipc::build_handlers(), spawn, environment);
  // A test that drives the window answers the folder chooser itself: the
  // folders in AMBRISA_AUTOMATION_FOLDERS, separated by ':'.
  std::optional<std::vector<std::string>> automation_folders;
  if (automation) {
    if (auto listed = platform::env("AMBRISA_AUTOMATION_FOLDERS"); listed && !listed->empty()) {
      automation_folders.emplace();
      std::string_view rest = *listed;
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        automation_folders->emplace_back(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      }
    }
  }
  halvane::Bridge bridge(content, &view, dispatcher, GTK_WINDOW(window->widget()), std::move(automation_folders));

  window->on_close([] { gtk_main_quit(); });
  // Ctrl-C and a polite kill end the program the way closing the window does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(signal, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);

  int exit_code = 0;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* args = static_cast<std::pair<halvane::Setup*, halvane::Window*>*>(data);
        if (auto failed = args->first->run(*args->second); failed) {
          std::fprintf(stderr, "halvane: start-up failed: %s\n", failed->c_str());
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<halvane::Setup*, halvane::Window*>(shell.get(), window.get()),
      [](gpointer data) { delete static_cast<std::pair<halvane::Setup*, halvane::Window*>*>(data); });

  gtk_main();
  exit_code = shell->failed() ? 1 : 0;
  shell->shutdown();
  runtime.join();
  window.reset();
  g_object_unref(content);
  g_object_unref(web_context);
  if (restart) {
    // The instance lock and every other descriptor close on exec.
    char program[] = "/proc/self/exe";
    char* const args[] = {program, nullptr};
    ::execv(program, args);
    std::perror("halvane: restart failed");
    return 1;
  }
  return exit_code;
}
