/*
 * Maps one runtime root folder to the fixed places of the bundled libraries, model files and vips
 * program, so the folder layout is written down in a single spot.
 */
#include "ambrisa/desktop/runtime_resources.hpp"

namespace ambrisa::desktop {

// Only joins paths and never touches the disk, so a missing file goes unnoticed here; a relative
// root gives relative paths.
RuntimeResourcePaths runtime_resource_paths(const std::filesystem::path& runtime_root) {
  return {
      .mediapipe_library = runtime_root / "mediapipe/libmediapipe.so",
      .siglip2_text_model = runtime_root / "models/siglip2-base-224/text_model_quantized.onnx",
      .siglip2_vision_model = runtime_root / "models/siglip2-base-224/vision_model_quantized.onnx",
      .siglip2_tokenizer = runtime_root / "models/siglip2-base-224/tokenizer.json",
      .siglip2_profile = runtime_root / "models/siglip2-base-224.json",
      .face_landmarker_task = runtime_root / "models/face_landmarker.task",
      .face_identity_model = runtime_root / "models/face-identity/buffalo-l/w600k_r50.onnx",
      .onnxruntime_library = runtime_root / "onnxruntime/libonnxruntime.so.1",
      .vips_executable = runtime_root / "libvips/bin/vips",
  };
}

}  // namespace ambrisa::desktop
