/*
 * Works out from the disk how far a model pack is installed, and answers a few questions about
 * what packs and the runtime offer. For each catalogue file, model_pack_status gathers size,
 * partial size and digest result, lets artifact_status_from_sizes turn them into a state, and
 * hands the list to finish_pack_status together with the completion check. Hashing large models is
 * slow, so VerifiedModelFiles remembers files that matched, and the LaMa graph check shares that
 * memory.
 */
#include "ambrisa/ml/model_pack_status.hpp"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

MlError io_failure(const fs::path& path, const std::error_code& error) {
  return MlError::io(error, path.string());
}

}  // namespace

// A hit needs the same path, size and modification time. A file rewritten with a new time
// therefore misses and is hashed again.
bool VerifiedModelFiles::verified(const fs::path& path, std::uint64_t size, fs::file_time_type modified) {
  std::lock_guard lock(mutex_);
  auto found = seen_.find(path);
  return found != seen_.end() && found->second.size == size && found->second.modified == modified;
}

// Call this only after the digest has matched, since a later hit skips hashing. The lock covers a
// single call, so two threads may both miss and hash the same file, which costs time but gives the
// same entry.
void VerifiedModelFiles::remember(const fs::path& path, std::uint64_t size, fs::file_time_type modified) {
  std::lock_guard lock(mutex_);
  seen_[path] = Seen{size, modified};
}

// A missing file is a normal state, while a file that exists but cannot be measured or hashed ends
// the whole call with an error.
std::expected<ModelPackStatus, MlError> model_pack_status(const ModelPackCatalogue& catalogue,
                                                          const fs::path& runtime_root, ModelPack pack,
                                                          VerifiedModelFiles& verified) {
  std::vector<ModelArtifactStatus> entries;
  for (const ModelArtifact* artifact : catalogue.files_of(pack)) {
    const fs::path path = catalogue_path(runtime_root, artifact->relative_path);
    std::error_code error;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint64_t> partial_size;
    bool digest_matches = false;
    // A directory standing at the path counts as no file.
    if (fs::is_regular_file(path, error)) {
      const auto size = fs::file_size(path, error);
      if (error) return std::unexpected(io_failure(path, error));
      const auto modified = fs::last_write_time(path, error);
      if (error) return std::unexpected(io_failure(path, error));
      file_size = size;
      // With the wrong size the digest cannot match, so hashing is skipped; digest_matches stays
      // false and the file is reported as corrupt.
      if (size == artifact->size) {
        if (verified.verified(path, size, modified)) {
          digest_matches = true;
          verified.remember(path, size, modified);
        } else {
          auto digest = platform::sha256_file(path);
          if (!digest) return std::unexpected(io_failure(path, digest.error()));
          digest_matches = digest->sha256 == artifact->sha256;
          if (digest_matches) verified.remember(path, size, modified);
        }
      }
    } else {
      // The partial is looked at only when the target is not a regular file, so a leftover one
      // does not affect an installed file.
      const fs::path partial = partial_download_path(path);
      if (fs::is_regular_file(partial, error)) {
        partial_size = fs::file_size(partial, error);
        if (error) return std::unexpected(io_failure(partial, error));
      }
    }
    entries.push_back(artifact_status_from_sizes(*artifact, file_size, partial_size, digest_matches));
  }
  // The completion check is evaluated on every call, even with files missing, and its own hashing
  // does not go through the verified list.
  return finish_pack_status(pack, std::move(entries), completion_check_holds(pack, catalogue, runtime_root));
}

// Every failure on the way, from a missing manifest to a wrong digest, gives false, not an error.
bool lama_directml_graph_verified(const ModelPackCatalogue& catalogue, const fs::path& runtime_root,
                                  VerifiedModelFiles& verified) {
  std::ifstream in(catalogue_path(runtime_root, std::string(kLamaFolder) + "/manifest.json"), std::ios::binary);
  if (!in) return false;
  // The false argument makes malformed JSON come back as a discarded value instead of an
  // exception, and is_object rejects that value.
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  // value() throws on anything but an object, hence the order of the two tests. A missing key
  // yields null, which differs from the expected name.
  if (!manifest.is_object() || manifest.value("directmlModel", nlohmann::json()) != "model_directml.onnx") return false;
  const fs::path graph = catalogue_path(runtime_root, kLamaDirectMlGraph);
  std::error_code error;
  if (!fs::is_regular_file(graph, error)) return false;
  const auto size = fs::file_size(graph, error);
  if (error) return false;
  const auto modified = fs::last_write_time(graph, error);
  if (error) return false;
  if (verified.verified(graph, size, modified)) return true;
  auto digest = platform::sha256_file(graph);
  if (!digest || digest->sha256 != catalogue.pins().lama_directml_sha256) return false;
  verified.remember(graph, size, modified);
  return true;
}

// Without a default label, compilers can warn when a new pack is not handled here. The final
// return covers values outside the enumeration.
std::vector<std::string_view> model_pack_capabilities(ModelPack pack) {
  switch (pack) {
    case ModelPack::Semantic: return {"semantic_search"};
    case ModelPack::Faces: return {"face_detection", "face_identity"};
    case ModelPack::Pets: return {"pet_detection", "pet_identity"};
    case ModelPack::Segmentation:
      return {"sam_point_mask", "sam_box_mask", "semantic_category_mask", "subject_mask", "background_mask",
              "sky_mask", "person_mask", "hair_mask", "face_mask"};
    case ModelPack::SubjectSaliency: return {"subject_saliency_mask"};
    case ModelPack::Restoration: return {"super_resolution"};
    case ModelPack::RawDenoise: return {"raw_denoise_bayer", "raw_denoise_linear"};
    case ModelPack::Generation: return {"inpaint", "outpaint"};
    case ModelPack::PromptGeneration: return {"prompt_inpaint", "prompt_replace"};
    case ModelPack::Depth: return {"depth_map", "lens_blur", "depth_relight"};
    case ModelPack::PortraitMatting: return {"portrait_matte"};
  }
  return {};
}

// A failed lookup counts as absent, which leaves the CPU as the only provider.
std::vector<std::string> available_execution_providers(const fs::path& runtime_root) {
  std::error_code error;
  if (fs::exists(runtime_root / "onnxruntime-directml" / "onnxruntime.dll", error)) return {"cpu", "directml"};
  return {"cpu"};
}

// Ignores case: "GPU" and "DirectML" both give "directml", while an empty or unknown value falls
// back to "auto".
std::string execution_provider_preference_label(std::string_view variable_value) {
  std::string lower(variable_value);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "directml" || lower == "gpu") return "directml";
  if (lower == "cpu") return "cpu";
  return "auto";
}

}  // namespace ambrisa::ml
