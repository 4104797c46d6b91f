// Naming and hiding a pet over a real catalog.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

class CommandPet : public testing::CommandTest {
 protected:
  Uuid pet(bool active = true) {
    const Uuid profile = Uuid::random_v4(), id = Uuid::random_v4();
    sql("INSERT INTO model_profiles (model_profile_id, space_id, capability, profile_version, manifest) VALUES ($1, "
        "$2, 'pet_identity', $3, '{}')",
        {profile, space(), profile.to_string()});
    sql("INSERT INTO pets (pet_id, space_id, identity_profile_id, species, active) VALUES ($1, $2, $3, 'cat', $4)",
        {id, space(), profile, active});
    return id;
  }
  std::pair<std::string, bool> stored(const Uuid& id) {
    auto row = sql("SELECT coalesce(display_name, '<none>') AS name, hidden FROM pets WHERE pet_id = $1", {id})[0];
    return {row.get<std::string>("name").value_or(""), row.get<bool>("hidden").value_or(false)};
  }
};

TEST_F(CommandPet, UpdateWritesNameAndHiddenTogether) {
  const Uuid cat = pet();
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}, {"displayName", "  Miso\u00a0"}, {"hidden", true}}), true);
  EXPECT_EQ(stored(cat), (std::pair<std::string, bool>{"Miso", true}));
  // Leaving both out clears the name and shows the pet again.
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}}), true);
  EXPECT_EQ(stored(cat), (std::pair<std::string, bool>{"<none>", false}));
  EXPECT_EQ(call("update_pet", {{"petId", Uuid::random_v4().to_string()}, {"displayName", "X"}}), false);
  EXPECT_EQ(call("update_pet", {{"petId", pet(false).to_string()}, {"displayName", "X"}}), false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"displayName", "   "}}.dump()).status, 500);
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"displayName", std::string(201, 'a')}}.dump()).status,
            500);
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"hidden", "no"}}.dump()).status, 400);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}, {"displayName", std::string(200, 'a')}}), true);
}

}  // namespace
}  // namespace corbrin
