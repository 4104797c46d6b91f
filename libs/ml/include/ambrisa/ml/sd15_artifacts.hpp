#pragma once

// The file routines of the SD 1.5 inpainting profile
// (models/generation/ambrisa-sd15-inpaint-v1): the pinned-file check with a
// cancellable SHA-256 of each model file, the cancellable write of a new
// file and the replacement of a file by a finished temporary one, the
// provider the profile reads and the rule that its FP16 U-Net runs only
// through DirectML. Blocking; the token is polled between 1 MiB pieces.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::ml {

inline constexpr std::string_view kSd15StartupCancelled = "SD 1.5 model startup cancelled";
inline constexpr std::string_view kSd15HashCancelled = "local model startup cancelled during artifact verification";
inline constexpr std::string_view kSd15NeedsDirectMl =
    "the pinned SD 1.5 FP16 U-Net requires DirectML; this profile does not support CPU inference";

// The file's SHA-256 as 64 lower-case hexadecimal characters, read in 1 MiB
// pieces ("local model startup cancelled during artifact verification").
std::expected<std::string, MlError> hash_model_artifact(const std::filesystem::path& path,
                                                        const platform::CancellationToken& token);

// A regular file ("SD 1.5 inpainting artifact is missing: {path}") whose
// digest is the pin ("SD 1.5 inpainting artifact hash does not match the
// pinned version: {file name}").
std::expected<void, MlError> verify_sd15_artifact(const std::filesystem::path& path, std::string_view pinned_sha256,
                                                  const platform::CancellationToken& token);

// The profile's pinned files under `profile_folder` against the catalogue's
// pins, in the open's order: the four graphs and the scheduler settings,
// then the tokenizer's vocabulary, merges and settings.
// The named files (relative to the profile folder), in order, against the
// catalogue's pins; a file the catalogue does not list fails its pin.
std::expected<void, MlError> verify_sd15_files(const std::filesystem::path& profile_folder,
                                               const ModelPackCatalogue& catalogue,
                                               std::span<const std::string_view> files,
                                               const platform::CancellationToken& token);

std::expected<void, MlError> verify_sd15_profile_files(const std::filesystem::path& profile_folder,
                                                       const ModelPackCatalogue& catalogue,
                                                       const platform::CancellationToken& token);

// Creates `path` exclusively and writes the bytes in pieces of at most 1 MiB,
// then flushes them to disk; a failure after the creation removes the file.
// A path that already exists fails the creation and is left as it is: it is
// not this call's file.
std::expected<void, MlError> write_new_file_cancellable(const std::filesystem::path& path, std::string_view bytes,
                                                        const platform::CancellationToken& token);

// Removes `destination` when it exists, then renames `finished` onto it.
std::expected<void, MlError> replace_file(const std::filesystem::path& finished,
                                          const std::filesystem::path& destination,
                                          const platform::CancellationToken& token);

// "auto", "cpu" or "directml" from AMBRISA_ONNX_EXECUTION_PROVIDER ("gpu" is
// directml; anything else, unset or empty is auto).
std::string_view sd15_execution_provider();

// "directml" passes; "cpu" fails; "auto" passes only when the runtime
// library in use lies in a folder named "onnxruntime-directml".
std::expected<void, MlError> check_sd15_provider(std::string_view provider,
                                                 const std::filesystem::path& runtime_library);

}  // namespace ambrisa::ml
