/*
 * Checks where the runtime files are expected below a given root, and how the start of the local
 * AI services is bound to shared state. The binding test uses small types of its own and a starter
 * whose outcome is picked by its config, then reads the state's reference count to see who holds
 * it.
 */
#include "ambrisa/desktop/runtime_resources.hpp"

#include <gtest/gtest.h>

namespace ambrisa::desktop {
namespace {

TEST(RuntimeResources, PathsUnderTheRuntimeRoot) {
  const auto paths = runtime_resource_paths("/opt/ambrisa/runtime/linux");
  EXPECT_EQ(paths.vips_executable, "/opt/ambrisa/runtime/linux/libvips/bin/vips");
  EXPECT_EQ(paths.onnxruntime_library, "/opt/ambrisa/runtime/linux/onnxruntime/libonnxruntime.so.1");
  // Only the folder is checked here, not the file's name.
  EXPECT_EQ(paths.face_landmarker_task.parent_path(), "/opt/ambrisa/runtime/linux/models");
  EXPECT_EQ(paths.siglip2_tokenizer, "/opt/ambrisa/runtime/linux/models/siglip2-base-224/tokenizer.json");
  EXPECT_EQ(paths.face_identity_model, "/opt/ambrisa/runtime/linux/models/face-identity/buffalo-l/w600k_r50.onnx");
}

// The three outcomes of the start, and the references the bound service holds.
TEST(RuntimeResources, BindLocalAiServices) {
  // Empty, because only its reference count and identity are looked at.
  struct Shared {};
  struct Services {
    std::filesystem::path vips;
  };
  struct Config {
    std::string outcome;
  };
  // The return type is written out because the three returns have different types and could not be
  // deduced.
  const LocalAiStarter<Services, Config> start =
      [](const RuntimeResourcePaths& paths, const Config& config) -> std::expected<std::shared_ptr<Services>, std::string> {
    if (config.outcome == "fail") return std::unexpected("PC semantic runtime is incomplete");
    if (config.outcome == "none") return std::shared_ptr<Services>();
    return std::make_shared<Services>(Services{paths.vips_executable});
  };
  const auto state = std::make_shared<Shared>();
  const auto paths = runtime_resource_paths("/rt");

  auto failed = bind_local_ai_services(state, paths, Config{"fail"}, start);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "PC semantic runtime is incomplete");
  // Only the test's own pointer is left: a failed start keeps no reference to the state.
  EXPECT_EQ(state.use_count(), 1);

  auto none = bind_local_ai_services(state, paths, Config{"none"}, start);
  ASSERT_TRUE(none);
  // Success with a null pointer inside: the starter had nothing to start, which is not an error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(state.use_count(), 1);

  auto bound = bind_local_ai_services(state, paths, Config{"start"}, start);
  ASSERT_TRUE(bound && *bound);
  // One reference is the test's and the other is held by the bound service, which keeps the state
  // alive as long as it lives.
  EXPECT_EQ(state.use_count(), 2);
  EXPECT_EQ((*bound)->state, state);
  // Shows that the starter was given the paths made from /rt.
  EXPECT_EQ((*bound)->services->vips, "/rt/libvips/bin/vips");
}

}  // namespace
}  // namespace ambrisa::desktop
