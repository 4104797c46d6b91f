#pragma once

// The account service's device authorization snapshot: the account's active
// devices, each with the authorization epoch the service gave it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/error.hpp"
#include "ambrisa/json/record.hpp"

namespace ambrisa::desktop {

struct PelinorAccountDeviceEpoch {
  std::string device_id;
  std::int32_t authorization_epoch = 0;
  // Whether the device pairs by account epochs; absent from older services.
  std::optional<bool> account_pair_epoch_v1;
  friend bool operator==(const PelinorAccountDeviceEpoch&, const PelinorAccountDeviceEpoch&) = default;
};

inline const auto& describe(json::Tag<PelinorAccountDeviceEpoch>) {
  using R = PelinorAccountDeviceEpoch;
  static const auto d = json::record<R>("PelinorAccountDeviceEpoch", json::lenient,
                                        json::field("device_id", &R::device_id),
                                        json::field("authorization_epoch", &R::authorization_epoch),
                                        json::field("account_pair_epoch_v1", &R::account_pair_epoch_v1));
  return d;
}

using DeviceEpochList = std::vector<PelinorAccountDeviceEpoch>;

// A JSON array of device epochs; anything else, or an element that does not
// fit, is a read error. Keys the record does not know are ignored.
std::expected<DeviceEpochList, json::JsonError> read_device_epoch_list(const nlohmann::json& value);

// The list, or "Pelinor returned an invalid device authorization snapshot."
// in place of whatever the reading said.
std::expected<DeviceEpochList, std::string> require_device_epoch_list(
    std::expected<DeviceEpochList, json::JsonError> read);

}  // namespace ambrisa::desktop
