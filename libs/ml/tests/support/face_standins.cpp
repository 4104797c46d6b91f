/*
 * Places generated detector and identity models where the face code looks for its weights, and
 * computes the pins from the files themselves, so that sizes and digests match whatever was
 * generated.
 */
#include "support/face_standins.hpp"

#include <system_error>

#include "support/semantic_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml::testing {

namespace fs = std::filesystem;

std::expected<FaceModelPins, std::string> add_face_standins(const fs::path& runtime_root) {
  const fs::path detector = runtime_root / kBuffaloDetectorPath;
  const fs::path identity = runtime_root / kBuffaloIdentityPath;
  std::error_code error;
  fs::create_directories(detector.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // Removing a file that is not there is no error, and the code set by these two calls is not
  // read.
  fs::remove(detector, error);
  fs::remove(identity, error);
  if (auto made = make_standin_model("scrfd_standin.py", detector, {"[]"}); !made) return std::unexpected(made.error());
  if (auto made = make_standin_model("face_identity_standin.py", identity); !made) return std::unexpected(made.error());
  return face_pins_of(runtime_root);
}

FaceModelPins face_pins_of(const fs::path& runtime_root) {
  const fs::path detector = runtime_root / kBuffaloDetectorPath;
  const fs::path identity = runtime_root / kBuffaloIdentityPath;
  std::error_code error;
  // The overloads taking an error code return false for a missing path instead of throwing, which
  // leads to the built-in pins.
  if (!fs::is_regular_file(detector, error) || !fs::is_regular_file(identity, error)) return buffalo_model_pins();
  return {fs::file_size(detector), file_sha256(detector), fs::file_size(identity), file_sha256(identity)};
}

}  // namespace ambrisa::ml::testing
