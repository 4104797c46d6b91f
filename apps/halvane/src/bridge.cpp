/*
 * Receives the page's script messages, checks that they come from the desktop's own page, and
 * answers each through its reply object. A folder request goes to the chooser and is answered on
 * the main thread; other commands go to the dispatcher with a responder that may be called from a
 * worker thread and so posts its answer back. The reply object is shared by reference count, which
 * keeps it alive until an answer is delivered.
 */
#include "bridge.hpp"

#include <memory>
#include <string>

#include "ambrisa/desktop/protocol/scheme.hpp"
#include "folder_chooser.hpp"
#include "main_thread.hpp"

namespace ambrisa::halvane {
namespace {

// Gives empty text when the property is missing or not a string, so a call without a usable
// command name ends up as an unknown command. The property value and the converted text are both
// owned here and must be released.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value) g_object_unref(value);
  return text;
}

// Reads object[outer][name] and accepts only a real boolean: {args: {multiple: true}} gives true,
// while {multiple: 1} or absent args give false.
bool property_flag(JSCValue* object, const char* outer, const char* name) {
  JSCValue* args = jsc_value_object_get_property(object, outer);
  bool flag = false;
  if (args && jsc_value_is_object(args)) {
    JSCValue* value = jsc_value_object_get_property(args, name);
    flag = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
  }
  if (args) g_object_unref(args);
  return flag;
}

// An absent, undefined or null property becomes "{}", so a command called without arguments still
// gets the text of an object. A value with no JSON form gives empty text instead.
std::string property_json(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text = "{}";
  if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    gchar* raw = jsc_value_to_json(value, 0);
    text = raw ? raw : "";
    g_free(raw);
  }
  if (value) g_object_unref(value);
  return text;
}

// Holds the page's reply object until the answer is back on the main thread.
struct PendingReply {
  // Takes its own reference, because the message handler returns before a slow command has
  // answered. Copying is deleted since a second destructor would drop that one reference twice.
  explicit PendingReply(WebKitScriptMessageReply* held) : reply(webkit_script_message_reply_ref(held)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
};

// The context reply values are made in: the message's own context lives only
// while its signal runs. Used on the main thread only.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// The same field carries the result or the error message, depending on the flag. A result reaches
// the page as a string, not as a parsed object. Must run on the main thread, as it uses the shared
// context.
void answer(const std::shared_ptr<PendingReply>& pending, desktop::ipc::Reply reply) {
  if (reply.ok) {
    JSCValue* value = jsc_value_new_string(reply_context(), reply.value.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, reply.value.c_str());
  }
}

}  // namespace

// The signal gets a bare pointer to this object, and the view is read through the caller's
// variable at each message. This object, that variable and the dispatcher must therefore stay in
// place for as long as messages can arrive.
Bridge::Bridge(WebKitUserContentManager* content, WebKitWebView* const* view, desktop::ipc::Dispatcher& dispatcher,
               GtkWindow* parent, std::optional<std::vector<std::string>> automation_folders)
    : view_(view), dispatcher_(dispatcher), parent_(parent), automation_folders_(std::move(automation_folders)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ambrisa", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ambrisa", G_CALLBACK(on_message), this);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  // Only the desktop's own page may call commands.
  const gchar* page = *self->view_ ? webkit_web_view_get_uri(*self->view_) : nullptr;
  // A view that is not set yet or has no address is refused as well.
  if (page == nullptr || !desktop::protocol::is_own_page(page)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the desktop.");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "A desktop call must be an object {cmd, args}.");
    return TRUE;
  }
  std::string name = property_text(message, "cmd");
  auto pending = std::make_shared<PendingReply>(reply);
  if (name == "pick_folders") {
    // The callback already runs on the main thread, so it answers directly. A cancelled choice is
    // still a successful reply, with the text "null".
    choose_folders(self->parent_, property_flag(message, "args", "multiple"), self->automation_folders_,
                   [pending](ChosenFolders chosen) {
                     answer(pending, desktop::ipc::Reply{true, chosen_folders_json(chosen)});
                   });
    return TRUE;
  }
  std::string args = property_json(message, "args");

  desktop::ipc::Responder responder(name, [pending](desktop::ipc::Reply answer_value) {
    on_main_thread([pending, answer_value = std::move(answer_value)]() mutable { answer(pending, std::move(answer_value)); });
  });
  // A false result means no handler has this name. The code is still on the main thread here, so
  // the error needs no hop.
  if (!self->dispatcher_.dispatch(desktop::ipc::Invoke{name, std::move(args), std::move(responder)}))
    answer(pending, desktop::ipc::Reply{false, "unknown command: " + name});
  return TRUE;
}

}  // namespace ambrisa::halvane
