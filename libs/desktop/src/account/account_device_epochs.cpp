/*
 * Reads a device epoch list from JSON, then passes the outcome, list or JSON error, through the
 * catalog's snapshot adapter so that callers see failures as plain text.
 */
#include "ambrisa/desktop/account_device_epochs.hpp"

#include "ambrisa/db/catalog/fixed_message_adapters.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop {

std::expected<DeviceEpochList, json::JsonError> read_device_epoch_list(const nlohmann::json& value) {
  return json::read_value<DeviceEpochList>(value);
}

std::expected<DeviceEpochList, std::string> require_device_epoch_list(
    std::expected<DeviceEpochList, json::JsonError> read) {
  return db::catalog::read_device_authorization_snapshot(std::move(read));
}

}  // namespace ambrisa::desktop
