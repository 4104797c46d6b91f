#pragma once

// A stand-in SD 1.5 inpainting profile folder for the tests: stand-in graphs
// with the profile's input and output names (the text encoder and the U-Net
// with readable outputs, the two VAE graphs as small named graphs), the
// scheduler settings, the tokenizer files of clip_standins, and a catalogue
// whose pins are those files' digests.
#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/ml/model_packs.hpp"

namespace ambrisa::ml::testing {

struct Sd15Profile {
  std::filesystem::path folder;
  ModelPackCatalogue catalogue;
};

// clip_text_encoder_standin.py: "input_ids" int32 [1, 77] to "last_hidden_state"
// float16 [1, 77, 768] holding id[t] + (j % 4) * 0.25.
std::expected<std::filesystem::path, std::string> make_sd15_text_encoder(const std::filesystem::path& output);
// sd15_unet_standin.py with its options (e.g. {"--out-type", "float"}).
std::expected<std::filesystem::path, std::string> make_sd15_unet(const std::filesystem::path& output,
                                                                 const std::vector<std::string>& options = {});

// Writes the profile under `folder` and pins every file of it.
std::expected<Sd15Profile, std::string> make_sd15_profile(const std::filesystem::path& folder);

// The catalogue with the profile's files pinned to what lies in `folder` now.
std::expected<ModelPackCatalogue, std::string> pin_sd15_profile(const std::filesystem::path& folder);

}  // namespace ambrisa::ml::testing
