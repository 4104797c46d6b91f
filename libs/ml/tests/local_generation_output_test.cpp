// The check that a local generation run's candidates belong to their request
// and that their patch files lie in the managed output folder with the hash
// they claim, over small hand-made image files; and the seed parameter.
#include "ambrisa/ml/local_generation_output.hpp"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using editing::ZevirGenerationMode;
using editing::ZevirGenerationRequest;
using nlohmann::json;

// A 2x2 binary PPM whose first pixel is `red`.
std::string tiny_image(unsigned char red) {
  // The header is 11 bytes and the four pixels add 12. Changing red alters one byte, which is
  // enough to give each file its own digest.
  std::string bytes = "P6\n2 2\n255\n";
  for (int i = 0; i < 4; ++i) bytes += std::string{static_cast<char>(i == 0 ? red : 10), 20, 30};
  return bytes;
}

// Builds a managed folder "out" with neighbours and links around it, plus a request and a
// candidate that agree with each other. Tests then break one detail and compare the text that
// outcome returns.
class LocalGenerationOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(out_ / "patch-0.ppm", tiny_image(200));
    testing::write_file(out_ / "patch-1.ppm", tiny_image(201));
    testing::write_file(root_ / "sibling" / "patch.ppm", tiny_image(202));
    // The name starts with "out", so a check that compared paths as plain text prefixes would
    // wrongly place this file inside the managed folder.
    testing::write_file(root_ / "out-extra" / "patch.ppm", tiny_image(203));
    fs::create_directories(out_ / "folder.ppm");
    // The link lies inside the folder while its target lies outside. Together with link-in and
    // out-link it shows that placement is judged on the resolved path and not on the spelling.
    fs::create_symlink(root_ / "sibling" / "patch.ppm", out_ / "link-out.ppm");
    fs::create_symlink(out_ / "patch-1.ppm", out_ / "link-in.ppm");
    fs::create_directory_symlink(out_, root_ / "out-link");
  }

  // The request is valid as built. An outpaint request carries padding and no mask, while other
  // modes carry a mask and no padding.
  ZevirGenerationRequest request(ZevirGenerationMode mode = ZevirGenerationMode::inpaint) const {
    ZevirGenerationRequest r;
    r.asset_id = platform::Uuid::random_v4();
    r.source_blob = std::string(64, 'a');
    r.input_recipe_hash = std::string(64, 'c');
    if (mode != ZevirGenerationMode::outpaint) r.mask_blob = std::string(64, 'b');
    r.mode = mode;
    r.model_profile = "lama-local";
    // Acts as an upper limit in the cases below: one or two candidates pass, none or three are
    // refused.
    r.candidate_count = 2;
    if (mode == ZevirGenerationMode::outpaint) r.outpaint_padding = std::array<std::uint32_t, 4>{0, 64, 0, 64};
    return r;
  }

  // Copies the request's fields and hashes the file now, so the patch must be readable at this
  // point. Rows that need a missing file therefore change patch_path afterwards.
  LocalGenerationCandidate candidate(const fs::path& patch, const ZevirGenerationRequest& r) const {
    LocalGenerationCandidate c;
    c.candidate_id = platform::Uuid::random_v4();
    c.seed = 7;
    c.patch_path = patch;
    c.patch_blob_hash = platform::sha256_hex(testing::read_file(patch));
    c.mask_blob_hash = r.mask_blob;
    c.input_recipe_hash = r.input_recipe_hash;
    c.model_profile = r.model_profile;
    c.metadata = json{{"steps", 20}};
    return c;
  }

  // "ok" or the carried message of the check's model failure.
  static std::string outcome(const ZevirGenerationRequest& r, const std::vector<LocalGenerationCandidate>& candidates,
                             const fs::path& folder, bool cancel = false) {
    const std::atomic<bool> cancelled{cancel};
    const auto checked = validate_local_generation_output(r, candidates, folder, cancelled);
    if (checked) return "ok";
    EXPECT_EQ(checked.error().kind(), MlErrorKind::Provider);
    // Prefers the bare text, which lacks the "curation provider failed: " prefix that message()
    // puts in front.
    return checked.error().text() != nullptr ? *checked.error().text() : checked.error().message();
  }

  testing::TempFolder dir_{"local-generation"};
  // Members are initialised in declaration order: the folder must exist before canonical can
  // resolve it, and out_ is built from the resolved root.
  fs::path root_ = fs::canonical(dir_.path());
  fs::path out_ = root_ / "out";
};

// Many rules share this one text, so a row cannot tell which rule refused it. That is why a row
// changes a single detail and leaves the rest valid.
constexpr std::string_view kProvenance = "local generation candidate provenance or patch path is invalid";

TEST_F(LocalGenerationOutput, CandidatesAreHeldAgainstTheirRequestAndFolder) {
  using Change = std::function<void(ZevirGenerationRequest&, std::vector<LocalGenerationCandidate>&)>;
  // Also used in relative form below. It then names the same file with the right hash, and is
  // refused only for not being absolute.
  const fs::path first = out_ / "patch-0.ppm";
  const std::string no_file = "No such file or directory";
  // Each change edits a valid request and its single candidate just before the check. The first
  // row changes nothing and shows that the starting point passes.
  const std::pair<Change, std::string> cases[] = {
      {[](auto&, auto&) {}, "ok"},
      // The request's own rules come first, then cancellation, then the count.
      {[](auto& r, auto&) { r.guidance_scale = 0.5F; },
       "invalid generation request: guidance scale must be between 1 and 30"},
      {[](auto&, auto& c) { c.clear(); }, "local generation returned an invalid candidate count"},
      {[&](auto& r, auto& c) {
         // Two additions to the initial candidate make three, one above the requested two.
         c.push_back(candidate(out_ / "patch-1.ppm", r));
         c.push_back(candidate(out_ / "link-in.ppm", r));
       },
       "local generation returned an invalid candidate count"},
      {[&](auto& r, auto& c) { c.push_back(candidate(out_ / "patch-1.ppm", r)); }, "ok"},
      // A patch that cannot be resolved or read fails before any provenance rule.
      {[&](auto&, auto& c) {
         c[0].patch_path = out_ / "gone.ppm";
         // This is a second fault on purpose: the path error is the one reported, which fixes the
         // order of the checks.
         c[0].model_profile = "another";
       },
       "generation patch path is invalid: " + no_file},
      {[&](auto&, auto& c) { c[0].patch_path = out_ / "folder.ppm"; }, "cannot hash generation patch: Is a directory"},
      // Provenance rules.
      {[&](auto& r, auto& c) {
         c.push_back(candidate(out_ / "patch-1.ppm", r));
         // The same pair with separate ids is accepted in an earlier row, so the repeated id alone
         // causes the refusal.
         c[1].candidate_id = c[0].candidate_id;
       },
       std::string(kProvenance)},
      {[](auto&, auto& c) { c[0].model_profile = "lama-local "; }, std::string(kProvenance)},
      {[](auto&, auto& c) { c[0].input_recipe_hash = std::string(64, 'C'); }, std::string(kProvenance)},
      {[](auto&, auto& c) { c[0].mask_blob_hash = std::string(64, 'd'); }, std::string(kProvenance)},
      {[](auto&, auto& c) { c[0].mask_blob_hash.reset(); }, std::string(kProvenance)},
      {[](auto&, auto& c) {
         // Metadata has to be an object; an array is refused here and null in the next row.
         c[0].metadata = json::array({1, 2});
       },
       std::string(kProvenance)},
      {[](auto&, auto& c) { c[0].metadata = json(nullptr); }, std::string(kProvenance)},
      // Placement: absolute, a regular file, inside the folder by whole components.
      {[&](auto&, auto& c) { c[0].patch_path = fs::relative(first, fs::current_path()); }, std::string(kProvenance)},
      {[&](auto& r, auto& c) { c[0] = candidate(root_ / "sibling" / "patch.ppm", r); }, std::string(kProvenance)},
      {[&](auto& r, auto& c) { c[0] = candidate(out_ / ".." / "sibling" / "patch.ppm", r); }, std::string(kProvenance)},
      {[&](auto& r, auto& c) { c[0] = candidate(root_ / "out-extra" / "patch.ppm", r); }, std::string(kProvenance)},
      {[&](auto& r, auto& c) { c[0] = candidate(out_ / "link-out.ppm", r); }, std::string(kProvenance)},
      {[&](auto& r, auto& c) { c[0] = candidate(out_ / "link-in.ppm", r); }, "ok"},
      {[&](auto& r, auto& c) { c[0] = candidate(out_ / ".." / "out" / "patch-1.ppm", r); }, "ok"},
      {[&](auto& r, auto& c) { c[0] = candidate(root_ / "out-link" / "patch-1.ppm", r); }, "ok"},
      // The hash: exactly the file's, in lower case.
      {[](auto&, auto& c) {
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         // The digest still names the same bytes, so a comparison that ignored case would let it
         // pass.
         for (auto& ch : c[0].patch_blob_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       std::string(kProvenance)},
      {[&](auto&, auto& c) { c[0].patch_blob_hash = platform::sha256_hex(tiny_image(1)); }, std::string(kProvenance)},
      {[&](auto&, auto& c) { c[0].patch_blob_hash += "0"; }, std::string(kProvenance)},
  };
  int row = 0;
  for (const auto& [change, expected] : cases) {
    // Built afresh for each row, since the change edits both and must not carry over into the next
    // one.
    ZevirGenerationRequest r = request();
    std::vector<LocalGenerationCandidate> candidates{candidate(first, r)};
    change(r, candidates);
    EXPECT_EQ(outcome(r, candidates, out_), expected) << "row " << row;
    ++row;
  }
}

// The outpaint request has no mask to compare with, so a candidate's own mask hash is accepted.
// The second half shows that the other provenance rules still hold, as a different model profile
// is refused.
TEST_F(LocalGenerationOutput, AnOutpaintCandidateMayCarryAnotherMask) {
  const ZevirGenerationRequest r = request(ZevirGenerationMode::outpaint);
  auto c = candidate(out_ / "patch-0.ppm", r);
  c.mask_blob_hash = std::string(64, 'f');
  EXPECT_EQ(outcome(r, {c}, out_), "ok");
  c.model_profile = "sdxl";
  EXPECT_EQ(outcome(r, {c}, out_), kProvenance);
}

TEST_F(LocalGenerationOutput, TheFolderMustResolveAndCancellationIsReported) {
  const ZevirGenerationRequest r = request();
  const auto c = candidate(out_ / "patch-0.ppm", r);
  // Resolving the folder itself fails here, although the candidate's patch exists and is valid.
  EXPECT_EQ(outcome(r, {c}, root_ / "missing"),
            "managed generation output directory is invalid: No such file or directory");
  // The folder given through a link resolves to the same folder.
  EXPECT_EQ(outcome(r, {c}, root_ / "out-link"), "ok");
  EXPECT_EQ(outcome(r, {c}, out_, true), "local generation cancelled");
  // Cancellation is seen before the count and the candidates.
  EXPECT_EQ(outcome(r, {}, root_ / "missing", true), "local generation cancelled");

  const std::atomic<bool> cancelled{false};
  // Called directly, not through outcome, to check message() with its prefix.
  const auto failed = validate_local_generation_output(r, {}, out_, cancelled);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "curation provider failed: local generation returned an invalid candidate count");
}

TEST(SeedParameter, SetsTheSeedOfAnObjectOnly) {
  // Each row holds the input, the seed and the expected result. The large seed is 2^64 - 1, which
  // does not fit a signed 64-bit integer, and it replaces an old value of another type. Without a
  // seed, or when the input is not an object, the input comes back unchanged.
  const std::tuple<json, std::optional<std::uint64_t>, json> cases[] = {
      {json{{"steps", 20}}, 7, json{{"steps", 20}, {"seed", 7}}},
      {json{{"seed", "old"}, {"steps", 20}}, 18446744073709551615ULL,
       json{{"seed", 18446744073709551615ULL}, {"steps", 20}}},
      {json::object(), 0, json{{"seed", 0}}},
      {json{{"steps", 20}}, std::nullopt, json{{"steps", 20}}},
      {json::array({1, 2}), 7, json::array({1, 2})},
      {json("seed"), 7, json("seed")},
      {json(nullptr), 7, json(nullptr)},
  };
  for (const auto& [input, seed, expected] : cases) {
    const json out = insert_seed_parameter(input, seed);
    EXPECT_EQ(out, expected) << input.dump();
    if (out.is_object() && seed) {
      // Equality does not see this: the library treats a signed 7 and an unsigned 7 as equal, so
      // the stored type needs its own check. The guard above also ensures that the key exists,
      // which reading from a const object requires.
      EXPECT_TRUE(out["seed"].is_number_unsigned());
    }
  }
}

}  // namespace
}  // namespace ambrisa::ml
