/*
 * Checks that device epoch JSON, passed through read_device_epoch_list and then
 * require_device_epoch_list, ends as a typed list or as one fixed sentence.
 */
#include "ambrisa/desktop/account_device_epochs.hpp"

#include <gtest/gtest.h>

namespace ambrisa::desktop {
namespace {

TEST(DeviceEpochList, ReadsTheSnapshotOrGivesTheFixedMessage) {
  const auto list = require_device_epoch_list(read_device_epoch_list(nlohmann::json::parse(
      R"([{"device_id":"phone","authorization_epoch":3,"account_pair_epoch_v1":true,"name":"ignored"},
          {"device_id":"pc","authorization_epoch":7}])")));
  ASSERT_TRUE(list.has_value()) << list.error();
  // The extra "name" key is dropped, and the flag that "pc" lacks becomes nullopt, not false.
  EXPECT_EQ(*list, (DeviceEpochList{{"phone", 3, true}, {"pc", 7, std::nullopt}}));
  // An empty array is a valid list with no devices.
  EXPECT_EQ(require_device_epoch_list(read_device_epoch_list(nlohmann::json::array())).value(), DeviceEpochList{});

  // Whatever the reader objects to, the caller sees one sentence.
  for (const char* bad : {R"({"device_id":"phone","authorization_epoch":3})",
                          R"([{"authorization_epoch":3}])",
                          R"([{"device_id":"phone"}])",
                          R"([{"device_id":"phone","authorization_epoch":"3"}])",
                          R"([{"device_id":"phone","authorization_epoch":2147483648}])",
                          R"([{"device_id":"phone","authorization_epoch":1,"account_pair_epoch_v1":"yes"}])",
                          "null"}) {
    auto read = read_device_epoch_list(nlohmann::json::parse(bad));
    // Checked before the move, so the refusal is known to come from the reader itself.
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(require_device_epoch_list(std::move(read)).error(),
              "Pelinor returned an invalid device authorization snapshot.")
        << bad;
  }
}

}  // namespace
}  // namespace ambrisa::desktop
