/*
 * Holds the fixed knowledge about model packs and the rules applied to it: where files go, which
 * archive members are accepted and when a pack is complete. from_pins checks a pin table and wraps
 * it in a catalogue, whose lookups return pointers into that table. The path helpers derive the
 * partial, quarantine and temporary names from a file's own path. A status is built in steps:
 * artifact_status_from_sizes judges single files, completion_check_holds looks at what must exist
 * besides them, and finish_pack_status joins both. The pack and bundle tables are indexed by
 * enumerator value, so their row order matters.
 */
#include "ambrisa/ml/model_packs.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::ml {

namespace {

// Locations may be folders or single files, and some are not catalogue downloads, such as the SAM
// encoder.onnx that comes out of a bundle.
struct PackInfo {
  ModelPack pack;
  std::string_view identifier;
  std::string_view serves;
  std::vector<std::string_view> locations;
};

// Rows must stand in the order of the ModelPack values because info() uses the value as an index.
// A surplus row does not compile, but a forgotten one does and leaves an empty row at the end.
const std::array<PackInfo, 11>& pack_table() {
  static const std::array<PackInfo, 11> table = {{
      {ModelPack::Semantic, "semantic", "SigLIP2 text and image embeddings for search by words",
       {"models/siglip2-base-224"}},
      {ModelPack::Faces, "faces",
       "face landmarks (MediaPipe face landmarker), face detection (SCRFD 10G) and identity embeddings "
       "(ArcFace ResNet-50)",
       {"models/face_landmarker.task", "models/face-identity/buffalo-l"}},
      {ModelPack::Pets, "pets", "pet detection and pet identity embeddings", {"models/pet-recognition-v1"}},
      {ModelPack::Segmentation, "segmentation", "SAM 2.1 tiny object masks from points and boxes",
       {kSamFolder, "models/mask-object-sam21-tiny/encoder.onnx", "models/mask-object-sam21-tiny/decoder.onnx",
        "models/mask-object-sam21-tiny/config.json"}},
      {ModelPack::SubjectSaliency, "subject_saliency", "U2-Net small subject saliency masks", {"models/segmentation"}},
      {ModelPack::Restoration, "restoration", "RealPLKSR upscaling x2 and x4",
       {kRealPlksrFolder, "models/upscale-realplksr/model_x2.onnx", "models/upscale-realplksr/model_x4.onnx"}},
      {ModelPack::RawDenoise, "raw_denoise", "RawNIND denoising of Bayer and linear RAW data",
       {kRawNindFolder, "models/rawdenoise-nind/model_bayer.onnx", "models/rawdenoise-nind/model_linear.onnx"}},
      {ModelPack::Generation, "generation", "LaMa inpainting and outpainting",
       {kLamaFolder, "models/generation/ambrisa-inpaint-v1/LICENSE", "models/generation/ambrisa-inpaint-v1/NOTICE.md",
        "models/generation/ambrisa-inpaint-v1/manifest.json", kLamaDirectMlGraph}},
      {ModelPack::PromptGeneration, "prompt_generation",
       "Stable Diffusion 1.5 prompt-driven inpainting and replacement",
       {kSd15Folder, kSd15DeterministicVae, "models/generation/ambrisa-sd15-inpaint-v1/manifest.json"}},
      {ModelPack::Depth, "depth", "Depth Anything V2 small depth maps", {"models/depth-anything-v2-small"}},
      {ModelPack::PortraitMatting, "portrait_matting", "MODNet portrait matte", {"models/portrait-matting-modnet"}},
  }};
  return table;
}

// There is no range check and the row's pack field is not compared, so the argument has to be a
// real enumerator.
const PackInfo& info(ModelPack pack) { return pack_table()[static_cast<std::size_t>(pack)]; }

// += appends to the file name itself, where /= would start a new path component: "model.onnx"
// becomes "model.onnx.part".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// The reason for a failure is dropped; completion_check_holds treats an unreadable file like one
// with the wrong digest.
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::nullopt;
  return std::move(digest->sha256);
}

// Accepts only relative paths made of plain names separated by single forward slashes. Backslashes
// are refused because Windows reads them as separators, which would hide path parts from the split
// below.
bool is_safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The <= gives a trailing slash one more round. For "a/" the start reaches 2, which equals the
  // size, and the empty part found there is refused.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find(':') != std::string_view::npos) return false;  // a drive or stream name
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string_view model_pack_identifier(ModelPack pack) { return info(pack).identifier; }

// The match is exact and case-sensitive; an unknown identifier gives nullopt.
std::optional<ModelPack> parse_model_pack(std::string_view identifier) {
  for (const PackInfo& p : pack_table()) {
    if (p.identifier == identifier) return p.pack;
  }
  return std::nullopt;
}

std::string_view model_pack_serves(ModelPack pack) { return info(pack).serves; }

std::vector<std::string_view> model_pack_locations(ModelPack pack) { return info(pack).locations; }

// Digests are compared as text elsewhere, so only one spelling is accepted and upper-case digits
// are refused.
bool is_pinned_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stops at the first broken rule and names the file or digest concerned, so that a bad table is
// refused as a whole.
std::expected<ModelPackCatalogue, std::string> ModelPackCatalogue::from_pins(ModelPackPins pins) {
  // The views point into the strings of pins, so the artifacts must not change or move while this
  // set is in use.
  std::set<std::string_view> seen;
  int last_pack = -1;
  for (const ModelArtifact& a : pins.artifacts) {
    if (!a.relative_path.starts_with("models/") || !is_safe_relative(a.relative_path)) {
      return std::unexpected("catalogue path " + a.relative_path + " is not a plain path under models/");
    }
    if (!seen.insert(a.relative_path).second) {
      return std::unexpected("catalogue path " + a.relative_path + " is listed twice");
    }
    if (!is_pinned_digest(a.sha256)) {
      return std::unexpected("catalogue digest of " + a.relative_path +
                             " is not 64 lower-case hexadecimal characters");
    }
    // Equal values may follow each other but smaller ones may not: packs 0, 0, 1, 3 pass, while 0,
    // 1, 0 is refused. This keeps the files of a pack together.
    if (static_cast<int>(a.pack) < last_pack) {
      return std::unexpected("catalogue file " + a.relative_path + " is out of catalogue order");
    }
    last_pack = static_cast<int>(a.pack);
  }
  // These digests belong to files outside the artifact list, so the loop above does not see them.
  // Pointers avoid copying the strings, and the text is used in the error message.
  const std::pair<const std::string*, std::string_view> extra[] = {
      {&pins.sam_encoder_sha256, "SAM encoder"},
      {&pins.sam_decoder_sha256, "SAM decoder"},
      {&pins.sd15_deterministic_vae_sha256, "deterministic SD 1.5 VAE encoder"},
      {&pins.lama_directml_sha256, "LaMa DirectML graph"},
  };
  for (const auto& [digest, what] : extra) {
    if (!is_pinned_digest(*digest)) {
      return std::unexpected("catalogue digest of the " + std::string(what) +
                             " is not 64 lower-case hexadecimal characters");
    }
  }
  return ModelPackCatalogue(std::move(pins));
}

// Built on the first call and kept until the program ends, which is why shipped_catalogue_handle
// can hand out its address without owning it.
const ModelPackCatalogue& ModelPackCatalogue::shipped() {
  // The shipped table is part of the program; its shape is checked by the tests.
  static const ModelPackCatalogue catalogue = *from_pins(shipped_model_pack_pins());
  return catalogue;
}

// The pointers lead into this catalogue and are valid only as long as it lives. Table order is
// kept, and install_pack relies on it to pair files with their status entries.
std::vector<const ModelArtifact*> ModelPackCatalogue::files_of(ModelPack pack) const {
  std::vector<const ModelArtifact*> files;
  for (const ModelArtifact& a : pins_.artifacts) {
    if (a.pack == pack) files.push_back(&a);
  }
  return files;
}

// The text has to equal the listed path exactly; a path that is not listed gives nullptr.
const ModelArtifact* ModelPackCatalogue::find(std::string_view relative_path) const {
  for (const ModelArtifact& a : pins_.artifacts) {
    if (a.relative_path == relative_path) return &a;
  }
  return nullptr;
}

// Adds the parts one at a time, so that std::filesystem puts its own separator between them.
// Joining the whole text at once would let a leading slash replace the root. Empty parts are
// skipped, but ".." is not examined here: for catalogue paths from_pins has already refused it.
std::filesystem::path catalogue_path(const std::filesystem::path& runtime_root, std::string_view relative_path) {
  std::filesystem::path joined = runtime_root;
  std::size_t start = 0;
  while (start < relative_path.size()) {
    const auto end = std::min(relative_path.find('/', start), relative_path.size());
    if (end > start) joined /= std::string(relative_path.substr(start, end - start));
    start = end + 1;
  }
  return joined;
}

std::filesystem::path partial_download_path(const std::filesystem::path& target) { return with_suffix(target, ".part"); }

// The caller passes the time in, which makes the result predictable. A clock set before 1970 gives
// the suffix ".corrupt.0", not a negative number.
std::filesystem::path quarantine_path(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return with_suffix(file, ".corrupt." + std::to_string(since_epoch < 0 ? 0 : since_epoch));
}

std::filesystem::path temporary_manifest_path(const std::filesystem::path& manifest) {
  return with_suffix(manifest, ".tmp");
}

// Replaces the extension instead of adding to it: "encoder.onnx" becomes "encoder.", the nonce and
// ".tmp". The name stays in the member's folder. Two members that differ only in extension would
// need different nonces.
std::filesystem::path extracting_member_path(const std::filesystem::path& member, const platform::Uuid& nonce) {
  std::filesystem::path temporary = member;
  temporary.replace_extension(nonce.to_string() + ".tmp");
  return temporary;
}

// Rows follow the order of the ModelBundle values, as the value is the index. The prefix keeps its
// final slash so that cutting it off leaves a bare member name, and the member list is the
// complete set of files accepted from the archive.
const BundleRule& bundle_rule(ModelBundle bundle) {
  static const std::array<BundleRule, 3> rules = {{
      {ModelBundle::Sam, "models/mask-object-sam21-tiny.dtmodel", "mask-object-sam21-tiny/", kSamFolder,
       {"config.json", "encoder.onnx", "decoder.onnx"}, "SAM bundle path has an unexpected prefix",
       "SAM bundle contains an unsafe or unsupported file"},
      {ModelBundle::RealPlksr, "models/upscale-realplksr.dtmodel", "upscale-realplksr/", kRealPlksrFolder,
       {"config.json", "model_x2.onnx", "model_x4.onnx"}, "RealPLKSR bundle path has an unexpected prefix",
       "RealPLKSR bundle contains an unsafe or unsupported file"},
      {ModelBundle::RawNind, "models/rawdenoise-nind.dtmodel", "rawdenoise-nind/", kRawNindFolder,
       {"config.json", "model_bayer.onnx", "model_linear.onnx"}, "RawNIND bundle path has an unexpected prefix",
       "RawNIND bundle contains an unsafe or unsupported file"},
  }};
  return rules[static_cast<std::size_t>(bundle)];
}

std::optional<ModelBundle> bundle_of(ModelPack pack) {
  switch (pack) {
    case ModelPack::Segmentation: return ModelBundle::Sam;
    case ModelPack::Restoration: return ModelBundle::RealPlksr;
    case ModelPack::RawDenoise: return ModelBundle::RawNind;
    default: return std::nullopt;
  }
}

// Has three outcomes: a member name to extract, nullopt for a directory entry to skip, or an error
// for anything unexpected. In the SAM bundle "mask-object-sam21-tiny/encoder.onnx" gives
// "encoder.onnx", while the same file inside a further subfolder is refused because
// "sub/encoder.onnx" is not a listed member.
std::expected<std::optional<std::string>, MlError> bundle_member_for_entry(ModelBundle bundle,
                                                                           std::string_view entry_name) {
  const BundleRule& rule = bundle_rule(bundle);
  std::string name(entry_name);
  // Some archives are written with backslashes. Converting them first lets the prefix and member
  // tests below work on one spelling.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.ends_with("/")) return std::nullopt;  // a directory entry
  const auto refused = [](std::string_view text) {
    return std::unexpected(MlError::io(std::make_error_code(std::errc::invalid_argument), std::string(text)));
  };
  if (!name.starts_with(rule.prefix)) return refused(rule.prefix_failure);
  const std::string rest = name.substr(rule.prefix.size());
  const bool allowed =
      is_safe_relative(rest) && std::find(rule.members.begin(), rule.members.end(), rest) != rule.members.end();
  if (!allowed) return refused(rule.unsafe_failure);
  return rest;
}

std::string_view artifact_state_name(ModelArtifactState state) {
  switch (state) {
    case ModelArtifactState::Missing: return "missing";
    case ModelArtifactState::Partial: return "partial";
    case ModelArtifactState::Installed: return "installed";
    case ModelArtifactState::Corrupt: return "corrupt";
  }
  return "missing";
}

// A file at the target takes precedence over a partial. For an artifact of 737 bytes, a target of
// 737 is installed only if its digest matches, and otherwise corrupt. A partial of 737 is still
// partial because it has not been published, and one of 738 is corrupt.
ModelArtifactStatus artifact_status_from_sizes(const ModelArtifact& artifact, std::optional<std::uint64_t> file_size,
                                               std::optional<std::uint64_t> partial_size, bool digest_matches) {
  ModelArtifactStatus status{artifact.relative_path, ModelArtifactState::Missing, 0, artifact.size, artifact.sha256};
  if (file_size) {
    status.downloaded_bytes = *file_size;
    status.state = *file_size == artifact.size && digest_matches ? ModelArtifactState::Installed
                                                                  : ModelArtifactState::Corrupt;
  } else if (partial_size) {
    status.downloaded_bytes = *partial_size;
    status.state = *partial_size <= artifact.size ? ModelArtifactState::Partial : ModelArtifactState::Corrupt;
  }
  return status;
}

// Says what must exist besides matching downloads. For the bundle packs the archive alone is not
// enough, as the models unpacked from it have to be there too. nullopt means that the catalogue
// files are the whole test.
std::optional<CompletionCheck> completion_check(ModelPack pack, const ModelPackCatalogue& catalogue) {
  switch (pack) {
    case ModelPack::Semantic:
    case ModelPack::Faces:
    case ModelPack::Pets:
    case ModelPack::SubjectSaliency: return std::nullopt;
    case ModelPack::Segmentation:
      return CompletionCheck{{"models/mask-object-sam21-tiny/encoder.onnx", "models/mask-object-sam21-tiny/decoder.onnx"},
                             std::nullopt, {}};
    case ModelPack::Restoration:
      return CompletionCheck{{"models/upscale-realplksr/model_x2.onnx", "models/upscale-realplksr/model_x4.onnx"},
                             std::nullopt, {}};
    case ModelPack::RawDenoise:
      return CompletionCheck{{"models/rawdenoise-nind/model_bayer.onnx", "models/rawdenoise-nind/model_linear.onnx"},
                             std::nullopt, {}};
    case ModelPack::Generation:
      return CompletionCheck{{"models/generation/ambrisa-inpaint-v1/manifest.json"}, std::nullopt, {}};
    // The only pack here with a pinned file; its digest comes from the catalogue, so it changes
    // together with the table.
    case ModelPack::PromptGeneration:
      return CompletionCheck{{"models/generation/ambrisa-sd15-inpaint-v1/manifest.json"}, kSd15DeterministicVae,
                             catalogue.pins().sd15_deterministic_vae_sha256};
    case ModelPack::Depth:
      return CompletionCheck{{"models/depth-anything-v2-small/model_int8.onnx"}, std::nullopt, {}};
    case ModelPack::PortraitMatting:
      return CompletionCheck{{"models/portrait-matting-modnet/model.onnx"}, std::nullopt, {}};
  }
  return std::nullopt;
}

// Tests for presence first, as that is cheap, and hashes the pinned file last. A lookup error
// counts as a missing file.
bool completion_check_holds(ModelPack pack, const ModelPackCatalogue& catalogue,
                            const std::filesystem::path& runtime_root) {
  const auto check = completion_check(pack, catalogue);
  if (!check) return true;
  std::error_code ec;
  for (std::string_view required : check->required_files) {
    if (!std::filesystem::is_regular_file(catalogue_path(runtime_root, required), ec)) return false;
  }
  if (check->pinned_file) {
    const auto digest = file_sha256(catalogue_path(runtime_root, *check->pinned_file));
    if (!digest || *digest != check->pinned_sha256) return false;
  }
  return true;
}

ModelPackStatus finish_pack_status(ModelPack pack, std::vector<ModelArtifactStatus> entries, bool completion_holds) {
  // Has to be worked out before the states are overwritten below. For an empty list all_of is
  // true, so the completion check alone then decides.
  const bool all_installed = std::all_of(entries.begin(), entries.end(), [](const ModelArtifactStatus& e) {
    return e.state == ModelArtifactState::Installed;
  });
  // install_pack asks for the status again before each existing file. Once the first file has been
  // replaced, every digest matches again but the check still fails, so the second is marked
  // corrupt and replaced too, and so on to the last. If a file is really missing or damaged, the
  // other states are left as they are.
  if (all_installed && !completion_holds) {
    // Marked corrupt so that the next installation replaces the whole pack.
    for (ModelArtifactStatus& e : entries) e.state = ModelArtifactState::Corrupt;
  }
  ModelPackStatus status{std::string(model_pack_identifier(pack)), all_installed && completion_holds,
                         std::move(entries)};
  return status;
}

}  // namespace ambrisa::ml
