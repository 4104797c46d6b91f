/*
 * Checks the built-in style manifest's size, order and file naming, and how the parser treats
 * malformed text and unknown keys.
 */
#include <gtest/gtest.h>

#include "ambrisa/editing/style_pack.hpp"

namespace ambrisa::editing {
namespace {

TEST(StylePack, BuiltInManifest) {
  const auto& styles = read_style_pack_manifest();
  ASSERT_EQ(styles.size(), 34u);
  EXPECT_EQ(styles[0].id, "fuji-astia-100f");
  EXPECT_EQ(styles[0].cube_file, "fuji-astia-100f.cube");
  EXPECT_EQ(styles[33].id, "polaroid-690");
  // Comparing addresses requires both calls to return the same object; a fresh copy per call would
  // fail.
  EXPECT_EQ(&styles, &read_style_pack_manifest());
  for (const auto& s : styles) EXPECT_EQ(s.cube_file, s.id + ".cube");
  EXPECT_TRUE(parse_style_pack_manifest("{not json").empty());
  EXPECT_EQ(parse_style_pack_manifest(R"({"styles":[{"id":"a","cubeFile":"a.cube","extra":1}],"x":2})").size(), 1u);
}

}  // namespace
}  // namespace ambrisa::editing
