#pragma once

// Unpacking of the three model packs that arrive as one ZIP archive each
// (RawNIND, RealPLKSR and SAM 2.1 tiny). Each unpacker accepts only its pack's
// few file names under the pack's own top folder, so an archive can never
// write outside the destination or drop unexpected files there. Every member
// is written to a temporary file in the destination first, then renamed over
// its final name.
//
// Blocking: callers run these on a blocking thread and wait.
#include <expected>
#include <filesystem>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_packs.hpp"

namespace ambrisa::ml {

// Unpacks `archive` into `destination` (created with its parents) by the
// bundle's rule. Entries are visited in central-directory order; folder
// entries are skipped; the first failure ends the call, leaving in place what
// earlier entries wrote. Every failure is an I/O error (MlErrorKind::Io):
// the operating system's, the ZIP reader's (a damaged archive, a CRC-32 or
// size mismatch, an encrypted entry) or the bundle's prefix and unsafe-file
// texts.
std::expected<void, MlError> extract_model_bundle(ModelBundle bundle, const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination);

std::expected<void, MlError> extract_raw_nind_bundle(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination);
std::expected<void, MlError> extract_realplksr_bundle(const std::filesystem::path& archive,
                                                      const std::filesystem::path& destination);
std::expected<void, MlError> extract_sam_bundle(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination);

}  // namespace ambrisa::ml
