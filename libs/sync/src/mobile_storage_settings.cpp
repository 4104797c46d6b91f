#include "ambrisa/sync/mobile_storage_settings.hpp"

#include <system_error>

#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::sync {
namespace {

std::error_code system_error(int error) { return std::error_code(error, std::system_category()); }

}  // namespace

std::expected<std::string, SyncError> write_mobile_storage_settings(const MobileStorageSettings& settings) {
  if (settings.received_folder && !platform::is_valid_utf8(*settings.received_folder)) {
    return std::unexpected(SyncError::message("path contains invalid UTF-8 characters"));
  }
  return json::write_text(settings);
}

std::expected<std::string, SyncError> mobile_storage_settings_file_text(const MobileStorageSettings& settings) {
  auto compact = write_mobile_storage_settings(settings);
  if (!compact) return std::unexpected(compact.error());
  return json::indent_text(*compact);
}

std::expected<MobileStorageSettings, SyncError> load_mobile_storage_settings(const std::filesystem::path& root) {
  auto content = platform::read_whole_file(root / kMobileStorageFileName);
  if (!content) return std::unexpected(SyncError::io(system_error(content.error())));
  if (!*content) return MobileStorageSettings{};
  auto settings = json::read_text<MobileStorageSettings>(**content);
  if (!settings) return std::unexpected(SyncError::serialization(settings.error().text()));
  return *settings;
}

std::expected<void, SyncError> save_mobile_storage_settings(const std::filesystem::path& root,
                                                            const MobileStorageSettings& settings) {
  auto text = mobile_storage_settings_file_text(settings);
  if (!text) return std::unexpected(text.error());
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return std::unexpected(SyncError::io(error));
  const auto temporary = root / (".mobile-storage-" + platform::Uuid::random_v4().to_string() + ".partial");
  if (auto written = platform::replace_private_file(root / kMobileStorageFileName, temporary, *text); !written) {
    return std::unexpected(SyncError::io(system_error(written.error())));
  }
  return {};
}

}  // namespace ambrisa::sync
