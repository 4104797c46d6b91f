/*
 * Reduces an edit document to a SHA-256 hex digest of its identity, source, build, revision and
 * operations. The fields are first written as one compact JSON array, and that exact text is
 * hashed, so equal input gives an equal hash. A change to the order, the separators or the leading
 * 1 changes every hash.
 */
#include "ambrisa/editing/recipe_hash.hpp"

#include "ambrisa/editing/write.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::editing {

// With revision 7 and no operations the text has the form
// [1,"document","asset","blob","build",7,[]]. Operations keep their given order, so swapping two
// of them gives another text. If one cannot be written, the error is returned and the partial text
// dropped.
std::expected<std::string, EditingError> recipe_text(const platform::Uuid& document_id,
                                                     const platform::Uuid& asset_id, std::string_view source_blob,
                                                     std::string_view rapid_build, std::uint64_t revision,
                                                     const std::vector<ZevirOperation>& operations) {
  std::string out;
  out.reserve(128);
  out += "[1,";
  json::append_string(out, document_id.to_string());
  out.push_back(',');
  json::append_string(out, asset_id.to_string());
  out.push_back(',');
  json::append_string(out, source_blob);
  out.push_back(',');
  json::append_string(out, rapid_build);
  out.push_back(',');
  out += std::to_string(revision);
  out += ",[";
  bool first = true;
  for (const auto& operation : operations) {
    if (!first) out.push_back(',');
    first = false;
    if (auto written = append_operation(out, operation); !written) return std::unexpected(std::move(written.error()));
  }
  out += "]]";
  return out;
}

std::expected<std::string, EditingError> compute_recipe_hash(const platform::Uuid& document_id,
                                                             const platform::Uuid& asset_id,
                                                             std::string_view source_blob,
                                                             std::string_view rapid_build, std::uint64_t revision,
                                                             const std::vector<ZevirOperation>& operations) {
  auto text = recipe_text(document_id, asset_id, source_blob, rapid_build, revision, operations);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::sha256_hex(*text);
}

std::expected<std::string, EditingError> edit_recipe_hash(const ZevirEditDocument& document) {
  return compute_recipe_hash(document.document_id, document.asset_id, document.source.source_blob,
                             document.rapid_build, document.revision, document.operations);
}

// Storage holds the revision as a signed number. A negative one is refused, because the cast would
// turn -1 into 18446744073709551615.
std::expected<std::uint64_t, EditingError> persisted_revision(std::int64_t stored) {
  if (stored < 0) {
    return editing_failure("persisted edit revision is negative");
  }
  return static_cast<std::uint64_t>(stored);
}

}  // namespace ambrisa::editing
