/*
 * Checks that operation JSON is accepted or refused alike however it reaches the reader, by
 * driving four data tables through a single runner. A test hands its rows to the runner, which
 * expands placeholders, works out the wanted string, reads the input on the roads the row permits
 * and compares strings. A successful read is written back to text before comparing, so two
 * spellings of an operation match when they write out the same. The helpers keep no state between
 * rows, so a row can be added or moved without touching its neighbours.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/read.hpp"
#include "codecs.hpp"

// One table of operation texts, read on the three roads: JSON text, a parsed
// value and a buffered value. Each road gives the same value or the same
// message; only the text road adds " at line L column C".
namespace ambrisa::editing {
namespace {

// A minimal mask reference and adjustment, put in place of $M and $A.
constexpr std::string_view mask_text =
    R"({"maskBlob":"m","sourceBlob":"s","width":4,"height":3,"inputStage":"linear_rgb","transform":[1,0,0,0,1,0]})";

// One left-to-right pass that copies the text and swaps the two placeholders for JSON. Inserted
// text goes straight to the output and is not scanned again. For example `["local",$M,$A]` becomes
// `["local",{"maskBlob":...},{}]`. The placeholders stand outside quotes in the tables because
// each is replaced by a whole JSON object.
std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes before the look-ahead, so a `$` at the very end is not read past. A
    // `$` followed by another character falls through to the last branch and is copied unchanged.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'M') {
      out += mask_text;
      // Steps over the letter after `$`; without this the `M` would be copied behind the inserted
      // object and spoil the JSON.
      ++i;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == 'A') {
      // An empty object is enough for an adjustment because its members may all be absent. Rows
      // that use it and expect a value depend on that.
      out += "{}";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Bit flags, so a row can name a set of roads in one number. 7 is 1 + 2 + 4, and 5 is 1 + 4, which
// leaves out the parsed value. The rows marked `ordered_roads` are those expecting a duplicate
// field message, since that message needs a form in which the repeated member is still present. A
// new road needs its own bit, a place in `all_roads`, a case in `read_on` and an entry in the loop
// in `run`.
enum Roads : unsigned { text_road = 1, value_road = 2, buffered_road = 4, all_roads = 7, ordered_roads = 5 };

// "ok <compact text>" or the message (the text road's with its position).
std::string outcome(const std::expected<ZevirOperation, EditingError>& read) {
  // Values are compared through their written form, so the table needs no equality operator on the
  // operation type. The "ok " prefix keeps a written value apart from a message and is what `run`
  // looks for when it checks that an expected text was itself readable. A difference that the
  // writer does not put into the text would not show up here.
  return read ? "ok " + json::write_text(*read) : read.error().text();
}

// Takes one road, not a combination: a mask such as `all_roads` would land in the default branch
// and be read as buffered. The text must be well-formed JSON, because two of the branches parse it
// before the operation reader sees it. The tables therefore cover faults of shape, type and range,
// not of syntax.
std::string read_on(Roads road, const std::string& text) {
  switch (road) {
    case text_road: return outcome(read_operation(std::string_view(text)));
    // nlohmann::json keeps object members sorted by name and one value per name, so the written
    // order and any repeats are gone before the operation reader starts. On malformed text this
    // parse throws instead of giving an outcome to compare.
    case value_road: return outcome(read_operation_value(nlohmann::json::parse(text)));
    // Parses into a generic ordered value first and reads the operation from that. The duplicate
    // rows run here too, so the buffered value has to keep repeated names. The parse result is
    // dereferenced without a check, which makes well-formed input a precondition.
    default: return outcome(read_operation_buffered(*json::read_text<nlohmann::ordered_json>(text)));
  }
}

// One row of a table. Both texts are views of string literals, which outlive the test, so nothing
// is copied until `run` expands them. Leaving out the third member selects all roads.
struct Case {
  std::string_view input;
  // An error message, or an operation text that reads to the same value.
  std::string_view expected;
  // The parsed-value road sees neither member order nor repeated names.
  unsigned roads = all_roads;
};

// Works out the wanted string once per row, then tries the permitted roads against it. Mismatches
// are reported with EXPECT, so the remaining roads and rows still run and one pass shows each
// failing input. The exception is an expected text that cannot be read: that ends the call and
// skips the rest of the table.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) {
    const std::string input = expand(c.input);
    // The first character decides what the expectation is: `{` or `[` opens an operation text,
    // anything else is a message. This works because the messages in the tables start with a
    // letter; a message starting with a bracket would be parsed as JSON. Testing for empty first
    // keeps the index in range.
    const bool is_value = !c.expected.empty() && (c.expected[0] == '{' || c.expected[0] == '[');
    // An expected operation goes through the text road and is written out again, so a row may
    // spell it in whichever form is shorter. `["hsl",0,0,0]` can thus stand for an object with
    // named members. Placeholders are expanded here as well, while a message is taken literally.
    const std::string want = is_value ? read_on(text_road, expand(c.expected)) : std::string(c.expected);
    if (is_value) {
      // Without this check, an expected text with a mistake in it would yield an error message,
      // and an input failing in the same way could match it and pass. Requiring "ok " makes sure
      // the comparison is between two values.
      ASSERT_EQ(want.substr(0, 3), "ok ") << c.expected << ": " << want;
    }
    for (Roads road : {text_road, value_road, buffered_road}) {
      // A road whose bit is not set in the row is skipped. With `ordered_roads`, 5 & 2 is 0, so
      // the parsed value is left out.
      if (!(c.roads & road)) continue;
      const std::string got = read_on(road, input);
      // The text road appends a position to its messages, so only a prefix can be compared. " at
      // line " has 9 characters: for "missing field `hue`", which has 19, the first 28 are
      // compared. The line and column numbers stay unchecked, but the message must end exactly
      // where the position begins, so a longer message with the same start fails. If the result is
      // shorter than that, `substr` returns what there is and the comparison fails normally.
      if (road == text_road && !is_value) {
        // Positions on text only.
        EXPECT_EQ(got.substr(0, want.size() + 9), want + " at line ") << input;
      } else {
        // Values on all roads and messages on the two roads without positions must match in full.
        // A stray position added by one of those roads would therefore fail here.
        EXPECT_EQ(got, want) << "road " << road << ": " << input;
      }
    }
  }
}

// Covers the rules shared by the operations: where the tag may stand, how names are matched, and
// how the object and array forms relate. In an object the tag may come after other members,
// unknown members such as `note` are skipped, and names are case-sensitive, so `Hue` leaves `hue`
// missing. In an array the tag comes first and is not counted in the lengths that messages give.
TEST(OperationReading, TagsAndTheObjectAndArrayForms) {
  // The length in a "too short" message is the zero-based place of the first absent field that has
  // no array default, not the number of elements given. `["colorGrading",a,b,c]` has three fields;
  // place 3 falls back to a default, place 4 does not, so the message says 4. Too many elements
  // give the real count and a different ending, "expected 3 elements in sequence". For range
  // checks, 4294967296 is one more than a u32 can hold, and 8.0 is refused for an integer although
  // it is whole.
  const Case cases[] = {
      {R"({"kind":"hsl","hue":0,"saturation":0,"luminance":0,"note":[1,2]})", R"(["hsl",0,0,0])"},
      {R"({"luminance":0,"kind":"hsl","saturation":0,"hue":0})", R"(["hsl",0,0,0])"},
      {R"({"kind":"hsl","hue":1,"hue":2,"saturation":0,"luminance":0})", "duplicate field `hue`", ordered_roads},
      {R"({"kind":"hsl","kind":"hsl","hue":1,"saturation":0,"luminance":0})", "duplicate field `kind`",
       ordered_roads},
      {R"({"kind":"hsl","Hue":1,"saturation":0,"luminance":0})", "missing field `hue`"},
      {R"({"kind":"hsl","hue":true,"saturation":0})", "invalid type: boolean `true`, expected f32"},
      {R"({"kind":"hsl","hue":null,"saturation":0,"luminance":0})", "invalid type: null, expected f32"},
      {R"({"kind":"hsl","hue":"5","saturation":0,"luminance":0})", "invalid type: string \"5\", expected f32"},
      {R"(["hsl",1,2])", "invalid length 2, expected struct variant ZevirOperation::Hsl with 3 elements"},
      {R"(["hsl",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["global"])", "invalid length 0, expected struct variant ZevirOperation::Global with 1 element"},
      {R"(["global",{},{}])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"global"})", "missing field `adjustment`"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("hsl")", "invalid type: string \"hsl\", expected internally tagged enum ZevirOperation"},
      {R"(null)", "invalid type: null, expected internally tagged enum ZevirOperation"},
      {R"({"kind":"Global","adjustment":{}})",
       "unknown variant `Global`, expected one of `global`, `curve`, `hsl`, `whiteBalancePicker`, `hslMixer`, "
       "`pointColor`, `colorHarmonizer`, `blackWhiteMix`, `colorGrading`, `colorBalanceRgb`, `toneEqualizer`, "
       "`contrastEqualizer`, `colorCalibration`, `colorPrimaries`, `drawLayer`, `externalEditBase`, `filmGrain`, "
       "`colorTransfer`, `diffuseSharpen`, `captureSharpen`, `profiledDenoise`, `rawDenoise`, "
       "`restorationProtection`, `lut3d`, `geometry`, `perspectiveTransform`, `lensCorrection`, `cameraProfile`, "
       "`detail`, `highlightReconstruction`, `flatField`, `local`, `linearGradientLocal`, `radialGradientLocal`, "
       "`rangeLocal`, `colorRangeLocal`, `depthRangeLocal`, `lensBlur`, `retouch`, `autoEnhance`, `hdrToneMap`, "
       "`sceneToneMap`, `portraitRetouch`, `atmosphere`, `atmosphereLocal`, `depthRelight`, `skyReplacement`, "
       "`generatedPatch`, `generatedCanvas`"},
      // Value kinds: integers refuse fractions, floats take anything numeric.
      {R"({"kind":"hsl","hue":5,"saturation":-5,"luminance":1e39})", R"(["hsl",5.0,-5.0,1e39])"},
      {R"({"kind":"externalEditBase","artifactId":"67e55044-10b1-426f-9247-bb680e5fe0c8","outputBlob":"o","width":8.0,"height":1})",
       "invalid type: floating point `8.0`, expected u32"},
      {R"({"kind":"externalEditBase","artifactId":"67e55044-10b1-426f-9247-bb680e5fe0c8","outputBlob":"o","width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"externalEditBase","artifactId":5,"outputBlob":"o","width":1,"height":1})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"(["externalEditBase","67e55044-10b1-426f-9247-bb680e5fe0c8","o",4,3])",
       "invalid type: integer `4`, expected path string"},
      {R"(["externalEditBase","67e55044-10b1-426f-9247-bb680e5fe0c8","o"])",
       "invalid length 3, expected struct variant ZevirOperation::ExternalEditBase with 5 elements"},
      // Tuples.
      {R"({"kind":"whiteBalancePicker","point":[0.5],"radius":1})", "invalid length 1, expected an array of length 2"},
      {R"({"kind":"whiteBalancePicker","point":[0.5,0.5,0.5],"radius":1})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"whiteBalancePicker","point":{"x":0.5,"y":0.5},"radius":1})",
       "invalid type: map, expected an array of length 2"},
      {R"({"kind":"blackWhiteMix","channels":[1,2,3,4,5,6,7]})", "invalid length 7, expected an array of length 8"},
      // Defaults fill absent fields only; the array form may end at defaulted fields alone.
      {R"({"kind":"colorGrading","shadows":[0,0,0],"midtones":[0,0,0],"highlights":[0,0,0],"balance":1})",
       R"(["colorGrading",[0,0,0],[0,0,0],[0,0,0],[0,0,0],1,50])"},
      {R"({"kind":"colorGrading","shadows":[0,0,0],"highlights":[0,0,0]})", "missing field `midtones`"},
      {R"(["colorGrading",[0,0,0],[0,0,0],[0,0,0]])",
       "invalid length 4, expected struct variant ZevirOperation::ColorGrading with 6 elements"},
      {R"(["colorGrading",[0,0,0],[0,0,0],[0,0,0],[0,0,0],1])",
       R"(["colorGrading",[0,0,0],[0,0,0],[0,0,0],[0,0,0],1,50])"},
      {R"({"kind":"colorGrading","shadows":[0,0,0],"midtones":[0,0,0],"highlights":[0,0,0],"global":null,"balance":1})",
       "invalid type: null, expected an array of length 3"},
  };
  // Some rows hold more than one fault, and their message fixes which is reported. A wrong type
  // wins over a missing field: the `hue` given as `true` is reported although `luminance` is
  // absent as well. Among missing fields the declared order counts, not the alphabet: with
  // `midtones` and `balance` both absent, `midtones` is named.
  run(cases);
}

// Many fields answer to two spellings, such as `rawDetail` and `raw_detail`. Both feed one field,
// so giving the two together is a duplicate, reported under the camelCase name whichever came
// first. The second spelling exists field by field: `sharpening_radius` is treated as unknown, and
// its 9 appears nowhere in the expected `detail` array. Enum values get no such second spelling,
// so `content_aware` is read and `contentAware` refused.
TEST(OperationReading, SecondKeysAndArrayPlaces) {
  // A nullable field may be left out of an object yet still be needed as a place in an array. The
  // `depthRangeLocal` object omits its third field and reads as null there, while
  // `["depthRangeLocal",null,"d"]` stops at place 2. Other places do have array defaults:
  // `["lut3d","l"]` passes place 1 and stops at 2. A default is not a licence for null either:
  // null at place 5 of `generatedPatch`, where an absent member gives 1, is an error. Changing a
  // field's order or default shifts these numbers.
  const Case cases[] = {
      {R"({"kind":"detail","sharpening":1,"sharpening_mask":2,"luminance_noise_reduction":3,"color_noise_reduction":4,"raw_detail":5,"super_resolution":6,"sharpening_radius":9})",
       R"(["detail",1,2,1,25,3,4,5,6,1])"},
      {R"({"kind":"detail","sharpening":1,"rawDetail":1,"raw_detail":2})", "duplicate field `rawDetail`",
       ordered_roads},
      {R"({"kind":"detail","superResolution":true})", "invalid type: boolean `true`, expected f32"},
      {R"(["detail",1,2,3,4,5,6,7,8,9,10])", "invalid length 10, expected 9 elements in sequence"},
      {R"({"kind":"depthRangeLocal","depth_range":[0,1],"depth_blob":"d","feather":0,"adjustment":$A})",
       R"(["depthRangeLocal",null,"d",null,[0,1],0,$A])"},
      {R"({"kind":"depthRangeLocal","depthRange":[0,1],"depth_range":[0,1]})", "duplicate field `depthRange`",
       ordered_roads},
      {R"(["depthRangeLocal",null,"d"])",
       "invalid length 2, expected struct variant ZevirOperation::DepthRangeLocal with 10 elements"},
      {R"(["depthRangeLocal",null,"d",null,[0,1],0,$A,true,"add"])",
       R"({"kind":"depthRangeLocal","depthBlob":"d","depthRange":[0,1],"feather":0,"adjustment":$A,"invert":true,"combine":"add"})"},
      {R"(["lensBlur","d"])", "invalid length 2, expected struct variant ZevirOperation::LensBlur with 6 elements"},
      {R"({"kind":"lensBlur","depthBlob":"d","radius":12,"feather":0,"bokeh":0})", "missing field `focusDepth`"},
      {R"({"kind":"lut3d","lut_blob":"l","strength":1})", R"(["lut3d","l",null,1])"},
      {R"(["lut3d","l"])", "invalid length 2, expected struct variant ZevirOperation::Lut3d with 3 elements"},
      {R"(["geometry",0,false,false,[0,0,0,0,0,0,0,0]])", "invalid type: integer `0`, expected an array of length 4"},
      {R"(["geometry"])", "invalid length 0, expected struct variant ZevirOperation::Geometry with 6 elements"},
      {R"({"kind":"geometry","rotation_degrees":0,"flipHorizontal":false,"flipVertical":false,"perspective":[0,0,0,0,0,0,0,0],"perspectiveWarp":"constrainedProjective"})",
       R"(["geometry",null,0,false,false,[0,0,0,0,0,0,0,0],"constrainedProjective"])"},
      {R"({"kind":"geometry","rotationDegrees":0,"flipHorizontal":1,"flipVertical":false,"perspective":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"geometry","perspectiveWarp":"Bilinear"})",
       "unknown variant `Bilinear`, expected one of `bilinear`, `projective`, `constrainedProjective`"},
      {R"(["lensCorrection",null,null,1,2])",
       "invalid length 4, expected struct variant ZevirOperation::LensCorrection with 6 elements"},
      {R"(["lensCorrection",null,null,1,2,3])",
       R"({"kind":"lensCorrection","distortion":1,"chromatic_aberration":2,"vignette":3})"},
      {R"(["lensCorrection"])", "invalid length 0, expected struct variant ZevirOperation::LensCorrection with 6 elements"},
      {R"({"kind":"retouch","mode":"content_aware","source_point":[1,2],"targetPoint":[0,0],"radius":1,"feather":0,"opacity":1})",
       R"(["retouch","content_aware",[1,2],[0,0],1,null,0,1])"},
      {R"(["retouch","heal",[0,0],[0,0],1])",
       "invalid length 5, expected struct variant ZevirOperation::Retouch with 9 elements"},
      {R"({"kind":"retouch","mode":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"retouch","mode":"contentAware"})",
       "unknown variant `contentAware`, expected one of `clone`, `heal`, `content_aware`"},
      {R"({"kind":"retouch","mode":{"heal":{}},"sourcePoint":[0,0],"targetPoint":[0,0],"radius":1,"feather":0,"opacity":1,"paint_source":7})",
       R"(["retouch","heal",[0,0],[0,0],1,null,0,1])"},
      {R"(["portraitRetouch",null,null,1])",
       "invalid length 4, expected struct variant ZevirOperation::PortraitRetouch with 17 elements"},
      {R"({"kind":"portraitRetouch","faceIndex":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"portraitRetouch","face_index":1,"faceIndex":1})", "duplicate field `faceIndex`", ordered_roads},
      {R"({"kind":"portraitRetouch","skinSmoothing":1,"shineRemoval":1,"blemishRemoval":1,"eyeEnhancement":1,"teethWhitening":1,"bodyAdjustment":1,"mask":null})",
       "invalid type: null, expected struct ZevirMaskRef"},
      {R"(["skyReplacement","s",null,0,0,1,0,0,0,0,1,0,0,0,0,0,"cover",false,"replace"])",
       "invalid length 18, expected struct variant ZevirOperation::SkyReplacement with 19 elements"},
      {R"({"kind":"skyReplacement","sky_blob":"s","horizon":0,"rotation_degrees":0,"scale":1,"relight":0,"reflection":0,"edge_refinement":0,"mask":$M})",
       R"(["skyReplacement","s",null,0,0,1,0,0,0,0,1,0,0,0,0,0,"cover",false,"replace",$M])"},
      {R"({"kind":"skyReplacement","fitMode":"Contain"})", "unknown variant `Contain`, expected `cover` or `contain`"},
      {R"({"kind":"depthRelight","depthBlob":"d","amount":1,"lightPosition":[0,0,1],"softness":0,"warmthNear":0,"warmthFar":0,"brightnessNear":0,"brightnessFar":0,"maskStack":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"depthRelight","lightPosition":[0,0],"light_position":[0,0,0]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"kind":"generatedPatch","patchBlob":"p","maskBlob":"m","model_profile":"x"})",
       R"(["generatedPatch",null,"p",null,"m",null,1,false,"replace",null,null,null,null,null,null,null,null,"x"])"},
      {R"(["generatedPatch",null,"p",null,"m",null])",
       "invalid length 8, expected struct variant ZevirOperation::GeneratedPatch with 21 elements"},
      {R"(["generatedPatch",null,"p",null,"m",null,1,false,"replace",null])",
       "invalid length 12, expected struct variant ZevirOperation::GeneratedPatch with 21 elements"},
      {R"(["generatedPatch",null,"p",null,"m",null,null,false,"replace",null,null,null,null,null,null,null,null,"x"])",
       "invalid type: null, expected f32"},
      {R"({"kind":"generatedPatch","inferenceSteps":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"generatedPatch","inferenceSteps":30.5})", "invalid type: floating point `30.5`, expected u8"},
      {R"({"kind":"generatedPatch","modelProfile":"a","model_profile":"a"})", "duplicate field `modelProfile`",
       ordered_roads},
      {R"({"kind":"generatedPatch","patchBlob":"p","maskBlob":"m","modelProfile":"x","negative_prompt":"n","seed":18446744073709551615})",
       R"(["generatedPatch",null,"p",null,"m",null,1,false,"replace",null,null,null,null,18446744073709551615,null,null,null,"x"])"},
      {R"(["generatedCanvas","p"])",
       "invalid length 4, expected struct variant ZevirOperation::GeneratedCanvas with 11 elements"},
      {R"(["generatedCanvas","p",null,1,0,[1,1,2,2,[0,0]],null,null])",
       "invalid length 7, expected struct variant ZevirOperation::GeneratedCanvas with 11 elements"},
      {R"({"kind":"generatedCanvas","patchBlob":"p","modelProfile":"x","canvas":null})",
       "invalid type: null, expected struct ZevirGeneratedCanvas"},
  };
  // A row with two faults can run on all roads when the same fault comes first in both written and
  // sorted order. `lightPosition` with two numbers sorts before `light_position`, since `P` is
  // below `_`, so its length error precedes the duplicate either way. Likewise `flipHorizontal`
  // comes before the empty `perspective` in both orders.
  run(cases);
}

// Covers the operations that apply an adjustment to part of the image. They share many field names
// but not all of them, and a name one operation lacks is skipped without looking at its value.
// `linearGradientLocal` thus accepts `mask` as 5 and `invert` as a string, while a null
// `restorationProtection`, which it does have, is an error. Moving such a field into a shared set
// would turn the skipped rows into failures.
TEST(OperationReading, LocalAdjustments) {
  // The `luminance_trapezoid` row uses three numbers on purpose: the real field,
  // `luminanceTrapezoid`, needs four, so reading without error shows the snake_case name was
  // skipped. The `colorRangeLocal` rows trace the array defaults. Places 0 to 9 have them, so the
  // bare tag reports length 10; with 11 fields it reports 11; with 14 fields, place 14 is filled
  // by its default and the message says 15, the place of the adjustment.
  const Case cases[] = {
      {R"({"kind":"local","mask":$M,"adjustment":$A})", R"(["local",$M,$A])"},
      {R"(["local",$M])", "invalid length 1, expected struct variant ZevirOperation::Local with 9 elements"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"hsl":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"hsl":null})", R"(["local",$M,$A])"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"combine":"add","combine":"add"})", "duplicate field `combine`",
       ordered_roads},
      {R"({"kind":"linearGradientLocal","start":[0,0],"end":[1,1],"feather":3,"adjustment":$A,"restorationProtection":null})",
       "invalid type: null, expected f32"},
      {R"({"kind":"linearGradientLocal","start":[0,0],"end":[1,1],"feather":3,"adjustment":$A,"mask":5,"invert":"x","paintSource":[]})",
       R"(["linearGradientLocal",[0,0],[1,1],3,$A])"},
      {R"(["linearGradientLocal",[0,0],[1,1],3])",
       "invalid length 3, expected struct variant ZevirOperation::LinearGradientLocal with 10 elements"},
      {R"(["radialGradientLocal",[0,0],[1,1],3])",
       "invalid length 4, expected struct variant ZevirOperation::RadialGradientLocal with 11 elements"},
      {R"({"kind":"radialGradientLocal","center":[0,0]})", "missing field `radius`"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"blendMode":"softLight"})",
       "unknown variant `softLight`, expected one of `normal`, `multiply`, `screen`, `overlay`, `soft_light`, `add`, "
       "`subtract`"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"invert":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"curve":5,"mask":5})",
       R"(["rangeLocal",null,[0,1],null,null,0,1,$A])"},
      {R"({"kind":"rangeLocal","luminance_range":[0,1],"luminanceRange":[0,1]})", "duplicate field `luminanceRange`",
       ordered_roads},
      {R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"luminance_trapezoid":[1,2,3]})",
       R"(["rangeLocal",null,[0,1],null,null,0,1,$A])"},
      {R"({"kind":"rangeLocal","luminanceTrapezoid":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"kind":"rangeLocal","amount":null})", "invalid type: null, expected f32"},
      {R"(["rangeLocal",null])", "invalid length 1, expected struct variant ZevirOperation::RangeLocal with 16 elements"},
      {R"(["rangeLocal",null,[0,1]])",
       "invalid length 4, expected struct variant ZevirOperation::RangeLocal with 16 elements"},
      {R"(["rangeLocal",null,[0,1],null,null,0,1])",
       "invalid length 6, expected struct variant ZevirOperation::RangeLocal with 16 elements"},
      {R"({"kind":"colorRangeLocal","hue_center":30,"hueWidth":10,"saturation_range":[0,1],"feather":0,"adjustment":$A,"additionalSamples":[]})",
       R"(["colorRangeLocal",null,null,null,null,[],null,null,null,null,null,30,10,[0,1],0,1,$A])"},
      {R"({"kind":"colorRangeLocal","hueCenter":1,"hue_center":1})", "duplicate field `hueCenter`", ordered_roads},
      {R"({"kind":"colorRangeLocal","additionalSamples":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"colorRangeLocal","additionalSamples":[[[1,2,3]]]})",
       "invalid length 1, expected struct ZevirColorRangeSample with 2 elements"},
      {R"({"kind":"colorRangeLocal","additionalSamples":[5]})",
       "invalid type: integer `5`, expected struct ZevirColorRangeSample"},
      {R"({"kind":"colorRangeLocal","saturationRange":null})", "invalid type: null, expected an array of length 2"},
      {R"(["colorRangeLocal",null,null,null,null,[],null,null,null,null,null,1,2,[0,1],0])",
       "invalid length 15, expected struct variant ZevirOperation::ColorRangeLocal with 20 elements"},
      {R"(["colorRangeLocal",null,null,null,null,[],null,null,null,null,null,1])",
       "invalid length 11, expected struct variant ZevirOperation::ColorRangeLocal with 20 elements"},
      {R"(["colorRangeLocal"])",
       "invalid length 10, expected struct variant ZevirOperation::ColorRangeLocal with 20 elements"},
  };
  // Null is judged per field here: `hsl` on `local` takes null as absent, whereas
  // `additionalSamples`, `amount` and `saturationRange` refuse it with the type they want. The
  // `amount` left out of the range rows shows up as 1 in the expected arrays.
  run(cases);
}

// Follows the same rules down into records held by an operation, where the fault must be reported
// with the inner type's name and its own element count. An inner fault is met before the outer
// record is checked for missing fields: a mask holding just `"inputStage":2` reports the integer,
// not the absent blobs. The prompt row expecting "missing field `maskBlob`" shows the reverse,
// that the prompt itself was read although its `value` comes before its `kind`.
TEST(OperationReading, NestedRecords) {
  // Nested tags are looser than the operation's own. A prompt or range geometry takes a zero-based
  // index, so `[2,[0,0,1,1]]` is a box and `"kind":2` a composite, while 3 is outside 0 <= i < 3;
  // at the top, `"kind":5` is a type error. Plain enums take a name or an object with the name as
  // its member, such as `{"red":null}`, but no number. Elements are read before a list's length is
  // judged: in the mixer row with one channel `[1,2]`, the inner length 2 is reported, not the
  // list's own length of 1.
  const Case cases[] = {
      // Mask references.
      {R"({"kind":"restorationProtection","mask":["m","s"],"strength":1})",
       "invalid length 3, expected struct ZevirMaskRef with 17 elements"},
      {R"({"kind":"restorationProtection","mask":["m","s",null,4,3,"linear_rgb",[1,0,0,0,1,0]],"strength":1})",
       R"({"kind":"restorationProtection","mask":$M,"strength":1})"},
      {R"({"kind":"restorationProtection","mask":{"maskBlob":"m","sourceBlob":"s","height":3,"transform":[1,0,0,0,1,0]},"strength":1})",
       "missing field `width`"},
      {R"({"kind":"restorationProtection","mask":{"maskBlob":"m","sourceBlob":"s","width":1.5},"strength":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"restorationProtection","mask":{"inputStage":2},"strength":1})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"restorationProtection","mask":{"inputStage":{"linear_rgb":null},"maskBlob":"m","sourceBlob":"s","width":4,"height":3,"transform":[1,0,0,0,1,0],"combine":7},"strength":1})",
       R"({"kind":"restorationProtection","mask":$M,"strength":1})"},
      {R"({"kind":"restorationProtection","mask":{"semanticKind":"Sky"},"strength":1})",
       "unknown variant `Sky`, expected one of `subject`, `background`, `sky`, `person`, `face`, `hair`, `depth`, "
       "`buildings`, `vehicles`, `water`, `plants`, `mountains`, `natural_ground`, `artificial_ground`"},
      {R"({"kind":"restorationProtection","mask":{"transform":{"a":1,"b":0,"c":0,"d":1,"e":0}},"strength":1})",
       "missing field `f`"},
      {R"({"kind":"restorationProtection","mask":{"feather":null},"strength":1})", "invalid type: null, expected f32"},
      {R"({"kind":"atmosphereLocal","params":[1,2,3,4],"mask":$M})",
       R"({"kind":"atmosphereLocal","params":{"fog":1,"glow":2,"warmth":3,"depth":4,"rays":0,"rayLength":55,"rayPosition":[0.5,0.35]},"mask":$M})"},
      {R"(["atmosphereLocal",[1,2,3,4]])",
       "invalid length 1, expected struct variant ZevirOperation::AtmosphereLocal with 4 elements"},
      {R"({"kind":"atmosphere","params":[1,2,3]})", "invalid length 3, expected struct ZevirAtmosphereParams with 7 elements"},
      // Prompts.
      {R"({"kind":"restorationProtection","mask":{"prompt":{"value":[0,0,1,1],"kind":"box"}},"strength":1})",
       "missing field `maskBlob`"},
      {R"({"kind":"restorationProtection","mask":{"prompt":{"kind":"point"}},"strength":1})", "missing field `value`"},
      {R"({"kind":"restorationProtection","mask":{"prompt":{"kind":"box","value":[0,0,1]}},"strength":1})",
       "invalid length 3, expected an array of length 4"},
      {R"({"kind":"restorationProtection","mask":{"prompt":{"kind":"points","value":{"points":[]}}},"strength":1})",
       "missing field `labels`"},
      {R"({"kind":"restorationProtection","mask":{"prompt":[2,[0,0,1,1]],"maskBlob":"m","sourceBlob":"s","width":4,"height":3,"inputStage":"linear_rgb","transform":[1,0,0,0,1,0]},"strength":1})",
       R"({"kind":"restorationProtection","mask":{"prompt":{"kind":"box","value":[0,0,1,1]},"maskBlob":"m","sourceBlob":"s","width":4,"height":3,"inputStage":"linear_rgb","transform":[1,0,0,0,1,0]},"strength":1})"},
      // Range geometry.
      {R"({"kind":"rangeLocal","spatialGeometry":{"kind":"radial","center":[0,0],"radius":[1,1],"feather":1}})",
       "missing field `invert`"},
      {R"({"kind":"rangeLocal","spatialGeometry":{"kind":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":"rangeLocal","spatialGeometry":{"kind":"Linear"}})",
       "unknown variant `Linear`, expected one of `linear`, `radial`, `composite`"},
      {R"({"kind":"rangeLocal","spatialGeometry":"linear"})",
       "invalid type: string \"linear\", expected internally tagged enum ZevirRangeGeometry"},
      {R"({"kind":"rangeLocal","spatialGeometry":["radial",[0,0],[1,1],1]})",
       "invalid length 3, expected struct variant ZevirRangeGeometry::Radial with 4 elements"},
      {R"({"kind":"rangeLocal","spatialGeometry":{"kind":"composite","components":[{"geometry":null,"combine":"add"}]}})",
       "invalid type: null, expected internally tagged enum ZevirRangeGeometry"},
      {R"({"kind":"rangeLocal","spatialGeometry":{"kind":"composite","components":[[{"kind":"linear","start":[0,0],"end":[1,1]}]]}})",
       "invalid length 1, expected struct ZevirRangeGeometryComponent with 2 elements"},
      {R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"spatialGeometry":{"start":[0,0],"end":[1,1],"center":9,"kind":"linear"}})",
       R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"spatialGeometry":["linear",[0,0],[1,1]]})"},
      {R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"spatialGeometry":{"kind":2,"components":[[{"kind":"composite","components":[]},"subtract"]]}})",
       R"({"kind":"rangeLocal","luminanceRange":[0,1],"feather":0,"adjustment":$A,"spatialGeometry":{"kind":"composite","components":[{"geometry":["composite",[]],"combine":"subtract"}]}})"},
      // Tone curve and the adjustment.
      {R"({"kind":"curve","curve":{"channel":{"red":null},"points":[]}})", R"(["curve",["red",[]]])"},
      {R"({"kind":"curve","curve":["rgb"]})", "invalid length 1, expected struct ZevirToneCurve with 4 elements"},
      {R"({"kind":"curve","curve":{"channel":"Red","points":[]}})",
       "unknown variant `Red`, expected one of `luma`, `red`, `green`, `blue`, `rgb`"},
      {R"({"kind":"curve","curve":{"channel":"luma","points":[],"additionalCurves":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"curve","curve":{"channel":"luma","points":[[0.5]]}})",
       "invalid length 1, expected an array of length 2"},
      {R"({"kind":"curve","curve":{"channel":"luma","points":[],"parametric":{"shadows":1}}})", "missing field `darks`"},
      {R"({"kind":"global","adjustment":[0,0,0,0,0,0,3200]})", R"({"kind":"global","adjustment":{"temperatureKelvin":3200}})"},
      {R"({"kind":"global","adjustment":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1.5]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"global","adjustment":"x"})", "invalid type: string \"x\", expected struct ZevirAdjustment"},
      {R"({"kind":"global","adjustment":{"colorTransferSourceMean":[1,2,3,4]}})",
       "invalid length 4, expected 3 elements in sequence"},
      // Parameter records.
      {R"({"kind":"hslMixer","mixer":{"channels":[[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3]]}})",
       "invalid length 7, expected an array of length 8"},
      {R"({"kind":"hslMixer","mixer":{"channels":[[1,2]]}})",
       "invalid length 2, expected struct ZevirHslMixerChannel with 3 elements"},
      {R"(["hslMixer"])", "invalid length 0, expected struct variant ZevirOperation::HslMixer with 1 element"},
      {R"(["sceneToneMap",["agx",1,0,1],1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"sceneToneMap","toneMap":{"mode":{"agx":null},"strength":1,"exposureEv":0,"contrast":1}})",
       R"(["sceneToneMap",["agx",1,0,1]])"},
      {R"({"kind":"sceneToneMap","params":{}})", "missing field `toneMap`"},
      {R"({"kind":"diffuseSharpen","params":{"iterations":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"diffuseSharpen","params":[1,2,3]})",
       "invalid length 3, expected struct ZevirDiffuseSharpen with 4 elements"},
      {R"({"kind":"diffuseSharpen","params":null})", "invalid type: null, expected struct ZevirDiffuseSharpen"},
      {R"({"kind":"rawDenoise","params":{}})", "missing field `profile`"},
      {R"({"kind":"rawDenoise","profile":{"cfaLayout":"xtrans"}})",
       "unknown variant `xtrans`, expected one of `bayer`, `x_trans`, `four_color`"},
      {R"({"kind":"profiledDenoise","params":[1,0,[0,0,0],[0,0,0],0.1]})",
       R"({"kind":"profiledDenoise","params":{"strength":1,"shadows":0,"noiseA":[0,0,0],"noiseB":[0,0,0],"edgeThreshold":0.1,"profileSource":null}})"},
      {R"({"kind":"filmGrain","params":[1,1,1,1,1]})", "invalid length 5, expected struct ZevirFilmGrain with 7 elements"},
      {R"({"kind":"colorBalanceRgb","params":[1,2,3,4,5]})",
       "invalid length 5, expected struct ZevirColorBalanceRgb with 17 elements"},
      {R"({"kind":"contrastEqualizer","params":[[0,0,0,0,0]]})",
       "invalid length 1, expected struct ZevirContrastEqualizer with 4 elements"},
      {R"({"kind":"contrastEqualizer","params":{"lumaScales":[0,0,0,0,0],"chromaScales":[0,0,0,0,0],"maxScale":4.0}})",
       "invalid type: floating point `4.0`, expected u8"},
      {R"({"kind":"colorCalibration","params":{"channelMatrix":[1,0,0,0,1,0,0,0,1]}})",
       "invalid type: integer `1`, expected an array of length 3"},
      {R"({"kind":"colorCalibration","params":{"method":"none","monochrome":false}})",
       "missing field `sourceTemperatureKelvin`"},
      {R"({"kind":"colorHarmonizer","params":{"rule":"splitComplementary","numCustomNodes":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"colorPrimaries","params":{"interpolation":"cubic"}})",
       "unknown variant `cubic`, expected one of `tetrahedral`, `trilinear`, `pyramid`"},
      {R"({"kind":"drawLayer","params":["l"]})", "invalid length 2, expected struct ZevirDrawLayer with 7 elements"},
      {R"({"kind":"drawLayer","params":{"offset":[1.5,0]}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"kind":"drawLayer","params":{"strokes":[["p"]]}})", "invalid type: string \"p\", expected a sequence"},
      {R"({"kind":"drawLayer","params":{"strokes":[[[],[],[]]]}})",
       "invalid length 3, expected struct ZevirDrawStroke with 7 elements"},
      {R"({"kind":"cameraProfile","profile":{"profileId":"p","matrix":[[1,0,0],[0,1,0]]}})",
       "invalid length 2, expected an array of length 3"},
      {R"({"kind":"cameraProfile","profile":null})", "invalid type: null, expected struct ZevirCameraProfile"},
      {R"({"kind":"lensCorrection","profileData":{"profileId":"p","lensfun":{"distortion":null,"distortion":null}}})",
       "duplicate field `distortion`", ordered_roads},
      {R"({"kind":"lensCorrection","profileData":{"coefficients":{"radial":null}}})",
       "invalid type: null, expected an array of length 3"},
      {R"({"kind":"lensCorrection","defringe":[0.5,290,30,0.3,120]})",
       "invalid length 5, expected struct ZevirDefringeParams with 6 elements"},
      {R"({"kind":"perspectiveTransform","params":[0,0,0,100,0,0,false,1]})",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"kind":"perspectiveTransform","params":[]})", R"({"kind":"perspectiveTransform","params":{}})"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"paintSource":{"shapes":[]}})", "missing field `rasterBlob`"},
      {R"({"kind":"local","mask":$M,"adjustment":$A,"paintSource":{"rasterBlob":"r","shapes":[{"dabs":[[[0,0]]]}]}})",
       "invalid length 1, expected struct ZevirPaintDabSource with 4 elements"},
  };
  // Array forms of records use defaults for a missing tail as operations do. `[1,2,3,4]` for the
  // atmosphere fills in rays 0, rayLength 55 and rayPosition [0.5,0.35], three elements stop at
  // length 3, and an empty `perspectiveTransform` array equals `{}`. The repeated `distortion`
  // sits two levels inside `profileData`, so the buffered form must keep repeats at depth and not
  // just in the outer object.
  run(cases);
}

}  // namespace
}  // namespace ambrisa::editing
