#pragma once

// The model-pack catalogue: the eleven packs, their files under the runtime
// root with pinned sizes and SHA-256 digests, the further pins and labels the
// installer and the status scan share, the per-file states, the names of
// partial, quarantined and temporary files, the bundle member rules and the
// rule that decides when a pack counts as installed.
//
// The pinned values live in one table (ModelPackPins). The program reads the
// shipped table; tests hand in their own. Until the real digests and URLs
// are filled in, the shipped digests match no file and the URLs point at a
// host that never resolves, so every install fails closed at verification.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// In catalogue order (the order of status lists and tables).
enum class ModelPack {
  Semantic,
  Faces,
  Pets,
  Segmentation,
  SubjectSaliency,
  Restoration,
  RawDenoise,
  Generation,
  PromptGeneration,
  Depth,
  PortraitMatting,
};

inline constexpr std::array<ModelPack, 11> kModelPacks = {
    ModelPack::Semantic,     ModelPack::Faces,      ModelPack::Pets,       ModelPack::Segmentation,
    ModelPack::SubjectSaliency, ModelPack::Restoration, ModelPack::RawDenoise, ModelPack::Generation,
    ModelPack::PromptGeneration, ModelPack::Depth,   ModelPack::PortraitMatting,
};

// "semantic", "faces", ..., "portrait_matting".
std::string_view model_pack_identifier(ModelPack pack);
// Exact and case-sensitive: "Faces" and " faces" name no pack.
std::optional<ModelPack> parse_model_pack(std::string_view identifier);
// The command layer's refusal of any other text.
inline constexpr std::string_view kModelPackRefusal =
    "model pack must be semantic, faces, pets, segmentation, subject_saliency, restoration, raw_denoise, "
    "generation, prompt_generation, depth, or portrait_matting";
// What the pack gives, in words.
std::string_view model_pack_serves(ModelPack pack);
// The pack's folders and derived files (relative, forward slashes).
std::vector<std::string_view> model_pack_locations(ModelPack pack);

// One catalogue file.
struct ModelArtifact {
  ModelPack pack = ModelPack::Semantic;
  std::string relative_path;  // begins with "models/", forward slashes
  std::string source_url;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
  std::string role;
};

// Every pinned value of the catalogue: the 23 artifacts in catalogue order and
// the further pins of derived files.
struct ModelPackPins {
  std::vector<ModelArtifact> artifacts;
  std::string sam_encoder_sha256;        // extracted models/mask-object-sam21-tiny/encoder.onnx
  std::string sam_decoder_sha256;        // extracted models/mask-object-sam21-tiny/decoder.onnx
  std::string sd15_deterministic_vae_sha256;  // vae_encoder/model_ambrisa_deterministic.onnx
  std::string lama_directml_sha256;      // models/generation/ambrisa-inpaint-v1/model_directml.onnx
  // Web addresses the LaMa manifest and notice name: the model's source
  // repository, the LaMa project and the earlier ONNX export it credits.
  std::string lama_source_repository;
  std::string lama_project_url;
  std::string lama_earlier_export_url;
  // The SD 1.5 manifest's model sources: the repository and pinned revision
  // (the 40-character commit identifier in its download addresses) of the
  // SD 1.5 base conversion, then of the inpainting UNet conversion.
  std::string sd15_base_repository;
  std::string sd15_base_revision;
  std::string sd15_unet_repository;
  std::string sd15_unet_revision;
};

// The table compiled into the program.
const ModelPackPins& shipped_model_pack_pins();

// Whether `text` is 64 lower-case hexadecimal characters.
bool is_pinned_digest(std::string_view text);

// A checked catalogue over a table of pins.
class ModelPackCatalogue {
 public:
  // Refuses a table that breaks the catalogue's shape: a digest that is not
  // 64 lower-case hexadecimal characters, a path outside "models/" or with
  // backslashes, "." or ".." parts, a path listed twice, or files out of
  // catalogue order.
  static std::expected<ModelPackCatalogue, std::string> from_pins(ModelPackPins pins);
  // The shipped table (checked once).
  static const ModelPackCatalogue& shipped();

  const ModelPackPins& pins() const { return pins_; }
  const std::vector<ModelArtifact>& artifacts() const { return pins_.artifacts; }
  // The pack's files in catalogue order (also the download order).
  std::vector<const ModelArtifact*> files_of(ModelPack pack) const;
  // The catalogue file with this relative path, if any.
  const ModelArtifact* find(std::string_view relative_path) const;

 private:
  explicit ModelPackCatalogue(ModelPackPins pins) : pins_(std::move(pins)) {}
  ModelPackPins pins_;
};

// Joins a relative catalogue path (forward slashes) onto the runtime root.
std::filesystem::path catalogue_path(const std::filesystem::path& runtime_root, std::string_view relative_path);

// Names on disk.
std::filesystem::path partial_download_path(const std::filesystem::path& target);  // + ".part"
// + ".corrupt." and the Unix time in nanoseconds (0 before 1970).
std::filesystem::path quarantine_path(const std::filesystem::path& file, std::chrono::system_clock::time_point now);
std::filesystem::path temporary_manifest_path(const std::filesystem::path& manifest);  // + ".tmp"
// The member's name with its extension replaced by the nonce's text and ".tmp"
// (model_bayer.onnx -> model_bayer.<uuid>.tmp).
std::filesystem::path extracting_member_path(const std::filesystem::path& member, const platform::Uuid& nonce);

// Fixed transform labels recorded in manifests.
inline constexpr std::string_view kLamaDirectMlTransform = "rank5-matmul-flatten-v1";
inline constexpr std::string_view kSd15VaeTransform = "RandomNormalLike-to-Identity-v1";

// The SAM bundle's config.json must hold exactly these four strings.
inline constexpr std::string_view kSamConfigId = "mask-object-sam21-tiny";
inline constexpr std::string_view kSamConfigTask = "mask";
inline constexpr std::string_view kSamConfigArch = "sam2";
inline constexpr std::string_view kSamConfigBackend = "onnx";

// Derived files named by the installer.
inline constexpr std::string_view kSamFolder = "models/mask-object-sam21-tiny";
inline constexpr std::string_view kRealPlksrFolder = "models/upscale-realplksr";
inline constexpr std::string_view kRawNindFolder = "models/rawdenoise-nind";
inline constexpr std::string_view kLamaFolder = "models/generation/ambrisa-inpaint-v1";
inline constexpr std::string_view kSd15Folder = "models/generation/ambrisa-sd15-inpaint-v1";
inline constexpr std::string_view kLamaDirectMlGraph = "models/generation/ambrisa-inpaint-v1/model_directml.onnx";
inline constexpr std::string_view kSd15DeterministicVae =
    "models/generation/ambrisa-sd15-inpaint-v1/vae_encoder/model_ambrisa_deterministic.onnx";

// The three .dtmodel bundles (ZIP archives).
enum class ModelBundle { Sam, RealPlksr, RawNind };

struct BundleRule {
  ModelBundle bundle;
  std::string_view relative_path;  // the bundle file
  std::string_view prefix;         // every file entry's top folder and "/"
  std::string_view folder;         // where its members are written
  std::array<std::string_view, 3> members;
  std::string_view prefix_failure;
  std::string_view unsafe_failure;
};

const BundleRule& bundle_rule(ModelBundle bundle);
// The bundle a pack is shipped as, if any.
std::optional<ModelBundle> bundle_of(ModelPack pack);

// Reads one archive entry name (backslashes as forward slashes): nullopt for
// a directory entry (skipped), else the allowed member's name; failures are
// I/O errors carrying the bundle's prefix or unsafe-file text.
std::expected<std::optional<std::string>, MlError> bundle_member_for_entry(ModelBundle bundle,
                                                                           std::string_view entry_name);

// The state of one catalogue file.
enum class ModelArtifactState { Missing, Partial, Installed, Corrupt };

// "missing", "partial", "installed", "corrupt".
std::string_view artifact_state_name(ModelArtifactState state);

// One entry of a pack's status (the IPC record, camelCase JSON).
struct ModelArtifactStatus {
  std::string relative_path;
  ModelArtifactState state = ModelArtifactState::Missing;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string sha256;
};

struct ModelPackStatus {
  std::string pack;
  bool installed = false;
  std::vector<ModelArtifactStatus> artifacts;
};

// The state of a file from what lies on disk, before digests are known:
// the target's size (when it exists) and the partial download's size (when
// it exists). A target of the pinned size still needs its digest compared:
// `digest_matches` says whether it matched (ignored otherwise).
ModelArtifactStatus artifact_status_from_sizes(const ModelArtifact& artifact, std::optional<std::uint64_t> file_size,
                                               std::optional<std::uint64_t> partial_size, bool digest_matches);

// What completes a pack beyond its catalogue files.
struct CompletionCheck {
  std::vector<std::string_view> required_files;  // relative paths that must exist
  std::optional<std::string_view> pinned_file;   // must also have this digest
  std::string pinned_sha256;
};

// None for semantic, faces, pets and subject_saliency.
std::optional<CompletionCheck> completion_check(ModelPack pack, const ModelPackCatalogue& catalogue);

// Whether the pack's completion check holds under `runtime_root` (true for
// packs without one). The pinned digest is computed from the file.
bool completion_check_holds(ModelPack pack, const ModelPackCatalogue& catalogue,
                            const std::filesystem::path& runtime_root);

// Applies the install rule to a pack's entries: when every entry is
// "installed" but the completion check fails, every entry becomes
// "corrupt". Returns the status with `installed` set.
ModelPackStatus finish_pack_status(ModelPack pack, std::vector<ModelArtifactStatus> entries, bool completion_holds);

inline const auto& describe_enum(json::Tag<ModelArtifactState>) {
  static constexpr auto d = json::enumeration<ModelArtifactState>({{ModelArtifactState::Missing, "missing"},
                                                                   {ModelArtifactState::Partial, "partial"},
                                                                   {ModelArtifactState::Installed, "installed"},
                                                                   {ModelArtifactState::Corrupt, "corrupt"}});
  return d;
}

inline const auto& describe(json::Tag<ModelArtifactStatus>) {
  static const auto d = json::record<ModelArtifactStatus>(
      "ModelArtifactStatus", json::strict, json::field("relativePath", &ModelArtifactStatus::relative_path),
      json::field("state", &ModelArtifactStatus::state),
      json::field("downloadedBytes", &ModelArtifactStatus::downloaded_bytes),
      json::field("totalBytes", &ModelArtifactStatus::total_bytes), json::field("sha256", &ModelArtifactStatus::sha256));
  return d;
}

inline const auto& describe(json::Tag<ModelPackStatus>) {
  static const auto d = json::record<ModelPackStatus>("ModelPackStatus", json::strict,
                                                      json::field("pack", &ModelPackStatus::pack),
                                                      json::field("installed", &ModelPackStatus::installed),
                                                      json::field("artifacts", &ModelPackStatus::artifacts));
  return d;
}

}  // namespace ambrisa::ml
