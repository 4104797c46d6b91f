/*
 * Reads edit documents and operations by three routes, straight from text, from a key-sorted JSON
 * tree and from an insertion-ordered one, and expects them to agree. on_roads turns each result
 * into a string, "ok " plus the rewritten JSON or the error text, so successes and failures are
 * compared the same way. The text route adds a line and column to its errors, which is why many
 * checks compare a prefix. A compile-time recursion takes the operation kinds through object and
 * array form; the other tests cover field order, defaults, error texts, the shared list budget and
 * the nesting limit.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ambrisa/editing/read.hpp"
#include "codecs.hpp"

namespace ambrisa::editing {
namespace {

// Writing the value back out lets two reads be compared as text, without equality operators on the
// records.
template <class T>
std::string outcome(const std::expected<T, EditingError>& read) {
  return read ? "ok " + json::write_text(*read) : read.error().text();
}

// The three roads' answers for one text: text, parsed value, buffered value.
template <class Text, class Value, class Buffered>
struct Roads {
  Text text;
  Value value;
  Buffered buffered;
};
// The text must be valid JSON, because both parse calls throw on a syntax error; text with
// trailing characters is therefore tested on the text road alone. Callers rely on the order of the
// answers: text, value, buffered.
template <class R>
std::array<std::string, 3> on_roads(const std::string& text, const R& roads) {
  return {outcome(roads.text(std::string_view(text))), outcome(roads.value(nlohmann::json::parse(text))),
          outcome(roads.buffered(nlohmann::ordered_json::parse(text)))};
}

// The template arguments are deduced from the lambdas, whose types have no names. Wrapping the
// readers this way lets on_roads serve documents and operations alike.
const Roads read_document_any{[](std::string_view t) { return read_edit_document(t); },
                              [](const nlohmann::json& v) { return read_edit_document_value(v); },
                              [](const nlohmann::ordered_json& v) { return read_edit_document_buffered(v); }};
const Roads read_operation_any{[](std::string_view t) { return read_operation(t); },
                               [](const nlohmann::json& v) { return read_operation_value(v); },
                               [](const nlohmann::ordered_json& v) { return read_operation_buffered(v); }};

// Field counts of the 49 kinds, in kind order.
constexpr std::array<std::size_t, operation_kind_count> field_counts = {
    1, 1, 3, 2, 1, 1, 1, 1, 6, 1, 1, 1, 1, 1, 1, 5, 1, 1, 1, 1, 1, 1, 4, 3, 6,
    1, 6, 1, 9, 1, 2, 9, 10, 11, 16, 20, 10, 6, 9, 1, 1, 1, 17, 1, 4, 14, 19, 21, 11};

// The kind at index I with every optional field set, so that the written
// object lists every field (writers leave some absent keys out).
template <std::size_t I>
ZevirOperation complete_kind() {
  using Kind = std::variant_alternative_t<I, ZevirOperation>;
  Kind k{};
  // A plain if would not compile here, since each branch names members that other kinds lack. For
  // the optional members, being set is what counts, so zeros and empty records are enough to get
  // the key written.
  if constexpr (std::is_same_v<Kind, operations::ColorRangeLocal>) {
    k.sample_rgb = Float3{};
    k.sample_point = Float2{};
    k.color_amount = 0.0f;
    k.additional_samples.emplace_back();
    k.spatial_mask = ZevirMaskRef{};
    k.spatial_geometry = range_geometry::Linear{};
    k.paint_source = ZevirPaintMaskSource{};
    k.hsl = Float3{};
    k.grading = ZevirLocalColorGrading{};
  } else if constexpr (std::is_same_v<Kind, operations::RangeLocal>) {
    k.luminance_trapezoid = Float4{};
    k.luminance_sample_point = Float2{};
    k.spatial_mask = ZevirMaskRef{};
    k.spatial_geometry = range_geometry::Linear{};
    k.hsl = Float3{};
    k.grading = ZevirLocalColorGrading{};
    k.paint_source = ZevirPaintMaskSource{};
  } else if constexpr (std::is_same_v<Kind, operations::Geometry>) {
    k.perspective_warp = ZevirPerspectiveWarp::projective;
  } else if constexpr (std::is_same_v<Kind, operations::LensCorrection>) {
    k.defringe = ZevirDefringeParams{};
  } else if constexpr (std::is_same_v<Kind, operations::Local>) {
    k.paint_source = ZevirPaintMaskSource{};
  } else if constexpr (std::is_same_v<Kind, operations::Retouch>) {
    k.radius_y = 0.0f;
    k.target_mask = ZevirMaskRef{};
    k.paint_source = ZevirPaintMaskSource{};
  } else if constexpr (std::is_same_v<Kind, operations::PortraitRetouch>) {
    // Must not be zero: the writer leaves out a body shape of 0, and the array built from the
    // written keys would then be one element short.
    k.body_shape = 0.5f;
  } else if constexpr (std::is_same_v<Kind, operations::DepthRelight>) {
    k.radius = 0.0f;
    k.mask = ZevirMaskRef{};
    // The writer leaves out an empty stack, a false invert and the default combine mode, so each
    // of them gets a value that is written.
    k.mask_stack.emplace_back();
    k.invert = true;
    k.combine = ZevirMaskCombineMode::add;
  } else if constexpr (std::is_same_v<Kind, operations::GeneratedPatch>) {
    k.mask = ZevirMaskRef{};
    k.negative_prompt = "";
    k.denoising_strength = 0.0f;
    k.context_margin = 0.0f;
    k.guidance_scale = 0.0f;
    k.inference_steps = 0;
    k.active_denoising_steps = 0;
  }
  return ZevirOperation{std::in_place_index<I>, std::move(k)};
}

template <std::size_t I = 0>
void check_kinds() {
  if constexpr (I < operation_kind_count) {
    using Kind = std::variant_alternative_t<I, ZevirOperation>;
    // The count does not include the "kind" tag. For hsl it covers hue, saturation and luminance,
    // which makes 3.
    EXPECT_EQ(json::Codec<Kind>::field_count(), field_counts[I]) << operation_tags[I];
    // The alternative's message name is the tag with a capital first letter.
    std::string name(operation_tags[I]);
    // This is an ASCII shift, so the tag has to begin with a lower-case letter: "hsl" becomes
    // "Hsl".
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    EXPECT_EQ(json::Codec<Kind>::name(), "ZevirOperation::" + name);

    // A written operation of the kind reads back on every road, with the same
    // index; its values in the array form read the same, and one element more
    // fails naming the field count.
    const ZevirOperation op = complete_kind<I>();
    EXPECT_EQ(operation_tag(op), operation_tags[I]);
    const std::string text = json::write_text(op);
    for (const auto& answer : on_roads(text, read_operation_any)) EXPECT_EQ(answer, "ok " + text);
    auto read = read_operation(std::string_view(text));
    // A fatal check returns before the recursive call at the end of the function, so the kinds
    // after a failing one are not checked in that run.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->index(), I);

    // The ordered type is required: plain nlohmann::json sorts keys by name, which would put the
    // values in the wrong positions. Just the outer level becomes an array; nested records stay
    // objects.
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json positional = nlohmann::ordered_json::array();
    for (const auto& [key, value] : object.items()) positional.push_back(value);  // "kind" first
    const std::string array_text = positional.dump();
    for (const auto& answer : on_roads(array_text, read_operation_any)) EXPECT_EQ(answer, "ok " + text);
    // Adds one element too many. For hsl the array is now the tag, three values and a null, and
    // the message says length 4, expected 3, because the tag is not counted.
    positional.push_back(nullptr);
    const std::string surplus = "invalid length " + std::to_string(field_counts[I] + 1) + ", expected " +
                                std::to_string(field_counts[I]) +
                                (field_counts[I] == 1 ? " element in sequence" : " elements in sequence");
    const auto answers = on_roads(positional.dump(), read_operation_any);
    // The text road appends the position to its message, so its beginning is compared. The two
    // tree roads must match in full.
    EXPECT_EQ(answers[0].substr(0, surplus.size()), surplus) << operation_tags[I];
    EXPECT_EQ(answers[1], surplus);
    EXPECT_EQ(answers[2], surplus);
    check_kinds<I + 1>();
  }
}

TEST(OperationKinds, TagIndexFieldCountAndArrayForm) {
  // The size of field_counts comes from operation_kind_count, and missing initialisers would
  // quietly become 0. This stops the build when the number of kinds changes, before the table can
  // be wrong unnoticed.
  static_assert(operation_kind_count == 49);
  check_kinds();
}

// Field order decides the array form and every recipe hash.
TEST(RecordFieldOrder, PositionalFormsPlaceEachField) {
  // The parameters are themselves in array form. The values 1 to 17 all differ, so two fields
  // swapped in the reader show up as a mismatch.
  const auto balance = read_operation(std::string_view(
      R"(["colorBalanceRgb",[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]])"));
  ASSERT_TRUE(balance) << balance.error().text();
  const auto& b = std::get<operations::ColorBalanceRgb>(*balance).params;
  const std::array<float, 17> in_order = {b.contrast,           b.grey_fulcrum,       b.saturation_global,
                                          b.saturation_shadows, b.saturation_midtones, b.saturation_highlights,
                                          b.shadows_lift,       b.midtones_power,     b.highlights_gain,
                                          b.shadows_chroma,     b.midtones_chroma,    b.highlights_chroma,
                                          b.shadows_hue,        b.midtones_hue,       b.highlights_hue,
                                          b.vibrance,           b.brilliance};
  for (std::size_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(in_order[i], static_cast<float>(i + 1)) << i;

  const auto calibration = read_operation(std::string_view(
      R"(["colorCalibration",[0.5,"cat16","rec2020_d65",3000,6500,0.7,[[1,0,0],[0,1,0],[0,0,1]],0.1,0.2,0.3,true,0.9]])"));
  ASSERT_TRUE(calibration) << calibration.error().text();
  const auto& c = std::get<operations::ColorCalibration>(*calibration).params;
  EXPECT_EQ(c.mix, 0.5f);
  EXPECT_EQ(c.method, ZevirCatMethod::cat16);
  EXPECT_EQ(c.working_space, ZevirCalibrationWorkingSpace::rec2020_d65);
  EXPECT_EQ(c.source_temperature_kelvin, 3000.0f);
  EXPECT_EQ(c.target_temperature_kelvin, 6500.0f);
  EXPECT_EQ(c.strength, 0.7f);
  EXPECT_EQ(c.channel_matrix[1][1], 1.0f);
  EXPECT_EQ(c.saturation, 0.1f);
  EXPECT_EQ(c.brightness_ev, 0.2f);
  EXPECT_EQ(c.gray, 0.3f);
  EXPECT_TRUE(c.monochrome);
  EXPECT_EQ(c.gamut_compression, 0.9f);

  const auto local = read_operation(std::string_view(
      R"(["linearGradientLocal",[0,0],[1,1],0,{},"replace","normal",null,null,[[1,1,1],[2,2,2],[3,3,3],[4,4,4],5]])"));
  ASSERT_TRUE(local) << local.error().text();
  // The grading is the ninth and last value after the tag. The optional must be filled, as the
  // text gives an array there and not null.
  const auto& g = *std::get<operations::LinearGradientLocal>(*local).grading;
  EXPECT_EQ(g.shadows[0], 1.0f);
  EXPECT_EQ(g.midtones[0], 2.0f);
  EXPECT_EQ(g.highlights[0], 3.0f);
  EXPECT_EQ(g.global[0], 4.0f);
  EXPECT_EQ(g.balance, 5.0f);
  // The array ends after five of the six grading fields, so this one takes its default. A short
  // array is accepted where the fields left over have defaults.
  EXPECT_EQ(g.blending, 50.0f);

  // Writing follows the same order.
  EXPECT_EQ(json::write_text(g, json::F32Text::shortest),
            R"({"shadows":[1.0,1.0,1.0],"midtones":[2.0,2.0,2.0],"highlights":[3.0,3.0,3.0],"global":[4.0,4.0,4.0],"balance":5.0,"blending":50.0})");
}

TEST(RecordDefaults, AbsentFieldsTakeTheirDefaults) {
  const auto mask = read_operation(std::string_view(
      R"({"kind":"restorationProtection","strength":1,"mask":{"maskBlob":"m","sourceBlob":"s","width":1,"height":1,"inputStage":"raw_mosaic","transform":{"a":1,"b":0,"c":0,"d":1,"e":10,"f":20}}})"));
  ASSERT_TRUE(mask) << mask.error().text();
  const auto& m = std::get<operations::RestorationProtection>(*mask).mask;
  EXPECT_EQ(m.feather, 0.0f);
  EXPECT_EQ(m.contrast, 1.0f);
  EXPECT_EQ(m.opacity, 1.0f);
  // None of these six is in the text; absence has to read as an empty optional and not as a
  // missing field error.
  EXPECT_FALSE(m.mask_path || m.semantic_kind || m.semantic_part || m.label || m.model_profile || m.prompt);
  EXPECT_EQ(m.transform.f, 20.0);

  // The empty array supplies no field at all, so the whole adjustment is made of defaults.
  const auto adjustment = read_operation(std::string_view(R"(["global",[]])"));
  ASSERT_TRUE(adjustment);
  const auto& a = std::get<operations::Global>(*adjustment).adjustment;
  EXPECT_EQ(a.temperature_kelvin, 5600.0f);
  EXPECT_EQ(a.vignette_style, 1u);
  // This is above 2147483647, the signed 32-bit maximum, so the seed needs an unsigned type.
  EXPECT_EQ(a.grain_seed, 2654435769u);
  EXPECT_EQ(a.grain_highlight_protection, 0.25f);
  EXPECT_EQ(a.color_transfer_target_std[0], 0.2f);

  const auto sky = read_operation(std::string_view(
      R"({"kind":"skyReplacement","skyBlob":"s","horizon":0,"rotationDegrees":0,"scale":1,"relight":0,"reflection":0,"edgeRefinement":0,"mask":["m","s",null,1,1,"raw_mosaic",[1,0,0,0,1,0]]})"));
  ASSERT_TRUE(sky) << sky.error().text();
  EXPECT_EQ(std::get<operations::SkyReplacement>(*sky).strength, 1.0f);

  const auto portrait = read_operation(std::string_view(
      R"({"kind":"portraitRetouch","skinSmoothing":1,"shineRemoval":1,"blemishRemoval":1,"eyeEnhancement":1,"teethWhitening":1,"bodyAdjustment":1,"body_contour":9,"mask":["m","s",null,1,1,"raw_mosaic",[1,0,0,0,1,0]]})"));
  ASSERT_TRUE(portrait) << portrait.error().text();
  // The text spells the key body_contour, which this record does not accept. The 9 is skipped like
  // the value of any unknown key, and the default stays.
  EXPECT_EQ(std::get<operations::PortraitRetouch>(*portrait).body_contour, 0.0f);
  EXPECT_EQ(std::get<operations::PortraitRetouch>(*portrait).body_contour_focus, 0.55f);

  const auto hsl = read_operation(std::string_view(R"({"kind":"hsl","hue":1e39,"saturation":-1e39,"luminance":0})"));
  ASSERT_TRUE(hsl);
  // 1e39 is beyond the f32 range of about 3.4e38, and narrowing it gives infinity instead of an
  // error. Reading therefore lets in values that the writers refuse.
  EXPECT_TRUE(std::isinf(std::get<operations::Hsl>(*hsl).hue));
  EXPECT_LT(std::get<operations::Hsl>(*hsl).saturation, 0);
}

constexpr std::string_view document_text = R"({
  "version": 1,
  "documentId": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "assetId": "67E5504410B1426F9247BB680E5FE0C9",
  "source": {"path": "C:\\Photos\\a.jpg", "sourceBlob": "b", "width": 4, "height": 3, "inputStage": "display_rgb"},
  "rapidBuild": "rapid-phase1-ui",
  "revision": 18446744073709551615,
  "operations": [{"kind": "hsl", "hue": 1, "saturation": 2, "luminance": 3}],
  "savedAtUnixSeconds": 1700000000
})";

std::string with(std::string_view key, std::string_view value) {
  // The ordered tree replaces a value where it stands and puts a new key last. dump() then gives
  // one line without spaces, on which the expected column 316 and the search for the operations
  // list further down both depend.
  auto doc = nlohmann::ordered_json::parse(document_text);
  if (value.empty()) {
    doc.erase(std::string(key));
  } else {
    doc[std::string(key)] = nlohmann::ordered_json::parse(value);
  }
  return doc.dump();
}

TEST(DocumentReading, TheEightFieldsOnEveryRoad) {
  const auto read = read_edit_document(document_text);
  ASSERT_TRUE(read) << read.error().text();
  // The text gives this id in upper case without hyphens; it has to come out in lower-case
  // hyphenated form.
  EXPECT_EQ(read->asset_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c9");
  EXPECT_EQ(read->source.path.text, "C:\\Photos\\a.jpg");  // kept as written
  // This is the largest u64. A road that passed it through a double would round it to 2^64 and
  // lose the value.
  EXPECT_EQ(read->revision, 18446744073709551615u);
  const std::string written = json::write_text(*read);
  for (const auto& answer : on_roads(std::string(document_text), read_document_any)) EXPECT_EQ(answer, "ok " + written);

  // Each message is compared as a prefix, so one expectation serves all three roads. 1.0 is
  // refused although it is a whole number, and 70000 because a u16 ends at 65535. The text [1]
  // counts as the array form with version alone, so it fails by its length and not by its type.
  const std::pair<std::string, std::string> failures[] = {
      {with("version", "1.0"), "invalid type: floating point `1.0`, expected u16"},
      {with("version", "70000"), "invalid value: integer `70000`, expected u16"},
      {with("revision", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("documentId", R"("67e55044")"), "UUID parsing failed: "},
      {with("operations", R"([{"kind":"hsl"}])"), "missing field `hue`"},
      {with("operations", "null"), "invalid type: null, expected a sequence"},
      {with("source", R"({"path":5})"), "invalid type: integer `5`, expected path string"},
      {with("source", R"({"path":"p","sourceBlob":"b","width":1,"height":1,"resourceDimensions":[1],"inputStage":"raw_mosaic"})"),
       "invalid length 1, expected a tuple of size 2"},
      {R"([1])", "invalid length 1, expected struct ZevirEditDocument with 8 elements"},
      {"5", "invalid type: integer `5`, expected struct ZevirEditDocument"},
  };
  for (const auto& [text, message] : failures) {
    for (const auto& answer : on_roads(text, read_document_any)) EXPECT_EQ(answer.substr(0, message.size()), message) << text;
  }
  // Missing fields: the first in declaration order.
  auto missing = nlohmann::ordered_json::parse(document_text);
  missing.erase("rapidBuild");
  missing.erase("revision");
  for (const auto& answer : on_roads(missing.dump(), read_document_any)) {
    EXPECT_EQ(answer.substr(0, 26), "missing field `rapidBuild`");
  }
  // Other keys are skipped; an empty operation list and any version read.
  EXPECT_TRUE(read_edit_document(with("operations", "[]")));
  EXPECT_TRUE(read_edit_document(with("version", "7")));
  EXPECT_TRUE(read_edit_document(with("note", R"({"x":[1,2]})")));
}

TEST(DocumentReading, TextPositionsAndTrailingCharacters) {
  const std::string text(document_text);
  EXPECT_TRUE(read_edit_document(std::string_view(text + " \n\t\r ")));
  EXPECT_EQ(read_edit_document(std::string_view(text + " {}")).error().text(), "trailing characters at line 10 column 3");
  // An operation's failure is reported where its reading stopped in the text.
  const auto bad = read_edit_document(with("operations", R"([{"kind":"hsl","hue":true}])"));
  ASSERT_FALSE(bad);
  // The value true ends at column 314 and the operation's closing brace is at 315, so column 316
  // lies just past the whole operation and does not point at the bad value.
  EXPECT_EQ(bad.error().text(), "invalid type: boolean `true`, expected f32 at line 1 column 316");
}

// Growing lists share one element budget per read: a document whose lists
// hold one element more than the budget is refused at the element that
// crosses it, while one that fills the budget exactly reads.
TEST(DocumentReading, ListElementsBeyondTheBudgetAreRefused) {
  // The operation list holds one element; the noise list fills the rest.
  const auto document_with_noise = [](std::size_t noise_elements) {
    std::string zeros;
    // Room for one digit per element and the commas between them, so the string of about 32 MB is
    // not reallocated while it grows.
    zeros.reserve(noise_elements * 2);
    for (std::size_t i = 0; i < noise_elements; ++i) zeros += i == 0 ? "0" : ",0";
    std::string document = with("operations", "[]");
    const std::string_view list = R"("operations":[)";
    // The operation is spliced in as raw text after the opening bracket, so the millions of zeros
    // never pass through a JSON tree. noiseB is empty and uses none of the budget.
    document.insert(document.find(list) + list.size(),
                    R"({"kind":"rawDenoise","profile":{"profileId":"p","cfaLayout":"bayer","cfaWidth":2,)"
                    R"("cfaHeight":2,"isoMin":100,"isoMax":200,"noiseA":[)" +
                        zeros + R"(],"noiseB":[],"modelProfile":"m"}})");
    return document;
  };
  constexpr std::size_t budget = 16777216;  // 2^24 elements
  const std::string message = "too many list elements: a document holds at most 16777216";
  // One operation and budget - 1 noise values make exactly 16777216 elements. Neither list reaches
  // the budget alone, so this also fixes that the count is shared; the refused document below has
  // one noise value more.
  const auto full = read_edit_document(std::string_view(document_with_noise(budget - 1)));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(std::get<operations::RawDenoise>(full->operations.at(0)).profile.noise_a.size(), budget - 1);
  const auto over = read_edit_document(std::string_view(document_with_noise(budget)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text().substr(0, message.size()), message);
}

// Range geometries nest: the 128-level limit holds on every road.
std::string geometry_document(int composites, int padding) {
  std::string geometry;
  // Each composite opens three levels: its own object, the components list and the component
  // object. The second loop must run equally often to close them again.
  for (int i = 0; i < composites; ++i) geometry += R"({"kind":"composite","components":[{"geometry":)";
  // pad is not a key of the linear geometry, so its value is skipped, but its brackets still have
  // to count towards the limit.
  geometry += R"({"kind":"linear","start":[0,0],"end":[1,1],"pad":)" + std::string(padding, '[') + "0" +
              std::string(padding, ']') + "}";
  for (int i = 0; i < composites; ++i) geometry += R"(,"combine":"add"}]})";
  return with("operations", R"([{"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":{},"spatialGeometry":)" +
                                geometry + "}]");
}

int nesting(std::string_view text) {
  // Counts brackets without using the readers, so the depth worked out by hand in the test is
  // confirmed independently of the code being tested.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped. Otherwise an escaped quote would end the
      // string early, and brackets inside it would be counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

TEST(DocumentReading, NestingLimitOnEveryRoad) {
  // document, operations, operation, geometry: 4; each composite adds 3; the pad fills the rest.
  const std::string at_limit = geometry_document(40, 128 - 4 - 120);
  // 40 composites give 120 levels, 124 with the four outer ones. Four pad brackets bring the first
  // text to 128, and the fifth one here makes 129.
  const std::string beyond = geometry_document(40, 128 - 4 - 120 + 1);
  ASSERT_EQ(nesting(at_limit), 128);
  ASSERT_EQ(nesting(beyond), 129);
  for (const auto& answer : on_roads(at_limit, read_document_any)) EXPECT_EQ(answer.substr(0, 2), "ok");
  for (const auto& answer : on_roads(beyond, read_document_any)) {
    EXPECT_EQ(answer.substr(0, 24), "recursion limit exceeded");
  }
  // Far deeper values, which only the parsed roads can carry, fail the same way.
  const std::string very_deep = geometry_document(400, 0);
  const auto value = read_edit_document_value(nlohmann::json::parse(very_deep));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "recursion limit exceeded");
  EXPECT_EQ(read_edit_document_buffered(nlohmann::ordered_json::parse(very_deep)).error().text(), "recursion limit exceeded");
}

}  // namespace
}  // namespace ambrisa::editing
