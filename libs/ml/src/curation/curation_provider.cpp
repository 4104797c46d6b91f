/*
 * Supplies two kinds of curation provider: one forwards its calls to a face provider, the other
 * turns a preview image into an embedding vector with a shared SigLIP2 model. The embedding route
 * reads the whole preview into memory, hands the bytes to the embedder and wraps the returned
 * vector with the profile it was built with. Both hold their model through a shared pointer, so a
 * release call acts on the same object that other owners use. The free functions check their
 * arguments before they build a provider.
 */
#include "ambrisa/ml/curation_provider.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace ambrisa::ml {

namespace {

class FaceProviderAdapter final : public CurationProvider {
 public:
  explicit FaceProviderAdapter(std::shared_ptr<FaceCurationProvider> face) : face_(std::move(face)) {}

  std::string name() const override { return face_->name(); }
  std::string version() const override { return face_->profile_version(); }
  std::vector<ModelProfileDescriptor> profiles() const override { return face_->model_profiles(); }
  std::expected<CurationSignalBundle, MlError> analyze(const CurationAnalysisRequest& request) override {
    return face_->analyze(request);
  }
  std::expected<std::optional<std::vector<FaceLandmarks>>, MlError> face_landmarks_in_file(
      const std::filesystem::path& path) override {
    return face_->detect_face_landmarks_in_file(path);
  }
  void release() override { face_->release(); }

 private:
  std::shared_ptr<FaceCurationProvider> face_;
};

bool blank(std::string_view text) {
  // Empty text counts as blank, because all_of is true for an empty range. The unsigned char
  // parameter keeps isspace defined for bytes above 127.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The manifest's "dimensions" is exactly the integer 768 (not a float, not negative).
bool has_768_dimensions(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  const auto found = manifest.find("dimensions");
  if (found == manifest.end()) return false;
  // The JSON library keeps a parsed 768 as unsigned but one built from a C++ int as signed, so
  // both forms are accepted. A value of 768.0 is a float and falls through to false.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == 768;
  if (found->is_number_integer()) return found->get<std::int64_t>() == 768;
  return false;
}

std::expected<std::vector<std::uint8_t>, MlError> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno, so ENOENT stands in for zero; otherwise the error could
    // carry a code that means success.
    std::error_code code(errno != 0 ? errno : ENOENT, std::generic_category());
    return std::unexpected(MlError::io(code));
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here, so only a real read error counts. An empty file
  // gives an empty vector, not an error.
  if (in.bad()) return std::unexpected(MlError::io(std::make_error_code(std::errc::io_error)));
  return bytes;
}

}  // namespace

std::shared_ptr<CurationProvider> as_curation_provider(std::shared_ptr<FaceCurationProvider> face) {
  if (!face) return nullptr;
  return std::make_shared<FaceProviderAdapter>(std::move(face));
}

Siglip2ImageEmbedder::Siglip2ImageEmbedder(std::shared_ptr<Siglip2Embedder> embedder, ModelProfileDescriptor profile)
    : embedder_(std::move(embedder)), profile_(std::move(profile)) {}

std::expected<CurationSignalBundle, MlError> Siglip2ImageEmbedder::analyze(const CurationAnalysisRequest& request) {
  auto bytes = read_bytes(request.preview_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto embedding = embedder_->embed_image_bytes(*bytes);
  if (!embedding) return std::unexpected(embedding.error());
  // The size is taken before the vector is moved into the bundle below.
  const std::size_t dimensions = embedding->vector.size();
  CurationSignalBundle bundle;
  bundle.visual_embedding = FeatureOutput<std::vector<float>>{
      profile_, std::move(embedding->vector),
      nlohmann::json{{"provider", std::string(kImageTowerProviderName)},
                     {"dimensions", dimensions},
                     {"source", "shared-siglip2-image-tower"}}};
  return bundle;
}

void Siglip2ImageEmbedder::release() { embedder_->release(); }

std::expected<std::shared_ptr<Siglip2ImageEmbedder>, MlError> open_shared_image_tower(
    std::shared_ptr<Siglip2Embedder> embedder, ModelProfileDescriptor profile) {
  if (!embedder || profile.capability != "visual_embedding" || blank(profile.profile_version) ||
      !has_768_dimensions(profile.manifest)) {
    return std::unexpected(MlError::fixed(MlErrorKind::ProviderOutputContract));
  }
  return std::make_shared<Siglip2ImageEmbedder>(std::move(embedder), std::move(profile));
}

ModelProfileDescriptor visual_embedding_profile(const ModelProfileDescriptor& receipt_profile,
                                                const platform::Uuid& visual_profile_id) {
  // Version "a" becomes "a-visual-r1", and the capability is the one open_shared_image_tower
  // demands. The manifest is copied unchanged, so it must already carry the 768 dimensions.
  return {visual_profile_id, "visual_embedding", receipt_profile.profile_version + "-visual-r1",
          receipt_profile.manifest};
}

}  // namespace ambrisa::ml
