#pragma once

// The session recipes of the models that open through the common session
// steps: their thread counts, whether they may use DirectML, the texts of
// each step, the standard-error line of the "auto" fallback and the graph
// names they must declare. Callers resolve the runtime first
// (resolve_onnx_execution_provider) and keep each model's sessions behind
// their own lock.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/session.hpp"

namespace ambrisa::ml {

enum class SessionModel {
  RawNind,          // RAW denoise, Bayer and linear variants: 4 / 1 threads, DirectML by preference
  PortraitMatting,  // 4 / 1 threads, DirectML by preference
  SamEncoder,       // 4 / 1 threads, CPU only
  SamDecoder,       // 4 / 1 threads, CPU only
  FaceIdentity,     // 2 intra-op threads, inter-op not set, CPU only, no name checks
  YuNet,            // 2 intra-op threads, inter-op not set, CPU only, no name checks
  RealPlksrX2,      // upscaling by 2: 4 / 1 threads, DirectML by preference
  RealPlksrX4,      // upscaling by 4: 4 / 1 threads, DirectML by preference
};

struct SessionRecipe {
  SessionModel model;
  SessionSettings settings;  // `directml` is decided per opening
  bool may_use_directml = false;
  SessionTexts texts;
  // "{} DirectML unavailable, using CPU: {}" with the model's name; empty for CPU-only models.
  std::string_view fallback_line;
  // Checked in order after the session is built.
  std::vector<GraphNameCheck> name_checks;
};

const SessionRecipe& session_recipe(SessionModel model);

// Builds the model's session with its settings and texts (steps 1 to 5);
// `directml` is ignored for models that never use it. No name checks.
std::expected<OnnxSession, MlError> create_model_session(SessionModel model, const std::filesystem::path& path,
                                                         bool directml);

// Opens under a preference (models that never use DirectML always build on
// the CPU, without a line), then checks the graph names.
std::expected<OnnxSession, MlError> open_model_session(SessionModel model, const std::filesystem::path& path,
                                                       ExecutionProviderPreference preference);

// The face identity model's and the YuNet detector's sessions: CPU only, 2
// intra-op threads, no name checks.
std::expected<OnnxSession, MlError> create_face_session(const std::filesystem::path& path);
std::expected<OnnxSession, MlError> create_yunet_session(const std::filesystem::path& path);

}  // namespace ambrisa::ml
