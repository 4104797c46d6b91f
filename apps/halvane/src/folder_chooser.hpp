#pragma once

// The dialog facility's folder chooser: GTK's file chooser, modal to the main
// window. The page calls it as `pick_folders` ({multiple}) and gets the chosen
// absolute paths, or null when the user cancels.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::halvane {

using ChosenFolders = std::optional<std::vector<std::string>>;

// Opens the chooser; `done` runs once on the main thread with the answer.
// `automation_answer`: set only when a test drives the window; the chooser
// does not open and the given folders are the answer.
void choose_folders(GtkWindow* parent, bool multiple, const std::optional<std::vector<std::string>>& automation_answer,
                    std::function<void(ChosenFolders)> done);

// The reply's JSON text: an array of paths, or null.
std::string chosen_folders_json(const ChosenFolders& chosen);

}  // namespace ambrisa::halvane
