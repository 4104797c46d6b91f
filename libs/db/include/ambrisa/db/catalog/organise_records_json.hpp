/*
 * Ties JSON keys to record members through one describe overload for each record type. The
 * json::Tag argument carries only a type, so an overload is picked without a record at hand, and
 * argument-dependent lookup through that type also searches this namespace. An overload builds its
 * descriptor on its first call, keeps it in a static local and returns the same object from then
 * on. The return types are deduced, so a definition must be visible before code that calls it. The
 * overloads share no state and may be called in any order.
 */
#pragma once

// JSON forms of the organising records (albums, tags, smart albums, filter
// options, collections, stacks, media pairs, sidecars and media groups): camelCase keys in the order listed here for
// text, ascending byte order in a JSON value. Header-only descriptors:
// include this and link ambrisa::json.
#include "ambrisa/db/catalog/albums.hpp"
#include "ambrisa/db/catalog/collections.hpp"
#include "ambrisa/db/catalog/media_pairs.hpp"
#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"
#include "ambrisa/db/catalog/stacks.hpp"
#include "ambrisa/db/catalog/tags.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {

inline const auto& describe(json::Tag<AlbumSummary>) {
  using R = AlbumSummary;
  // Static because the function returns a reference: a plain local would be gone before the caller
  // used it. C++ initialises it once even when several threads arrive together, and since the
  // function is inline, all translation units share the one object.
  static const auto d = json::record<R>("AlbumSummary", json::lenient, json::field("albumId", &R::album_id),
                                        json::field("title", &R::title), json::field("itemCount", &R::item_count),
                                        json::field("coverAssetId", &R::cover_asset_id),
                                        json::field("updatedAt", &R::updated_at));
  return d;
}

inline const auto& describe(json::Tag<TagSummary>) {
  using R = TagSummary;
  // The order of the fields shows in the output. As text the keys run tagId, path, itemCount,
  // coverAssetId; in a JSON value they run coverAssetId, itemCount, path, tagId.
  static const auto d = json::record<R>("TagSummary", json::lenient, json::field("tagId", &R::tag_id),
                                        json::field("path", &R::path), json::field("itemCount", &R::item_count),
                                        json::field("coverAssetId", &R::cover_asset_id));
  return d;
}

inline const auto& describe(json::Tag<SmartAlbumRecord>) {
  using R = SmartAlbumRecord;
  // The record name here is "SmartAlbum", without the "Record" of the C++ type; the other
  // descriptors in this header repeat their type's name.
  static const auto d = json::record<R>(
      "SmartAlbum", json::lenient, json::field("smartAlbumId", &R::smart_album_id), json::field("title", &R::title),
      json::field("matchMode", &R::match_mode), json::field("predicates", &R::predicates),
      json::field("sortOrder", &R::sort_order), json::field("updatedAt", &R::updated_at));
  return d;
}

inline const auto& describe(json::Tag<RecognizedFilterOptions>) {
  using R = RecognizedFilterOptions;
  // A key and its member belong together only by standing in the same field call. Where two
  // members have the same type, exchanging them still compiles and puts the values under the wrong
  // keys.
  static const auto d = json::record<R>(
      "RecognizedFilterOptions", json::lenient, json::field("cameraMakes", &R::camera_makes),
      json::field("cameraModels", &R::camera_models), json::field("lenses", &R::lenses),
      json::field("formats", &R::formats), json::field("mediaKinds", &R::media_kinds));
  return d;
}

inline const auto& describe(json::Tag<CollectionSummary>) {
  using R = CollectionSummary;
  static const auto d = json::record<R>(
      "CollectionSummary", json::lenient, json::field("collectionId", &R::collection_id),
      json::field("spaceId", &R::space_id), json::field("title", &R::title), json::field("revision", &R::revision),
      json::field("itemCount", &R::item_count), json::field("coverAssetId", &R::cover_asset_id),
      json::field("createdAt", &R::created_at), json::field("updatedAt", &R::updated_at));
  return d;
}

inline const auto& describe(json::Tag<CollectionMutationResult>) {
  using R = CollectionMutationResult;
  // collectionId and revision are spelled as in CollectionSummary; keep both descriptors in step
  // when renaming a key.
  static const auto d = json::record<R>("CollectionMutationResult", json::lenient,
                                        json::field("collectionId", &R::collection_id),
                                        json::field("revision", &R::revision),
                                        json::field("changedCount", &R::changed_count));
  return d;
}

// Read as the `after` argument and written as a page's `next`: the same keys.
inline const auto& describe(json::Tag<CollectionCursor>) {
  using R = CollectionCursor;
  // One descriptor serves both directions, so a renamed key changes reading and writing together,
  // but a cursor handed out earlier still carries the old key.
  static const auto d = json::record<R>("CollectionCursor", json::lenient, json::field("position", &R::position),
                                        json::field("assetId", &R::asset_id));
  return d;
}

inline const auto& describe(json::Tag<StackSummary>) {
  using R = StackSummary;
  // assetCount and assetIds come from separate members; nothing here derives the count from the
  // list or compares them.
  static const auto d = json::record<R>(
      "StackSummary", json::lenient, json::field("stackId", &R::stack_id), json::field("spaceId", &R::space_id),
      json::field("primaryAssetId", &R::primary_asset_id), json::field("assetCount", &R::asset_count),
      json::field("assetIds", &R::asset_ids));
  return d;
}

inline const auto& describe(json::Tag<MediaGroupRecord>) {
  using R = MediaGroupRecord;
  // Both sides are asset ids here, while MediaPairObservationRecord names them by relative path
  // and blob hash.
  static const auto d = json::record<R>(
      "MediaGroupRecord", json::lenient, json::field("groupId", &R::group_id), json::field("spaceId", &R::space_id),
      json::field("groupKind", &R::group_kind), json::field("primaryAssetId", &R::primary_asset_id),
      json::field("companionAssetId", &R::companion_asset_id),
      json::field("pairObservationDigest", &R::pair_observation_digest));
  return d;
}

inline const auto& describe(json::Tag<MediaPairObservationRecord>) {
  using R = MediaPairObservationRecord;
  // The first ten keys follow the fields of MediaPairObservationInput in order; the last four
  // exist only on the stored record.
  static const auto d = json::record<R>(
      "MediaPairObservationRecord", json::lenient, json::field("libraryId", &R::library_id),
      json::field("primaryRelativePath", &R::primary_relative_path),
      json::field("companionRelativePath", &R::companion_relative_path), json::field("pairKind", &R::pair_kind),
      json::field("primaryBlobHash", &R::primary_blob_hash), json::field("companionBlobHash", &R::companion_blob_hash),
      json::field("parserVersion", &R::parser_version), json::field("evidenceDigest", &R::evidence_digest),
      json::field("evidence", &R::evidence), json::field("observationState", &R::observation_state),
      json::field("isCurrent", &R::is_current), json::field("sourcesAvailable", &R::sources_available),
      json::field("observedAt", &R::observed_at), json::field("lastSeenAt", &R::last_seen_at));
  return d;
}

inline const auto& describe(json::Tag<SidecarObservationRecord>) {
  using R = SidecarObservationRecord;
  // Covers every field of SidecarObservationInput, in another order, and adds primaryAssetId,
  // isCurrent, sourceAvailable, observedAt and lastSeenAt. The key is sourceAvailable, but
  // sourcesAvailable for a pair. Present-day Unix nanoseconds, about 1.7e18, exceed 2^53 (about
  // 9.0e15), so a reader that holds observedModifiedUnixNanos as a double gets it rounded to a
  // multiple of 256.
  static const auto d = json::record<R>(
      "SidecarObservationRecord", json::lenient, json::field("primaryAssetId", &R::primary_asset_id),
      json::field("libraryId", &R::library_id), json::field("relativePath", &R::relative_path),
      json::field("blobHash", &R::blob_hash), json::field("parserVersion", &R::parser_version),
      json::field("primaryRelativePath", &R::primary_relative_path),
      json::field("primarySourceRelativePath", &R::primary_source_relative_path),
      json::field("primaryBlobHash", &R::primary_blob_hash), json::field("sidecarKind", &R::sidecar_kind),
      json::field("observedByteLength", &R::observed_byte_length),
      json::field("observedModifiedUnixNanos", &R::observed_modified_unix_nanos),
      json::field("resultPayloadSha256", &R::result_payload_sha256), json::field("metadata", &R::metadata),
      json::field("observationState", &R::observation_state), json::field("isCurrent", &R::is_current),
      json::field("sourceAvailable", &R::source_available), json::field("observedAt", &R::observed_at),
      json::field("lastSeenAt", &R::last_seen_at));
  return d;
}

}  // namespace ambrisa::db::catalog
