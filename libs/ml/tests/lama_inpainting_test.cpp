// The LaMa sessions and tile inference over stand-in graphs: the engine's
// loading, the session by provider mode with its fallback lines, the adapted
// graph named by the manifest, the graph's names and the output's shape, and
// the CPU retry of a tile that failed on DirectML.
#include "ambrisa/ml/lama_inpainting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ambrisa/platform/sha256.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// Each entry reads as name, element type and shape. This pair is the 512 x 512 tile with three
// image channels and one mask channel that the engine feeds, so rows that need a refusal swap one
// side of the graph and keep the rest.
const std::vector<std::string> kLamaInputs = {"image:float:1x3x512x512", "mask:float:1x1x512x512"};

class Lama : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    settings_.runtime_library = testing::onnx_runtime_library();
    settings_.model = dir_ / "models/generation/ambrisa-inpaint-v1/model.onnx";
    settings_.pinned_model_sha256 = std::string(64, 'a');
    fs::create_directories(settings_.model.parent_path());
  }
  // The variable belongs to the whole process. A failed ASSERT leaves the test body early and
  // skips its own unsetenv, while TearDown still runs, so a forced provider cannot leak into the
  // next test.
  void TearDown() override { ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER"); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the code under test reads it. Opening truncates, so a second call replaces the earlier
  // manifest.
  void write_manifest(const nlohmann::json& manifest) {
    std::ofstream(settings_.model.parent_path() / "manifest.json") << manifest.dump();
  }

  testing::TempFolder dir_{"lama"};
  LamaSessionSettings settings_;
};

TEST_F(Lama, AnEngineRunsATileThroughTheGraph) {
  // Loaded before any graph is written: SetUp creates the folder but not model.onnx, which is what
  // the unavailable message reports.
  auto missing = LamaEngine::load(settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "curation provider failed: LaMa model is unavailable: " + settings_.model.string());

  // Output = image * 1 + 1: the image went in as "image", the mask beside it.
  ASSERT_TRUE(testing::make_named_graph(settings_.model, kLamaInputs, {"output"}));
  ::setenv("AMBRISA_ONNX_EXECUTION_PROVIDER", "gpu", 1);
  // The graph now exists, so the refusal can come only from the variable's value.
  auto refused = LamaEngine::load(settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "curation provider failed: AMBRISA_ONNX_EXECUTION_PROVIDER must be auto, cpu, or directml");
  ::setenv("AMBRISA_ONNX_EXECUTION_PROVIDER", "DirectML", 1);
  auto directml = LamaEngine::load(settings_);
  ASSERT_FALSE(directml) << "mixed case reads as directml, which this runtime cannot give";
  EXPECT_EQ(directml.error().message(),
            "curation provider failed: DirectML was selected, but the DirectML ONNX Runtime is not loaded");
  ::unsetenv("AMBRISA_ONNX_EXECUTION_PROVIDER");

  // With the variable unset the preference is Auto. No manifest lies beside the graph, so the
  // engine ends up on the CPU by choice of provider and not because a failure forced it, hence
  // cpu_forced stays false.
  auto engine = LamaEngine::load(settings_);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->preference(), ExecutionProviderPreference::Auto);
  EXPECT_FALSE((*engine)->runs_on_directml());
  EXPECT_FALSE((*engine)->cpu_forced());
  // The first value gives 0.25 + 1 = 1.25 and the last, set apart below, gives 1 + 1 = 2. Checking
  // both ends with different values would expose a shifted or cut-off copy.
  std::vector<float> image(kLamaImageValues, 0.25F);
  image[kLamaImageValues - 1] = 1.0F;
  const std::vector<float> mask(kLamaMaskValues, 0.0F);  // an all-zero mask is not refused
  auto result = (*engine)->inpaint_tile(image, mask);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), kLamaImageValues);
  EXPECT_FLOAT_EQ(result->front(), 1.25F);
  EXPECT_FLOAT_EQ(result->back(), 2.0F);

  // One value short of 1 x 1 x 512 x 512, so 262143 instead of 262144. The error is raised while
  // the tensor is built, before the graph runs.
  const std::vector<float> short_mask(kLamaMaskValues - 1, 0.0F);
  EXPECT_TRUE((*engine)->inpaint_tile(image, short_mask).error().message().starts_with(
      "curation provider failed: failed to create LaMa mask tensor: "));
}

TEST_F(Lama, GraphNamesAndOutputShapes) {
  // The two failures are separate expectations, because one graph can be refused at opening and
  // also fail in a run. The rank 3 row holds 3 x 512 x 512 = 786432 values, the same as 1 x 3 x
  // 512 x 512, so comparing counts alone would let it through.
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string open_failure;  // empty: opens
    std::string run_failure;
  } cases[] = {
      {"no image input", {"mask:float:1x1x512x512", "other:float:1x3x512x512"}, {"output"},
       "LaMa graph is missing image input", ""},
      {"another output name", kLamaInputs, {"result"}, "LaMa graph is missing output", "LaMa returned no output"},
      {"a smaller output", kLamaInputs, {"output:float:1x3x256x256"}, "", "LaMa output shape is invalid"},
      {"rank 3 with the right count", kLamaInputs, {"output:float:3x512x512"}, "", "LaMa output shape is invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::make_named_graph(settings_.model, c.inputs, c.outputs)) << c.name;
    // The CPU mode with no forcing keeps provider selection out of the picture, leaving the
    // graph's names as the one reason to refuse.
    auto opened = open_lama_session(settings_, ExecutionProviderPreference::Cpu, false);
    if (!c.open_failure.empty()) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), "curation provider failed: " + c.open_failure) << c.name;
    } else {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    }
    // The row without an image input expects nothing of a run, so it ends after the opening check.
    if (c.run_failure.empty()) continue;
    // Opens the graph directly, without the name check of open_lama_session. That is how the row
    // with another output name, refused above, still gets as far as a run.
    auto session = create_lama_session(settings_.model, false);
    ASSERT_TRUE(session) << c.name;
    // Built anew for each row because the run below takes the tensors by move.
    auto tensors = create_lama_tensors(std::vector<float>(kLamaImageValues, 0.5F), std::vector<float>(kLamaMaskValues, 1.0F));
    ASSERT_TRUE(tensors);
    auto run = run_lama_inference(*session, std::move(*tensors));
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().message(), "curation provider failed: " + c.run_failure) << c.name;
  }
}

TEST_F(Lama, TheAdaptedGraphComesOnlyFromAManifestThatMatches) {
  ASSERT_TRUE(testing::make_named_graph(settings_.model, kLamaInputs, {"output"}));
  // Captures the fixture by reference, so each call resolves against the manifest on disk at that
  // moment.
  const auto resolved = [&] { return resolve_lama_directml_graph(settings_.model, settings_.pinned_model_sha256); };
  auto none = resolved();
  // The result has two layers: the outer one tells whether resolving failed, the inner one whether
  // an adapted graph was found. Having no manifest is a success with an empty inner value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no manifest";

  const fs::path adapted = settings_.model.parent_path() / "model_directml.onnx";
  // Plain text is enough, since resolving compares the file's digest and does not open it as a
  // graph.
  std::ofstream(adapted) << "adapted graph";
  const std::string adapted_sha = platform::sha256_hex("adapted graph");
  // All four fields agree with the file and the pin here. The variants below each change one field
  // of a copy, so a refusal can be traced to that field.
  const nlohmann::json good = {{"directmlModel", "model_directml.onnx"},
                               {"directmlModelSha256", adapted_sha},
                               {"modelSha256", settings_.pinned_model_sha256},
                               {"directmlTransformVersion", "rank5-matmul-flatten-v1"}};
  write_manifest(good);
  auto found = resolved();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, adapted);

  nlohmann::json no_adapted = good;
  // A null name means that no adapted graph is declared, which gives an empty result even though
  // the hash and provenance fields are still present.
  no_adapted["directmlModel"] = nullptr;  // as the installer writes it here
  nlohmann::json no_hash = good;
  no_hash.erase("directmlModelSha256");
  nlohmann::json other_transform = good;
  other_transform["directmlTransformVersion"] = "v0";
  nlohmann::json other_model = good;
  // Differs from the pinned 64 'a' characters, as if the adapted graph had been made from another
  // model.
  other_model["modelSha256"] = std::string(64, 'b');
  nlohmann::json other_digest = good;
  other_digest["directmlModelSha256"] = std::string(64, 'c');
  nlohmann::json outside = good;
  // No such file is created, yet the expected error is about the name: a path with a parent step
  // is turned down before the file matters.
  outside["directmlModel"] = "../elsewhere.onnx";
  const std::pair<nlohmann::json, std::string> cases[] = {
      {no_adapted, ""},
      {no_hash, "DirectML LaMa model hash is missing from the manifest"},
      {other_transform, "DirectML LaMa model provenance does not match the pinned graph patch"},
      {other_model, "DirectML LaMa model provenance does not match the pinned graph patch"},
      {other_digest, "DirectML LaMa model SHA-256 does not match the manifest"},
      {outside, "invalid LaMa manifest: directmlModel is not a file name"},
  };
  for (const auto& [manifest, failure] : cases) {
    write_manifest(manifest);
    auto r = resolved();
    if (failure.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_FALSE(r) << failure;
    EXPECT_EQ(r.error().message(), "curation provider failed: " + failure);
  }
}

TEST_F(Lama, ProviderModesAndTheirFallbackLines) {
  ASSERT_TRUE(testing::make_named_graph(settings_.model, kLamaInputs, {"output"}));
  write_manifest({{"directmlModel", "model_directml.onnx"}});  // no hash: verification fails
  // Capture wraps just the opening call, and reading it back ends the capture, which has to happen
  // before the next one may start. The text is handed out through line while the session is
  // returned.
  const auto open = [&](ExecutionProviderPreference mode, bool force_cpu, std::string& line) {
    ::testing::internal::CaptureStderr();
    auto session = open_lama_session(settings_, mode, force_cpu);
    line = ::testing::internal::GetCapturedStderr();
    return session;
  };
  std::string line;
  auto cpu = open(ExecutionProviderPreference::Cpu, false, line);
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_FALSE(cpu->on_directml);
  EXPECT_EQ(line, "") << "the CPU mode never looks at the manifest";

  // Auto turns the same manifest error into one stderr line and a working CPU session.
  auto fallback = open(ExecutionProviderPreference::Auto, false, line);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->on_directml);
  EXPECT_EQ(line,
            "LaMa DirectML graph verification failed; using CPU: curation provider failed: DirectML LaMa model hash "
            "is missing from the manifest\n");

  // An explicit DirectMl choice returns the error instead of falling back, so the caller learns
  // that the requested provider is not in use.
  auto refused = open(ExecutionProviderPreference::DirectMl, false, line);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "curation provider failed: DirectML LaMa model hash is missing from the manifest");

  // force_cpu outranks the mode: the manifest that was refused a moment ago no longer stands in
  // the way.
  auto forced = open(ExecutionProviderPreference::DirectMl, true, line);
  ASSERT_TRUE(forced) << "force_cpu opens the shipped graph on the CPU";
  EXPECT_FALSE(forced->on_directml);

  // The DirectML runtime in use, no adapted graph declared.
  fs::remove(settings_.model.parent_path() / "manifest.json");
  LamaSessionSettings directml = settings_;
  // The test does not create this library. SetUp has already loaded a runtime, and the sessions
  // below open with it, so the changed path affects the provider decision and not the loading.
  directml.runtime_library = dir_ / "onnxruntime-directml" / "libonnxruntime.so.1";
  ::testing::internal::CaptureStderr();
  // Both openings share one capture, so the empty line checked below also shows that the explicit
  // refusal prints nothing.
  auto unprepared = open_lama_session(directml, ExecutionProviderPreference::DirectMl, false);
  auto quiet = open_lama_session(directml, ExecutionProviderPreference::Auto, false);
  line = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message(),
            "curation provider failed: DirectML LaMa graph is not prepared; use CPU or prepare the generation model "
            "pack");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_FALSE(quiet->on_directml);
  EXPECT_EQ(line, "") << "Auto without an adapted graph opens the CPU session silently";
}

TEST_F(Lama, ATileThatFailsOnDirectMlIsRetriedOnTheCpu) {
  // DirectML cannot run here: a session flagged as DirectML over a graph that
  // takes 256 x 256 tiles stands for it, so every 512 x 512 tile fails in the run.
  const fs::path failing = dir_ / "failing.onnx";
  ASSERT_TRUE(testing::make_named_graph(failing, {"image:float:1x3x256x256", "mask:float:1x1x256x256"}, {"output"}));
  ASSERT_TRUE(testing::make_named_graph(settings_.model, kLamaInputs, {"output"}));
  // The folder "absent" is never created, so opening the retry's session must fail.
  const fs::path missing = dir_ / "absent" / "model.onnx";
  std::vector<float> image(kLamaImageValues, 0.5F);
  image.front() = 0.0F;
  // Every run in this test receives a copy of these tensors, so they stay usable across all rows.
  auto tensors = create_lama_tensors(image, std::vector<float>(kLamaMaskValues, 1.0F));
  ASSERT_TRUE(tensors);

  // The line carries the failed run's whole text (the runtime's own has line breaks in it).
  auto direct = create_lama_session(failing, false);
  ASSERT_TRUE(direct) << direct.error().message();
  // Running the failing graph once directly yields the runtime's own wording. The expected retry
  // line is built from it, so the test does not depend on how the runtime phrases a shape
  // mismatch.
  auto direct_failure = run_lama_inference(*direct, *tensors);
  ASSERT_FALSE(direct_failure);
  ASSERT_TRUE(direct_failure.error().message().starts_with("curation provider failed: LaMa inference failed: "));
  const std::string retry_line =
      "LaMa DirectML inference failed; retrying tile on CPU: " + direct_failure.error().message() + "\n";
  const struct {
    const char* name;
    bool on_directml;
    fs::path shipped;  // the graph the CPU retry opens
    bool retried;      // the retry line was written
    std::string failure;  // prefix of the result's failure; empty: the tile comes back
  } cases[] = {
      {"DirectML fails, the CPU serves", true, settings_.model, true, ""},
      {"a CPU session is not retried", false, settings_.model, false, "curation provider failed: LaMa inference failed: "},
      {"the CPU retry fails as well", true, failing, true, "curation provider failed: LaMa inference failed: "},
      {"the CPU session cannot be opened", true, missing, true, "curation provider failed: failed to load LaMa model: "},
  };
  // The row for a CPU session points at a shipped graph that would work, so a wrongly made retry
  // would show up as a success.
  for (const auto& c : cases) {
    auto standin = create_lama_session(failing, false);
    ASSERT_TRUE(standin) << c.name << ": " << standin.error().message();
    // The flag is set by hand and the underlying session is an ordinary CPU one; the retry
    // decision rests on this flag.
    LamaSession session{std::move(*standin), c.on_directml};
    LamaSessionSettings settings = settings_;
    settings.model = c.shipped;
    // The manifest would name an adapted graph; the retry must not look at it.
    write_manifest({{"directmlModel", "model_directml.onnx"}});

    ::testing::internal::CaptureStderr();
    // The session is passed in to be changed: when the retry succeeds, it is left holding the CPU
    // session with on_directml cleared.
    auto result = infer_lama_tile(session, settings, *tensors);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // The line is written before the outcome of the retry is known, so it also appears in the rows
    // where the CPU graph fails or cannot be opened.
    if (c.retried) {
      EXPECT_EQ(line, retry_line) << c.name;
    } else {
      EXPECT_EQ(line, "") << c.name;
    }
    if (!c.failure.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().message().starts_with(c.failure)) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    ASSERT_EQ(result->size(), kLamaImageValues);
    // The first value was set to 0, giving 0 + 1 = 1, and the last is 0.5 + 1 = 1.5.
    EXPECT_FLOAT_EQ(result->front(), 1.0F) << "the shipped graph's image + 1";
    EXPECT_FLOAT_EQ(result->back(), 1.5F);
    EXPECT_FALSE(session.on_directml) << c.name;

    // The next tile stays on the CPU session, without another line.
    ::testing::internal::CaptureStderr();
    // The failing graph would reject this tile again, so a silent success proves that the session
    // itself was replaced and not merely bypassed for one tile.
    auto next = infer_lama_tile(session, settings, *tensors);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_TRUE(next) << c.name << ": " << next.error().message();
    EXPECT_EQ(*next, *result) << c.name;
  }
}

}  // namespace
}  // namespace ambrisa::ml
