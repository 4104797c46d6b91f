/*
 * Pairs plain structs with describe overloads that map lowerCamelCase JSON keys to member
 * pointers, so one table serves both reading and writing. The json::Tag parameter is unnamed and
 * only selects the overload; each overload sits in its struct's namespace, where
 * argument-dependent lookup through the tag's type argument can find it. Each table is a
 * function-local static, built once on the first call even with several threads, and returned by
 * reference. A member left out of its table still compiles but is neither read nor written.
 */
#pragma once

// The JSON payloads of the catalog jobs the worker reads and queues, each
// described once for the generic record reader and writer.

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ambrisa::tessit::handlers {

using platform::Uuid;

struct ImportScanPayload {
  Uuid library_id;
  Uuid scan_id;
  std::string root_path;
};
// The keys "scanId" and "libraryId" are shared with parse_scan_reference, which looks them up in a
// job's payload by name. Renaming one here alone would part the two, and a failing job could no
// longer be tied to its scan.
inline const auto& describe(json::Tag<ImportScanPayload>) {
  static const auto d = json::record<ImportScanPayload>(
      "ImportScanPayload", json::lenient, json::field("libraryId", &ImportScanPayload::library_id),
      json::field("scanId", &ImportScanPayload::scan_id), json::field("rootPath", &ImportScanPayload::root_path));
  return d;
}

struct HashAssetPayload {
  // Without a scan there is no scan item to settle: ScanItemOutcome needs a plain Uuid, so
  // finish_job is then given no item.
  std::optional<Uuid> scan_id;
  Uuid library_id;
  std::string path;
  std::string relative_path;
  // Length and time are the scan's observation, not the file's present state. The hash job
  // compares against them, and a file that differs must be scanned again.
  std::int64_t byte_length = 0;
  // Nanoseconds since the Unix epoch, so one second after it is 1000000000. A signed 64-bit count
  // reaches into the year 2262; file_modified_unix_nanos refuses times outside 0 and that limit.
  std::int64_t modified_unix_nanos = 0;
};
inline const auto& describe(json::Tag<HashAssetPayload>) {
  static const auto d = json::record<HashAssetPayload>(
      "HashAssetPayload", json::lenient, json::field("scanId", &HashAssetPayload::scan_id),
      json::field("libraryId", &HashAssetPayload::library_id), json::field("path", &HashAssetPayload::path),
      json::field("relativePath", &HashAssetPayload::relative_path),
      json::field("byteLength", &HashAssetPayload::byte_length),
      json::field("modifiedUnixNanos", &HashAssetPayload::modified_unix_nanos));
  return d;
}

struct ObserveSidecarPayload {
  std::optional<Uuid> scan_id;
  Uuid library_id;
  std::string path;
  std::string relative_path;
  std::string primary_relative_path;
  // May be empty while primary_relative_path is a plain string, so readers must handle its absence
  // separately.
  std::optional<std::string> primary_source_relative_path;
  std::string sidecar_kind;
  std::int64_t byte_length = 0;
  std::int64_t modified_unix_nanos = 0;
};
inline const auto& describe(json::Tag<ObserveSidecarPayload>) {
  static const auto d = json::record<ObserveSidecarPayload>(
      "ObserveSidecarPayload", json::lenient, json::field("scanId", &ObserveSidecarPayload::scan_id),
      json::field("libraryId", &ObserveSidecarPayload::library_id), json::field("path", &ObserveSidecarPayload::path),
      json::field("relativePath", &ObserveSidecarPayload::relative_path),
      json::field("primaryRelativePath", &ObserveSidecarPayload::primary_relative_path),
      json::field("primarySourceRelativePath", &ObserveSidecarPayload::primary_source_relative_path),
      json::field("sidecarKind", &ObserveSidecarPayload::sidecar_kind),
      json::field("byteLength", &ObserveSidecarPayload::byte_length),
      json::field("modifiedUnixNanos", &ObserveSidecarPayload::modified_unix_nanos));
  return d;
}

struct ObserveMediaPairsPayload {
  Uuid library_id;
  std::optional<Uuid> scan_id;
  std::string root_path;
  // When the key is absent the table supplies false, which leaves RAW+JPEG pairing off; Live photo
  // pairs do not depend on it.
  bool group_raw_jpeg_pairs = false;
};
inline const auto& describe(json::Tag<ObserveMediaPairsPayload>) {
  static const auto d = json::record<ObserveMediaPairsPayload>(
      "ObserveMediaPairsPayload", json::lenient, json::field("libraryId", &ObserveMediaPairsPayload::library_id),
      json::field("scanId", &ObserveMediaPairsPayload::scan_id),
      json::field("rootPath", &ObserveMediaPairsPayload::root_path),
      json::field("groupRawJpegPairs", &ObserveMediaPairsPayload::group_raw_jpeg_pairs, json::defaults_to(false)));
  return d;
}

struct ExtractMetadataPayload {
  Uuid library_id;
  std::optional<Uuid> scan_id;
  std::string path;
  std::string relative_path;
  std::string blob_hash;
  std::int64_t modified_unix_nanos = 0;
  // A MediaProbe object, read with the media engine's own reader.
  std::optional<nlohmann::json> precomputed_probe;
  bool inline_thumbnail = false;
};
// Unlike the hash and sidecar tables, this one gives modifiedUnixNanos a default, so 0 can mean
// that no time was sent. The default is spelled std::int64_t{0} to have the member's own type, as
// a bare 0 is an int.
inline const auto& describe(json::Tag<ExtractMetadataPayload>) {
  static const auto d = json::record<ExtractMetadataPayload>(
      "ExtractMetadataPayload", json::lenient, json::field("libraryId", &ExtractMetadataPayload::library_id),
      json::field("scanId", &ExtractMetadataPayload::scan_id), json::field("path", &ExtractMetadataPayload::path),
      json::field("relativePath", &ExtractMetadataPayload::relative_path),
      json::field("blobHash", &ExtractMetadataPayload::blob_hash),
      json::field("modifiedUnixNanos", &ExtractMetadataPayload::modified_unix_nanos,
                  json::defaults_to(std::int64_t{0})),
      json::field("precomputedProbe", &ExtractMetadataPayload::precomputed_probe),
      json::field("inlineThumbnail", &ExtractMetadataPayload::inline_thumbnail, json::defaults_to(false)));
  return d;
}

// Names an asset rather than a library file. As written from this struct it has no scanId or
// libraryId, so parse_scan_reference finds no scan in it.
struct ThumbnailPayload {
  Uuid asset_id;
  std::string source;
  std::string destination;
  std::string tier;
  std::optional<std::string> source_revision;
  bool analysis_escalation = false;
  std::int64_t priority_epoch = 0;
  bool force_regenerate = false;
};
// The initialisers in the struct cover payloads built in C++. This table sets no defaults_to for
// analysisEscalation, priorityEpoch or forceRegenerate, so by itself it promises no value for a
// missing key.
inline const auto& describe(json::Tag<ThumbnailPayload>) {
  static const auto d = json::record<ThumbnailPayload>(
      "ThumbnailPayload", json::lenient, json::field("assetId", &ThumbnailPayload::asset_id),
      json::field("source", &ThumbnailPayload::source), json::field("destination", &ThumbnailPayload::destination),
      json::field("tier", &ThumbnailPayload::tier), json::field("sourceRevision", &ThumbnailPayload::source_revision),
      json::field("analysisEscalation", &ThumbnailPayload::analysis_escalation),
      json::field("priorityEpoch", &ThumbnailPayload::priority_epoch),
      json::field("forceRegenerate", &ThumbnailPayload::force_regenerate));
  return d;
}

}  // namespace ambrisa::tessit::handlers
