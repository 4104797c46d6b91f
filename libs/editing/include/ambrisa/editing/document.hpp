/*
 * Ties an asset's ordered operations to a snapshot of the source they were made on, so a check can
 * judge the operations against that same source.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrisa/editing/enums.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/editing/recorded_path.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::editing {

// The source state an edit document was made on.
struct SourceSnapshot {
  RecordedPath path;
  std::string source_blob;
  std::optional<RecordedPath> proxy_path;
  std::optional<std::string> proxy_blob;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resource_dimensions;
  PixelStage input_stage = PixelStage::raw_mosaic;
};

// The non-destructive recipe of one asset.
struct ZevirEditDocument {
  std::uint16_t version = 0;
  platform::Uuid document_id;
  platform::Uuid asset_id;
  SourceSnapshot source;
  std::string rapid_build;
  // Guards against lost updates: at revision 7 an edit made on 6 is refused, while one made on 7
  // is applied and leaves 8.
  std::uint64_t revision = 0;
  std::vector<ZevirOperation> operations;
  std::uint64_t saved_at_unix_seconds = 0;
};

}  // namespace ambrisa::editing
