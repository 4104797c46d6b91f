/*
 * Shows the native folder dialog without blocking and hands the result to a callback, or passes on
 * a preset answer without opening anything. The dialog and the callback travel together in one
 * heap object, which the response handler takes back and frees. The result is turned into JSON
 * text by a separate function.
 */
#include "folder_chooser.hpp"

#include <memory>

#include "ambrisa/json/json.hpp"

namespace ambrisa::halvane {
namespace {

struct Pending {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(ChosenFolders)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership released when the signal was connected, so the box is freed on
  // return.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  ChosenFolders chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // An accepted choice is set even when its list is empty, which keeps it apart from a cancel:
    // "[]" against "null".
    chosen.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
      chosen->emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
  }
  g_object_unref(pending->chooser);
  pending->done(std::move(chosen));
}

}  // namespace

void choose_folders(GtkWindow* parent, bool multiple, const std::optional<std::vector<std::string>>& automation_answer,
                    std::function<void(ChosenFolders)> done) {
  if (automation_answer) {
    // Here the callback runs before this function returns, unlike with a real dialog.
    done(*automation_answer);
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->chooser = gtk_file_chooser_native_new(multiple ? "Add folders" : "Add a folder", parent,
                                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Add", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(pending->chooser), multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(pending->chooser), TRUE);
  pending->done = std::move(done);
  // Copied out first, because the release below empties the owner while the dialog still has to be
  // shown.
  GtkFileChooserNative* chooser = pending->chooser;
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::string chosen_folders_json(const ChosenFolders& chosen) {
  if (!chosen) return "null";
  std::string text = "[";
  for (std::size_t i = 0; i < chosen->size(); ++i) {
    if (i > 0) text += ',';
    // Each path is quoted and escaped as JSON: /a and /b give ["/a","/b"]. A single choice is an
    // array too.
    text += json::write_text((*chosen)[i]);
  }
  return text + "]";
}

}  // namespace ambrisa::halvane
