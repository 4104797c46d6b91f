/*
 * Exercises the LUT assets carried by a preset package: reading them from JSON, writing one back
 * at a given indent, and checking a list before use. Reading looks at structure alone, so
 * placeholder strings pass there, while the check also looks at count, size, LUT syntax, identity
 * and duplicates. The written text is fed back to the reader to prove the round trip.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrisa/editing/preset_lut_assets.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::editing {
namespace {

// Two steps per axis need 2 x 2 x 2 = 8 table rows.
const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

TEST(PresetLutAssets, ReadingRefusesStrangersAndKeepsOrder) {
  const std::string blob = platform::sha256_hex(cube);
  struct Case {
    std::string text;
    std::string answer;  // "ok N" or the start of the message
  };
  const Case cases[] = {
      {"[]", "ok 0"},
      {R"([{"blob":"a","cubeText":"b"},["c","d"]])", "ok 2"},
      {R"([{"blob":"a","cubeText":"b","fileName":"x.cube"}])", "unknown field `fileName`, expected `blob` or `cubeText`"},
      {R"([{"blob":"a"}])", "missing field `cubeText`"},
      {R"([{}])", "missing field `blob`"},
      {R"([{"blob":"a","blob":"b","cubeText":"c"}])", "duplicate field `blob`"},
      {R"([["a"]])", "invalid length 1, expected struct DuvirAzadurLutAsset with 2 elements"},
      {R"({"blob":"a","cubeText":"b"})", "invalid type: map, expected a sequence"},
      {R"([{"blob":1,"cubeText":"b"}])", "invalid type"},
  };
  // Only the start of each answer is compared, so a case can leave out the tail of a parser
  // message.
  for (const auto& c : cases) {
    const auto read = read_preset_lut_assets(c.text);
    const std::string answer = read ? "ok " + std::to_string(read->size()) : read.error().message;
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.text << " -> " << answer;
  }
  // Object members may come in either order; in the array form the position decides, blob first
  // and cube text second.
  const auto two = read_preset_lut_assets(R"([{"cubeText":"b","blob":"a"},["c","d"]])");
  EXPECT_EQ((*two)[0].blob, "a");
  EXPECT_EQ((*two)[1].cube_text, "d");
}

TEST(PresetLutAssets, WrittenIndentedWithEscapedLineBreaksAndChecked) {
  const DuvirAzadurLutAsset asset{platform::sha256_hex(cube), cube};
  std::string out;
  write_preset_lut_asset(out, asset, 2);
  // Depth 2 puts the closing brace at 4 spaces and the members at 6. The opening brace gets no
  // indent, because the caller has already placed it.
  EXPECT_EQ(out, "{\n      \"blob\": \"" + asset.blob + "\",\n      \"cubeText\": \"LUT_3D_SIZE 2\\n0 0 0\\n1 0 0\\n0 1 0\\n1 1 0\\n0 0 1\\n1 0 1\\n0 1 1\\n1 1 1\\n\"\n    }");
  const auto back = read_preset_lut_assets("[" + out + "]");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].cube_text, cube);

  EXPECT_TRUE(check_preset_lut_assets({asset}));
  EXPECT_EQ(check_preset_lut_assets({asset, asset}).error().message, "preset package contains duplicate LUT resources");
  // The added space leaves a readable LUT but changes its bytes, so only the identity can fail.
  EXPECT_EQ(check_preset_lut_assets({{asset.blob, cube + " "}}).error().message,
            "packaged LUT content does not match its SHA-256 identity");
  // The hash does match the empty text, which leaves size as the only ground for refusal.
  EXPECT_EQ(check_preset_lut_assets({{platform::sha256_hex(""), ""}}).error().message,
            "portable LUT must be non-empty and at most 16 MiB");
  // A text that is not a LUT is refused before its identity is compared.
  EXPECT_EQ(check_preset_lut_assets({{platform::sha256_hex("hello"), "hello"}}).error().message,
            "invalid .cube LUT: line 1: unknown keyword hello");
  std::vector<DuvirAzadurLutAsset> many;
  for (int i = 0; i < 257; ++i) {
    // The numbered comment line gives each text its own hash, so the count limit is reached
    // without duplicates: 257 fail, 256 pass.
    const std::string text = cube + "# " + std::to_string(i) + "\n";
    many.push_back({platform::sha256_hex(text), text});
  }
  EXPECT_EQ(check_preset_lut_assets(many).error().message, "preset package has too many LUT resources");
  many.pop_back();
  EXPECT_TRUE(check_preset_lut_assets(many));
}

}  // namespace
}  // namespace ambrisa::editing
