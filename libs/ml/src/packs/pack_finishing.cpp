/*
 * Ends the installation of one model pack. finish_pack splits packs into two kinds: a bundle is
 * extracted and its members are then checked, while the two generation packs get a derived graph
 * prepared and a manifest.json describing the result. The manifest is the last thing written in
 * both generation paths, so an error or a pause on the way leaves this run's manifest unpublished.
 * The text builders take their digests from the catalogue and its pins rather than from the files
 * on disk, so the checks before them are what make the manifest true. Failures travel back as
 * MlError values.
 */
#include "pack_finishing.hpp"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ambrisa/ml/deterministic_vae_encoder.hpp"
#include "ambrisa/ml/lama_directml_graph.hpp"
#include "ambrisa/ml/model_bundle_unpacking.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// Keeps the error code for callers that branch on it and puts the path into the text, as in
// "Permission denied: <path>".
MlError io_error(const std::error_code& code, const fs::path& path) {
  return MlError::io(code, code.message() + ": " + path.string());
}

// A pause is reported as an error of the cancelled kind, so it leaves through the same return path
// as a real failure.
MlError paused() { return MlError::fixed(MlErrorKind::ResourceCancelled); }

// Replaces the file in place: truncation destroys the old content at open, so a failure here can
// leave a short file. Use publish where readers must not see that.
std::expected<void, MlError> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may only show here. The stream keeps its
  // failed state from open, write or close, which is why one check afterwards covers all three.
  out.close();
  if (!out) return std::unexpected(io_error(std::error_code(errno ? errno : EIO, std::system_category()), path));
  return {};
}

// Written under ".tmp" and renamed, so the final name never holds a partial file.
std::expected<void, MlError> publish(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_manifest_path(path);
  if (auto written = write_whole(temporary, bytes); !written) return written;
  std::error_code error;
  // The rename replaces an earlier manifest. If it fails, the temporary file stays behind and the
  // error names that file, not the final one.
  fs::rename(temporary, path, error);
  if (error) return std::unexpected(io_error(error, temporary));
  return {};
}

// A path that cannot be examined counts as not being a regular file; the reason is dropped.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Compares the extracted SAM folder with the pinned profile. The small config is tested first, so
// a wrong profile is refused before two model files are hashed. It needs the bundle to have been
// extracted already.
std::expected<void, MlError> check_sam(const ModelPackCatalogue& catalogue, const fs::path& root) {
  const fs::path folder = catalogue_path(root, kSamFolder);
  const fs::path config_path = folder / "config.json";
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return std::unexpected(io_error(std::error_code(errno ? errno : ENOENT, std::system_category()), config_path));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MlError::message(std::string("invalid SAM model config: ") + e.what()));
  }
  // A missing key, a value that is not a string and a top level that is not an object all count as
  // a mismatch. The type test comes before get, which would otherwise throw outside the try block
  // above.
  const auto holds = [&](const char* key, std::string_view value) {
    if (!config.is_object()) return false;
    const auto found = config.find(key);
    return found != config.end() && found->is_string() && found->get<std::string>() == value;
  };
  if (!holds("id", kSamConfigId) || !holds("task", kSamConfigTask) || !holds("arch", kSamConfigArch) ||
      !holds("backend", kSamConfigBackend)) {
    return std::unexpected(MlError::message("SAM model config does not match the pinned profile"));
  }
  // The pins are held by pointer, so the strings in the catalogue are compared without being
  // copied.
  const std::pair<const char*, const std::string*> models[] = {{"encoder.onnx", &catalogue.pins().sam_encoder_sha256},
                                                               {"decoder.onnx", &catalogue.pins().sam_decoder_sha256}};
  for (const auto& [name, pin] : models) {
    auto digest = platform::sha256_file(folder / name);
    if (!digest) return std::unexpected(io_error(digest.error(), folder / name));
    if (digest->sha256 != *pin) {
      return std::unexpected(MlError::message(std::string("SAM ") + name + " digest does not match the pinned profile"));
    }
  }
  return {};
}

// Tests presence only, without hashing, and stops at the first missing member. Any bundle other
// than RealPlksr is called RawNIND in the message, so a new bundle sent here needs its own name.
std::expected<void, MlError> check_members_present(ModelBundle bundle, const fs::path& root) {
  const BundleRule& rule = bundle_rule(bundle);
  const char* model = bundle == ModelBundle::RealPlksr ? "RealPLKSR" : "RawNIND";
  const fs::path folder = catalogue_path(root, rule.folder);
  for (std::size_t i = 1; i < rule.members.size(); ++i) {  // the two model files after config.json
    if (!is_regular(folder / std::string(rule.members[i]))) {
      return std::unexpected(
          MlError::message(std::string(model) + " " + std::string(rule.members[i]) + " is missing after extraction"));
    }
  }
  return {};
}

// Relies on the Generation pack listing at least one file and on the LaMa model being the first.
// Reordering the catalogue would change the digest in the manifest, the notice and the DirectML
// pins.
const ModelArtifact& lama_model(const ModelPackCatalogue& catalogue) {
  return *catalogue.files_of(ModelPack::Generation).front();
}

// The DirectML graph's digest, or why there is none.
std::expected<std::string, std::string> prepare_directml_graph(const ModelManager& manager) {
  // Without the DirectML runtime library the graph is not prepared at all. This is reported as a
  // plain reason, since finish_generation goes on without the graph.
  if (!is_regular(manager.runtime_root / "onnxruntime-directml" / "onnxruntime.dll")) {
    return std::unexpected(std::string("DirectML ONNX Runtime is not installed"));
  }
  const LamaDirectMlPins pins{lama_model(*manager.catalogue).sha256, manager.catalogue->pins().lama_directml_sha256};
  // Exceptions become a reason too, so a failed preparation cannot abort the installation of the
  // CPU model.
  try {
    return prepare_lama_directml_model(catalogue_path(manager.runtime_root, std::string(kLamaFolder) + "/model.onnx"),
                                       catalogue_path(manager.runtime_root, kLamaDirectMlGraph), pins);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("LaMa DirectML graph patch worker failed: ") + e.what());
  }
}

// The graph comes first because the manifest records its digest or its absence. The licence and
// notice follow, and the manifest is published last, so a newly published one implies that both
// texts were written.
std::expected<void, MlError> finish_generation(const ModelManager& manager, const PauseSignal& pause) {
  const fs::path folder = catalogue_path(manager.runtime_root, kLamaFolder);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(io_error(error, folder));
  auto directml = prepare_directml_graph(manager);
  if (directml) {
    // Stopping here leaves the prepared graph on disk, but no manifest from this run names it.
    if (pause.load()) return std::unexpected(paused());
  } else {
    // The CPU model serves on its own; a graph left from an earlier
    // installation no longer matches what the manifest will say.
    std::cerr << "LaMa DirectML graph unavailable; CPU model remains installed: " << directml.error() << "\n";
    const fs::path stale = catalogue_path(manager.runtime_root, kLamaDirectMlGraph);
    // remove also returns false when there was nothing to delete, so the error code decides
    // whether to log. A failed removal does not stop the installation.
    if (!fs::remove(stale, error) && error && error != std::errc::no_such_file_or_directory) {
      std::cerr << "could not remove stale LaMa DirectML graph: " << error.message() << "\n";
    }
  }
  if (auto written = write_whole(folder / "LICENSE", apache_license_text()); !written) return written;
  if (auto written = write_whole(folder / "NOTICE.md", lama_notice_text(*manager.catalogue)); !written) return written;
  const std::optional<std::string> digest = directml ? std::optional<std::string>(*directml) : std::nullopt;
  return publish(folder / "manifest.json", lama_manifest_text(*manager.catalogue, digest));
}

// Builds the deterministic VAE encoder graph from the installed files and publishes the manifest
// only if the digest equals the pin. Unlike the DirectML graph, this one is required: any failure
// ends the installation step.
std::expected<void, MlError> finish_prompt_generation(const ModelManager& manager, const PauseSignal& pause) {
  if (pause.load()) return std::unexpected(paused());
  const fs::path folder = catalogue_path(manager.runtime_root, kSd15Folder);
  std::expected<std::string, MlError> digest;
  try {
    // The build gets a token that is never triggered, so a pause requested meanwhile takes effect
    // only at the check after it.
    const platform::CancellationToken never_cancelled;
    digest = prepare_deterministic_vae_encoder(folder, *manager.catalogue, never_cancelled);
  } catch (const std::exception& e) {
    return std::unexpected(MlError::message(e.what()));
  }
  if (!digest) return std::unexpected(digest.error());
  // sd15_manifest_text writes the pinned digest, not the computed one, so this comparison must
  // pass before the manifest is published.
  if (*digest != manager.catalogue->pins().sd15_deterministic_vae_sha256) {
    return std::unexpected(
        MlError::message("deterministic SD 1.5 VAE graph SHA-256 does not match the pinned transformation"));
  }
  if (pause.load()) return std::unexpected(paused());
  return publish(folder / "manifest.json", sd15_manifest_text(*manager.catalogue));
}

}  // namespace

// The bundle rule supplies both ends: relative_path is the archive to read and folder is where its
// members go, each resolved under the runtime root.
std::expected<void, MlError> extract_bundle(ModelBundle bundle, const fs::path& runtime_root) {
  const BundleRule& rule = bundle_rule(bundle);
  return extract_model_bundle(bundle, catalogue_path(runtime_root, rule.relative_path),
                              catalogue_path(runtime_root, rule.folder));
}

// The four DirectML fields change together. With the digest "ab12", the model name, digest and
// transform version are filled and the reason is null; without a digest, those three are null and
// the reason is filled.
std::string lama_manifest_text(const ModelPackCatalogue& catalogue, const std::optional<std::string>& directml_sha256) {
  const ModelArtifact& model = lama_model(catalogue);
  const auto optional_string = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  const bool prepared = directml_sha256.has_value();
  nlohmann::json manifest = {
      {"id", "ambrisa-inpaint-v1"},
      {"version", "lama-onnx-512-2026-09-18"},
      {"backend", "onnx"},
      {"model", "model.onnx"},
      {"modelSha256", model.sha256},
      {"capabilities", nlohmann::json::array({"inpaint", "outpaint"})},
      {"license", "Apache-2.0"},
      {"sourceUrl", catalogue.pins().lama_source_repository},
      {"licenseUrl", "https://www.apache.org/licenses/LICENSE-2.0"},
      {"directmlModel", prepared ? nlohmann::json("model_directml.onnx") : nlohmann::json(nullptr)},
      {"directmlModelSha256", optional_string(directml_sha256)},
      {"directmlTransformVersion", prepared ? nlohmann::json(std::string(kLamaDirectMlTransform)) : nlohmann::json(nullptr)},
      {"directmlReason", prepared ? nlohmann::json(nullptr)
                                  : nlohmann::json("DirectML graph preparation failed; CPU processing remains available")},
  };
  return manifest.dump(2);  // an ordered map: keys come out in byte order
}

std::string sd15_manifest_text(const ModelPackCatalogue& catalogue) {
  const ModelPackPins& pins = catalogue.pins();
  const std::string folder = std::string(kSd15Folder) + "/";
  // Looks up a file by its path inside the SD 1.5 folder: "tokenizer/merges.txt" is searched as
  // that folder, a slash and the name. A path the catalogue does not know gives an empty digest
  // instead of an error, so a renamed file must be changed here as well.
  const auto pin_of = [&](std::string_view relative) {
    const ModelArtifact* artifact = catalogue.find(folder + std::string(relative));
    return artifact != nullptr ? artifact->sha256 : std::string();
  };
  // The deterministic encoder is made during installation, so its digest comes from the pins; the
  // others are looked up in the catalogue. The UNet is left out because the manifest names it as
  // the main model.
  const std::pair<std::string_view, std::string> assets[] = {
      {"text_encoder/model.onnx", pin_of("text_encoder/model.onnx")},
      {"vae_encoder/model.onnx", pin_of("vae_encoder/model.onnx")},
      {"vae_encoder/model_ambrisa_deterministic.onnx", pins.sd15_deterministic_vae_sha256},
      {"vae_decoder/model.onnx", pin_of("vae_decoder/model.onnx")},
      {"tokenizer/vocab.json", pin_of("tokenizer/vocab.json")},
      {"tokenizer/merges.txt", pin_of("tokenizer/merges.txt")},
      {"tokenizer/tokenizer_config.json", pin_of("tokenizer/tokenizer_config.json")},
      {"scheduler/scheduler_config.json", pin_of("scheduler/scheduler_config.json")},
  };
  nlohmann::json asset_list = nlohmann::json::array();
  for (const auto& [path, sha256] : assets) asset_list.push_back({{"path", path}, {"sha256", sha256}});
  nlohmann::json manifest = {
      {"id", "ambrisa-sd15-inpaint-v1"},
      {"version", "sd15-inpainting-fp16-onnx-2026-09"},
      {"backend", "onnx"},
      {"model", "unet/model.onnx"},
      {"modelSha256", pin_of("unet/model.onnx")},
      {"capabilities", nlohmann::json::array({"inpaint", "replace"})},
      {"assets", std::move(asset_list)},
      {"license", "CreativeML Open RAIL-M"},
      {"modelSources", nlohmann::json::array({{{"repository", pins.sd15_base_repository},
                                               {"revision", pins.sd15_base_revision}},
                                              {{"repository", pins.sd15_unet_repository},
                                               {"revision", pins.sd15_unet_revision}}})},
      {"deterministicVaeTransform", std::string(kSd15VaeTransform)},
  };
  return manifest.dump(2);
}

// Takes the model digest from the same catalogue entry as lama_manifest_text, so the notice and
// the manifest agree.
std::string lama_notice_text(const ModelPackCatalogue& catalogue) {
  const ModelPackPins& pins = catalogue.pins();
  return "# LaMa ONNX model attribution\n\nThe model file `lama_fp32.onnx` comes from [its source repository](" +
         pins.lama_source_repository + ") and is pinned by Ambrisa to SHA-256 `" + lama_model(catalogue).sha256 +
         "`.\n\nThe model repository declares Apache-2.0 and credits [the LaMa model](" + pins.lama_project_url +
         ") and [an earlier LaMa ONNX export](" + pins.lama_earlier_export_url +
         "). Its README also states that the model was trained on Places2 under CC-BY 4.0 and requests attribution "
         "to the Places2 authors. Ambrisa reproduces these publisher-declared credits; it does not independently "
         "audit the model's training data or license claims.\n\nSee the adjacent `LICENSE` file for the Apache "
         "License 2.0 text.\n";
}

// Bundle packs return from the first branch and never look at the pause signal; only the two
// generation packs do.
std::expected<void, MlError> finish_pack(const ModelManager& manager, const PauseSignal& pause, ModelPack pack) {
  const fs::path& root = manager.runtime_root;
  if (auto bundle = bundle_of(pack)) {
    if (auto extracted = extract_bundle(*bundle, root); !extracted) return extracted;
    // SAM is checked by config and digests, the other bundles only for the presence of their
    // members.
    if (*bundle == ModelBundle::Sam) return check_sam(*manager.catalogue, root);
    return check_members_present(*bundle, root);
  }
  switch (pack) {
    case ModelPack::Generation: return finish_generation(manager, pause);
    case ModelPack::PromptGeneration: return finish_prompt_generation(manager, pause);
    // Other packs need no work after their files are in place, so they succeed at once.
    default: return {};
  }
}

}  // namespace ambrisa::ml
