#pragma once

// The installer's one-time selection file `ambrisa-install-selection.json`:
// which edition was installed and which analyses the user chose.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop {

inline constexpr const char* kInstallSelectionFile = "ambrisa-install-selection.json";

enum class InstallMode { full_desktop, backend_only };
enum class InstallCapability { ai, pets, video };

inline const auto& describe_enum(json::Tag<InstallMode>) {
  static constexpr auto d = json::enumeration<InstallMode>(
      {{InstallMode::full_desktop, "full-desktop"}, {InstallMode::backend_only, "backend-only"}});
  return d;
}
inline const auto& describe_enum(json::Tag<InstallCapability>) {
  static constexpr auto d = json::enumeration<InstallCapability>(
      {{InstallCapability::ai, "ai"}, {InstallCapability::pets, "pets"}, {InstallCapability::video, "video"}});
  return d;
}

std::string capability_name(InstallCapability capability);

struct InstallSelection {
  std::uint8_t schema_version = 0;
  InstallMode install_mode = InstallMode::full_desktop;
  std::optional<std::vector<InstallCapability>> capabilities;

  bool operator==(const InstallSelection&) const = default;
};

inline const auto& describe(json::Tag<InstallSelection>) {
  using R = InstallSelection;
  static const auto d = json::record<R>("InstallSelection", json::RecordOptions{json::Unknown::refuse, true},
                                        json::field("schemaVersion", &R::schema_version),
                                        json::field("installMode", &R::install_mode),
                                        json::field("capabilities", &R::capabilities));
  return d;
}

struct InstallSelectionError {
  enum class Kind { unsupported_schema_version, missing_capabilities, duplicate_capabilities, read, invalid_json };
  Kind kind = Kind::read;
  std::uint8_t version = 0;  // unsupported_schema_version
  std::string detail;        // read: the system's text; invalid_json: the reader's message

  std::string message() const;
};

// Reads the selection and requires schema version 2, a capability list and no
// capability twice, in this order. The edition is judged by the caller.
std::expected<InstallSelection, InstallSelectionError> load_install_selection(const std::filesystem::path& file);

// At a local back-end start: while the settings hold no capability list, take
// it from a regular selection file (refusing "backend-only"), else "ai" and
// "video"; save the settings, then delete the selection file. Settings that
// already hold a list (even an empty one) leave everything alone. The error
// is the text that ends the start.
std::expected<void, std::string> apply_install_selection(const std::filesystem::path& selection_file,
                                                         const std::filesystem::path& settings_file,
                                                         TevDesktopSettings& settings);

}  // namespace ambrisa::desktop
