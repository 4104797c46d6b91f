#pragma once

// The SD 1.5 VAE encoder with its sampling step removed. The shipped encoder
// draws its latent from the predicted distribution with one RandomNormalLike
// node over a zero ConstantOfShape; turning that node into an Identity makes
// the noise term zero, so the encoder returns the distribution's mean and the
// same picture always gives the same latent. The derived graph sits beside
// the shipped one as vae_encoder/model_ambrisa_deterministic.onnx and is
// pinned like every other model file.

#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_packs.hpp"
#include "ambrisa/ml/onnx_model.hpp"
#include "ambrisa/platform/process.hpp"

namespace ambrisa::ml {

// Checks vae_encoder/model.onnx of the SD 1.5 pack folder against its pin,
// keeps a derived graph that already matches the derived pin, and otherwise
// derives it again: the stale file is removed, the source read in 1 MiB
// pieces, rewritten, written under a temporary name and moved into place,
// then hashed and compared with the pin (a mismatch removes it: "deterministic
// SD 1.5 VAE graph does not match the pinned transformation"). Returns the
// derived graph's SHA-256. Cancellation gives "SD 1.5 model startup
// cancelled". Blocking.
std::expected<std::string, MlError> prepare_deterministic_vae_encoder(const std::filesystem::path& pack_folder,
                                                                      const ModelPackCatalogue& catalogue,
                                                                      const platform::CancellationToken& token);

// The rewrite alone, on a decoded model: "SD 1.5 VAE graph has no graph
// body", "pinned SD 1.5 VAE graph expected one sampling node, found {n}",
// "pinned SD 1.5 VAE sampling node shape changed", "pinned SD 1.5 VAE random
// node no longer follows a zero ConstantOfShape". The model is unchanged on a
// failure.
std::expected<void, MlError> make_vae_encoder_deterministic(OnnxMessage& model);

}  // namespace ambrisa::ml
