/*
 * Loads an OCR model pack into an OcrRuntime that holds two ONNX sessions, the alphabet text and
 * the profile. The two models and the alphabet are first hashed and compared with the digests in
 * the profile's manifest, and only then are the sessions opened. Any failing step returns an
 * error, so a caller never gets a partly filled runtime.
 */
#include "ambrisa/ml/ocr_runtime.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// For faults in the profile itself: a wrong capability, or a digest that is missing or not a
// string.
MlError invalid_profile() { return MlError::fixed(MlErrorKind::OcrProfileInvalid); }

std::expected<std::string, MlError> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // File streams need not set errno, so a zero is replaced; otherwise the error could carry the
  // code for success.
  if (!in) return std::unexpected(MlError::io(std::error_code(errno ? errno : ENOENT, std::system_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(MlError::io(std::error_code(errno ? errno : EIO, std::system_category())));
  return bytes;
}

std::expected<OnnxSession, MlError> open_ocr_model(const fs::path& path, const char* what) {
  // The same text fills all five message slots, and its {} is left for the detail, so each failure
  // names the model concerned.
  const std::string prefix = std::string("OCR ") + what + " model: {}";
  auto session = create_onnx_session(path, {}, {prefix, prefix, prefix, prefix, prefix});
  if (!session) return std::unexpected(session.error());
  return session;
}

}  // namespace

// read_ocr_model_manifest uses the same four paths for its presence check, so both agree on what a
// complete pack is.
OcrPackPaths ocr_pack_paths(const fs::path& runtime_root) {
  return OcrPackPaths{catalogue_path(runtime_root, "models/ocr-cjk/det/model.onnx"),
                      catalogue_path(runtime_root, "models/ocr-cjk/rec/model.onnx"),
                      catalogue_path(runtime_root, "models/ocr-cjk/rec/alphabet.txt"),
                      catalogue_path(runtime_root, "models/ocr-cjk/receipt.json")};
}

// The ONNX Runtime library must be loaded before this is called, as read_ocr_model_manifest does.
// The receipt file must exist but is not read again; the digests come from profile.manifest.
std::expected<std::shared_ptr<OcrRuntime>, MlError> read_ocr_receipt(const OcrPackPaths& paths,
                                                                     ModelProfileDescriptor profile) {
  if (profile.capability != "ocr") return std::unexpected(invalid_profile());
  for (const fs::path* file : {&paths.detection_model, &paths.recognition_model, &paths.alphabet, &paths.receipt}) {
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) return std::unexpected(MlError::message("CJK OCR model pack is incomplete"));
  }
  const std::pair<const char*, const fs::path*> pinned[] = {{"detectionModelSha256", &paths.detection_model},
                                                            {"recognitionModelSha256", &paths.recognition_model},
                                                            {"alphabetSha256", &paths.alphabet}};
  for (const auto& [key, file] : pinned) {
    if (!profile.manifest.is_object()) return std::unexpected(invalid_profile());
    const auto found = profile.manifest.find(key);
    if (found == profile.manifest.end() || !found->is_string()) return std::unexpected(invalid_profile());
    auto bytes = read_bytes(*file);
    if (!bytes) return std::unexpected(bytes.error());
    // This compares text, so the manifest's digest must use the same letter case as sha256_hex.
    if (platform::sha256_hex(*bytes) != found->get_ref<const std::string&>()) {
      return std::unexpected(MlError::message(std::string("OCR artifact hash mismatch: ") + key));
    }
  }
  auto detection = open_ocr_model(paths.detection_model, "detection");
  if (!detection) return std::unexpected(detection.error());
  auto recognition = open_ocr_model(paths.recognition_model, "recognition");
  if (!recognition) return std::unexpected(recognition.error());
  auto alphabet = read_bytes(paths.alphabet);
  if (!alphabet) return std::unexpected(alphabet.error());
  // Alphabet lines become recognised text directly, so invalid UTF-8 is stopped here, before
  // OcrEngine splits the file into characters.
  if (!platform::is_valid_utf8(*alphabet)) {
    return std::unexpected(MlError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                       "stream did not contain valid UTF-8"));
  }
  return std::make_shared<OcrRuntime>(
      OcrRuntime{std::move(*detection), std::move(*recognition), std::move(*alphabet), std::move(profile)});
}

}  // namespace ambrisa::ml
