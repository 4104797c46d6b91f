#pragma once
// The key of the prepared-source cache: a SHA-256 over everything that
// decides the working image before the GPU stages (the source's identity,
// the quality, the prepared size, the region and the operations that change
// those pixels) and over nothing else, so that moving a slider of a GPU-side
// adjustment finds the prepared pixels again.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ambrisa/editing/operation.hpp"
#include "ambrisa/render/gpu_context.hpp"
#include "ambrisa/render/rapid_error.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/render/render_source.hpp"
#include "ambrisa/render/source_identity.hpp"

namespace ambrisa::render {

struct PreparedSourceKeyInputs {
  const RenderSource* source = nullptr;
  const SourceValidationKey* validation_key = nullptr;
  ZevirPreviewQuality quality = ZevirPreviewQuality::Interactive;
  std::uint32_t width = 0, height = 0;
  std::optional<PreviewRoi> region;
  const std::vector<editing::ZevirOperation>* operations = nullptr;
};

// Fails only when an operation cannot be written ("prepared source cache key
// failed: " and the writer's reason).
std::expected<Fingerprint, RapidError> prepared_source_cache_key(const PreparedSourceKeyInputs& inputs);

// The 32 bytes of a digest written as 64 hexadecimal characters.
Fingerprint fingerprint_from_hex(std::string_view hex);

}  // namespace ambrisa::render
