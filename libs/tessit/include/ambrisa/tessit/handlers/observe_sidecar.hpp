#pragma once

// The observe_sidecar job: a sidecar file (XMP or AAE) found by a scan is
// hashed, read through ExifTool and stored as the current observation of its
// path; the people an XMP sidecar names in its face regions become suggested
// memberships of the faces detected in its primary file.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/handlers/context.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

namespace ambrisa::tessit::handlers {

inline constexpr std::string_view kSidecarParserVersion = "ambrisa-exiftool-sidecar-json-v2-structured";

// Completes the job itself (settling the sidecar's scan item as "skipped").
std::expected<void, library::LibraryError> run_observe_sidecar_job(const HandlerContext& context, const db::Job& job,
                                                                   const platform::CancellationToken& signal);

// Stores the observation ("observed" or "invalid" as read) and, for a read
// XMP sidecar, imports its face regions.
std::expected<void, library::LibraryError> record_sidecar_observation(
    const db::Pool& pool, const ObserveSidecarPayload& payload, const std::string& blob_hash,
    const nlohmann::json& metadata, std::string_view state, const platform::Uuid& space_id,
    const std::optional<std::string>& primary_blob_hash);

// A named rectangle in normalised coordinates.
struct FaceRegion {
  std::string name;
  float left = 0, top = 0, right = 0, bottom = 0;
};

// The regions of the top-level RegionList/RegionInfo members, in key order.
// ExifTool gives RegionInfo as a structure holding its RegionList; a bare
// array under either name is read too.
std::vector<FaceRegion> extract_face_regions(const nlohmann::json& metadata);

std::expected<void, db::DbError> import_sidecar_face_memberships(const db::Pool& pool,
                                                                 const platform::Uuid& space_id,
                                                                 const ObserveSidecarPayload& payload,
                                                                 const std::optional<std::string>& primary_blob_hash,
                                                                 const nlohmann::json& metadata);

}  // namespace ambrisa::tessit::handlers
