// Where files received from phones go, as a remote desktop reads and changes
// it: the record in "mobile-storage.json" under the server host's mobile
// storage root, which only the host's environment chooses. Every failure is
// an invalid request carrying its message.
#include <filesystem>
#include <optional>
#include <string>

#include "ambrisa/platform/environment.hpp"
#include "ambrisa/sync/mobile_storage_settings.hpp"
#include "ambrisa/sync/mobile_storage_store.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

constexpr const char* kNoStorageRoot = "Configure storage on the server host first";

// Read at every call: AMBRISA_MOBILE_STORAGE_ROOT, else AMBRISA_SYNC_STORAGE_ROOT;
// a value that is empty or not valid UTF-8 counts as unset.
std::optional<std::filesystem::path> mobile_storage_root() {
  for (const char* name : {"AMBRISA_MOBILE_STORAGE_ROOT", "AMBRISA_SYNC_STORAGE_ROOT"}) {
    if (auto value = platform::env_unicode(name); value && !value->empty()) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

// The reply value, whose keys come out sorted.
CommandResult settings_reply(const sync::MobileStorageSettings& settings) {
  auto text = sync::write_mobile_storage_settings(settings);
  if (!text) return std::unexpected(invalid(sync::format_sync_error(text.error())));
  return nlohmann::json::parse(*text);
}

}  // namespace

CommandResult mobile_storage_settings_command(const CommandCall& call) {
  (void)call;
  const auto root = mobile_storage_root();
  if (!root) return std::unexpected(invalid(kNoStorageRoot));
  auto settings = sync::load_mobile_storage_settings(*root);
  if (!settings) return std::unexpected(invalid(sync::format_sync_error(settings.error())));
  return settings_reply(*settings);
}

CommandResult set_mobile_storage_settings_command(const CommandCall& call) {
  // An absent member or an input that is not an object reads as null, which
  // the record refuses; the settings are checked before the environment.
  const nlohmann::json none;
  const nlohmann::json& given =
      call.input.is_object() && call.input.contains("settings") ? call.input.at("settings") : none;
  auto settings = json::read_value<sync::MobileStorageSettings>(given);
  if (!settings) return std::unexpected(invalid(settings.error().message));
  const auto root = mobile_storage_root();
  if (!root) return std::unexpected(invalid(kNoStorageRoot));
  COMMAND_TRY(pool, command_pool(call.context));
  auto stored = sync::store_mobile_storage_settings(**pool, call.context.space, *root, *settings);
  if (!stored) return std::unexpected(invalid(sync::format_sync_error(stored.error())));
  return settings_reply(*stored);
}

}  // namespace ambrisa::commands
