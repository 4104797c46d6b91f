// Opening the SD 1.5 profile over a stand-in profile folder: the order of
// its steps and sessions, the provider rule, pinned files that fail the open,
// cancellation between steps, the DirectML adapter setting, and the set's lock.
#include "ambrisa/ml/sd15_sessions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ambrisa/ml/clip_text_conditioning.hpp"
#include "support/sd15_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProviderVariable = "AMBRISA_ONNX_EXECUTION_PROVIDER";
// The messages compared below share this prefix, which comes from the error type and not from the
// failing step.
const std::string kFailed = "curation provider failed: ";

// Restores the variables the tests set.
struct ScopedVariable {
  const char* name;
  // The pointer to the name is kept, not a copy, so it must outlive the object; the callers pass
  // constants. Clearing the variable in the destructor also covers a failed assertion that returns
  // early, which would otherwise leak the setting into the next test.
  ScopedVariable(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name); }
};

class Sd15Sessions : public ::testing::Test {
 protected:
  // The provider variable is cleared so that the machine's own setting cannot change the outcome.
  // The two runtime libraries differ in their folder, which the provider rule looks at when no
  // provider is forced.
  void SetUp() override {
    ASSERT_TRUE(testing::load_test_onnx_runtime());
    ::unsetenv(kProviderVariable);
    auto profile = testing::make_sd15_profile(dir_ / "profile");
    ASSERT_TRUE(profile) << profile.error();
    profile_.emplace(std::move(*profile));
    auto directml = testing::install_runtime_library(dir_ / "runtime", kDirectMlRuntimeFolder);
    auto cpu = testing::install_runtime_library(dir_ / "runtime", kCpuRuntimeFolder);
    // Both results are checked before they are dereferenced below.
    ASSERT_TRUE(directml && cpu);
    directml_library_ = *directml;
    cpu_library_ = *cpu;
  }

  // Steps that build every session on the CPU (this machine has no DirectML)
  // and record which graphs were asked for with which flag, and a VAE
  // preparation that places a copy of the shipped graph.
  Sd15OpenSteps cpu_steps() {
    Sd15OpenSteps steps;
    // The steps point into the fixture's profile and their functions capture the fixture, so they
    // must not outlive it.
    steps.catalogue = &profile_->catalogue;
    // Several tests open the same folder more than once, and without the overwrite option the
    // second copy would throw because the target exists.
    steps.prepare_vae = [this](const fs::path& folder, const platform::CancellationToken&)
        -> std::expected<std::string, MlError> {
      fs::copy_file(folder / "vae_encoder" / "model.onnx", folder / "vae_encoder" / "model_ambrisa_deterministic.onnx",
                    fs::copy_options::overwrite_existing);
      ++prepared_;
      return std::string(64, '0');
    };
    // The requested flag is recorded and then dropped: the session is made on the CPU either way.
    // built_ therefore shows what the open asked for, not where a graph ran.
    steps.build_session = [this](const fs::path& graph, bool directml) {
      built_.push_back(fs::relative(graph, profile_->folder).string() + (directml ? " directml" : " cpu"));
      return create_sd15_session(graph, false);
    };
    return steps;
  }

  // Success is turned into the word "opened", so one string comparison covers both outcomes and
  // prints the real message on a mismatch. A set that opened is destroyed on return.
  std::string open_error(const fs::path& library, const Sd15OpenSteps& steps,
                         const platform::CancellationToken& token = {}) {
    auto opened = open_sd15_inpaint_sessions(library, profile_->folder, token, steps);
    return opened ? "opened" : opened.error().message();
  }

  testing::TempFolder dir_{"sd15-sessions"};
  std::optional<testing::Sd15Profile> profile_;
  fs::path directml_library_;
  fs::path cpu_library_;
  // Entries pile up over all opens in a test, so a test that counts per open has to clear the list
  // first.
  std::vector<std::string> built_;
  int prepared_ = 0;
};

TEST_F(Sd15Sessions, OpensTheSetInOrder) {
  const platform::CancellationToken token;
  auto set = open_sd15_inpaint_sessions(directml_library_, profile_->folder, token, cpu_steps());
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(prepared_, 1);
  // The text encoder alone is asked for on the CPU. The VAE encoder entry names the prepared copy,
  // so preparation must have finished before that session is made.
  EXPECT_EQ(built_, (std::vector<std::string>{"text_encoder/model.onnx cpu",
                                              "vae_encoder/model_ambrisa_deterministic.onnx directml",
                                              "vae_decoder/model.onnx directml", "unet/model.onnx directml"}));
  EXPECT_TRUE((*set)->mixed);
  EXPECT_TRUE((*set)->batched_guidance.load());
  // The guard stays alive to the end of the test, so the prompt below runs its session while the
  // set is locked.
  auto guard = lock_sd15_sessions(**set);
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*set)->sessions.unet.has_input("encoder_hidden_states"));
  // The set's tokenizer and text encoder condition a prompt: "a cat" is start, a</w>, cat</w>, end.
  auto embedding = encode_sd15_prompt((*set)->tokenizer, (*set)->sessions.text_encoder, "A cat");
  ASSERT_TRUE(embedding) << embedding.error().message();
  // The embedding is flat with 768 values per token: index 768 is the first value of token 1, and
  // 2 * 768 + 3 is value 3 of token 2.
  EXPECT_EQ((*embedding)[0], 90.0F);
  EXPECT_EQ((*embedding)[768], 20.0F);
  EXPECT_EQ((*embedding)[2 * 768 + 3], 31.75F);
}

TEST_F(Sd15Sessions, TheProviderRuleComesBeforeTheSessions) {
  // Unset and auto follow the library's folder, cpu is refused even with the DirectML folder, and
  // GPU or DirectML passes with either. The value with a leading space is read as auto and so
  // fails beside the CPU library.
  const struct {
    const char* value;  // nullptr: unset
    bool directml_folder;
    bool opens;
  } cases[] = {
      {nullptr, true, true},       {nullptr, false, false},     {"auto", false, false}, {"cpu", true, false},
      {"GPU", false, true},        {"DirectML", false, true},   {" directml", false, false},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) ::setenv(kProviderVariable, c.value, 1);
    else ::unsetenv(kProviderVariable);
    built_.clear();
    const std::string error = open_error(c.directml_folder ? directml_library_ : cpu_library_, cpu_steps());
    EXPECT_EQ(error, c.opens ? "opened" : kFailed + "the pinned SD 1.5 FP16 U-Net requires DirectML; this profile "
                                                    "does not support CPU inference")
        << (c.value ? c.value : "(unset)");
    // The count separates a refusal up front, with no session built, from one that comes after
    // some sessions were opened.
    EXPECT_EQ(built_.size(), c.opens ? 4U : 0U);
  }
  ::unsetenv(kProviderVariable);

  // With the program's own builder the CPU build cannot register DirectML:
  // the text encoder opens on the CPU, the VAE encoder fails.
  ScopedVariable provider(kProviderVariable, "directml");
  Sd15OpenSteps steps = cpu_steps();
  // This puts back the builder that honours the flag. The provider rule lets the forced setting
  // through, so the failure now comes from registering DirectML.
  steps.build_session = create_sd15_session;
  // Just the start is compared, because the rest of the text comes from the runtime.
  EXPECT_TRUE(open_error(cpu_library_, steps).starts_with(kFailed + "SD 1.5 DirectML provider: "));
}

TEST_F(Sd15Sessions, PinnedFilesFailTheOpen) {
  const fs::path& folder = profile_->folder;
  // The prepared field shows where a pin is checked. The U-Net and the scheduler settings are
  // refused before the VAE preparation, the two tokenizer files after it, and in all four cases
  // before the first session.
  const struct {
    const char* label;
    std::function<void()> change;
    std::string error;
    bool prepared;
  } cases[] = {
      {"a folder in place of the U-Net",
       [&] {
         fs::remove(folder / "unet" / "model.onnx");
         fs::create_directories(folder / "unet" / "model.onnx");
       },
       kFailed + "SD 1.5 inpainting artifact is missing: " + (folder / "unet" / "model.onnx").string(), false},
      {"changed scheduler settings", [&] { testing::write_file(folder / "scheduler" / "scheduler_config.json", "{}"); },
       kFailed + "SD 1.5 inpainting artifact hash does not match the pinned version: scheduler_config.json", false},
      {"changed tokenizer settings, a file never read",
       [&] { testing::write_file(folder / "tokenizer" / "tokenizer_config.json", "{}"); },
       kFailed + "SD 1.5 inpainting artifact hash does not match the pinned version: tokenizer_config.json", true},
      {"an empty merges file", [&] { testing::write_file(folder / "tokenizer" / "merges.txt", ""); },
       kFailed + "SD 1.5 inpainting artifact hash does not match the pinned version: merges.txt", true},
  };
  for (const auto& c : cases) {
    // The four files are saved before the change and written back after it, so the next case
    // starts from an intact profile and fails for its own reason.
    const std::string before_unet = testing::read_file(folder / "unet" / "model.onnx");
    const std::string scheduler = testing::read_file(folder / "scheduler" / "scheduler_config.json");
    const std::string settings = testing::read_file(folder / "tokenizer" / "tokenizer_config.json");
    const std::string merges = testing::read_file(folder / "tokenizer" / "merges.txt");
    c.change();
    prepared_ = 0;
    built_.clear();
    EXPECT_EQ(open_error(directml_library_, cpu_steps()), c.error) << c.label;
    EXPECT_EQ(prepared_, c.prepared ? 1 : 0) << c.label;
    EXPECT_TRUE(built_.empty()) << c.label << ": no session before every pin passed";
    // In the first case this path is a folder, and writing the file back would fail while it
    // stands there.
    fs::remove_all(folder / "unet" / "model.onnx");
    testing::write_file(folder / "unet" / "model.onnx", before_unet);
    testing::write_file(folder / "scheduler" / "scheduler_config.json", scheduler);
    testing::write_file(folder / "tokenizer" / "tokenizer_config.json", settings);
    testing::write_file(folder / "tokenizer" / "merges.txt", merges);
  }
  // This proves that the files were restored and that a failed open leaves nothing behind that
  // blocks a later one.
  EXPECT_EQ(open_error(directml_library_, cpu_steps()), "opened");
}

TEST_F(Sd15Sessions, CancellationAndThePreparationStep) {
  const std::string cancelled = kFailed + "SD 1.5 model startup cancelled";
  platform::CancellationToken token;
  token.cancel();
  // A token cancelled beforehand stops the open before it prepares the VAE graph.
  EXPECT_EQ(open_error(directml_library_, cpu_steps(), token), cancelled);
  EXPECT_EQ(prepared_, 0);

  // Cancelled while the sessions are made: the next check ends the open.
  platform::CancellationToken during;
  Sd15OpenSteps steps = cpu_steps();
  // The recording builder is copied out first, because the next statement replaces the member that
  // the new function still needs to call.
  const Sd15SessionBuilder build = steps.build_session;
  steps.build_session = [&](const fs::path& graph, bool directml) {
    // The list holds one entry when the second build begins, so the token is cancelled there. That
    // build still completes and is recorded, and the third is never asked for: two entries, not
    // four.
    if (built_.size() == 1) during.cancel();
    return build(graph, directml);
  };
  EXPECT_EQ(open_error(directml_library_, steps, during), cancelled);
  EXPECT_EQ(built_.size(), 2U);

  steps = cpu_steps();
  // A missing preparation function is a refusal of its own; the open does not fall back to the
  // shipped graph.
  steps.prepare_vae = nullptr;
  EXPECT_EQ(open_error(directml_library_, steps),
            kFailed + "deterministic SD 1.5 VAE graph preparation is not available in this build");
  // The step's own error comes back unchanged, with no second prefix and no rewording.
  steps.prepare_vae = [](const fs::path&, const platform::CancellationToken&) -> std::expected<std::string, MlError> {
    return std::unexpected(MlError::message("deterministic SD 1.5 VAE graph does not match the pinned transformation"));
  };
  EXPECT_EQ(open_error(directml_library_, steps),
            kFailed + "deterministic SD 1.5 VAE graph does not match the pinned transformation");
}

TEST_F(Sd15Sessions, SessionSettingsAndTheDirectMlAdapter) {
  // A leading plus is accepted and the upper limit is the largest 32-bit signed value; 2147483648
  // is one too many. Empty text, spaces and decimals are refused, so a mistyped setting does not
  // quietly select adapter 0.
  const struct {
    const char* raw;
    int device;  // -1: refused
  } devices[] = {{"0", 0}, {"3", 3}, {"+2", 2}, {"2147483647", 2147483647}, {"-1", -1}, {"", -1}, {" 1", -1},
                 {"1.0", -1}, {"2147483648", -1}, {"gpu", -1}};
  for (const auto& d : devices) {
    auto device = parse_sd15_directml_device(d.raw);
    if (d.device < 0) {
      ASSERT_FALSE(device) << d.raw;
      EXPECT_EQ(device.error().message(), kFailed + "AMBRISA_ONNX_DIRECTML_DEVICE_ID must be a non-negative integer");
    } else {
      EXPECT_EQ(device.value_or(-1), d.device) << d.raw;
    }
  }
  // An unset variable means adapter 0, unlike a variable that is set but empty.
  EXPECT_EQ(parse_sd15_directml_device(std::nullopt).value_or(-1), 0);

  const fs::path unet = profile_->folder / "unet" / "model.onnx";
  auto cpu = create_sd15_session(unet, false);
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(cpu->provider(), SessionProvider::Cpu);
  {
    // The inner block ends the bad setting before the next DirectML attempt. Otherwise that
    // attempt would stop at the adapter message and never reach the provider registration.
    ScopedVariable device("AMBRISA_ONNX_DIRECTML_DEVICE_ID", "-4");
    EXPECT_EQ(create_sd15_session(unet, true).error().message(),
              kFailed + "AMBRISA_ONNX_DIRECTML_DEVICE_ID must be a non-negative integer");
    EXPECT_TRUE(create_sd15_session(unet, false)) << "the CPU sessions never read the adapter";
  }
  // With no adapter set the number is valid, so this failure comes from the provider itself.
  EXPECT_TRUE(create_sd15_session(unet, true).error().message().starts_with(kFailed + "SD 1.5 DirectML provider: "));
  EXPECT_TRUE(create_sd15_session(profile_->folder / "absent.onnx", false)
                  .error()
                  .message()
                  .starts_with(kFailed + "cannot load SD 1.5 model: "));
}

TEST_F(Sd15Sessions, APoisonedLockIsReported) {
  const platform::CancellationToken token;
  auto set = open_sd15_inpaint_sessions(directml_library_, profile_->folder, token, cpu_steps());
  ASSERT_TRUE(set) << set.error().message();
  try {
    // The guard lives inside the try block, so the exception unwinds through it while it holds the
    // lock, which marks the set as poisoned. A guard that ends normally does not do so.
    auto guard = lock_sd15_sessions(**set);
    ASSERT_TRUE(guard);
    throw std::runtime_error("a step failed abnormally while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // A later attempt returns an error instead of a guard, so nobody goes on with sessions left
  // halfway through a step.
  auto again = lock_sd15_sessions(**set);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kFailed + "SD 1.5 session lock is poisoned");
  EXPECT_EQ(sd15_session_lock_poisoned().message(), kFailed + "SD 1.5 session lock is poisoned");
}

}  // namespace
}  // namespace ambrisa::ml
