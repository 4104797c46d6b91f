#pragma once

// The pet recognition runtime's bring-up from the runtime root: which of its
// files are present, both models checked against their pinned digests, the
// receipt read, and the two model profiles (pet_detection and
// pet_identity_embedding) that pet results are recorded under.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::ml {

// Runtime library, detector, identity model, receipt.
struct PetRuntimePaths {
  std::filesystem::path onnx_runtime_library;
  std::filesystem::path detector_model;
  std::filesystem::path identity_model;
  std::filesystem::path receipt;
};

PetRuntimePaths pet_runtime_paths(const std::filesystem::path& runtime_root);

// The digests the two model files must have (64 lower-case hexadecimal
// characters each); the receipt must name the same.
struct PetModelPins {
  std::string detector_sha256;
  std::string identity_sha256;
};

// The pins of the shipped pack: those of the pets pack's catalogue files.
PetModelPins shipped_pet_model_pins();

inline constexpr std::string_view kPetDetectionProfileId = "520c94c6-18cb-43a7-9f27-d0102dd863ba";
inline constexpr std::string_view kPetIdentityProfileId = "ff786f3a-a088-4418-a899-a82f063a092c";

struct PetRuntime {
  PetRuntimePaths paths;
  ModelProfileDescriptor detection_profile;
  ModelProfileDescriptor identity_profile;
};

// Reads the file in 64 KiB pieces and compares its SHA-256 with `expected`
// exactly (upper-case letters never match). Failures: "failed to open {path}:
// {error}", "failed to read {path}: {error}", "SHA-256 mismatch for {path}".
std::expected<void, MlError> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// Both models verified, then the receipt read: licence "Apache-2.0", the
// pinned digests at /detector/sha256 and /recognizer/sha256, a text
// profileVersion.
std::expected<PetRuntime, MlError> read_pet_profiles(const PetRuntimePaths& paths, const PetModelPins& pins);

// Nothing when none of the detector, identity model and receipt exists;
// "pet runtime is incomplete" when only some of them do, or all of them
// without the ONNX Runtime library; else the runtime or the read's message.
std::expected<std::optional<std::shared_ptr<const PetRuntime>>, std::string> start_pet_runtime(
    const std::filesystem::path& runtime_root, const PetModelPins& pins = shipped_pet_model_pins());

}  // namespace ambrisa::ml
