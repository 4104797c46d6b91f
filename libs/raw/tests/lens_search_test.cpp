// The lens database and search: a lens text written by the test, camera
// records with and without a fixed lens, and the searches the 3FR and SRW
// decoders build from files the test writes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ambrisa/raw/lens.hpp"
#include "decoders/decoders.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

using namespace test;

// The order of the entries matters. Two Hasselblad lenses share the name XCD, with the 45 mm one
// before the 21 mm one, and a search test depends on which comes first. The Leica entry is tied to
// one camera instead of a mount. Adding an entry changes the count that the first test checks.
constexpr std::string_view kLenses = R"(
[[lenses]]
make = "Olympus"
model = "M.Zuiko 12-40mm F2.8"
olympus_id = "00 01 10"
mounts = ["MFT-mount"]
focal_range = [[12, 1], [40, 1]]
aperture_range = [[28, 10], [28, 10]]

[[lenses]]
make = "Samsung"
model = "NX 30mm F2"
lens_id = 7
mounts = ["NX-mount"]
focal_range = [[30, 1], [30, 1]]
aperture_range = [[2, 1], [2, 1]]

[[lenses]]
make = "Hasselblad"
model = "XCD 3,5/30"
lens_make = "Hasselblad"
lens_model = "XCD 30"
mounts = ["x-mount"]
focal_range = [[30, 1], [30, 1]]
aperture_range = [[35, 10], [35, 10]]

[[lenses]]
make = "Hasselblad"
model = "XCD 3,5/45"
lens_make = "Hasselblad"
lens_model = "XCD"
mounts = ["x-mount"]
focal_range = [[45, 1], [45, 1]]
aperture_range = [[35, 10], [35, 10]]

[[lenses]]
make = "Hasselblad"
model = "XCD 4/21"
lens_make = "Hasselblad"
lens_model = "XCD"
mounts = ["x-mount"]
focal_range = [[21, 1], [21, 1]]
aperture_range = [[4, 1], [4, 1]]

[[lenses]]
make = "Leica"
model = "Summicron 28 f/2 ASPH"
key = "leica-q-28"
cameras = [["Leica", "Q"]]
focal_range = [[28, 1], [28, 1]]
aperture_range = [[2, 1], [2, 1]]

[[lenses]]
make = "Phase One"
model = "Schneider 80mm LS f/2.8"
key = "Schneider 80 LS"
mounts = ["phaseone"]
focal_range = [[80, 1], [80, 1]]
aperture_range = [[28, 10], [28, 10]]
)";

// The text is parsed once, on the first call, and shared by the tests after it. If it does not
// parse, the failure is recorded in the test that made that first call, and an empty database is
// returned in place of a missing value.
const LensDatabase& lenses() {
  static const LensDatabase db = [] {
    auto parsed = parse_lens_database(kLenses);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? std::move(*parsed) : LensDatabase{};
  }();
  return db;
}

// The toml delimiter is needed because the model "LEICA Q (Typ 116)" contains a closing
// parenthesis followed by a quote, which would end a raw string without one. A [cameras.params]
// table belongs to the [[cameras]] entry above it, so it has to stay directly under its camera.
constexpr std::string_view kCameras = R"toml(
[[cameras]]
make = "LEICA CAMERA AG"
model = "LEICA Q (Typ 116)"
clean_make = "Leica"
clean_model = "Q"
color_pattern = "RGGB"
[cameras.params]
fixed_lens_key = "leica-q-28"

[[cameras]]
make = "LEICA CAMERA AG"
model = "TEST-INT"
clean_make = "Leica"
clean_model = "Test Int"
color_pattern = "RGGB"
[cameras.params]
fixed_lens_key = 28
wb_offset = 3

[[cameras]]
make = "Hasselblad"
model = "TEST-H"
clean_make = "Hasselblad"
clean_model = "Test H"
color_pattern = "RGGB"
whitepoint = 65535

[[cameras]]
make = "SAMSUNG"
model = "TEST-S"
clean_make = "Samsung"
clean_model = "Test S"
color_pattern = "RGGB"
whitepoint = 4095
)toml";
const TestCameras cameras{kCameras};

// A camera that is not found is recorded as a failure and replaced by an empty record, so the
// calling test goes on instead of reading a missing value.
Camera camera(const std::string& make, const std::string& model) {
  auto found = lookup_camera(cameras(), make, model, "");
  EXPECT_TRUE(found) << found.error().text();
  return found ? *found : Camera{};
}

TEST(LensDatabase, CompiledInTextParsesAndListsNoLens) {
  // strict_search further down relies on the compiled-in database being empty: a lens listed there
  // could turn an expected miss into a hit.
  EXPECT_TRUE(lens_database().lenses.empty());
  // ASSERT stops the test here if the count is wrong, before the entry is read by index.
  ASSERT_EQ(lenses().lenses.size(), 7u);
  const LensEntry& first = lenses().lenses[0];
  EXPECT_EQ(first.lens.model, "M.Zuiko 12-40mm F2.8");
  EXPECT_EQ(first.lens.focal_range[1], (Rational{40, 1}));
  EXPECT_EQ(first.lens.aperture_range[0], (Rational{28, 10}));
  // Pairs are truncated to 32 bits; further elements are ignored.
  auto wide = parse_lens_database(R"([[lenses]]
make = "M"
model = "L"
focal_range = [[4294967297, 1, 99], [2, 1]]
aperture_range = [[1, 1], [1, 1]]
)");
  ASSERT_TRUE(wide) << wide.error();
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1; the 99 is the element that is ignored.
  EXPECT_EQ(wide->lenses[0].lens.focal_range[0], (Rational{1, 1}));
}

TEST(LensDatabase, MalformedTextNamesTheFault) {
  // The shared start has make and model but neither range, so each case adds the lines that hold
  // its single fault.
  const std::string lens = "[[lenses]]\nmake = \"M\"\nmodel = \"L\"\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // A fault inside a pair, such as one number or a fraction, gives only the general message, while
  // a wrong number of pairs is reported with the name of its key. 70000 is refused as a lens id
  // because it does not fit in 16 bits.
  const Case cases[] = {
      {lens + "focal_range = [[1], [2, 1]]\naperture_range = [[1, 1], [1, 1]]\n", "Invalid lens database"},
      {lens + "focal_range = [[1, 1.5], [2, 1]]\naperture_range = [[1, 1], [1, 1]]\n", "Invalid lens database"},
      {lens + "focal_range = [1, 2]\naperture_range = [[1, 1], [1, 1]]\n", "Invalid lens database"},
      {lens + "focal_range = [[1, 1]]\naperture_range = [[1, 1], [1, 1]]\n", "focal_range must hold two"},
      {lens + "focal_range = [[1, 1], [2, 1]]\n", "a lens needs make, model, focal_range and aperture_range"},
      {lens + "focal_range = [[1, 1], [2, 1]]\naperture_range = [[1, 1], [1, 1]]\nzoom = true\n", "Unknown key: zoom"},
      {lens + "focal_range = [[1, 1], [2, 1]]\naperture_range = [[1, 1], [1, 1]]\nlens_id = 70000\n",
       "lens_id must be an integer from 0 to 65535"},
      {lens + "focal_range = [[1, 1], [2, 1]]\naperture_range = [[1, 1], [1, 1]]\nmounts = \"x\"\n",
       "mounts must be an array"},
      {"[[lenses]\n", "Error parsing lenses.toml: "},
      {"cameras = []\n", "Unknown key: cameras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto db = parse_lens_database(c.text);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
  }
}

TEST(LensSearch, CameraRecordGivesNamesAndFixedLensKey) {
  const Camera q = camera("LEICA CAMERA AG", "LEICA Q (Typ 116)");
  // Only a parameter written as text is returned. The integer 28 of the next camera gives nullopt,
  // exactly like a key that is missing.
  EXPECT_EQ(camera_param_text(q, "fixed_lens_key"), "leica-q-28");
  EXPECT_EQ(camera_param_text(q, "missing"), std::nullopt);
  const Camera integer = camera("LEICA CAMERA AG", "TEST-INT");
  EXPECT_EQ(camera_param_text(integer, "fixed_lens_key"), std::nullopt);
  EXPECT_EQ(camera_param_text(integer, "wb_offset"), std::nullopt);
  // The number is still kept in the record in its text form, although camera_param_text does not
  // hand it out.
  EXPECT_EQ(integer.params.at("wb_offset").text, "3");

  // The search starts with a key and a make of its own, to show which fields the camera replaces
  // and which it leaves.
  LensSearch earlier;
  earlier.keyname = "earlier";
  earlier.camera_make = "Old";
  const LensSearch from_q = lens_search_from_camera(earlier, q);
  EXPECT_EQ(from_q.keyname, "leica-q-28");
  EXPECT_EQ(from_q.camera_make, "Leica");
  EXPECT_EQ(from_q.camera_model, "Q");

  // An integer key is no key: the earlier one stays.
  EXPECT_EQ(lens_search_from_camera(earlier, integer).keyname, "earlier");
  // A camera without params sets only its names.
  LensSearch expected;
  expected.camera_make = "Hasselblad";
  expected.camera_model = "Test H";
  // Comparing the whole search shows that no field besides the two names was set.
  EXPECT_EQ(lens_search_from_camera(LensSearch{}, camera("Hasselblad", "TEST-H")), expected);

  // Passing nullopt clears the key, unlike lens_search_from_camera, which keeps the earlier key
  // when the camera has none.
  EXPECT_EQ(lens_search_with_keyname(from_q, std::nullopt).keyname, std::nullopt);
  EXPECT_EQ(lens_search_with_keyname(from_q, "Schneider 80 LS").keyname, "Schneider 80 LS");

  // The fixed lens is found through the camera even with no lens data in the file.
  auto lens = resolve_lens(from_q, lenses());
  // The result has two layers: the outer one says whether the lookup ended in an error, the inner
  // one whether a lens was found. Both must hold before the lens is read.
  ASSERT_TRUE(lens && *lens);
  EXPECT_EQ((*lens)->model, "Summicron 28 f/2 ASPH");
}

TEST(LensSearch, SearchesFindTheFirstMatchingLens) {
  // Each case fills a fresh search, so fields it does not name stay absent and cannot narrow the
  // result.
  auto search = [](auto&& fill) {
    LensSearch s;
    fill(s);
    return s;
  };
  struct Case {
    const char* name;
    LensSearch search;
    const char* model;  // nullptr: no lens
  };
  const Case cases[] = {
      {"Olympus composite ID on its mount", search([](LensSearch& s) {
         s.olympus_id = "00 01 10";
         s.mounts = std::vector<std::string>{"MFT-mount"};
       }),
       "M.Zuiko 12-40mm F2.8"},
      {"composite ID on another mount", search([](LensSearch& s) {
         s.olympus_id = "00 01 10";
         s.mounts = std::vector<std::string>{"NX-mount"};
       }),
       nullptr},
      {"focal length inside the zoom range", search([](LensSearch& s) {
         s.olympus_id = "00 01 10";
         // 250/10 is 25, which lies between 12 and 40. The value is compared as a fraction and
         // need not be written with denominator 1.
         s.focal_length = Rational{250, 10};
       }),
       "M.Zuiko 12-40mm F2.8"},
      {"focal length outside the zoom range", search([](LensSearch& s) {
         s.olympus_id = "00 01 10";
         s.focal_length = Rational{41, 1};
       }),
       nullptr},
      {"zero focal denominator matches nothing", search([](LensSearch& s) {
         s.olympus_id = "00 01 10";
         s.focal_length = Rational{25, 0};
       }),
       nullptr},
      {"lens id", search([](LensSearch& s) {
         s.lens_id = 7;
         s.mounts = std::vector<std::string>{"NX-mount"};
       }),
       "NX 30mm F2"},
      {"unknown lens id", search([](LensSearch& s) { s.lens_id = 8; }), nullptr},
      {"file names, focal length picks among lenses of one name", search([](LensSearch& s) {
         s.lens_make = "Hasselblad";
         s.lens_model = "XCD";
         // The 45 mm lens has the same names and mount and comes first in the text, so the focal
         // length has to rule it out.
         s.focal_length = Rational{21, 1};
         s.mounts = std::vector<std::string>{"x-mount"};
       }),
       "XCD 4/21"},
      {"file names without focal length: first in text order", search([](LensSearch& s) {
         s.lens_make = "Hasselblad";
         s.lens_model = "XCD";
       }),
       "XCD 3,5/45"},
      {"key name wins over other fields", search([](LensSearch& s) {
         // Lens id 7 belongs to the NX 30mm F2, so the two fields disagree on purpose and the key
         // decides.
         s.keyname = "Schneider 80 LS";
         s.lens_id = 7;
       }),
       "Schneider 80mm LS f/2.8"},
      {"unknown key name", search([](LensSearch& s) {
         // A key that matches nothing ends the search: it does not fall back to lens id 7, which
         // would have found a lens.
         s.keyname = "nothing";
         s.lens_id = 7;
       }),
       nullptr},
      {"a key names its lens whatever the camera", search([](LensSearch& s) {
         // No camera is given here, yet the lens tied to the Leica Q is found. The camera
         // restriction applies to searches by name, as the checks after the loop show.
         s.keyname = "leica-q-28";
       }),
       "Summicron 28 f/2 ASPH"},
      {"mount alone names no lens", search([](LensSearch& s) { s.mounts = std::vector<std::string>{"x-mount"}; }),
       nullptr},
      {"an empty search names no lens", LensSearch{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lens = find_lens(lenses(), c.search);
    if (!c.model) {
      // The message reads the lens only when the check fails, which is when there is one.
      EXPECT_FALSE(lens) << lens->model;
    } else {
      // A missing lens ends the whole test here, so the cases after it are not run.
      ASSERT_TRUE(lens);
      EXPECT_EQ(lens->model, c.model);
    }
  }
  // A lens bound to cameras is not found through its names for another camera.
  LensSearch other;
  // The Leica entry has no lens_make or lens_model of its own, so its make and model are the names
  // matched.
  other.lens_make = "Leica";
  other.lens_model = "Summicron 28 f/2 ASPH";
  other.camera_make = "Leica";
  EXPECT_FALSE(find_lens(lenses(), other));
  // The entry lists its camera as a pair of make and model, so the make alone was not enough.
  other.camera_model = "Q";
  EXPECT_TRUE(find_lens(lenses(), other));
}

TEST(LensSearch, MissIsQuietUnlessStrict) {
  LensSearch s;
  s.lens_id = 9;
  s.mounts = std::vector<std::string>{"NX-mount", "K-mount"};
  // The variable is cleared first, so a value set in the environment of the test run cannot turn
  // the quiet case into a strict one.
  unsetenv("BRISEL_FAIL_NO_LENS");
  auto quiet = resolve_lens(s, lenses());
  ASSERT_TRUE(quiet);
  // The call succeeds and holds no lens.
  EXPECT_FALSE(*quiet);
  setenv("BRISEL_FAIL_NO_LENS", "1", 1);
  auto strict = resolve_lens(s, lenses());
  // The variable is removed before the ASSERT below, because a failing ASSERT leaves the test at
  // once and strict mode would carry over into the tests that run after it.
  unsetenv("BRISEL_FAIL_NO_LENS");
  ASSERT_FALSE(strict);
  // The message lists only the fields that were set, so its exact text also shows what was
  // searched for.
  EXPECT_EQ(strict.error().message(),
            "No lens definition found in database, search parameters: lens id: 9, mounts: [\"NX-mount\", \"K-mount\"]");
  // A hit is no failure in strict mode.
  s.lens_id = 7;
  setenv("BRISEL_FAIL_NO_LENS", "1", 1);
  auto hit = resolve_lens(s, lenses());
  unsetenv("BRISEL_FAIL_NO_LENS");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(*hit);
}

TEST(LensMetadata, LensFillsTheExifLensFields) {
  // The four fractions all differ, so a mixed-up order in the lens specification would be noticed.
  const LensDescription lens{"Olympus", "M.Zuiko 12-40mm F2.8", {Rational{12, 1}, Rational{40, 1}},
                             {Rational{28, 10}, Rational{29, 10}}};
  Exif exif;
  exif.lens_make = "from the file";
  exif.fnumber = Rational{4, 1};
  const RawMetadata with = new_raw_metadata(camera("Hasselblad", "TEST-H"), exif, lens);
  EXPECT_EQ(with.lens, lens);
  EXPECT_EQ(with.exif.lens_make, "Olympus");
  EXPECT_EQ(with.exif.lens_model, "M.Zuiko 12-40mm F2.8");
  // The order is shortest and longest focal length, then the two apertures.
  EXPECT_EQ(with.exif.lens_spec,
            (std::array<Rational, 4>{Rational{12, 1}, Rational{40, 1}, Rational{28, 10}, Rational{29, 10}}));
  // The f-number describes the exposure and not the lens, so the value from the file stays.
  EXPECT_EQ(with.exif.fnumber, (Rational{4, 1}));
  EXPECT_EQ(with.make, "Hasselblad");
  EXPECT_EQ(with.model, "Test H");

  const RawMetadata without = new_raw_metadata(camera("Hasselblad", "TEST-H"), exif, std::nullopt);
  EXPECT_FALSE(without.lens);
  // Without a lens description the EXIF fields stay as they were read, and nothing is filled in
  // for the absent ones.
  EXPECT_EQ(without.exif.lens_make, "from the file");
  EXPECT_FALSE(without.exif.lens_model);
  EXPECT_FALSE(without.exif.lens_spec);
}

using Tag = TiffBuilder::Tag;

// The decoder's search shows in the strict-mode failure, since the
// compiled-in database lists no lens; nullopt means no search was made.
std::optional<std::string> strict_search(const ByteVec& bytes, RawFormatKind kind) {
  // Metadata is decoded twice from the same source. The first pass shows that a miss is harmless
  // in normal mode, and the second turns the miss into an error whose message spells out the
  // search. A decoder that cannot be selected also gives nullopt, but only after a recorded
  // failure.
  const RawSource source{bytes};
  auto decoder = select_raw_decoder(cameras(), source);
  EXPECT_TRUE(decoder) << decoder.error().text();
  if (!decoder) return std::nullopt;
  EXPECT_EQ((*decoder)->format_kind(), kind);
  unsetenv("BRISEL_FAIL_NO_LENS");
  auto quiet = (*decoder)->decode_metadata(source, {});
  EXPECT_TRUE(quiet && !quiet->lens);
  setenv("BRISEL_FAIL_NO_LENS", "1", 1);
  auto meta = (*decoder)->decode_metadata(source, {});
  // Cleared before either return, so strict mode does not outlive this call.
  unsetenv("BRISEL_FAIL_NO_LENS");
  if (meta) return std::nullopt;
  return meta.error().message();
}

TEST(LensMetadata, TfrSearchesWithTheExifLensNamesAndFocalLength) {
  // Leaving out the argument gives a file without an EXIF directory. The root tags are already in
  // ascending order, with the pointer 34665 last, so no sorting is needed.
  auto tfr = [](std::optional<std::vector<Tag>> exif) {
    TiffBuilder file(false);
    std::vector<Tag> root{file.ascii(271, "Hasselblad"), file.ascii(272, "TEST-H")};
    // The EXIF directory is written while its pointer tag is being built, so its offset is known
    // before the root is written.
    if (exif) root.push_back(file.longs(34665, {static_cast<std::uint32_t>(file.ifd(*exif))}));
    file.first_ifd(static_cast<std::uint32_t>(file.ifd(root)));
    return file.out;
  };
  // Used only to make tags; the lambda writes each file with its own builder.
  TiffBuilder t(false);
  const std::string prefix = "No lens definition found in database, search parameters: camera make: \"Hasselblad\", "
                             "camera model: \"Test H\", ";
  // The SHORT 35 becomes the fraction 35/1. No mount is written in the file, so "x-mount" in the
  // message comes from the decoder.
  EXPECT_EQ(strict_search(tfr(std::vector<Tag>{t.shorts(37386, {35}), t.ascii(42035, "Hasselblad"),
                                               t.ascii(42036, "XCD 35")}),
                          RawFormatKind::Tfr),
            prefix + "lens make: \"Hasselblad\", lens model: \"XCD 35\", focal length: 35/1, mounts: [\"x-mount\"]");
  // Names of a numeric type are left out; a RATIONAL focal length is taken as it is.
  EXPECT_EQ(strict_search(tfr(std::vector<Tag>{Tag{37386, 5, 1, {45, 0, 0, 0, 2, 0, 0, 0}, std::nullopt},
                                               t.shorts(42036, {1})}),
                          RawFormatKind::Tfr),
            prefix + "focal length: 45/2, mounts: [\"x-mount\"]");
  // Without an EXIF directory no search is made.
  EXPECT_EQ(strict_search(tfr(std::nullopt), RawFormatKind::Tfr), std::nullopt);
}

TEST(LensMetadata, SrwSearchesWithTheMakerNoteLensId) {
  // The maker note is built as a separate block, and its bytes become the value of tag 37500 in
  // the file.
  auto srw = [](std::optional<std::uint16_t> lens_id) {
    TiffBuilder note(false, false);
    std::vector<Tag> tags{note.shorts(0x0001, {0})};
    // Tag 0xA003 carries the lens id. The other entry stays in both variants, so the note is
    // present even when the id is not.
    if (lens_id) tags.push_back(note.shorts(0xA003, {*lens_id}));
    note.ifd(tags);
    TiffBuilder file(false);
    file.first_ifd(static_cast<std::uint32_t>(
        file.ifd({file.ascii(271, "SAMSUNG"), file.ascii(272, "TEST-S"), file.undefined(37500, note.out)})));
    return file.out;
  };
  EXPECT_EQ(strict_search(srw(7), RawFormatKind::Srw),
            "No lens definition found in database, search parameters: camera make: \"Samsung\", camera model: "
            "\"Test S\", lens id: 7, mounts: [\"NX-mount\"]");
  // With a maker note but no lens id no search is made, although the camera names and the mount
  // would be known.
  EXPECT_EQ(strict_search(srw(std::nullopt), RawFormatKind::Srw), std::nullopt);
}

}  // namespace
}  // namespace ambrisa::raw
