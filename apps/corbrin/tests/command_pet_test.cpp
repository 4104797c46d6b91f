// Naming and hiding a pet over a real catalog.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace corbrin {
namespace {

using ambrisa::platform::Uuid;

// Creates pets directly in the catalog, then names, hides and lists them through the "update_pet"
// and "pets" commands. The first test reads the row back with stored() to see what an update
// wrote; the second judges updates by the list they lead to. Inactive pets are seeded too, because
// neither command may reach them.
class CommandPet : public testing::CommandTest {
 protected:
  Uuid pet(bool active = true) {
    // A new identity profile is made for the pet, and its id doubles as the profile version so
    // that repeated calls differ.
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
  // Both the leading spaces and the trailing no-break space are trimmed from the stored name.
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}, {"displayName", "  Miso\u00a0"}, {"hidden", true}}), true);
  EXPECT_EQ(stored(cat), (std::pair<std::string, bool>{"Miso", true}));
  // Leaving both out clears the name and shows the pet again.
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}}), true);
  EXPECT_EQ(stored(cat), (std::pair<std::string, bool>{"<none>", false}));
  // An unknown pet, and the inactive one on the next line, answer false instead of an error.
  EXPECT_EQ(call("update_pet", {{"petId", Uuid::random_v4().to_string()}, {"displayName", "X"}}), false);
  EXPECT_EQ(call("update_pet", {{"petId", pet(false).to_string()}, {"displayName", "X"}}), false);
  ::testing::internal::CaptureStderr();
  // A blank name is refused, whereas a missing one clears the name. The length bound is 200: 201
  // letters fail here and 200 pass at the end.
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"displayName", "   "}}.dump()).status, 500);
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"displayName", std::string(201, 'a')}}.dump()).status,
            500);
  // A value of the wrong type gives 400, unlike the refused names above, which give 500.
  EXPECT_EQ(post("update_pet", nlohmann::json{{"petId", cat.to_string()}, {"hidden", "no"}}.dump()).status, 400);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(call("update_pet", {{"petId", cat.to_string()}, {"displayName", std::string(200, 'a')}}), true);
}

TEST_F(CommandPet, ListsActivePetsNamedFirst) {
  EXPECT_EQ(call("pets", nlohmann::json::object()), nlohmann::json::array());
  const Uuid zed = pet(), ann = pet(), unnamed = pet(), hidden = pet();
  // This inactive pet must stay out of both lists below, even the one with hidden pets.
  pet(false);
  call("update_pet", {{"petId", zed.to_string()}, {"displayName", "zed"}});
  call("update_pet", {{"petId", ann.to_string()}, {"displayName", "Ann"}});
  call("update_pet", {{"petId", hidden.to_string()}, {"displayName", "Boo"}, {"hidden", true}});
  const auto ids = [](const nlohmann::json& pets) {
    std::vector<std::string> out;
    for (const auto& p : pets) out.push_back(p["petId"].get<std::string>());
    return out;
  };
  const auto shown = call("pets", nlohmann::json::object());
  // Names decide the order rather than creation, as zed was made before Ann. The unnamed pet comes
  // last and the hidden one is missing.
  EXPECT_EQ(ids(shown), (std::vector<std::string>{ann.to_string(), zed.to_string(), unnamed.to_string()}));
  EXPECT_EQ(shown[0]["displayName"], "Ann");
  EXPECT_EQ(shown[0]["species"], "cat");
  // No memberships were inserted, so the count is zero and the cover is null.
  EXPECT_EQ(shown[0]["zevirCount"], 0);
  EXPECT_TRUE(shown[2]["displayName"].is_null());
  EXPECT_TRUE(shown[2]["coverAssetId"].is_null());
  // With hidden pets included, Boo takes its place by name between Ann and zed.
  EXPECT_EQ(ids(call("pets", {{"includeHidden", true}})),
            (std::vector<std::string>{ann.to_string(), hidden.to_string(), zed.to_string(), unnamed.to_string()}));
}

}  // namespace
}  // namespace corbrin
