/*
 * Checks semantic search from the model manifest to the queued job, using small generated graphs
 * in place of the real encoders. A receipt is turned into a profile, the profile together with
 * file paths and pinned digests opens an embedder, and the embedder maps texts and pictures to
 * unit vectors that can be compared by dot product. The query service and the job payload builder
 * are then run on top of such an embedder, while the memory budget is also tested alone. The ONNX
 * runtime has to be loaded before an embedder is opened, which the fixture does for its tests.
 * Error messages are mostly compared word for word, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "ambrisa/ml/ai_resource_budget.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "ambrisa/ml/semantic_query_service.hpp"
#include "ambrisa/ml/semantic_siglip2.hpp"
#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A manifest that passes every check. The tests change one key at a time, so a refusal can be
// traced to that key.
nlohmann::json good_manifest() {
  return {{"dimensions", 768},       {"elementType", "float32"}, {"normalization", "l2"},
          {"distance", "cosine"},    {"textImageAligned", true}, {"provider", "onnx-runtime"},
          {"architecture", "test"},  {"modelSha256", std::string(64, 'a')},
          {"tokenizerSha256", std::string(64, 'b')}};
}

// Wraps a manifest with the capability that the validator requires and a fresh random id.
ModelProfileDescriptor descriptor(nlohmann::json manifest) {
  return {platform::Uuid::random_v4(), "semantic_embedding", "test-v1", std::move(manifest)};
}

SemanticProfile profile_of(std::size_t dims) {
  auto manifest = good_manifest();
  manifest["dimensions"] = dims;
  auto profile = validate_semantic_manifest(descriptor(manifest));
  EXPECT_TRUE(profile);
  return *profile;
}

// Puts the whole length into the first component, so the L2 norm is the given number, up to float
// rounding.
std::vector<float> scaled_unit(double norm, std::size_t dims = 768) {
  std::vector<float> v(dims, 0.0F);
  v[0] = static_cast<float>(norm);
  return v;
}

// For unit vectors this is the cosine similarity. The sum runs in double to limit rounding error,
// and b must be at least as long as a.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

// Each case spoils one key of a good manifest and expects the message for that key.
TEST(SemanticContract, ProfileChecksInOrder) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* message;
  };
  // The type is checked before the range: 768.0 is refused although it is a whole number, and -1
  // gets the integer message rather than the range one. 0 and 4097 lie just outside the range.
  // Words are case-sensitive, and a blank string or a null counts as absent.
  const std::vector<Case> cases = {
      {"dimensions", 768.0, "manifest.dimensions must be an integer"},
      {"dimensions", -1, "manifest.dimensions must be an integer"},
      {"dimensions", 0, "manifest.dimensions must be between 1 and 4096"},
      {"dimensions", 4097, "manifest.dimensions must be between 1 and 4096"},
      {"distance", "COSINE", "manifest.distance must be cosine"},
      {"normalization", "L2", "manifest.normalization must be l2"},
      {"textImageAligned", "true", "manifest.textImageAligned must be true"},
      {"provider", "   ", "manifest.provider must be present"},
      {"modelSha256", std::string(63, 'a'), "manifest.modelSha256 must be a SHA-256 hex digest"},
      {"tokenizerSha256", nullptr, "manifest.tokenizerSha256 must be present"},
  };
  for (const Case& c : cases) {
    auto manifest = good_manifest();
    manifest[c.key] = c.value;
    auto checked = validate_semantic_manifest(descriptor(manifest));
    ASSERT_FALSE(checked) << c.key;
    EXPECT_EQ(checked.error().message(), std::string("semantic model profile is invalid: ") + c.message);
  }
  auto upper = good_manifest();
  // Digests may be written in upper case as far as this check goes; opening the embedder is
  // stricter.
  upper["modelSha256"] = std::string(64, 'A');
  EXPECT_TRUE(validate_semantic_manifest(descriptor(upper)));
  auto wrong = descriptor(good_manifest());
  wrong.capability = "visual_embedding";
  EXPECT_EQ(validate_semantic_manifest(wrong).error().message(),
            "semantic model profile is invalid: capability must be semantic_embedding");
}

// Normalising scales any usable vector to length 1, while validation only accepts a vector that
// already has that length.
TEST(SemanticContract, NormalisationAndUnitChecks) {
  const SemanticProfile profile = profile_of(768);
  auto twos = normalize_embedding(profile, std::vector<float>(768, 2.0F));
  ASSERT_TRUE(twos);
  // The input has length 2 * sqrt(768), about 55.4, so each component becomes 1 / sqrt(768), about
  // 0.036.
  EXPECT_NEAR((*twos)[100], 1.0 / std::sqrt(768.0), 1e-7);
  struct Case {
    std::vector<float> values;
    const char* message;
  };
  std::vector<float> with_nan(768, 0.1F);
  with_nan[5] = NAN;
  // The 512 values are finite and not zero, so only the length can be the reason for that refusal.
  for (const Case& c : std::vector<Case>{{std::vector<float>(768, 0.0F), "vector must have a non-zero finite L2 norm"},
                                         {with_nan, "vector contains a non-finite value"},
                                         {std::vector<float>(512, 1.0F), "expected 768 dimensions, got 512"}}) {
    auto normalized = normalize_embedding(profile, c.values);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error().message(), std::string("semantic embedding is invalid: ") + c.message);
  }
  // These two lengths bracket the tolerance: being off by 0.0004 is accepted, by 0.0006 refused.
  EXPECT_TRUE(validate_embedding(profile, scaled_unit(1.0004)));
  EXPECT_EQ(validate_embedding(profile, scaled_unit(1.0006)).error().message(),
            "semantic embedding is invalid: vector must be L2-normalized");
}

TEST(SemanticReceipt, ReceiptBecomesAProfile) {
  TempFolder dir("semantic-receipt");
  auto root = testing::make_semantic_standin_root(dir.path());
  ASSERT_TRUE(root) << root.error();
  const auto id = platform::Uuid::random_v4();
  auto receipt = root->receipt;
  // The profile must still say onnx-runtime below, which shows that the provider is not copied
  // from the receipt.
  receipt["provider"] = "something-else";
  auto profile = read_siglip2_receipt(id, receipt);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->model_profile_id, id);
  EXPECT_EQ(profile->capability, "semantic_embedding");
  EXPECT_EQ(profile->profile_version, "siglip2-base-patch16-224-onnx-standin-1");
  EXPECT_EQ(profile->manifest["provider"], "onnx-runtime");
  EXPECT_EQ(profile->manifest["architecture"], "siglip2-base-patch16-224");
  // The manifest has room for one model digest, and the text model's is the one that goes there.
  EXPECT_EQ(profile->manifest["modelSha256"], root->pins.text_model);
  EXPECT_EQ(profile->manifest["runtimeVersion"], "1.22.0");

  struct Case {
    const char* pointer;
    nlohmann::json value;
    const char* message;
  };
  // The licence must match in its exact spelling. A blank string, a number and a null are all
  // reported as a missing string, with the JSON pointer naming the place.
  for (const Case& c : std::vector<Case>{{"/license", "apache-2.0", "SigLIP2 receipt must declare Apache-2.0"},
                                         {"/license", " ", "SigLIP2 receipt is missing string /license"},
                                         {"/revision", 7, "SigLIP2 receipt is missing string /revision"},
                                         {"/artifacts/tokenizer/sha256", nullptr,
                                          "SigLIP2 receipt is missing string /artifacts/tokenizer/sha256"}}) {
    auto changed = root->receipt;
    changed[nlohmann::json::json_pointer(c.pointer)] = c.value;
    auto refused = read_siglip2_receipt(id, changed);
    ASSERT_FALSE(refused) << c.pointer;
    EXPECT_EQ(refused.error().message(), std::string("semantic model profile is invalid: ") + c.message);
  }
  // Opening validates the manifest again and does not rely on the profile having come from the
  // receipt reader. Paths and pins are correct here, so the erased key is the only cause.
  auto not_aligned = *profile;
  not_aligned.manifest.erase("textImageAligned");
  EXPECT_EQ(Siglip2Embedder::open(root->paths, not_aligned, root->pins).error().message(),
            "semantic model profile is invalid: manifest.textImageAligned must be true");
}

// Gives each test the loaded runtime, a temporary folder and a way to open embedders on generated
// graphs.
class SemanticEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::load_test_onnx_runtime()); }

  // Every call builds its files in a new numbered folder, so several embedders can exist in one
  // test without overwriting each other. The profile is read from the generated receipt, which
  // keeps its digests in step with the files. Returns null when opening fails, so callers assert
  // on the pointer first.
  std::shared_ptr<Siglip2Embedder> open(const testing::SemanticStandinOptions& options = {}) {
    auto root = testing::make_semantic_standin_root(dir_.path() / std::to_string(count_++), options);
    EXPECT_TRUE(root) << root.error();
    root_ = *root;
    auto profile = read_siglip2_receipt(platform::Uuid::random_v4(), root->receipt);
    EXPECT_TRUE(profile);
    auto embedder = Siglip2Embedder::open(root->paths, *profile, root->pins);
    EXPECT_TRUE(embedder) << embedder.error().message();
    return embedder ? *embedder : nullptr;
  }

  // Builds a picture of one colour with interleaved RGB bytes. The width is widened before
  // multiplying so that the pixel count cannot overflow 32 bits.
  static RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage image{w, h, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
    return image;
  }

  TempFolder dir_{"semantic-embedder"};
  testing::SemanticStandinRoot root_;
  int count_ = 0;
};

// Text and picture vectors come from different graphs, yet the same colour must land close
// together and different colours far apart.
TEST_F(SemanticEmbedderTest, TextsAndPicturesShareOneSpace) {
  auto embedder = open();
  ASSERT_TRUE(embedder);
  auto red_text = embedder->embed_text("a photo of a RED car");
  auto blue_text = embedder->embed_text("blue");
  ASSERT_TRUE(red_text) << red_text.error().message();
  ASSERT_TRUE(blue_text);
  EXPECT_EQ(red_text->model_profile_id, embedder->profile().descriptor.model_profile_id);
  EXPECT_TRUE(validate_embedding(embedder->profile(), red_text->vector));

  // The sizes are far from the model's 224 x 224 on purpose, one larger and not square, the other
  // a single pixel, so both pass through resizing.
  auto red_image = embedder->embed_decoded_image(solid(640, 480, 255, 0, 0));
  auto blue_image = embedder->embed_decoded_image(solid(1, 1, 0, 0, 255));
  ASSERT_TRUE(red_image) << red_image.error().message();
  ASSERT_TRUE(blue_image) << blue_image.error().message();
  EXPECT_GT(dot(red_text->vector, red_image->vector), 0.9);
  EXPECT_LT(dot(red_text->vector, blue_image->vector), 0.2);
  EXPECT_GT(dot(blue_text->vector, blue_image->vector), 0.9);

  // A zero width is refused with an error of its own, not passed on to the resizing.
  EXPECT_EQ(embedder->embed_decoded_image(RgbImage{0, 10, {}}).error().message(),
            "curation provider failed: image has an empty dimension");
  auto empty_text = embedder->embed_text("");
  ASSERT_TRUE(empty_text) << "the template's end token alone is a sequence";
  auto garbage = embedder->embed_image_bytes(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is_provider_failure_starting_with("failed to decode image: "));

  // Releasing drops the sessions but leaves the embedder usable: the next request loads them
  // again. The text now has "red" in lower case where the first had "RED", so the equal vectors
  // show both that letter case is ignored and that reloading changes nothing.
  embedder->release();
  EXPECT_FALSE(embedder->sessions_loaded());
  auto again = embedder->embed_text("a photo of a red car");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(embedder->sessions_loaded());
  EXPECT_EQ(again->vector, red_text->vector);
}

// The result has 3 * 224 * 224 = 150528 values, one whole plane for each colour, with a byte v
// mapped to v / 127.5 - 1. White gives exactly 1 and black exactly -1, even after resizing.
TEST_F(SemanticEmbedderTest, PixelValuesAreExactPlanes) {
  auto white = siglip2_pixel_values(solid(300, 100, 255, 255, 255));
  ASSERT_TRUE(white);
  ASSERT_EQ(white->size(), 150528U);
  for (const float v : *white) ASSERT_EQ(v, 1.0F);
  auto black = siglip2_pixel_values(solid(7, 7, 0, 0, 0));
  ASSERT_TRUE(black);
  for (const float v : *black) ASSERT_EQ(v, -1.0F);
  // A 224 x 224 picture is taken as it is: pixel (x=5, y=2) lands at y * 224 + x of each plane.
  RgbImage exact = solid(224, 224, 0, 0, 0);
  // The source is interleaved, so the pixel starts at byte 453 * 3 = 1359. Red and blue get
  // different values and green stays 0, so a swapped channel order is noticed.
  const std::size_t at = (2 * 224 + 5) * 3;
  exact.pixels[at] = 255;
  exact.pixels[at + 2] = 51;
  auto planes = siglip2_pixel_values(exact);
  ASSERT_TRUE(planes);
  EXPECT_EQ((*planes)[2 * 224 + 5], 1.0F);
  // Blue is the third plane, so the value sits at 2 * 50176 + 453 = 100805 and is 0.4 - 1 = -0.6.
  EXPECT_EQ((*planes)[2 * 50176 + 2 * 224 + 5], 51 / 127.5F - 1.0F);
  EXPECT_EQ((*planes)[50176 + 2 * 224 + 5], -1.0F);
}

TEST_F(SemanticEmbedderTest, GraphVariantsAndRefusals) {
  // Other input names, no mask, a token-type input and a decoy first output are all read right.
  auto variant = open({{"--ids-name", "inputIds", "--no-mask", "--token-types", "--decoy"},
                       {"--pixel-name", "images", "--decoy", "--output", "pooler_output"}});
  // The first option list shapes the text graph and the second the image graph. Green text and a
  // green picture must both have nearly their whole length in component 1, which fails if the
  // decoy output is read.
  ASSERT_TRUE(variant);
  auto text = variant->embed_text("green");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NEAR(text->vector[1], 1.0F, 0.02F);
  auto image = variant->embed_decoded_image(solid(3, 5, 0, 255, 0));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_NEAR(image->vector[1], 1.0F, 0.01F);

  // Refusals while opening: wrong pins, tampered files, unknown inputs, other dimensions.
  auto root = testing::make_semantic_standin_root(dir_.path() / "refusals");
  ASSERT_TRUE(root) << root.error();
  auto profile = read_siglip2_receipt(platform::Uuid::random_v4(), root->receipt);
  ASSERT_TRUE(profile);
  // An upper-case digest passes the manifest check but not the comparison with the pins, which is
  // case-sensitive.
  auto upper = *profile;
  std::string shouted = root->pins.text_model;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.manifest["modelSha256"] = shouted;
  EXPECT_EQ(Siglip2Embedder::open(root->paths, upper, root->pins).error().message(),
            "semantic model profile is invalid: profile digests do not match the pinned SigLIP2 Base artifacts");

  // One appended byte changes the digest while the pins keep the old one. This has to follow the
  // upper-case check, since the files under this root no longer match their pins afterwards.
  std::ofstream(root->paths.text_model, std::ios::app) << "x";
  const std::string tampered = testing::file_sha256(root->paths.text_model);
  EXPECT_EQ(Siglip2Embedder::open(root->paths, *profile, root->pins).error().message(),
            "curation provider failed: SHA-256 mismatch for " + root->paths.text_model.string() + ": expected " +
                root->pins.text_model + ", got " + tampered);

  // This root has its own matching receipt and pins, so opening gets past the digests and fails on
  // the graph's input name.
  auto wrong_input = testing::make_semantic_standin_root(dir_.path() / "wrong-input", {{"--ids-name", "tokens"}, {}});
  ASSERT_TRUE(wrong_input);
  auto wrong_profile = read_siglip2_receipt(platform::Uuid::random_v4(), wrong_input->receipt);
  EXPECT_EQ(Siglip2Embedder::open(wrong_input->paths, *wrong_profile, wrong_input->pins).error().message(),
            "curation provider failed: ONNX graph is missing required input; expected one of input_ids, inputIds");

  // A wrong output width does not stop the embedder from opening; it is found when the first
  // vector is checked against the profile.
  auto small = open({{"--dims", "512"}, {}});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->embed_text("red").error().message(),
            "semantic embedding is invalid: expected 768 dimensions, got 512");
}

// Counts the model runs of an encoder.
class CountingEncoder : public SemanticEncoder {
 public:
  // Shares ownership of the wrapped encoder and forwards every call to it, so results are the same
  // as without the counter.
  explicit CountingEncoder(std::shared_ptr<const SemanticEncoder> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  const SemanticProfile& profile() const override { return inner_->profile(); }
  std::expected<SemanticEmbedding, MlError> embed_text(std::string_view text) const override {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keeps a flight open while askers pile up
    return inner_->embed_text(text);
  }
  std::expected<SemanticEmbedding, MlError> embed_image_bytes(std::span<const std::uint8_t> bytes) const override {
    return inner_->embed_image_bytes(bytes);
  }
  void release() const override { inner_->release(); }
  // Mutable because embed_text is const, and atomic because the service may call it from several
  // threads. Picture embeddings are not counted.
  mutable std::atomic<int> runs{0};

 private:
  std::shared_ptr<const SemanticEncoder> inner_;
};

// Covers two ways of avoiding a model run: askers who come while the same text is being computed
// share that run, and later ones get the cached vector.
TEST_F(SemanticEmbedderTest, QueryServiceRunsOncePerTextAndCachesThe32Newest) {
  auto embedder = open();
  ASSERT_TRUE(embedder);
  auto counting = std::make_shared<CountingEncoder>(embedder);
  SemanticQueryService service(counting, AiResourceBudget(kDefaultAiCpuBudget, 0));

  // Declared after the service, so destroyed before it. A future from std::async waits for its
  // thread when destroyed, so no thread outlives the service it refers to, even if an assertion
  // ends the test early.
  std::vector<std::future<std::expected<SemanticEmbedding, MlError>>> askers;
  for (int i = 0; i < 100; ++i) {
    // The launch policy forces real threads; with the default one the calls could be deferred and
    // run one after another.
    askers.push_back(std::async(std::launch::async, [&] { return service.lookup_embedding_cache("red car"); }));
  }
  std::vector<float> first;
  for (auto& asker : askers) {
    auto got = asker.get();
    ASSERT_TRUE(got) << got.error().message();
    if (first.empty()) first = got->vector;
    EXPECT_EQ(got->vector, first);
  }
  // One run is right whether an asker joined the run in progress or arrived after it had been
  // cached, so the check does not depend on timing.
  EXPECT_EQ(counting->runs.load(), 1);
  ASSERT_TRUE(service.lookup_embedding_cache("red car"));
  EXPECT_EQ(counting->runs.load(), 1) << "the second ask is served from the cache";

  // 32 more texts push "red car" out; asking it moves nothing else.
  std::vector<std::string> words = {"red", "green", "blue", "car", "a", "photo", "of"};
  for (int i = 0; i < 32; ++i) {
    // The number at the end makes each text distinct: i = 9 gives "blue green 9". That adds 32
    // runs to the first one, hence 33 below.
    ASSERT_TRUE(service.lookup_embedding_cache(words[i % 7] + " " + words[(i / 7) % 7] + " " + std::to_string(i)));
  }
  EXPECT_EQ(service.cached_texts().size(), 32U);
  EXPECT_EQ(counting->runs.load(), 33);
  ASSERT_TRUE(service.lookup_embedding_cache("red car"));
  EXPECT_EQ(counting->runs.load(), 34) << "the least recently used entry was dropped";
  // The front of the list is the most recently used text.
  EXPECT_EQ(service.cached_texts().front(), "red car");
}

TEST_F(SemanticEmbedderTest, QueryRunsOverBudgetFailEveryAskerAndCacheNothing) {
  auto embedder = open();
  ASSERT_TRUE(embedder);
  // The run asks for GPU memory while the budget has none. Such a request could never be met, so
  // it fails at once instead of waiting.
  SemanticQueryService service(embedder, AiResourceBudget(kDefaultAiCpuBudget, 0), AiResourceRequest{0, 1});
  auto refused = service.lookup_embedding_cache("red");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "curation provider failed: AI resource request exceeds the configured CPU/GPU budget");
  EXPECT_TRUE(service.cached_texts().empty());
}

// Four default requests fill the CPU budget of 1024 MiB, 256 MiB each. Further requests wait until
// a permit is destroyed or their token is cancelled.
TEST(AiResourceBudget, AdmitsWithinLimitsAndWakesWaiters) {
  AiResourceBudget budget(kDefaultAiCpuBudget, 0);
  const platform::CancellationToken never;
  std::vector<AiResourcePermit> permits;
  for (int i = 0; i < 4; ++i) {
    auto permit = budget.acquire(kDefaultAiRunRequest, never);
    ASSERT_TRUE(permit);
    permits.push_back(std::move(*permit));
  }
  // The non-blocking form reports a full budget immediately, where acquire would wait.
  EXPECT_FALSE(budget.try_acquire_shared_quota(256 * kMiB, 0));
  auto fifth = std::async(std::launch::async, [&] { return budget.acquire(kDefaultAiRunRequest, never); });
  // The timeout shows that the fifth request is really blocked before a permit is given back.
  EXPECT_EQ(fifth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying one permit returns its share and wakes the waiter. Usage is then back at four
  // shares, not five.
  permits.pop_back();
  auto admitted = fifth.get();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(budget.in_use().cpu_bytes, 1024 * kMiB);

  const platform::CancellationToken cancel;
  auto waiting = std::async(std::launch::async, [&] { return budget.acquire(kDefaultAiRunRequest, cancel); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Cancelling wakes the blocked call with an error, and usage stays as it was because nothing had
  // been reserved for it.
  cancel.cancel();
  EXPECT_EQ(waiting.get().error().message(), "AI resource acquisition was cancelled");
  EXPECT_EQ(budget.in_use().cpu_bytes, 1024 * kMiB);

  // The CPU budget is still full here, yet both calls return straight away: requests that are too
  // large or empty are refused without queueing.
  EXPECT_EQ(budget.acquire({0, 1}, never).error().message(),
            "AI resource request exceeds the configured CPU/GPU budget");
  EXPECT_EQ(budget.acquire({0, 0}, never).error().message(), "AI resource request must reserve CPU or GPU memory");
  // Frees the three older permits. The last one is then moved into a short-lived variable, because
  // `admitted` itself lives until the end of the test and would keep its share reserved.
  permits.clear();
  { auto drop = std::move(*admitted); }
  EXPECT_EQ(budget.in_use().cpu_bytes, 0U);
}

TEST(SemanticAnalysisJobs, TiersKeysAndPayloads) {
  // The tier follows from the file name alone, ignoring case. Only certain pairs of name and
  // extension count, so preview.png and grid.jpeg are custom, as is a path without a file name.
  for (const auto& [name, tier] : std::vector<std::pair<std::string, std::string>>{
           {"/c/ab/PREVIEW.WEBP", "preview"}, {"/c/grid.jpg", "grid"}, {"/c/grid.webp", "grid"},
           {"/c/preview.png", "custom"}, {"/c/grid.jpeg", "custom"}, {"/c/thumb.jpg", "custom"}, {"/", "custom"}}) {
    EXPECT_EQ(analysis_input_tier(name), tier) << name;
  }
  const nlohmann::json profiles = {"a", "b"};
  // The profile list is added as compact JSON. The flag appends a suffix, so a repair pass gets a
  // revision different from the ordinary one for the same profiles.
  EXPECT_EQ(curation_profile_revision("composite:v1", profiles, false), R"(composite:v1:["a","b"])");
  EXPECT_EQ(curation_profile_revision("composite:v1", profiles, true),
            R"(composite:v1:["a","b"]:missing-result-repair-v1)");
}

TEST_F(SemanticEmbedderTest, SemanticJobPayloadNamesTheEncoderProfile) {
  auto embedder = open();
  ASSERT_TRUE(embedder);
  const AnalysisJobInput input{std::string(64, 'e'), "/cache/thumbnails/v3/ee/x/preview.webp",
                               platform::Uuid::random_v4(), platform::Uuid::random_v4()};
  auto request = build_analysis_job_payload(*embedder, input, "live");
  ASSERT_TRUE(request) << request.error().message();
  const auto& profile = embedder->profile().descriptor;
  // The key joins asset, blob, provider and profile version. Queue class and preview path are not
  // part of it, so requests that differ only in those share a key.
  EXPECT_EQ(request->deduplication_key, "asset:" + input.asset_id.to_string() + ":blob:" + input.source_blob +
                                            ":provider:siglip2-base-onnx:profile:" + profile.profile_version);
  // The blob digest appears twice, as the source blob and as the source revision, and the profiles
  // form an array even when there is just one.
  const nlohmann::json expected = {{"assetId", input.asset_id.to_string()},
                                   {"sourceBlob", input.source_blob},
                                   {"previewPath", input.preview_path.string()},
                                   {"analysisProfiles", {profile.model_profile_id.to_string()}},
                                   {"profileRevision", profile.profile_version},
                                   {"sourceRevision", input.source_blob},
                                   {"queueClass", "live"}};
  EXPECT_EQ(request->payload, expected);
  auto bad = input;
  // The byte 0xFF cannot occur in UTF-8, and JSON text has to be valid UTF-8, so the builder
  // returns an error instead of a payload.
  bad.preview_path = std::string("/cache/\xFF.webp");
  EXPECT_EQ(build_analysis_job_payload(*embedder, bad, "live").error().message(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ambrisa::ml
