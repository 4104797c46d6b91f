/*
 * Takes a thumbnail job from its JSON payload to a recorded artifact. The cache path comes from
 * the original's blob hash and the tier; a file already there that decodes as an image is reused,
 * otherwise the original is staged, rendered to that path and released. Library access goes
 * through ThumbnailJobServices, and the job is confirmed active again just before either branch
 * records its result. The state shared between calls is a mutex-guarded set of digests of bytes
 * that have already decoded, which spares repeat decoding of unchanged files.
 */
#include "ambrisa/media/thumbnail_job.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/platform/sha256.hpp"

#include <vips/vips.h>

#include <array>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// Upper limit for bytes accepted from an existing cache file. The reader asks for one byte more
// than this, so an oversized file shows up as too large instead of being cut to an acceptable
// length.
constexpr std::uint64_t kMaxThumbnailBytes = 33554432;  // 32 MiB

ThumbnailJobError job_error(ThumbnailJobError::Kind kind, std::string message) { return {kind, std::move(message)}; }

ThumbnailJobError canceled() { return job_error(ThumbnailJobError::Kind::canceled, "library job was canceled"); }

ThumbnailJobError io_error(const std::error_code& ec, const fs::path& path) {
  return job_error(ThumbnailJobError::Kind::io, ec.message() + ": " + path.string());
}

// Finding a loader only shows that the start of the data looks like a known format. The "fail"
// option makes damaged input an error, and computing the mean touches every pixel, so a truncated
// file is refused too.
bool decodes_as_image(std::string_view bytes) {
  // Initialisation runs once per process, and a failure is remembered: from then on all input
  // counts as undecodable.
  static const bool ready = VIPS_INIT("ambrisa") == 0;
  if (!ready) return false;
  if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
    // libvips appends errors to a shared buffer, so text left here would turn up in the message of
    // a later, unrelated failure.
    vips_error_clear();
    return false;
  }
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail", TRUE, nullptr);
  if (!image) {
    vips_error_clear();
    return false;
  }
  double mean = 0;
  bool ok = vips_avg(image, &mean, nullptr) == 0;  // forces a full decode
  g_object_unref(image);
  if (!ok) vips_error_clear();
  return ok;
}

// Whether `inner` lies inside `root`, component by component.
bool lies_within(const fs::path& inner, const fs::path& root) {
  // Comparing components instead of string prefixes keeps /cache2/a out of /cache. A path equal to
  // the root counts as inside.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// Last step of both the reuse and the render branch. The path is checked as UTF-8 before the
// service is called, so an unrepresentable path leaves nothing recorded. The artifact carries the
// blob hash of the asset fetched at the start of the job, the same hash the path was built from.
std::expected<ThumbnailJobOutput, ThumbnailJobError> record(ThumbnailJobServices& services, const ThumbnailPayload& payload,
                                                            const ThumbnailAsset& asset, const fs::path& thumbnail,
                                                            std::int64_t length) {
  auto text = thumbnail.string();
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::io,
                                     "managed library path cannot be represented as Unicode: " + text));
  }
  ThumbnailArtifact artifact{payload.asset_id, payload.tier, thumbnail.string(), length, payload.analysis_escalation,
                             asset.original_blob_hash};
  if (auto ok = services.record_thumbnail_artifact(artifact); !ok) return std::unexpected(ok.error());
  return ThumbnailJobOutput{payload.asset_id, thumbnail, payload.tier};
}

}  // namespace

// Fields are checked one after another and the first bad one ends the parse with its message.
// Unknown keys are ignored, and absent optional keys leave the defaults of ThumbnailPayload in
// place.
std::expected<ThumbnailPayload, std::string> read_thumbnail_payload(std::string_view json) {
  using Json = nlohmann::json;
  Json doc;
  try {
    doc = Json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected struct ThumbnailPayload"));
  ThumbnailPayload payload;
  auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = doc.find(key);
    // Null means absent only for optional fields. A null sourceRevision gives no value, while a
    // null assetId falls through to the type error below.
    if (it == doc.end() || (!required && it->is_null())) {
      if (required) return std::unexpected("missing field `" + std::string(key) + "`");
      return std::nullopt;
    }
    if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
    return it->get<std::string>();
  };
  // Stricter than the text reader: a missing key leaves the value untouched, but an explicit null
  // is a type error.
  auto flag = [&](const char* key, bool& out) -> std::expected<void, std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (!it->is_boolean()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a boolean");
    out = it->get<bool>();
    return {};
  };
  auto id = text("assetId", true);
  if (!id) return std::unexpected(id.error());
  auto uuid = platform::Uuid::parse(**id);
  if (!uuid) return std::unexpected("invalid value for `assetId`: " + uuid.error());
  payload.asset_id = *uuid;
  auto source = text("source", true);
  if (!source) return std::unexpected(source.error());
  payload.source = **source;
  auto destination = text("destination", true);
  if (!destination) return std::unexpected(destination.error());
  payload.destination = **destination;
  auto tier_it = doc.find("tier");
  if (tier_it == doc.end()) return std::unexpected(std::string("missing field `tier`"));
  std::optional<std::string> tier_text;
  if (tier_it->is_string()) tier_text = tier_it->get<std::string>();
  // A tier may be a plain string such as "grid" or an object with one null member such as {"grid":
  // null}, whose key is then the name. {"grid": 1} or an object with two keys leaves the name
  // unset and ends in the unknown variant error.
  if (tier_it->is_object() && tier_it->size() == 1 && tier_it->begin().value().is_null()) tier_text = tier_it->begin().key();
  std::optional<ThumbnailTier> tier;
  if (tier_text) {
    if (auto parsed = library::parse_thumbnail_tier(*tier_text)) tier = *parsed;
  }
  if (!tier) return std::unexpected("unknown variant `" + tier_it->dump() + "`, expected one of `tiny`, `grid`, `preview`");
  payload.tier = *tier;
  auto revision = text("sourceRevision", false);
  if (!revision) return std::unexpected(revision.error());
  payload.source_revision = *revision;
  if (auto ok = flag("analysisEscalation", payload.analysis_escalation); !ok) return std::unexpected(ok.error());
  if (auto ok = flag("forceRegenerate", payload.force_regenerate); !ok) return std::unexpected(ok.error());
  if (auto it = doc.find("priorityEpoch"); it != doc.end()) {
    if (!it->is_number_integer()) return std::unexpected(std::string("invalid type for `priorityEpoch`: expected an integer"));
    // The JSON library stores non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative when read as a signed value below. Negative integers skip this test and are
    // accepted.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(std::string("invalid value for `priorityEpoch`: out of range"));
    }
    payload.priority_epoch = it->get<std::int64_t>();
  }
  return payload;
}

// The asset id plays no part in the path, so assets with equal blob hashes share one file per
// tier.
fs::path thumbnail_path_for(const fs::path& cache_root, std::string_view blob_hash, ThumbnailTier tier) {
  // The one layout of the cache is the library's.
  return library::thumbnail_cache_path(cache_root, blob_hash, tier);
}

// Returns the SHA-256 of the bytes if they decode as an image. Decoding happens outside the lock
// so that slow images don't block other threads; two threads may decode the same new bytes at
// once, and the second insert changes nothing. Failures are not remembered, so bad bytes are
// decoded again on each call.
std::optional<std::string> registered_image_digest(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.size() > kMaxThumbnailBytes) return std::nullopt;
  static std::mutex mutex;
  static std::set<std::string> known;
  auto digest = platform::sha256_hex(bytes);
  {
    std::lock_guard lock(mutex);
    if (known.contains(digest)) return digest;
  }
  if (!decodes_as_image(bytes)) return std::nullopt;
  std::lock_guard lock(mutex);
  // Keeps the set from growing without limit. With 4096 digests held, the next new one empties the
  // set and becomes its only entry; the cost is decoding forgotten images once more.
  if (known.size() >= 4096) known.clear();
  known.insert(digest);
  return digest;
}

bool digest_in_registry(std::string_view bytes) { return registered_image_digest(bytes).has_value(); }

// A missing file is not an error but gives a default result, and a file that does not decode gives
// valid = false, which sends the caller on to render. A path outside the cache or a failed read is
// an error and ends the job.
std::expected<ExistingThumbnail, ThumbnailJobError> existing_thumbnail_is_valid(const fs::path& cache_root,
                                                                               const fs::path& thumbnail) {
  std::error_code ec;
  // Resolves symbolic links, so a link inside the cache that points elsewhere is judged by its
  // real target. The same resolved path is opened below.
  auto canonical = fs::canonical(thumbnail, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ExistingThumbnail{};
    return std::unexpected(io_error(ec, thumbnail));
  }
  auto root = fs::canonical(cache_root, ec);
  if (ec) return std::unexpected(io_error(ec, cache_root));
  if (!lies_within(canonical, root)) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::escaped,
                                     "thumbnail catalog path escaped the managed cache: " + canonical.string()));
  }
  std::ifstream in(canonical, std::ios::binary);
  if (!in) return std::unexpected(job_error(ThumbnailJobError::Kind::io, "cannot open " + canonical.string()));
  std::string bytes(kMaxThumbnailBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here, so
  // only a real read error is tested. The count from gcount then gives the true length.
  if (in.bad()) return std::unexpected(job_error(ThumbnailJobError::Kind::io, "cannot read " + canonical.string()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return ExistingThumbnail{digest_in_registry(bytes), bytes.size()};
}

// The token is tested before the render result, otherwise a tool stopped by cancellation would be
// reported as a media failure. A render that finished is also reported as canceled if the token
// was set by then, and the caller records nothing.
std::expected<void, ThumbnailJobError> render_thumbnail_guarded(const MediaEngine& engine, const fs::path& source,
                                                                const fs::path& thumbnail, ThumbnailTier tier,
                                                                const CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(canceled());
  auto rendered = render_thumbnail_cancellable(engine, source, thumbnail, tier, token);
  // A stop by the token (in a tool run or between the steps) is the job's
  // cancellation, whatever step noticed it.
  if (token.is_cancelled()) return std::unexpected(canceled());
  if (!rendered) return std::unexpected(job_error(ThumbnailJobError::Kind::media, rendered.error().message()));
  return {};
}

std::expected<ThumbnailJobOutput, ThumbnailJobError> run_thumbnail_job(ThumbnailJobServices& services,
                                                                       const ThumbnailJob& job,
                                                                       const MediaEngine& engine,
                                                                       const CancellationToken& token) {
  if (job.kind != "generate_thumbnail" || job.state != "running") {
    return std::unexpected(job_error(ThumbnailJobError::Kind::unexpected_job, "expected a running import-scan job"));
  }
  auto payload = read_thumbnail_payload(job.payload);
  if (!payload) return std::unexpected(job_error(ThumbnailJobError::Kind::payload, payload.error()));
  // Checked before any lookup or rendering, so a job that is no longer active costs no work.
  if (auto ok = services.ensure_job_active(job.job_id); !ok) return std::unexpected(ok.error());
  auto asset = services.fetch_asset_original(payload->asset_id);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::unavailable,
                                     "thumbnail asset is unavailable: " + payload->asset_id.to_string()));
  }
  auto root = services.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  auto thumbnail = thumbnail_path_for(*root, (*asset)->original_blob_hash, payload->tier);

  if (!payload->force_regenerate) {
    auto reuse_root = services.thumbnail_cache_root();
    if (!reuse_root) return std::unexpected(reuse_root.error());
    auto existing = existing_thumbnail_is_valid(*reuse_root, thumbnail);
    if (!existing) return std::unexpected(existing.error());
    if (existing->valid) {
      if (auto ok = services.ensure_job_active(job.job_id); !ok) return std::unexpected(ok.error());
      // A valid file passed the size limit, so the bytes read are the whole file and can stand as
      // its recorded length.
      return record(services, *payload, **asset, thumbnail, static_cast<std::int64_t>(existing->bytes_read));
    }
  }

  auto source = services.resolve_original_source(payload->asset_id);
  if (!source) return std::unexpected(source.error());
  if (!*source) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::unavailable,
                                     "thumbnail source is unavailable: " + payload->asset_id.to_string()));
  }
  // Asset and source come from separate calls, and the original may be replaced between them. The
  // target path is built from the asset's hash, so going on would store a picture of other content
  // under that hash.
  if ((*source)->original_blob_hash != (*asset)->original_blob_hash) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::changed,
                                     "thumbnail source changed before generation: " + payload->asset_id.to_string()));
  }
  auto staged = services.acquire_processing_source((*source)->path, (*asset)->original_blob_hash,
                                                   (*asset)->media_kind == MediaKind::Video);
  if (!staged) return std::unexpected(staged.error());
  auto rendered = render_thumbnail_guarded(engine, *staged, thumbnail, payload->tier, token);
  // Released before the render result is looked at, so a failed or canceled render gives the
  // staged source back as well. An early return placed between acquire and release would break
  // this.
  services.release_processing_source(*staged);
  if (!rendered) return std::unexpected(rendered.error());

  // Rendering can take long enough for the job to have ended meanwhile; its result must not be
  // recorded then.
  if (auto ok = services.ensure_job_active(job.job_id); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  auto length = fs::file_size(thumbnail, ec);
  if (ec) return std::unexpected(io_error(ec, thumbnail));
  if (length > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(job_error(ThumbnailJobError::Kind::range,
                                     "file metadata exceeds the supported database range: " + thumbnail.string()));
  }
  return record(services, *payload, **asset, thumbnail, static_cast<std::int64_t>(length));
}

}  // namespace ambrisa::media
