#pragma once
// The render service: one dedicated render thread takes render requests from
// a bounded queue, one at a time, drops those a newer request of the same
// caller and kind has made pointless, and answers each waiting caller.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/render/auto_enhance.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

enum class ZevirPreviewQuality : std::uint8_t { Interactive, Refined, Full };

// "Interactive", "Refined" or "Full".
const char* quality_name(ZevirPreviewQuality quality);

// What a request is for. Requests supersede one another only within one
// caller and one kind; an export is never superseded or cancelled by a newer
// request, so a slider move cannot kill it.
enum class RapidRenderKind : std::uint8_t { Preview, AutoEnhance, Mask, Export };

struct PreviewRoi {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct RapidPreviewOptions {
  platform::Uuid request_id;
  platform::Uuid caller_id;
  std::uint64_t revision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<PreviewRoi> roi;
  ZevirPreviewQuality quality = ZevirPreviewQuality::Interactive;
  bool linear_output = false;
};

// The successful result of one render.
struct RapidRenderOutput {
  std::string recipe_hash;
  std::vector<std::uint8_t> display_bytes;  // sRGB RGBA8, width x height x 4
  std::optional<RgbaImage> linear_pixels;
  // The analysis that drove auto enhance, whether or not it was confident
  // enough to change anything.
  std::optional<AutoEnhanceAnalysis> auto_enhance;
  platform::Uuid request_id;
  platform::Uuid caller_id;
  std::uint64_t revision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using RapidRenderResult = std::expected<RapidRenderOutput, RapidError>;

// The object that does the work; used by the render thread alone.
class RapidRenderer {
 public:
  virtual ~RapidRenderer() = default;
  virtual RapidRenderResult render_document(editing::ZevirEditDocument document, RapidPreviewOptions options,
                                            CancelToken cancel) = 0;
};

// The sizes a request may ask for: 1..16384 a side, at most 100,000,000
// pixels, at most 2048 a side at Interactive quality, a region whose ends do
// not overflow 32 bits.
bool preview_options_are_valid(const RapidPreviewOptions& options);

// The handle callers keep; copies share the worker. When the last copy goes,
// the queue closes, the render thread answers what it holds and ends.
class RapidWorker {
 public:
  struct Shared;
  explicit RapidWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Capacity 0 -> InvalidWorkerCapacity; a render thread that cannot be started
// -> WorkerRuntimeUnavailable.
std::expected<RapidWorker, RapidError> start_rapid_worker(std::size_t capacity,
                                                          std::unique_ptr<RapidRenderer> renderer);

// Queues one render and waits for its answer (callers run it off their I/O
// threads). A new Preview, AutoEnhance or Mask request cancels the one the
// same caller submitted before it with the same kind.
RapidRenderResult submit_rapid_render(const RapidWorker& worker, editing::ZevirEditDocument document,
                                      RapidPreviewOptions options, CancelToken cancel,
                                      RapidRenderKind kind = RapidRenderKind::Preview);

}  // namespace ambrisa::render
