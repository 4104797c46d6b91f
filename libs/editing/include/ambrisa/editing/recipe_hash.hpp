#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation.hpp"
#include "ambrisa/platform/uuid.hpp"

// The recipe hash names one exact rendering of an asset: the SHA-256 (64
// lower-case hexadecimal characters) of the compact JSON array
// [1,"<documentId>","<assetId>","<sourceBlob>","<rapidBuild>",<revision>,[<operations>]]
// with each operation written exactly as the edit document stores it.
namespace ambrisa::editing {

std::expected<std::string, EditingError> compute_recipe_hash(const platform::Uuid& document_id,
                                                             const platform::Uuid& asset_id,
                                                             std::string_view source_blob,
                                                             std::string_view rapid_build, std::uint64_t revision,
                                                             const std::vector<ZevirOperation>& operations);

// The hash of a document's own fields.
std::expected<std::string, EditingError> edit_recipe_hash(const ZevirEditDocument& document);

// The text that is hashed (for tests and diagnostics).
std::expected<std::string, EditingError> recipe_text(const platform::Uuid& document_id,
                                                     const platform::Uuid& asset_id, std::string_view source_blob,
                                                     std::string_view rapid_build, std::uint64_t revision,
                                                     const std::vector<ZevirOperation>& operations);

// A revision as a catalog row stores it (signed): a negative one is refused.
std::expected<std::uint64_t, EditingError> persisted_revision(std::int64_t stored);

}  // namespace ambrisa::editing
