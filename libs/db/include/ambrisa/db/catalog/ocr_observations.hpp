#pragma once

// Storing the text OCR found on an asset: one row per asset, OCR profile,
// language and rotation, replaced in place by a later run.
#include <cstdint>
#include <expected>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// The language must be 1 to 35 ASCII letters, digits and '-' starting with a
// letter or digit, the rotation 0, 90, 180 or 270, the text 1 to 1,000,000
// characters and the blocks a JSON array (InvalidOcrObservation before any
// statement). Written only while the asset of the space still has that
// original and the profile is an "ocr" profile of its space; else the same error.
std::expected<void, DbError> record_ocr_observation(const Pool& pool, const Uuid& asset_id, const Uuid& space_id,
                                                    const Uuid& model_profile_id, const std::string& source_blob_hash,
                                                    const std::string& language, std::int16_t rotation_degrees,
                                                    const std::string& text, const Json& blocks);

}  // namespace ambrisa::db::catalog
