#pragma once

// Where files received from phones go and how they are shown: the record of
// the mobile storage commands and of the file "mobile-storage.json" in the
// sync storage folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/error.hpp"

namespace ambrisa::sync {

inline constexpr std::string_view kMobileStorageFileName = "mobile-storage.json";

struct MobileStorageSettings {
  std::optional<std::string> received_folder;  // the folder's path as the system gives it
  std::optional<platform::Uuid> received_source_id;
  bool show_received_in_gallery = true;
  bool group_received_by_date = true;

  bool operator==(const MobileStorageSettings&) const = default;
};

// Every member may be absent (the folder and source then none, both flags
// true); null is refused for the flags; unknown members are skipped; the
// array form may end early.
inline const auto& describe(json::Tag<MobileStorageSettings>) {
  using R = MobileStorageSettings;
  static const auto d = json::record<R>(
      "MobileStorageSettings", json::RecordOptions{json::Unknown::skip, true},
      json::field("receivedFolder", &R::received_folder), json::field("receivedSourceId", &R::received_source_id),
      json::field("showReceivedInGallery", &R::show_received_in_gallery, json::defaults_to(true)),
      json::field("groupReceivedByDate", &R::group_received_by_date, json::defaults_to(true)));
  return d;
}

// The reply: compact JSON text, keys in declared order. A folder whose path
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, SyncError> write_mobile_storage_settings(const MobileStorageSettings& settings);
// The file's text: the same keys, one per line, indented by two spaces.
std::expected<std::string, SyncError> mobile_storage_settings_file_text(const MobileStorageSettings& settings);

// The settings in `<root>/mobile-storage.json`: the defaults when the file
// does not exist (nothing is created); the system's error when it cannot be
// read; "serialization failed: " and the reader's message when it is not
// settings JSON (the file is left as it is).
std::expected<MobileStorageSettings, SyncError> load_mobile_storage_settings(const std::filesystem::path& root);

// Writes the file through `<root>/.mobile-storage-<random UUID>.partial`
// renamed over it, creating the root when missing, so a reader never sees a
// half-written file and a failure leaves the previous one in place.
std::expected<void, SyncError> save_mobile_storage_settings(const std::filesystem::path& root,
                                                            const MobileStorageSettings& settings);

}  // namespace ambrisa::sync
