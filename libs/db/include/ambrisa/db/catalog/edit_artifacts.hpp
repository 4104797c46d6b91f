#pragma once

// Delivered renderings of an edit document (exports, external edits brought
// back): one row per delivery, identified by the artifact id the caller fixes
// beforehand. Recording and the locked fetch serialise per artifact id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct EditArtifact {
  platform::Uuid artifact_id;
  platform::Uuid document_id;
  platform::Uuid asset_id;
  BlobHash source_blob;
  BlobHash output_blob;
  std::string recipe_hash;
  std::int64_t revision = 0;
  std::string artifact_kind;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string cache_path;
  std::int64_t byte_length = 0;
  std::string state;  // "active" or "revoked"
  Timestamp created_at;
};

struct NewEditArtifact {
  platform::Uuid artifact_id;
  platform::Uuid document_id;
  platform::Uuid asset_id;
  BlobHash source_blob;
  BlobHash output_blob;
  std::string recipe_hash;
  std::int64_t revision = 0;
  std::string artifact_kind{"export"};
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string cache_path;
  std::int64_t byte_length = 0;
};

// The fifteen artifact columns by name.
std::expected<EditArtifact, DbError> read_edit_artifact_row(const Row& row);

// Every artifact of the asset, newest first.
std::expected<std::vector<EditArtifact>, DbError> list_edit_artifacts(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id);

// Records the delivery for a saved revision of the document on the asset's
// current original, and revokes the space's other active artifacts at the
// same cache path. Recording the same request again returns the stored row;
// the same id with other content, or once revoked, is refused.
std::expected<EditArtifact, DbError> record_edit_artifact(const Pool& pool, const platform::Uuid& space_id,
                                                          const NewEditArtifact& request);

// The artifact under the lock recording takes: a fetch that meets a recording
// of the same id sees all of it or nothing.
std::expected<std::optional<EditArtifact>, DbError> fetch_edit_artifact_locked(const Pool& pool,
                                                                               const platform::Uuid& space_id,
                                                                               const platform::Uuid& artifact_id);

}  // namespace ambrisa::db::catalog
