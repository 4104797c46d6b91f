// The text of a page reply written straight from the cards equals the dump of
// the reply's in-memory value, byte for byte: built cards with missing,
// extreme and escaped values, and timeline and gallery pages of a real
// catalog with ties and missing metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "browse_catalog.hpp"
#include "common/asset_json.hpp"

namespace ambrisa::commands {
namespace {

namespace catalog = ambrisa::db::catalog;
using platform::Uuid;
using testing::AssetSpec;
using testing::BrowseCatalog;

// Only the values shared by the cases are set, and the optional fields stay empty. The hash is 64
// characters, the length of a SHA-256 digest in hex.
catalog::AssetSummary bare_card() {
  catalog::AssetSummary card;
  card.asset_id = Uuid::random_v4();
  card.original_blob_hash.hex = std::string(64, 'a');
  card.pick_state = "unflagged";
  card.mime_type = "image/jpeg";
  return card;
}

// Each case changes a bare card and is compared on its own first, so a mismatch names the case.
// The cards are then compared again as one page, which covers the separators between them.
TEST(PageReplyText, BuiltCardsWriteTheValuesDump) {
  const Uuid space = Uuid::random_v4();
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*fill)(catalog::AssetSummary&);
  };
  const std::vector<Case> cases = {
      {"every optional missing", [](catalog::AssetSummary&) {}},
      {"every field given",
       [](catalog::AssetSummary& c) {
         c.media_kind = catalog::MediaKind::Video;
         c.is_favorite = c.is_archived = c.is_trashed = true;
         c.rating = 5;
         c.pick_state = "picked";
         c.color_label = "red";
         c.pixel_width = 4032;
         c.pixel_height = 3024;
         // This is 2^53 + 1, which a double cannot hold: a writer that passed integers through a
         // double would print ...992 in place of ...993.
         c.duration_millis = 9'007'199'254'740'993;
         c.orientation = 6;
         // Read as Unix time this is 2024-05-01 10:20:30.123456 UTC, so all six digits of the
         // fraction are in use.
         c.captured_at = db::Timestamp(std::chrono::microseconds(1'714'558'830'123'456));
         c.latitude = 48.858222;
         c.longitude = -122.41941550000001;
         c.camera_make = "Canon";
         c.camera_model = "EOS R5";
         c.lens_make = "Canon";
         c.lens_model = "RF24-105mm F4 L IS USM";
         c.iso = 3200;
         // A whole number held in a double is dumped as 4.0, not 4, and the direct text has to
         // keep that decimal.
         c.f_number = 4.0;
         c.focal_length_mm = 105.0;
         c.source_path = "photos/2024/IMG_0001.JPG";
         c.grid_thumbnail_ready = false;
         // One microsecond more than a day before the epoch, so 1969-12-30 23:59:59.999999 in Unix
         // time. Rounding toward zero instead of down would land on the wrong day.
         c.gallery_sort_at = db::Timestamp(std::chrono::microseconds(-86'400'000'001));
       }},
      {"numbers at the edges of their forms",
       [](catalog::AssetSummary& c) {
         // Very small and very large values switch to exponent form, and negative zero keeps its
         // sign. The focal length below is the smallest positive double.
         c.latitude = 1e-7;
         c.longitude = -0.0;
         c.f_number = 1e21;
         c.focal_length_mm = 5e-324;
         // A rating of 300 does not fit in eight bits, so a narrowed field would show up as a
         // different number.
         c.rating = 300;
         c.pixel_width = -1;
         c.pixel_height = 0;
         c.iso = -5;
         c.orientation = -2;
         c.duration_millis = -1;
       }},
      {"numbers that are not finite",
       [](catalog::AssetSummary& c) {
         // JSON has no form for NaN or infinity, and the library dumps both as null. The largest
         // finite double below must still be written as a number.
         c.latitude = std::nan("");
         c.longitude = std::numeric_limits<double>::infinity();
         c.f_number = std::numeric_limits<double>::max();
         c.focal_length_mm = 0.1;
         c.rating = -3;
       }},
      {"strings that need escapes",
       [](catalog::AssetSummary& c) {
         // Quotes, backslashes and characters below 0x20 need escapes, while 0x7f, the accented
         // and Asian letters and the emoji pass through the default dump unchanged. The slash
         // further down stays unescaped too, and an empty string must not turn into null.
         c.source_path = "a \"quoted\" \\ back\tslash\n\x01\x1f\x7f.jpg";
         c.camera_make = "Zürich 日本 🙂";
         c.camera_model = "";
         c.color_label = "\b\f\r";
         c.lens_model = "/";
       }},
  };
  std::vector<catalog::AssetSummary> page;
  for (const Case& c : cases) {
    catalog::AssetSummary card = bare_card();
    c.fill(card);
    EXPECT_EQ(asset_summaries_value_text({card}, space), asset_summaries_value({card}, space).dump()) << c.name;
    page.push_back(card);
    page.push_back(card);  // a tie: the same card twice
  }
  EXPECT_EQ(asset_summaries_value_text(page, space), asset_summaries_value(page, space).dump());
  // A page without cards is an empty array, with no stray separator.
  EXPECT_EQ(asset_summaries_value_text({}, space), "[]");
}

// The byte 0xff cannot occur in UTF-8. The library's dump throws on it by default, and the direct
// writer has to throw the same type instead of letting the byte through.
TEST(PageReplyText, TextThatIsNotUtf8FailsAsTheValuesDumpDoes) {
  catalog::AssetSummary card = bare_card();
  card.source_path = "bad \xff byte";
  EXPECT_THROW((void)asset_summaries_value({card}, Uuid::random_v4()).dump(), nlohmann::json::type_error);
  EXPECT_THROW((void)asset_summaries_value_text({card}, Uuid::random_v4()), nlohmann::json::type_error);
}

TEST(PageReplyText, CatalogPagesWriteTheValuesDump) {
  BrowseCatalog catalog;
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) {
    // The values repeat on purpose: four assets share a date, the ratings alternate between 0 and
    // 1, and three have a size of 500 while three have none. The sorts below therefore meet both
    // ties and missing values.
    ids.push_back(catalog.make_asset({.timeline_at = i < 4 ? "2024-05-01 00:00:00+00" : "2024-05-02 00:00:00+00",
                                      .favorite = i == 1,
                                      .rating = i % 2,
                                      .color_label = i == 2 ? "blue" : "",
                                      .byte_length = i < 3 ? std::optional<std::int64_t>(500) : std::nullopt}));
  }
  // One asset gets a full set of metadata, with a quote and a backslash in its text and a latitude
  // small enough for exponent form.
  catalog.sql("UPDATE asset_metadata SET pixel_width = 6000, pixel_height = 4000, latitude = 0.00001, "
              "longitude = -73.98513, camera_make = 'Fuji \"X\"', lens_model = 'XF 23mm\\F2', iso = 160, "
              "f_number = 2.8, focal_length_mm = 23, captured_at = '2024-05-01 10:20:30.5+00' WHERE asset_id = $1",
              {ids[1]});
  catalog.sql("UPDATE asset_metadata SET duration_millis = 1500, orientation = 8 WHERE asset_id = $1", {ids[4]});
  const CommandContext context = catalog.context();
  struct Call {
    std::string operation;
    nlohmann::json input;
  };
  // With six assets and a limit of four, a first page leaves cards over for the second.
  std::vector<Call> calls = {{"timeline_page", {{"limit", 4}}}};
  for (std::string field : {"captured", "rating", "size", "name", "dimensions", "duration"}) {
    calls.push_back({"gallery_page", {{"request", {{"sort", {{"field", field}, {"direction", "desc"}}}, {"limit", 4}}}}});
  }
  // The call is copied, because the loop writes the cursor into its input.
  for (Call call : calls) {
    // The first page, then the page after its last card.
    for (int page = 0; page < 2; ++page) {
      // The same input goes through both entry points, and the text must equal the dump of the
      // value.
      auto value = run_operation(context, call.operation, call.input, Program::desktop);
      auto text = run_operation_text(context, call.operation, call.input, Program::desktop);
      ASSERT_TRUE(value.has_value() && text.has_value()) << call.operation << " " << call.input.dump();
      ASSERT_FALSE(value->empty()) << call.operation << " " << call.input.dump();
      EXPECT_EQ(*text, value->dump()) << call.operation << " " << call.input.dump();
      // The last card's asset id is the cursor for the next page. The timeline takes it at the top
      // level of the input, the gallery inside its request object.
      const std::string last = value->back()["identity"]["asset_id"];
      if (call.operation == "timeline_page") call.input["after"] = last;
      else call.input["request"]["after"] = last;
    }
  }
  // A failure reads as the value's failure.
  auto refused = run_operation_text(context, "timeline_page", nlohmann::json::object(), Program::desktop);
  auto refused_value = run_operation(context, "timeline_page", nlohmann::json::object(), Program::desktop);
  ASSERT_FALSE(refused.has_value());
  ASSERT_FALSE(refused_value.has_value());
  EXPECT_EQ(describe_command_error(refused.error()).message, describe_command_error(refused_value.error()).message);
}

}  // namespace
}  // namespace ambrisa::commands
