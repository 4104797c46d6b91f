#include "ambrisa/desktop/runtime_resources.hpp"

#include <gtest/gtest.h>

namespace ambrisa::desktop {
namespace {

TEST(RuntimeResources, PathsUnderTheRuntimeRoot) {
  const auto paths = runtime_resource_paths("/opt/ambrisa/runtime/linux");
  EXPECT_EQ(paths.vips_executable, "/opt/ambrisa/runtime/linux/libvips/bin/vips");
  EXPECT_EQ(paths.onnxruntime_library, "/opt/ambrisa/runtime/linux/onnxruntime/libonnxruntime.so.1");
  EXPECT_EQ(paths.face_landmarker_task.parent_path(), "/opt/ambrisa/runtime/linux/models");
  EXPECT_EQ(paths.siglip2_tokenizer, "/opt/ambrisa/runtime/linux/models/siglip2-base-224/tokenizer.json");
  EXPECT_EQ(paths.face_identity_model, "/opt/ambrisa/runtime/linux/models/face-identity/buffalo-l/w600k_r50.onnx");
}

}  // namespace
}  // namespace ambrisa::desktop
