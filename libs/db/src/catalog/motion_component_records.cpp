/*
 * Checks and stores the description of a video embedded in an image file, keeping one such
 * component current per asset. Recording validates the input first, then in one transaction locks
 * the asset, confirms that a hashed library file holds the claimed bytes, compares with a row of
 * the same identity, retires the asset's other components and upserts this one. After the commit
 * it reads the current component back and returns that. A failure before the commit returns early,
 * leaving the transaction uncommitted.
 */
#include "ambrisa/db/catalog/motion_component_records.hpp"

#include <limits>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "text_checks.hpp"

namespace ambrisa::db::catalog {

namespace {

using text_checks::lowercase_hex_64;
using text_checks::valid_parser_version;

DbError invalid(std::string_view reason) {
  return DbError(DbErrorCode::InvalidMotionZevirComponent, std::string(reason));
}



}  // namespace

std::expected<void, DbError> validate_motion_zevir_component(const MotionZevirComponentInput& input) {
  if (!valid_parser_version(input.parser_version)) {
    return std::unexpected(invalid("parser version must be 1 through 128 non-whitespace characters"));
  }
  constexpr std::string_view kDigest = "evidence digest must match canonical lowercase JSON SHA-256";
  if (!lowercase_hex_64(input.evidence_digest)) return std::unexpected(invalid(kDigest));
  // The digest is recomputed from the evidence because it is part of the row's identity: a
  // well-formed digest of other content would file this evidence under the wrong key.
  if (json::canonical_sha256(input.evidence) != input.evidence_digest) return std::unexpected(invalid(kDigest));
  const auto& primary = input.primary_mime_type;
  const auto& video = input.video_mime_type;
  const auto& codec = input.video_codec;
  // The order matters for the range check: length is known to be positive before it is subtracted
  // from the int64 maximum, so the subtraction cannot overflow. With a length of 11, an offset of
  // max - 10 is refused because the limit is max - 11. A timestamp may be absent, and -1 is the
  // lowest value accepted.
  const bool ok = (primary == "image/jpeg" || primary == "image/heic" || primary == "image/avif") &&
                  (video == "video/quicktime" || video == "video/mp4") &&
                  (codec == "av1" || codec == "h264" || codec == "hevc") && input.video_offset >= 0 &&
                  input.video_length > 0 &&
                  input.video_offset <= std::numeric_limits<std::int64_t>::max() - input.video_length &&
                  (!input.presentation_timestamp_us || *input.presentation_timestamp_us >= -1);
  if (!ok) return std::unexpected(invalid("MIME, codec, byte range, or presentation timestamp is invalid"));
  return {};
}

std::expected<MotionZevirComponent, DbError> record_motion_zevir_component(const Pool& pool,
                                                                           const MotionZevirComponentInput& input) {
  if (auto valid = validate_motion_zevir_component(input); !valid) return std::unexpected(valid.error());
  // Cannot overflow, because validation has already bounded the offset by the int64 maximum minus
  // the length.
  const std::int64_t video_end = input.video_offset + input.video_length;
  const DbError unbound(DbErrorCode::MotionZevirSourceNotConfirmable);
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // The row lock makes recordings for the same asset take turns until the transaction ends, so two
  // of them cannot interleave their retire and insert steps. Requiring the original blob hash to
  // match ties the component to the bytes the asset has now.
  auto asset = (*tx)->query_optional(
      "SELECT asset_id FROM assets WHERE asset_id = $1 AND space_id = $2 AND original_blob_hash = $3 AND "
      "media_kind = 'image' FOR UPDATE",
      {input.asset_id, input.space_id, input.source_blob_hash});
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::unexpected(unbound);
  // At least one hashed library file behind the asset must carry this blob and be long enough for
  // the clip: offset 4000 with length 1000 needs 5000 observed bytes or more.
  auto sourced = (*tx)->query_one(
      "SELECT EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = "
      "source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = $1 AND file.blob_hash "
      "= $2 AND file.state = 'hashed' AND file.observed_byte_length >= $3) AS found",
      {input.asset_id, input.source_blob_hash, video_end});
  if (!sourced) return std::unexpected(sourced.error());
  auto found = sourced->get<bool>("found");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(unbound);

  // These four columns are the same ones the upsert names as its conflict target, so a row found
  // here is the one that the upsert will refresh.
  auto existing = (*tx)->query_optional(
      "SELECT component_id, space_id, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, "
      "video_length, presentation_timestamp_us FROM motion_zevir_components WHERE asset_id = $1 AND source_blob_hash "
      "= $2 AND parser_version = $3 AND evidence_digest = $4 FOR UPDATE",
      {input.asset_id, input.source_blob_hash, input.parser_version, input.evidence_digest});
  if (!existing) return std::unexpected(existing.error());
  // Used for a new row; when a row already exists its stored id replaces this one, so that the
  // retire step below spares it.
  platform::Uuid component_id = platform::Uuid::random_v4();
  if (*existing) {
    const Row& row = **existing;
    auto id = row.get<platform::Uuid>("component_id");
    auto space = row.get<platform::Uuid>("space_id");
    auto evidence = row.get<Json>("evidence");
    auto primary = row.get<std::string>("primary_mime_type");
    auto video = row.get<std::string>("video_mime_type");
    auto codec = row.get<std::string>("video_codec");
    auto offset = row.get<std::int64_t>("video_offset");
    auto length = row.get<std::int64_t>("video_length");
    auto timestamp = row.get<std::optional<std::int64_t>>("presentation_timestamp_us");
    if (!id || !space || !evidence || !primary || !video || !codec || !offset || !length || !timestamp) {
      // Returns the first failed column in this order; columns that were read correctly contribute
      // a null pointer and are skipped.
      for (const DbError* e : {id ? nullptr : &id.error(), space ? nullptr : &space.error(),
                               evidence ? nullptr : &evidence.error(), primary ? nullptr : &primary.error(),
                               video ? nullptr : &video.error(), codec ? nullptr : &codec.error(),
                               offset ? nullptr : &offset.error(), length ? nullptr : &length.error(),
                               timestamp ? nullptr : &timestamp.error()}) {
        if (e) return std::unexpected(*e);
      }
    }
    // Parsing with exceptions off turns malformed text into a discarded value, which then fails
    // the comparison. Comparing parsed values rather than text ignores differences in formatting.
    const auto stored = nlohmann::json::parse(evidence->text, nullptr, false);
    const bool same = *space == input.space_id && stored == input.evidence && *primary == input.primary_mime_type &&
                      *video == input.video_mime_type && *codec == input.video_codec &&
                      *offset == input.video_offset && *length == input.video_length &&
                      *timestamp == input.presentation_timestamp_us;
    if (!same) return std::unexpected(DbError(DbErrorCode::MotionZevirComponentConflict));
    component_id = *id;
  }
  // Runs before the upsert so that this component ends up as the asset's one current row.
  auto retired = (*tx)->execute(
      "UPDATE motion_zevir_components SET is_current = false WHERE asset_id = $1 AND is_current AND component_id <> "
      "$2",
      {input.asset_id, component_id});
  if (!retired) return std::unexpected(retired.error());
  // On conflict only the current flag and last_seen_at change; the other columns were already
  // found equal above. A new row leaves is_current to the column's default.
  auto written = (*tx)->execute(
      "INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version, "
      "evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length, "
      "presentation_timestamp_us) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT "
      "(asset_id, source_blob_hash, parser_version, evidence_digest) DO UPDATE SET is_current = true, last_seen_at = "
      "now()",
      {component_id, input.asset_id, input.space_id, input.source_blob_hash, input.parser_version,
       input.evidence_digest, Json{json::to_text(input.evidence)}, input.primary_mime_type, input.video_mime_type,
       input.video_codec, input.video_offset, input.video_length, input.presentation_timestamp_us});
  if (!written) return std::unexpected(written.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());

  // The read-back supplies values that the query computes or the database holds, such as
  // source_available and the two timestamps.
  auto current = fetch_current_motion_component(pool, input.space_id, input.asset_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(DbError(DbErrorCode::MotionZevirComponentNotFound));
  return std::move(**current);
}

}  // namespace ambrisa::db::catalog
