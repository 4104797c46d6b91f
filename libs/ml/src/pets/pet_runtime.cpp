/*
 * Makes the pet recognition models available only when the pack is complete on disk and matches
 * its pinned digests. start_pet_runtime builds the paths, counts which pack files exist and calls
 * read_pet_profiles, which hashes both models before it reads the JSON receipt and turns that into
 * two profile descriptors. No inference session is opened here; the result is a shared, immutable
 * record of paths and profiles.
 */
#include "ambrisa/ml/pet_runtime.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ambrisa/json/error.hpp"
#include "ambrisa/ml/execution_provider.hpp"
#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw, so a path that is missing or cannot be examined simply
// counts as not regular.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

MlError contract() { return MlError::fixed(MlErrorKind::ProviderOutputContract); }

// Asks contains() first because at() throws on an absent path. The returned pointer refers into
// `value` and is valid only while that document is alive and unchanged.
const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer path(pointer);
  if (!value.contains(path)) return nullptr;
  return &value.at(path);
}

// Null, a non-string and a different string all give false, so the result of at_pointer can be
// passed in untested.
bool text_equals(const nlohmann::json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

PetRuntimePaths pet_runtime_paths(const fs::path& runtime_root) {
  return PetRuntimePaths{
      runtime_root / std::string(kCpuRuntimeFolder) / std::string(kOnnxRuntimeLibraryName),
      catalogue_path(runtime_root, "models/pet-recognition-v1/detection/model.onnx"),
      catalogue_path(runtime_root, "models/pet-recognition-v1/recognition/model.onnx"),
      catalogue_path(runtime_root, "models/pet-recognition-v1.json"),
  };
}

// Depends on the catalogue's order for this pack: entry 0 becomes the detector pin and entry 1 the
// identity pin. at() throws if the pack lists fewer than two files.
PetModelPins shipped_pet_model_pins() {
  const auto files = ModelPackCatalogue::shipped().files_of(ModelPack::Pets);
  return PetModelPins{files.at(0)->sha256, files.at(1)->sha256};
}

// Hashes in 64 KiB pieces so that a large model is not held in memory whole. The digests are
// compared as text, so `expected` must be written the way hex() writes it.
std::expected<void, MlError> verify_file_sha256(const fs::path& path, std::string_view expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(MlError::message("failed to open " + path.string() + ": " + std::strerror(errno)));
  platform::Sha256 digest;
  std::string buffer(65'536, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::unexpected(MlError::message("failed to read " + path.string() + ": " + std::strerror(errno)));
    // The last read usually comes up short, which sets eof and fail but not bad, and gcount()
    // tells how much did arrive. A 70,000-byte file is hashed as 65,536 and then 4,464 bytes,
    // after which the loop ends.
    digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (digest.hex() != expected) return std::unexpected(MlError::message("SHA-256 mismatch for " + path.string()));
  return {};
}

std::expected<PetRuntime, MlError> read_pet_profiles(const PetRuntimePaths& paths, const PetModelPins& pins) {
  if (auto checked = verify_file_sha256(paths.detector_model, pins.detector_sha256); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = verify_file_sha256(paths.identity_model, pins.identity_sha256); !checked) {
    return std::unexpected(checked.error());
  }
  std::ifstream in(paths.receipt, std::ios::binary);
  if (!in) return std::unexpected(MlError::message(std::string("failed to open pet receipt: ") + std::strerror(errno)));
  nlohmann::json receipt;
  try {
    receipt = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    json::JsonError error;
    error.kind = json::ErrorKind::syntax;
    error.message = e.what();
    return std::unexpected(MlError::json(std::move(error)));
  }
  if (!receipt.is_object()) return std::unexpected(contract());
  const nlohmann::json* version = at_pointer(receipt, "/profileVersion");
  // The receipt must repeat the digests just verified on disk, which ties it to exactly these two
  // model files.
  if (!text_equals(at_pointer(receipt, "/license"), "Apache-2.0") ||
      !text_equals(at_pointer(receipt, "/detector/sha256"), pins.detector_sha256) ||
      !text_equals(at_pointer(receipt, "/recognizer/sha256"), pins.identity_sha256) || !version ||
      !version->is_string()) {
    return std::unexpected(contract());
  }
  const std::string profile_version = version->get<std::string>();
  // at() cannot throw here, because the checks above found a sha256 under both "detector" and
  // "recognizer". Both descriptors share the receipt's one profile version.
  return PetRuntime{
      paths,
      ModelProfileDescriptor{*platform::Uuid::parse(kPetDetectionProfileId), "pet_detection", profile_version,
                             receipt.at("detector")},
      ModelProfileDescriptor{*platform::Uuid::parse(kPetIdentityProfileId), "pet_identity_embedding", profile_version,
                             receipt.at("recognizer")},
  };
}

std::expected<std::optional<std::shared_ptr<const PetRuntime>>, std::string> start_pet_runtime(
    const fs::path& runtime_root, const PetModelPins& pins) {
  const PetRuntimePaths paths = pet_runtime_paths(runtime_root);
  const int present = int(is_regular(paths.detector_model)) + int(is_regular(paths.identity_model)) +
                      int(is_regular(paths.receipt));
  // An empty optional means the pack is not installed, which is no error. The ONNX library is not
  // counted, so its presence alone still gives this result, while one or two of the three pack
  // files give "incomplete".
  if (present == 0) return std::optional<std::shared_ptr<const PetRuntime>>();
  if (present != 3 || !is_regular(paths.onnx_runtime_library)) return std::unexpected("pet runtime is incomplete");
  auto runtime = read_pet_profiles(paths, pins);
  if (!runtime) return std::unexpected(runtime.error().message());
  return std::optional<std::shared_ptr<const PetRuntime>>(std::make_shared<const PetRuntime>(std::move(*runtime)));
}

}  // namespace ambrisa::ml
