/*
 * Handles the job that observes one sidecar file and files its metadata in the catalog. The file
 * is hashed and compared with the size and time in the job payload, marked as hashed, then probed
 * with ExifTool under the job's cancellation signal. The probe result goes to the catalog as an
 * "observed" or "invalid" observation, and named face regions of an observed XMP sidecar become
 * person suggestions for faces already detected in the primary file. The order matters: the hash
 * is checked before anything is stored, and the job is finished only after the observation is in
 * place.
 */
#include "ambrisa/tessit/handlers/observe_sidecar.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <variant>

#include "ambrisa/db/catalog/observations.hpp"
#include "ambrisa/db/catalog/people_list.hpp"
#include "ambrisa/db/catalog/sidecar_faces.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/media/exiftool_record.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"

#include "path_names.hpp"

namespace ambrisa::tessit::handlers {

namespace {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;
using path_names::iequal;

constexpr std::string_view kChangedPrefix = "file changed after discovery and must be scanned again: ";

// The first member, in key order, that is the name or ends with ":" and it.
const nlohmann::json* local_field(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.items()) {
    if (media::tag_key_matches(key, name)) return &value;
  }
  return nullptr;
}

// Trims Unicode whitespace and treats a value that is not a string, or is blank, like a missing
// one, so callers test a single condition.
std::optional<std::string> local_field_string(const nlohmann::json& object, std::string_view name) {
  const auto* value = local_field(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  const auto trimmed = platform::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes a JSON number or a string that is a number from first to last character. The text "0.5"
// passes, while "0.5 px" leaves characters over and " 0.5" fails at once, because from_chars skips
// no leading whitespace.
std::optional<float> local_field_number(const nlohmann::json& object, std::string_view name) {
  const auto* value = local_field(object, name);
  if (!value) return std::nullopt;
  double number = 0;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto narrow = static_cast<float>(number);
  // Text such as "nan" or "inf" parses without error, and a finite double such as 1e39 is too
  // large for a float. Both are dropped here so the geometry below works only with finite inputs.
  if (!std::isfinite(narrow)) return std::nullopt;
  return narrow;
}

// Turns one list element into a box with edges as fractions of the image. Anything missing,
// malformed or out of range drops this element alone; the caller goes on with the next.
std::optional<FaceRegion> read_face_region(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = local_field_string(element, "Name");
  if (!name || platform::utf8_code_point_count(*name) > 200) return std::nullopt;
  const auto* area = local_field(element, "Area");
  if (!area || !area->is_object()) return std::nullopt;
  // A missing unit counts as normalized. Any other unit is refused, because the range check below
  // only makes sense for fractions between 0 and 1.
  if (auto unit = local_field_string(*area, "Unit"); unit && !iequal(*unit, "normalized")) return std::nullopt;
  auto x = local_field_number(*area, "X");
  auto y = local_field_number(*area, "Y");
  auto w = local_field_number(*area, "W");
  auto h = local_field_number(*area, "H");
  if (!x || !y || !w || !h) return std::nullopt;
  // X and Y are the centre of the area, not its corner. With X 0.5, Y 0.4, W 0.2 and H 0.2 the
  // edges come out as left 0.4, top 0.3, right 0.6 and bottom 0.5.
  FaceRegion region{*name, *x - *w * 0.5f, *y - *h * 0.5f, *x + *w * 0.5f, *y + *h * 0.5f};
  // The strict comparisons reject zero and negative sizes. A box that sticks out of the image is
  // dropped, not clipped: X 0.05 with W 0.2 gives left -0.05 and fails.
  const bool inside = region.bottom > region.top && region.right > region.left && region.right <= 1.0f &&
                      region.bottom <= 1.0f && region.left >= 0.0f && region.top >= 0.0f;
  if (!inside) return std::nullopt;
  return region;
}

// Accepts the bare key or one with a group prefix, such as "XMP:RegionInfo". The comparison is
// case-sensitive.
bool is_region_key(std::string_view key) {
  return key == "RegionList" || key == "RegionInfo" || key.ends_with(":RegionList") || key.ends_with(":RegionInfo");
}

bool overlaps(const FaceRegion& region, const db::catalog::SourceFaceInstance& face) {
  const float width = std::max(0.0f, std::min(region.right, face.bounds_right) - std::max(region.left, face.bounds_left));
  const float height =
      std::max(0.0f, std::min(region.bottom, face.bounds_bottom) - std::max(region.top, face.bounds_top));
  const float intersection = width * height;
  const float united = (region.right - region.left) * (region.bottom - region.top) +
                       (face.bounds_right - face.bounds_left) * (face.bounds_bottom - face.bounds_top) - intersection;
  // Written as a negation so that a NaN from the stored bounds also ends here, along with an empty
  // union that would make the division meaningless.
  if (!(united > 0.0f)) return false;
  return intersection / united >= 0.75f;
}

// The probe of step 10, raced against the job's signal: a raised signal
// stops ExifTool through the token and fails the step as canceled.
std::expected<nlohmann::json, LibraryError> probe_sidecar_watched(const media::MediaEngine& engine,
                                                                   const std::string& path,
                                                                   const platform::CancellationToken& signal) {
  if (signal.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
  auto probe = media::probe_sidecar_cancellable(engine, path, signal);
  // The signal is looked at before the probe's result, so a probe that ended just as the job was
  // canceled still counts as canceled, whatever it returned.
  if (signal.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
  if (!probe) {
    if (std::holds_alternative<media::Cancelled>(probe.error().kind)) return std::unexpected(job_error(kJobCanceled));
    return std::unexpected(job_error(probe.error().message()));
  }
  return std::move(probe->record);
}

}  // namespace

// Reads two shapes: an array directly under a region key, or a RegionInfo object that holds a
// RegionList array. Other shapes add nothing, and metadata that is not an object gives an empty
// list. Regions keep the order in which they are met, and repeats are not removed.
std::vector<FaceRegion> extract_face_regions(const nlohmann::json& metadata) {
  std::vector<FaceRegion> regions;
  if (!metadata.is_object()) return regions;
  auto read_list = [&regions](const nlohmann::json& list) {
    for (const auto& element : list) {
      if (auto region = read_face_region(element)) regions.push_back(std::move(*region));
    }
  };
  for (const auto& [key, value] : metadata.items()) {
    if (!is_region_key(key)) continue;
    if (value.is_array()) {
      read_list(value);
    } else if (value.is_object() && (key == "RegionInfo" || key.ends_with(":RegionInfo"))) {
      if (const auto* list = local_field(value, "RegionList"); list && list->is_array()) read_list(*list);
    }
  }
  return regions;
}

// Links a region to a face only when its name fits exactly one person and its box fits a detected
// face. Missing preconditions, such as no primary hash or no matching asset, are a success with
// nothing imported; only catalog errors fail.
std::expected<void, db::DbError> import_sidecar_face_memberships(const db::Pool& pool, const platform::Uuid& space_id,
                                                                 const ObserveSidecarPayload& payload,
                                                                 const std::optional<std::string>& primary_blob_hash,
                                                                 const nlohmann::json& metadata) {
  if (!primary_blob_hash || !payload.primary_source_relative_path) return {};
  auto asset = db::catalog::find_source_asset(pool, payload.library_id, *payload.primary_source_relative_path,
                                              space_id, *primary_blob_hash);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return {};
  auto faces = db::catalog::list_source_face_instances(pool, **asset, space_id, *primary_blob_hash);
  if (!faces) return std::unexpected(faces.error());
  for (const auto& region : extract_face_regions(metadata)) {
    auto people = db::catalog::list_people_matching(pool, space_id, false, region.name, 8);
    if (!people) return std::unexpected(people.error());
    // The catalog's matches are narrowed to display names equal to the region's name, ignoring
    // ASCII case, so a person who merely resembles the name gets no suggestion.
    std::erase_if(*people, [&region](const auto& person) { return !iequal(person.display_name, region.name); });
    // Two people with the same name leave the choice open, so the region is skipped rather than
    // given to either.
    if (people->size() != 1) continue;
    for (const auto& face : *faces) {
      if (!overlaps(region, face)) continue;
      auto added = db::catalog::add_imported_face_suggestion(pool, people->front().person_id, space_id, **asset,
                                                             face.model_profile_id, face.face_index);
      if (!added) return std::unexpected(added.error());
      // One region yields at most one suggestion, for the first overlapping face in the catalog's
      // order.
      break;
    }
  }
  return {};
}

// Stores the observation first and imports faces second, so an import error is returned with the
// observation already stored. The import runs only for the state "observed" and the kind "xmp".
std::expected<void, LibraryError> record_sidecar_observation(const db::Pool& pool, const ObserveSidecarPayload& payload,
                                                             const std::string& blob_hash,
                                                             const nlohmann::json& metadata, std::string_view state,
                                                             const platform::Uuid& space_id,
                                                             const std::optional<std::string>& primary_blob_hash) {
  // The primary's source path is passed only together with its hash, so the catalog does not get a
  // path whose content is unknown.
  const db::catalog::SidecarObservationInput input{
      .library_id = payload.library_id,
      .relative_path = payload.relative_path,
      .primary_relative_path = payload.primary_relative_path,
      .sidecar_kind = payload.sidecar_kind,
      .blob_hash = blob_hash,
      .metadata = metadata,
      .observation_state = std::string(state),
      .parser_version = std::string(kSidecarParserVersion),
      .result_payload_sha256 = json::canonical_sha256(metadata),
      .primary_source_relative_path = primary_blob_hash ? payload.primary_source_relative_path : std::nullopt,
      .primary_blob_hash = primary_blob_hash,
      .observed_byte_length = payload.byte_length,
      .observed_modified_unix_nanos = payload.modified_unix_nanos};
  if (auto stored = db::catalog::store_sidecar_observation(pool, input); !stored) {
    return std::unexpected(catalog_error(stored.error()));
  }
  if (state == "observed" && payload.sidecar_kind == "xmp") {
    if (auto imported = import_sidecar_face_memberships(pool, space_id, payload, primary_blob_hash, metadata);
        !imported) {
      return std::unexpected(catalog_error(imported.error()));
    }
  }
  return {};
}

// Expects a job of this kind that is already running. Each early return leaves the job unfinished
// here; only the last step calls finish_job.
std::expected<void, LibraryError> run_observe_sidecar_job(const HandlerContext& context, const db::Job& job,
                                                          const platform::CancellationToken& signal) {
  const auto& pool = context.pool;
  if (job.kind != db::JobKind::ObserveSidecar || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = json::read_text<ObserveSidecarPayload>(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  auto digest = platform::sha256_file(payload->path);
  if (!digest) return std::unexpected(LibraryError::from_io(library::IoError{digest.error(), digest.error().message()}));
  std::error_code ec;
  // The time is read after hashing, so a write that lands during the hash and moves the
  // modification time is caught by the comparison below.
  const auto modified_time = fs::last_write_time(payload->path, ec);
  if (ec) return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message()}));
  auto length = checked_byte_length(digest->size, payload->path);
  if (!length) return std::unexpected(length.error());
  auto modified = file_modified_unix_nanos(modified_time, payload->path);
  if (!modified) return std::unexpected(modified.error());
  const auto changed = [&] { return job_error(std::string(kChangedPrefix) + payload->path); };
  if (*length != payload->byte_length || *modified != payload->modified_unix_nanos) return std::unexpected(changed());
  // Done before the probe, so the file's hash is recorded even when its metadata cannot be read. A
  // false result is handled like a changed file, with the same request for a new scan.
  auto marked = mark_library_file_hashed(pool, payload->library_id, payload->relative_path, *length, *modified,
                                         digest->sha256);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::unexpected(changed());

  std::optional<std::string> primary_blob_hash;
  if (payload->primary_source_relative_path) {
    auto found = db::catalog::lookup_library_file_blob_hash(pool, payload->library_id,
                                                            *payload->primary_source_relative_path);
    if (!found) return std::unexpected(catalog_error(found.error()));
    primary_blob_hash = std::move(*found);
  }

  auto metadata = probe_sidecar_watched(context.media, payload->path, signal);
  if (!metadata) {
    // A failed probe still leaves an observation, with an empty object as metadata. The probe's
    // own error is returned afterwards, unless storing fails first.
    auto recorded = record_sidecar_observation(pool, *payload, digest->sha256, nlohmann::json::object(), "invalid",
                                               job.space_id, primary_blob_hash);
    if (!recorded) return std::unexpected(recorded.error());
    return std::unexpected(metadata.error());
  }
  // The probe may have taken long, so the job is checked again before its result is written.
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());
  if (auto recorded = record_sidecar_observation(pool, *payload, digest->sha256, *metadata, "observed", job.space_id,
                                                 primary_blob_hash);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  std::optional<ScanItemOutcome> item;
  // Only a job that came from a scan carries a scan id, and only then is an item outcome handed on
  // with the finish.
  if (payload->scan_id) item = ScanItemOutcome{*payload->scan_id, payload->relative_path, "skipped"};
  auto finished = finish_job(pool, job, item);
  if (!finished) return std::unexpected(catalog_error(finished.error()));
  if (!*finished) return std::unexpected(job_error(kLeaseLost));
  return {};
}

}  // namespace ambrisa::tessit::handlers
