#pragma once
// Saved masks and depth maps named by their blob hash, turned into one value
// per output pixel: the file is proven against its hash, decoded, carried
// through the same frame changes as the image and scaled to the output size.
// The renderer keeps the decoded files and the finished results between
// renders (256 MiB each), so an unchanged mask costs one metadata read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/masks.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/render/source_frame.hpp"

namespace ambrisa::render {

inline constexpr std::uint64_t stored_mask_cache_budget_bytes = 268'435'456;  // 256 MiB

// The frame changes the image went through that a mask follows.
struct MaskFrame {
  const FrameGeometry* geometry = nullptr;  // the edit geometry, when there is one
  float distortion = 0;                     // the manual lens distortion amount
  const editing::ZevirLensProfile* lens_profile = nullptr;
  LensCorrector* lens_corrector = nullptr;  // carries the lens profile on the mask
  std::optional<PreviewRoi> region;         // the preview region, pixels of the shaped frame
  // The shaped frame's size the region is given in (0: the mask's own size);
  // the region is scaled to the mask, whose pixels may be finer or coarser.
  std::uint32_t frame_width = 0, frame_height = 0;
};

// A region of a larger full image (pixels) that a depth map is sampled for.
struct DepthViewport {
  PreviewRoi rect;
  std::uint32_t full_width = 0, full_height = 0;
};

// One 64-bit hash over the frame: geometry (or a marker without one), the
// distortion's bits, the lens profile's stored form (or a marker) and the
// region. Masks resolved under the same frame share it.
std::uint64_t mask_frame_hash(const MaskFrame& frame);

// The manual lens distortion applied to a mask, as the image warp moves the image.
FloatMask distort_mask(const FloatMask& mask, float amount);
// The lens profile's geometry applied to a mask by the corrector's image form.
std::expected<FloatMask, RapidError> correct_mask_lens_profile(const FloatMask& mask,
                                                               const editing::ZevirLensProfile& profile,
                                                               LensCorrector& corrector);

class StoredMaskCaches {
 public:
  // How often files were hashed and decoded, for callers that watch the caches work.
  struct Counters {
    std::uint64_t hashed = 0;
    std::uint64_t decoded = 0;
  };

  // The mask reference's values at width x height, row-major. Finished
  // results are reused only for references without a semantic kind resolved
  // without a working image (a guided refinement depends on the image).
  std::expected<std::vector<float>, RapidError> resolve_mask_ref(const editing::ZevirMaskRef& ref, std::uint32_t width,
                                                                 std::uint32_t height, const MaskFrame& frame,
                                                                 const RgbaImage* working,
                                                                 std::span<const std::filesystem::path> roots,
                                                                 const CancelToken* cancel);

  // The depth map's values at width x height through the geometry; with a
  // viewport, the viewport's part of the map.
  std::expected<std::vector<float>, RapidError> load_local_depth_content(
      const std::optional<editing::RecordedPath>& depth_path, std::string_view depth_blob, std::uint32_t width,
      std::uint32_t height, const FrameGeometry* geometry, const std::optional<DepthViewport>& viewport,
      std::span<const std::filesystem::path> roots);

  const Counters& counters() const { return counters_; }
  std::uint64_t decoded_bytes() const { return files_.bytes(); }
  std::uint64_t result_bytes() const { return results_.bytes(); }

 private:
  struct FileStamp {
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified_ns, changed_ns;
    std::optional<std::uint64_t> inode;
    bool operator==(const FileStamp&) const = default;
  };
  struct DecodedFile {
    std::filesystem::path path;
    FileStamp stamp;
    FloatMask mask;
  };
  struct ResultKey {
    std::string blob;
    std::uint32_t width = 0, height = 0;
    std::uint64_t frame = 0;
    bool operator==(const ResultKey&) const = default;
  };
  struct ResultKeyHash {
    std::size_t operator()(const ResultKey& key) const;
  };

  // The decoded file of `blob` at `path`, from the cache while the file's
  // size, times and inode are unchanged, else hashed, checked and decoded.
  std::expected<std::shared_ptr<const DecodedFile>, RapidError> decoded_file(
      const std::optional<editing::RecordedPath>& path, std::string_view blob,
      std::span<const std::filesystem::path> roots, std::string_view unavailable, std::string_view changed,
      std::optional<std::pair<std::uint32_t, std::uint32_t>> expected_size);

  ByteBudgetLru<std::string, std::shared_ptr<const DecodedFile>> files_{stored_mask_cache_budget_bytes,
                                                                        LruEviction::AfterInsert};
  ByteBudgetLru<ResultKey, std::shared_ptr<const std::vector<float>>, ResultKeyHash> results_{
      stored_mask_cache_budget_bytes, LruEviction::AfterInsert};
  Counters counters_;
};

}  // namespace ambrisa::render
