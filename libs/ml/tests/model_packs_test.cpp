/*
 * Checks the model pack catalogue in layers: the identifiers and the pinned table first, then the
 * rules for paths and bundle entries, then the states of files and whole packs, and last the JSON
 * form. File states are worked out from plain values, with sizes and the digest verdict passed in.
 * The completion checks do look at the disk, so small_packs fills a temporary root and builds a
 * catalogue whose pins match the bytes written there. A pack's status then joins its file statuses
 * with the result of the completion check, and both have to be good before it counts as installed.
 */
#include "ambrisa/ml/model_packs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::ml;
using ambrisa::ml::testing::TempFolder;
using S = ModelArtifactState;

// small_packs stores this result as a pin, and from_pins refuses upper-case or short digests, so
// hex() has to give 64 lower-case digits for the tests below to work.
std::string sha256_of(std::string_view bytes) {
  ambrisa::platform::Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

using ambrisa::ml::testing::write_file;

TEST(ModelPackCatalogue, IdentifiersAreExactAndInCatalogueOrder) {
  const std::vector<std::string> expected = {"semantic",     "faces",       "pets",       "segmentation",
                                             "subject_saliency", "restoration", "raw_denoise", "generation",
                                             "prompt_generation", "depth",     "portrait_matting"};
  // A fatal check, because the loop below indexes kModelPacks by positions taken from expected and
  // would run past its end if it were shorter.
  ASSERT_EQ(kModelPacks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(model_pack_identifier(kModelPacks[i]), expected[i]);
    EXPECT_EQ(parse_model_pack(expected[i]), kModelPacks[i]);
  }
  // Parsing neither trims, folds case, completes a prefix nor treats a hyphen as an underscore. A
  // refused name gives an empty optional, not an error or a default pack.
  for (const char* refused : {"Faces", " faces", "faces ", "", "face", "raw-denoise"}) {
    EXPECT_EQ(parse_model_pack(refused), std::nullopt) << '"' << refused << '"';
  }
}

TEST(ModelPackCatalogue, ShippedTableHoldsTheTwentyThreeFilesOfTheElevenPacks) {
  const ModelPackCatalogue& catalogue = ModelPackCatalogue::shipped();
  ASSERT_EQ(catalogue.artifacts().size(), 23u);
  // The counts add up to the 23 checked above (3+3+2+1+1+1+1+1+8+1+1), so a file that moves from
  // one pack to another fails here even though the total stays right.
  const std::map<ModelPack, std::size_t> counts = {
      {ModelPack::Semantic, 3},    {ModelPack::Faces, 3},      {ModelPack::Pets, 2},
      {ModelPack::Segmentation, 1}, {ModelPack::SubjectSaliency, 1}, {ModelPack::Restoration, 1},
      {ModelPack::RawDenoise, 1},  {ModelPack::Generation, 1}, {ModelPack::PromptGeneration, 8},
      {ModelPack::Depth, 1},       {ModelPack::PortraitMatting, 1}};
  for (const auto& [pack, count] : counts) {
    EXPECT_EQ(catalogue.files_of(pack).size(), count) << model_pack_identifier(pack);
  }
  const ModelArtifact* unet = catalogue.find("models/generation/ambrisa-sd15-inpaint-v1/unet/model.onnx");
  ASSERT_NE(unet, nullptr);
  EXPECT_EQ(unet->size, 1'720'173'976u);
  EXPECT_EQ(unet->pack, ModelPack::PromptGeneration);
  // files_of keeps the table's order, so the position of a file inside its pack is part of what is
  // tested.
  EXPECT_EQ(catalogue.files_of(ModelPack::Faces)[0]->relative_path, "models/face_landmarker.task");
  EXPECT_EQ(catalogue.find("models/generation/ambrisa-inpaint-v1/manifest.json"), nullptr);  // derived, not listed
  // The unchanged pins must be accepted. Without this, the refusal test further down would prove
  // nothing, since it starts each case from the same pins.
  EXPECT_TRUE(ModelPackCatalogue::from_pins(shipped_model_pack_pins()));
}

TEST(ModelPackCatalogue, ShippedPinsFailClosed) {
  // A file of exactly the pinned size still is no installed file: no real
  // file has the shipped digests, and the URLs lead nowhere.
  TempFolder root("ml-packs-closed");
  const ModelArtifact& scheduler = *ModelPackCatalogue::shipped().find(
      "models/generation/ambrisa-sd15-inpaint-v1/scheduler/scheduler_config.json");
  const std::string bytes(scheduler.size, '{');
  EXPECT_NE(sha256_of(bytes), scheduler.sha256);
  // The size is exact and there is no partial file, so the digest verdict alone decides between
  // Installed and Corrupt.
  EXPECT_EQ(artifact_status_from_sizes(scheduler, bytes.size(), std::nullopt, sha256_of(bytes) == scheduler.sha256).state,
            S::Corrupt);
  for (const ModelArtifact& a : ModelPackCatalogue::shipped().artifacts()) {
    EXPECT_TRUE(a.source_url.starts_with("https://models.invalid/")) << a.source_url;
  }
}

TEST(ModelPackCatalogue, TablesThatBreakTheShapeAreRefused) {
  struct Case {
    std::string what;
    std::function<void(ModelPackPins&)> change;
  };
  // Each case breaks one rule and leaves the rest of the table intact, so a refusal can be put
  // down to that rule. Entries 0 and 22 are the first and last of the 23 files; swapping them
  // keeps the same set of files and changes nothing but their order.
  const std::vector<Case> cases = {
      {"upper-case digest", [](ModelPackPins& p) { p.artifacts[0].sha256 = std::string(64, 'A'); }},
      {"short digest", [](ModelPackPins& p) { p.artifacts[0].sha256 = std::string(63, 'a'); }},
      {"extra pin", [](ModelPackPins& p) { p.sam_decoder_sha256 = "x"; }},
      {"outside models/", [](ModelPackPins& p) { p.artifacts[0].relative_path = "runtime/x.onnx"; }},
      {"climbing", [](ModelPackPins& p) { p.artifacts[0].relative_path = "models/../x.onnx"; }},
      {"backslash", [](ModelPackPins& p) { p.artifacts[0].relative_path = "models\\x.onnx"; }},
      {"listed twice", [](ModelPackPins& p) { p.artifacts[1].relative_path = p.artifacts[0].relative_path; }},
      {"out of order", [](ModelPackPins& p) { std::swap(p.artifacts[0], p.artifacts[22]); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case. With a shared one, the damage of the first case would remain and
    // make the later ones pass for the wrong reason.
    ModelPackPins pins = shipped_model_pack_pins();
    c.change(pins);
    EXPECT_FALSE(ModelPackCatalogue::from_pins(pins)) << c.what;
  }
}

TEST(ModelPackCatalogue, NamesOnDisk) {
  const fs::path target = catalogue_path("/rt", "models/generation/ambrisa-inpaint-v1/model.onnx");
  EXPECT_EQ(target, fs::path("/rt/models/generation/ambrisa-inpaint-v1/model.onnx"));
  EXPECT_EQ(partial_download_path(target), fs::path("/rt/models/generation/ambrisa-inpaint-v1/model.onnx.part"));
  // The suffix of a quarantined file is the count of nanoseconds since 1970, so this time point
  // gives exactly .1500000000123. Building it from nanoseconds needs a system_clock that ticks at
  // least that finely.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'500'000'000'123));
  // The suffix is appended to the whole name and replaces no extension, so a quarantined partial
  // download keeps its .part and stays distinct from a quarantined finished file.
  EXPECT_EQ(quarantine_path(partial_download_path(target), at),
            fs::path("/rt/models/generation/ambrisa-inpaint-v1/model.onnx.part.corrupt.1500000000123"));
  // Times before the epoch are clamped to 0, which keeps a minus sign out of the file name.
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(quarantine_path(target, before_1970).filename(), fs::path("model.onnx.corrupt.0"));
  EXPECT_EQ(temporary_manifest_path("/rt/m/manifest.json"), fs::path("/rt/m/manifest.json.tmp"));
  const auto nonce = ambrisa::platform::Uuid::random_v4();
  // Here the extension is replaced: .onnx gives way to the nonce and .tmp. Extractions with
  // different nonces therefore write to different files next to the final one.
  EXPECT_EQ(extracting_member_path("/rt/m/model_bayer.onnx", nonce),
            fs::path("/rt/m/model_bayer." + nonce.to_string() + ".tmp"));
}

TEST(ModelPackCatalogue, BundleEntriesAreConfinedToTheirMembers) {
  struct Case {
    ModelBundle bundle;
    std::string entry;
    std::string outcome;  // member name, "(skip)", or the failure message
  };
  const std::string sam_unsafe = "SAM bundle contains an unsafe or unsupported file";
  // An entry has to start with the bundle's folder and a separator, and what follows must be
  // exactly one of that bundle's member names. A backslash counts as a separator, and the bare
  // folder entry is skipped without an error. The two failures differ: a wrong or unseparated
  // folder is an unexpected prefix, while "rawdenoise-nind//model_bayer.onnx" passes the prefix
  // and fails on the leftover "/model_bayer.onnx". A name that belongs to another bundle, such as
  // model_x2.onnx under Sam, is refused as well.
  const std::vector<Case> cases = {
      {ModelBundle::Sam, "mask-object-sam21-tiny/", "(skip)"},
      {ModelBundle::Sam, "mask-object-sam21-tiny/encoder.onnx", "encoder.onnx"},
      {ModelBundle::Sam, "mask-object-sam21-tiny\\decoder.onnx", "decoder.onnx"},
      {ModelBundle::Sam, "mask-object-sam21-tiny/config.json", "config.json"},
      {ModelBundle::Sam, "mask-object-sam21-tiny/../encoder.onnx", sam_unsafe},
      {ModelBundle::Sam, "mask-object-sam21-tiny/sub/encoder.onnx", sam_unsafe},
      {ModelBundle::Sam, "mask-object-sam21-tiny/model_x2.onnx", sam_unsafe},
      {ModelBundle::Sam, "mask-object-sam21-tiny/Encoder.onnx", sam_unsafe},
      {ModelBundle::Sam, "other/encoder.onnx", "SAM bundle path has an unexpected prefix"},
      {ModelBundle::Sam, "mask-object-sam21-tinyencoder.onnx",
       "SAM bundle path has an unexpected prefix"},
      {ModelBundle::RealPlksr, "upscale-realplksr/model_x4.onnx", "model_x4.onnx"},
      {ModelBundle::RealPlksr, "rawdenoise-nind/model_bayer.onnx",
       "RealPLKSR bundle path has an unexpected prefix"},
      {ModelBundle::RawNind, "rawdenoise-nind/model_linear.onnx", "model_linear.onnx"},
      {ModelBundle::RawNind, "rawdenoise-nind//model_bayer.onnx",
       "RawNIND bundle contains an unsafe or unsupported file"},
  };
  for (const Case& c : cases) {
    auto member = bundle_member_for_entry(c.bundle, c.entry);
    // The result has three outcomes: an error, a success with no member (skip this entry) and a
    // success with a name. The error is tested first because the inner optional exists only on
    // success.
    const std::string got = !member ? member.error().message() : *member ? **member : "(skip)";
    EXPECT_EQ(got, c.outcome) << c.entry;
    if (!member) {
      EXPECT_EQ(member.error().kind(), MlErrorKind::Io) << c.entry;
    }
  }
  EXPECT_EQ(bundle_of(ModelPack::Segmentation), ModelBundle::Sam);
  // Not every pack comes as a bundle, so callers have to handle an empty result.
  EXPECT_EQ(bundle_of(ModelPack::Depth), std::nullopt);
  EXPECT_EQ(bundle_rule(ModelBundle::RawNind).relative_path, "models/rawdenoise-nind.dtmodel");
}

TEST(ModelPackCatalogue, FileStatesFromWhatLiesOnDisk) {
  const ModelArtifact artifact{ModelPack::Depth, "models/depth-anything-v2-small/model_int8.onnx", "u",
                               std::string(64, 'a'), 100, "depth"};
  struct Case {
    std::optional<std::uint64_t> file;
    std::optional<std::uint64_t> partial;
    bool digest_matches;
    S state;
    std::uint64_t downloaded;
  };
  // A finished file takes precedence over a partial one: with 100 and 30 bytes on disk the state
  // is Installed and 100 bytes are reported. A partial file of the full 100 bytes is still
  // Partial, but at 101 it is Corrupt, since it is longer than the pinned size. A finished file of
  // 99 bytes is Corrupt even when the digest verdict says true, so the size is checked
  // independently.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, S::Missing, 0},
      {std::nullopt, 40, false, S::Partial, 40},
      {std::nullopt, 100, false, S::Partial, 100},
      {std::nullopt, 101, false, S::Corrupt, 101},
      {100, std::nullopt, true, S::Installed, 100},
      {100, std::nullopt, false, S::Corrupt, 100},
      {99, std::nullopt, true, S::Corrupt, 99},
      {100, 30, true, S::Installed, 100},
  };
  // Total size and digest come from the artifact in every state, so a missing file still reports
  // what is expected of it.
  for (const Case& c : cases) {
    const ModelArtifactStatus status = artifact_status_from_sizes(artifact, c.file, c.partial, c.digest_matches);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.downloaded_bytes, c.downloaded);
    EXPECT_EQ(status.total_bytes, 100u);
    EXPECT_EQ(status.sha256, artifact.sha256);
  }
}

// A catalogue whose prompt_generation and generation files are small files
// written under `root`, all verified.
struct SmallPacks {
  ModelPackCatalogue catalogue;
  // Both lists hold Installed entries only, in table order, so tests can pick an entry by index
  // and change its state in a copy.
  std::vector<ModelArtifactStatus> prompt;
  std::vector<ModelArtifactStatus> generation;
};

// Writes the files of the two packs and pins their real sizes and digests. The deterministic VAE
// is pinned from vae_bytes but not written, so a test can put matching or different bytes there
// itself.
SmallPacks small_packs(const fs::path& root, const std::string& vae_bytes) {
  ModelPackPins pins = shipped_model_pack_pins();
  // The catalogue starts as the shipped one and is replaced once the pins have been changed.
  SmallPacks out{*ModelPackCatalogue::from_pins(shipped_model_pack_pins()), {}, {}};
  for (ModelArtifact& a : pins.artifacts) {
    if (a.pack != ModelPack::PromptGeneration && a.pack != ModelPack::Generation) continue;
    const std::string bytes = "bytes of " + a.relative_path;
    write_file(catalogue_path(root, a.relative_path), bytes);
    // Size and digest are set before the status is made from the artifact, because the status
    // copies its total and digest from there.
    a.size = bytes.size();
    a.sha256 = sha256_of(bytes);
    auto status = artifact_status_from_sizes(a, a.size, std::nullopt, true);
    (a.pack == ModelPack::PromptGeneration ? out.prompt : out.generation).push_back(status);
  }
  pins.sd15_deterministic_vae_sha256 = sha256_of(vae_bytes);
  // The result is dereferenced directly, so the changed pins must still satisfy the table's shape
  // rules. Paths and order are left alone for that reason.
  out.catalogue = *ModelPackCatalogue::from_pins(pins);
  return out;
}

TEST(ModelPackCatalogue, CompletionChecksDecideWhetherAVerifiedPackIsInstalled) {
  TempFolder root("ml-packs-complete");
  const SmallPacks packs = small_packs(root.path(), "deterministic graph");
  const fs::path lama_manifest = catalogue_path(root.path(), "models/generation/ambrisa-inpaint-v1/manifest.json");
  const fs::path sd_manifest = catalogue_path(root.path(), "models/generation/ambrisa-sd15-inpaint-v1/manifest.json");
  const fs::path vae = catalogue_path(root.path(), kSd15DeterministicVae);

  // generation: model.onnx verified, no manifest: corrupt, not installed.
  ASSERT_FALSE(completion_check_holds(ModelPack::Generation, packs.catalogue, root.path()));
  // The check's result is passed in as a plain bool, so finish_pack_status can be tested apart
  // from the disk. The ASSERT before it ties the literal to what the check really returned.
  ModelPackStatus generation = finish_pack_status(ModelPack::Generation, packs.generation, false);
  EXPECT_FALSE(generation.installed);
  ASSERT_EQ(generation.artifacts.size(), 1u);
  EXPECT_EQ(generation.artifacts[0].state, S::Corrupt);
  // The LaMa check needs the manifest to be there, and "{}" is enough to satisfy it.
  write_file(lama_manifest, "{}");
  ASSERT_TRUE(completion_check_holds(ModelPack::Generation, packs.catalogue, root.path()));
  EXPECT_TRUE(finish_pack_status(ModelPack::Generation, packs.generation, true).installed);

  // prompt_generation: manifest present, deterministic graph with another digest.
  write_file(sd_manifest, "{}");
  write_file(vae, "another graph");
  // The manifest alone is not enough for this pack: the graph's digest must equal the pinned one
  // as well. Rewriting the file with the pinned bytes below turns the same check true.
  EXPECT_FALSE(completion_check_holds(ModelPack::PromptGeneration, packs.catalogue, root.path()));
  ModelPackStatus prompt = finish_pack_status(ModelPack::PromptGeneration, packs.prompt, false);
  EXPECT_FALSE(prompt.installed);
  ASSERT_EQ(prompt.artifacts.size(), 8u);
  // The check speaks for the pack as a whole, so its failure marks all eight verified files
  // Corrupt and not one culprit.
  for (const auto& entry : prompt.artifacts) EXPECT_EQ(entry.state, S::Corrupt) << entry.relative_path;
  write_file(vae, "deterministic graph");
  EXPECT_TRUE(completion_check_holds(ModelPack::PromptGeneration, packs.catalogue, root.path()));
  EXPECT_TRUE(finish_pack_status(ModelPack::PromptGeneration, packs.prompt, true).installed);

  // A partial entry is not made corrupt by a failed check; packs without a check always hold.
  std::vector<ModelArtifactStatus> unfinished = packs.prompt;
  unfinished[3].state = S::Partial;
  const ModelPackStatus partial = finish_pack_status(ModelPack::PromptGeneration, unfinished, false);
  EXPECT_EQ(partial.artifacts[3].state, S::Partial);
  // A failed check counts only once the whole pack is verified. While one file is Partial, the
  // finished ones stay Installed.
  EXPECT_EQ(partial.artifacts[0].state, S::Installed);
  // Semantic holds although none of its files were written to this root, so a true result says
  // nothing about whether the files exist. Segmentation does have a check, and it fails here
  // because its files are absent.
  EXPECT_TRUE(completion_check_holds(ModelPack::Semantic, packs.catalogue, root.path()));
  EXPECT_FALSE(completion_check_holds(ModelPack::Segmentation, packs.catalogue, root.path()));
}

TEST(ModelPackCatalogue, StatusRecordIsCamelCaseJson) {
  const ModelPackStatus status{"depth", false,
                               {{"models/depth-anything-v2-small/model_int8.onnx", S::Partial, 7, 27'258'801,
                                 std::string(64, '0')}}};
  // The whole text is compared, so key order, the lower-case state name and the absence of spaces
  // are all part of the format.
  EXPECT_EQ(ambrisa::json::write_text(status),
            "{\"pack\":\"depth\",\"installed\":false,\"artifacts\":[{\"relativePath\":"
            "\"models/depth-anything-v2-small/model_int8.onnx\",\"state\":\"partial\",\"downloadedBytes\":7,"
            "\"totalBytes\":27258801,\"sha256\":\"" + std::string(64, '0') + "\"}]}");
}

}  // namespace
