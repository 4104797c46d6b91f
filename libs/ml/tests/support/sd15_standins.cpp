/*
 * Builds an SD 1.5 profile folder and a catalogue that matches it. make_sd15_profile writes the
 * graphs and settings first and calls pin_sd15_profile last, because the pins are computed from
 * the bytes on disk. A test that changes a file afterwards can call pin_sd15_profile again to get
 * a catalogue for the new contents.
 */
#include "support/sd15_standins.hpp"

#include "ambrisa/platform/sha256.hpp"
#include "support/clip_standins.hpp"
#include "support/standin_models.hpp"

namespace ambrisa::ml::testing {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> make_sd15_text_encoder(const fs::path& output) {
  fs::create_directories(output.parent_path());
  return make_standin_model("clip_text_encoder_standin.py", output,
                            {"--ids-type", "int32", "--hidden", "last_hidden_state:float16:768:1"});
}

std::expected<fs::path, std::string> make_sd15_unet(const fs::path& output, const std::vector<std::string>& options) {
  fs::create_directories(output.parent_path());
  return make_standin_model("sd15_unet_standin.py", output, options);
}

std::expected<ModelPackCatalogue, std::string> pin_sd15_profile(const fs::path& folder) {
  ModelPackPins pins = shipped_model_pack_pins();
  for (ModelArtifact& artifact : pins.artifacts) {
    // Artifacts of other packs keep their shipped pins.
    if (artifact.pack != ModelPack::PromptGeneration) continue;
    // Drops the folder name and the slash after it; the path must start with kSd15Folder.
    const std::string file = artifact.relative_path.substr(std::string(kSd15Folder).size() + 1);
    // read_file gives an empty string for a missing file, which would be pinned with size 0.
    const std::string bytes = read_file(catalogue_path(folder, file));
    artifact.sha256 = platform::sha256_hex(bytes);
    artifact.size = bytes.size();
  }
  return ModelPackCatalogue::from_pins(pins);
}

std::expected<Sd15Profile, std::string> make_sd15_profile(const fs::path& folder) {
  if (auto made = make_sd15_text_encoder(folder / "text_encoder" / "model.onnx"); !made) {
    return std::unexpected(made.error());
  }
  for (const char* graph : {"vae_encoder", "vae_decoder"}) {
    // make_named_graph does not create the output's folder.
    fs::create_directories(folder / graph);
    // The output has no dims, so it takes the sample's shape, and as output 1 it holds sample * 1
    // + 1: 0.5 becomes 1.5.
    auto made = make_named_graph(folder / graph / "model.onnx", {"sample:float16:1x4x64x64"}, {"latent:float16"});
    if (!made) return std::unexpected(made.error());
  }
  if (auto made = make_sd15_unet(folder / "unet" / "model.onnx"); !made) return std::unexpected(made.error());
  write_file(folder / "scheduler" / "scheduler_config.json", R"({"num_train_timesteps": 1000})");
  write_clip_tokenizer_files(folder / "tokenizer");
  write_file(folder / "tokenizer" / "tokenizer_config.json", R"({"model_max_length": 77})");
  auto catalogue = pin_sd15_profile(folder);
  if (!catalogue) return std::unexpected(catalogue.error());
  return Sd15Profile{folder, std::move(*catalogue)};
}

}  // namespace ambrisa::ml::testing
