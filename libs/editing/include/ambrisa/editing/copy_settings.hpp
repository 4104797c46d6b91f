#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/editing/document.hpp"

// The pure steps of copying development settings from one edit to other
// photos: the chosen operations, the masks they carry, hand-made masks
// rebound to the target, the identity of a semantic mask's production and
// the comparison key of camera names.
namespace ambrisa::editing {

struct CopiedOperations {
  std::vector<ZevirOperation> copied;
  std::size_t dropped_constraints = 0;
};

// The operations whose flag is set, in order; a Lightroom depth-range
// constraint whose constrained range operation is not chosen is dropped.
CopiedOperations copy_selected_operations(const std::vector<ZevirOperation>& operations,
                                          const std::vector<bool>& selected);

// The mask references an operation carries, in a fixed order per kind.
std::vector<const ZevirMaskRef*> operation_mask_refs(const ZevirOperation& operation);

// A copy whose hand-made (non-semantic) masks name the target's source blob,
// or none when the operation has no such mask.
std::optional<ZevirOperation> rebind_manual_masks(const ZevirOperation& operation, std::string_view target_source_blob);

// The compact JSON key of how a semantic mask was produced: blobs, size,
// stage, transform, semantic kind and part, model profile and prompt.
std::expected<std::string, std::string> semantic_mask_source_key(const ZevirMaskRef& mask);

// A name's lower-cased letters and digits, none when nothing remains.
std::optional<std::string> name_match_key(const std::optional<std::string_view>& name);

}  // namespace ambrisa::editing
