#pragma once

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/media/probe.hpp"

#include <atomic>
#include <memory>

namespace ambrisa::tessit::handlers {

// What the catalog job handlers receive from the executor: the catalog pool,
// the library context (cache root, credentials), the media engine and the
// worker's RAW+JPEG pairing switch, read when a pairs job is queued.
struct HandlerContext {
  db::Pool pool;
  library::LibraryContext library;
  media::MediaEngine media;
  std::shared_ptr<std::atomic<bool>> group_raw_jpeg_pairs = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ambrisa::tessit::handlers
