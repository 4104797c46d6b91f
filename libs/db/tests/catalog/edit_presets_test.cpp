// Edit presets against a real catalog: saving by name, metadata kept on an
// empty object, limits, and the completion of imported LUT styles.
#include "ambrisa/db/catalog/edit_presets.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

using nlohmann::json;

class EditPresetsTest : public CatalogTest {
 protected:
  void SetUp() override { space = make_space(); }
  // Saves with a new random id unless the caller gives one, so a repeated name normally arrives
  // under a different id than the stored one.
  std::expected<EditPresetRow, DbError> save(std::string_view name, json operations, json metadata = json::object(),
                                             std::string_view build = "build-1", Uuid id = Uuid::random_v4()) {
    return upsert_edit_preset(pool(), space, id, name, build, operations, metadata);
  }
  Uuid space;
};

TEST_F(EditPresetsTest, SavingANameTwiceKeepsTheFirstIdentity) {
  const Uuid first_id = Uuid::random_v4();
  auto first = save("Warm", json::array({{{"kind", "a"}}}), {{"favorite", true}, {"category", "user"}}, "b1", first_id);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // This call brings a padded name, another id and empty metadata. The name is trimmed to match
  // the stored row, which keeps its id, metadata and creation time and takes only the new
  // operations and build.
  auto second = save("  Warm  ", json::array({{{"kind", "b"}}}), json::object(), "b2");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->preset_id, first_id);
  EXPECT_EQ(second->name, "Warm");
  EXPECT_EQ(second->engine_build, "b2");
  EXPECT_EQ(second->operations, json::array({{{"kind", "b"}}}));
  EXPECT_EQ(second->metadata, json({{"favorite", true}, {"category", "user"}}));
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GE(second->updated_at, first->updated_at);
  // Metadata that is not empty replaces the whole object instead of merging into it: category is
  // gone afterwards, and favorite is false.
  auto third = save("Warm", json::array(), {{"favorite", false}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->metadata, json({{"favorite", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_presets"), 1);
}

TEST_F(EditPresetsTest, Limits) {
  std::string four_byte_name;
  // Each character takes four bytes in UTF-8, so the name is 480 bytes long but 120 characters. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 120; ++i) four_byte_name += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string preset_name;
    json operations;
    json metadata;
    std::string build;
    bool accepted;
  };
  // The pairs of 120 and 121 sit on either side of each length limit. Each refused row has a
  // single fault, and all of them must give the same message.
  const Case cases[] = {
      {"120 four-byte characters", four_byte_name, json::array(), json::object(), "b", true},
      {"121 characters", std::string(121, 'n'), json::array(), json::object(), "b", false},
      {"white space only", " \t ", json::array(), json::object(), "b", false},
      {"build of 120 bytes", "p1", json::array(), json::object(), std::string(120, 'b'), true},
      {"build of 121 bytes", "p2", json::array(), json::object(), std::string(121, 'b'), false},
      {"blank build", "p3", json::array(), json::object(), "  ", false},
      {"operations as an object", "p4", json::object(), json::object(), "b", false},
      {"unknown metadata key", "p5", json::array(), {{"colour", "red"}}, "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save(c.preset_name, c.operations, c.metadata, c.build);
    EXPECT_EQ(saved.has_value(), c.accepted);
    // The EXPECT above does not stop the loop, and error() may not be called on a result that
    // holds a value, hence the second test.
    if (!c.accepted && !saved) {
      EXPECT_EQ(saved.error().message(), "edit document payload is invalid");
    }
  }
  // The two accepted cases, the four-byte name and p1, are the only rows; a refused save leaves
  // nothing behind.
  EXPECT_EQ(count("SELECT count(*) FROM zevir_edit_presets"), 2);
}

TEST_F(EditPresetsTest, ListIsNewestFirstAndCompletesImportedLuts) {
  const json lut = json::array({{{"kind", "lut3d"}}});
  ASSERT_TRUE(save("old", json::array()).has_value());
  ASSERT_TRUE(save("imported", lut, {{"category", "favorite"}}, "ambrisa-style-import-v2").has_value());
  ASSERT_TRUE(save("styled", lut, {{"styleKind", "look"}}, "ambrisa-style-import-v2").has_value());
  // Fixed times put old last and make the other two tie. Without the tie their order would follow
  // the moment of saving, and the comparison by id would not be tested.
  sql("UPDATE zevir_edit_presets SET updated_at = '2020-01-01 00:00:00+00' WHERE name = 'old'");
  sql("UPDATE zevir_edit_presets SET updated_at = '2024-01-01 00:00:00+00' WHERE name <> 'old'");
  auto listed = list_edit_presets(pool(), space);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_LT((*listed)[0].preset_id, (*listed)[1].preset_id);  // same instant: by id
  EXPECT_EQ((*listed)[2].name, "old");
  for (const auto& preset : *listed) {
    if (preset.name == "imported") {
      // The operations are a lut3d, the build is the import one and styleKind is absent, so the
      // listing fills in the missing keys. The stored category stays as it was.
      EXPECT_EQ(preset.metadata, json({{"category", "favorite"},
                                       {"source", "imported"},
                                       {"styleKind", "look"},
                                       {"collectionName", "导入风格 · Imported LUTs"},
                                       {"tags", {"LUT", "Imported", "可调强度"}}}));
    }
    if (preset.name == "styled") {
      // Same operations and build as the imported preset, but styleKind is already there, so the
      // metadata comes back unchanged.
      EXPECT_EQ(preset.metadata, json({{"styleKind", "look"}}));
    }
  }
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
