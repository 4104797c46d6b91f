/*
 * Reads the capability choice an installer left behind and turns it into desktop settings.
 * load_install_selection parses and validates the file, reporting failures as a typed error that
 * message() renders; apply_install_selection uses it once, while the settings hold no capabilities
 * yet, then deletes the file.
 */
#include "ambrisa/desktop/install_selection.hpp"

#include <set>
#include <system_error>

#include "files/text_files.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;
using Kind = InstallSelectionError::Kind;

std::string capability_name(InstallCapability capability) {
  return std::string(describe_enum(json::Tag<InstallCapability>{}).name_of(capability));
}

std::string InstallSelectionError::message() const {
  switch (kind) {
    case Kind::unsupported_schema_version:
      return "unsupported installation selection schema version " + std::to_string(version);
    case Kind::missing_capabilities:
      return "installer selections must include a capabilities list, which may be empty";
    case Kind::duplicate_capabilities:
      return "the capabilities list contains duplicate entries";
    case Kind::read:
      return "could not read installation selection: " + detail;
    case Kind::invalid_json:
      return "invalid installation selection JSON: " + detail;
  }
  return {};
}

std::expected<InstallSelection, InstallSelectionError> load_install_selection(const fs::path& file) {
  auto content = read_whole_file(file);
  if (!content || !*content) {
    const std::string text = content ? std::system_category().message(ENOENT) : content.error();
    return std::unexpected(InstallSelectionError{Kind::read, 0, text});
  }
  auto selection = json::read_text<InstallSelection>(**content);
  if (!selection) return std::unexpected(InstallSelectionError{Kind::invalid_json, 0, selection.error().text()});
  // The version is tested before the capabilities, so a file of another version is reported as
  // such and not as lacking a list.
  if (selection->schema_version != 2) {
    return std::unexpected(InstallSelectionError{Kind::unsupported_schema_version, selection->schema_version, {}});
  }
  if (!selection->capabilities) return std::unexpected(InstallSelectionError{Kind::missing_capabilities, 0, {}});
  // The set drops repeats, so a smaller size reveals them: two entries of the same capability give
  // 1 < 2. An empty list gives 0 < 0 and passes.
  const std::set<InstallCapability> distinct(selection->capabilities->begin(), selection->capabilities->end());
  if (distinct.size() < selection->capabilities->size()) {
    return std::unexpected(InstallSelectionError{Kind::duplicate_capabilities, 0, {}});
  }
  return std::move(*selection);
}

std::expected<void, std::string> apply_install_selection(const fs::path& selection_file, const fs::path& settings_file,
                                                         TevDesktopSettings& settings) {
  // An empty list still counts as a choice, because the test is whether the optional holds a
  // value.
  if (settings.analysis_capabilities) return {};
  std::error_code error;
  const bool present = fs::is_regular_file(selection_file, error);
  std::vector<std::string> names;
  if (present) {
    auto selection = load_install_selection(selection_file);
    if (!selection) return std::unexpected("invalid installer capability selection: " + selection.error().message());
    if (selection->install_mode == InstallMode::backend_only) {
      return std::unexpected("the desktop installer selection must be Full desktop");
    }
    for (InstallCapability capability : *selection->capabilities) names.push_back(capability_name(capability));
  } else {
    names = {"ai", "video"};
  }
  // Work on a copy, so the caller's settings stay as they were if saving fails.
  TevDesktopSettings updated = settings;
  updated.analysis_capabilities = names;
  if (auto saved = save_tev_desktop_settings(settings_file, updated); !saved) return std::unexpected(saved.error());
  settings = std::move(updated);
  // Removal comes after the save, so a failed save leaves the selection file for another attempt.
  // remove also returns false when the file is already gone, but then error is clear and the call
  // succeeds.
  if (present && !fs::remove(selection_file, error) && error) return std::unexpected(error.message());
  return {};
}

}  // namespace ambrisa::desktop
