#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The disk cache of subject saliency masks: 8-bit grey PNGs under
// "<cache root>/derived/subject-saliency/<model id>/<source key>-<source hash>.png",
// committed through a temporary file and pruned by age.
namespace ambrisa::editing {

struct SaliencyRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // one grey value per pixel, rows top first
};

// Running the saliency model on the decoded source; the model's words on failure.
using ComputeSaliency = std::function<std::expected<SaliencyRaster, std::string>()>;

// The cached mask when its size is the source's, else the model's, stored
// for next time. Blocking: hashes the source file and reads or writes PNGs.
std::expected<SaliencyRaster, std::string> load_or_compute_subject_saliency_mask(
    const std::filesystem::path& cache_root, std::string_view source_key, const std::filesystem::path& source_path,
    std::uint32_t source_width, std::uint32_t source_height, std::string_view model_id, const ComputeSaliency& compute);

// With 512 or more other ".png" files in the folder, removes the 128 oldest
// (by modification time); the file just committed is never counted.
void prune_subject_saliency_cache(const std::filesystem::path& folder, const std::filesystem::path& committed);

}  // namespace ambrisa::editing
