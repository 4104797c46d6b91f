/*
 * Maps catalog structs to JSON objects by pairing each key with a pointer to member, so the key
 * text is set here and not by the C++ member name. Each describe overload is chosen by its
 * json::Tag argument, which carries only the type to describe and no data. The overload returns a
 * reference to one descriptor for that type. The rule types in the nested predicate namespace get
 * a descriptor each in the same way, and describe_tagged joins them into one union by listing the
 * value of "kind" that selects each rule.
 */
#pragma once

// JSON forms of the catalog records that the desktop and the server send, and
// of the smart-album predicate (a JSON object tagged by its member "kind").
// Header-only descriptors: include this and link ambrisa::json.

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {

inline const auto& describe(json::Tag<ManagedLibrary>) {
  // The function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. Because the function is inline, all translation units share the one object, and
  // the returned reference stays valid after the call. The other descriptors here rely on the same
  // pattern.
  static const auto d = json::record<ManagedLibrary>(
      "ManagedLibrary", json::lenient, json::field("libraryId", &ManagedLibrary::library_id),
      json::field("rootPath", &ManagedLibrary::root_path), json::field("displayName", &ManagedLibrary::display_name),
      json::field("sourceKind", &ManagedLibrary::source_kind),
      json::field("availability", &ManagedLibrary::availability),
      json::field("lastCheckedAt", &ManagedLibrary::last_checked_at),
      json::field("lastError", &ManagedLibrary::last_error));
  return d;
}

// Two keys differ from their members: name is written as "displayName" and is_system as
// "isImplicit". Renaming a member leaves the JSON as it is, while editing a key string changes
// what the other side must send or read.
inline const auto& describe(json::Tag<ZevirLibrarySummary>) {
  static const auto d = json::record<ZevirLibrarySummary>(
      "ZevirLibrarySummary", json::lenient, json::field("libraryId", &ZevirLibrarySummary::library_id),
      json::field("displayName", &ZevirLibrarySummary::name), json::field("isImplicit", &ZevirLibrarySummary::is_system),
      json::field("assetCount", &ZevirLibrarySummary::asset_count),
      json::field("nodeCount", &ZevirLibrarySummary::node_count));
  return d;
}

inline const auto& describe(json::Tag<ConnectionSource>) {
  static const auto d = json::record<ConnectionSource>(
      "ConnectionSource", json::lenient, json::field("sourceId", &ConnectionSource::source_id),
      json::field("displayName", &ConnectionSource::display_name),
      json::field("sourceKind", &ConnectionSource::source_kind),
      json::field("availability", &ConnectionSource::availability),
      json::field("rootPath", &ConnectionSource::root_path),
      json::field("operationOwnerLibraryId", &ConnectionSource::operation_owner_library_id),
      json::field("indexedFileCount", &ConnectionSource::indexed_file_count));
  return d;
}

inline const auto& describe(json::Tag<ConnectionDevice>) {
  static const auto d = json::record<ConnectionDevice>(
      "ConnectionDevice", json::lenient, json::field("deviceId", &ConnectionDevice::device_id),
      json::field("displayName", &ConnectionDevice::display_name), json::field("platform", &ConnectionDevice::platform),
      json::field("availability", &ConnectionDevice::availability),
      json::field("lastSeenAt", &ConnectionDevice::last_seen_at));
  return d;
}

// An edge refers to its library, source and device by id and embeds none of them. A reader of
// LibraryConnections has to look up those ids in the "sources" and "devices" members beside
// "edges".
inline const auto& describe(json::Tag<ConnectionEdge>) {
  static const auto d = json::record<ConnectionEdge>(
      "ConnectionEdge", json::lenient, json::field("connectionId", &ConnectionEdge::connection_id),
      json::field("libraryId", &ConnectionEdge::library_id), json::field("sourceId", &ConnectionEdge::source_id),
      json::field("deviceId", &ConnectionEdge::device_id), json::field("edgeKind", &ConnectionEdge::edge_kind),
      json::field("operationOwner", &ConnectionEdge::operation_owner), json::field("granted", &ConnectionEdge::granted),
      json::field("isDefaultUploadTarget", &ConnectionEdge::is_default_upload_target));
  return d;
}

// Names only the three outer members. The keys inside them come from the descriptors of their own
// types, so a change to an edge's JSON belongs in that descriptor and not here.
inline const auto& describe(json::Tag<LibraryConnections>) {
  static const auto d = json::record<LibraryConnections>(
      "LibraryConnections", json::lenient, json::field("sources", &LibraryConnections::sources),
      json::field("devices", &LibraryConnections::devices), json::field("edges", &LibraryConnections::edges));
  return d;
}

namespace predicate {

// Only the rule's own data is listed. The "kind" member is named once, in describe_tagged, so a
// favorite rule is an object such as {"kind":"favorite","value":true}.
inline const auto& describe(json::Tag<Favorite>) {
  static const auto d = json::record<Favorite>("Favorite", json::lenient, json::field("value", &Favorite::value));
  return d;
}
// The rules whose messages name them as alternatives of the predicate union
// ("struct variant SmartAlbumPredicate::RatingAtLeast with 1 element").
inline constexpr json::RecordOptions predicate_alternative{json::Unknown::skip, false, true};

// Takes predicate_alternative in place of json::lenient, and its name carries the union's prefix
// because that text appears in error messages. HasLocation and MetadataText do the same; the
// remaining rules use their bare names.
inline const auto& describe(json::Tag<RatingAtLeast>) {
  static const auto d = json::record<RatingAtLeast>("SmartAlbumPredicate::RatingAtLeast", predicate_alternative,
                                                    json::field("value", &RatingAtLeast::value));
  return d;
}
inline const auto& describe(json::Tag<PickState>) {
  static const auto d = json::record<PickState>("PickState", json::lenient, json::field("value", &PickState::value));
  return d;
}
inline const auto& describe(json::Tag<ColorLabel>) {
  static const auto d =
      json::record<ColorLabel>("ColorLabel", json::lenient, json::field("value", &ColorLabel::value));
  return d;
}
inline const auto& describe(json::Tag<MediaKind>) {
  static const auto d = json::record<MediaKind>("MediaKind", json::lenient, json::field("value", &MediaKind::value));
  return d;
}
// Inside this namespace a plain Tag is the rule struct, so the marker template must stay qualified
// as json::Tag. This rule's key is "tagId", not the "value" that the other single-field rules use.
inline const auto& describe(json::Tag<Tag>) {
  static const auto d = json::record<Tag>("Tag", json::lenient, json::field("tagId", &Tag::tag_id));
  return d;
}
inline const auto& describe(json::Tag<CameraMake>) {
  static const auto d =
      json::record<CameraMake>("CameraMake", json::lenient, json::field("value", &CameraMake::value));
  return d;
}
inline const auto& describe(json::Tag<CameraModel>) {
  static const auto d =
      json::record<CameraModel>("CameraModel", json::lenient, json::field("value", &CameraModel::value));
  return d;
}
inline const auto& describe(json::Tag<LensModel>) {
  static const auto d = json::record<LensModel>("LensModel", json::lenient, json::field("value", &LensModel::value));
  return d;
}
// Both bounds sit beside "kind" in the same object:
// {"kind":"iso_range","minimum":100,"maximum":800} fills minimum with 100 and maximum with 800.
inline const auto& describe(json::Tag<IsoRange>) {
  static const auto d = json::record<IsoRange>("IsoRange", json::lenient,
                                               json::field("minimum", &IsoRange::minimum),
                                               json::field("maximum", &IsoRange::maximum));
  return d;
}
inline const auto& describe(json::Tag<CapturedBetween>) {
  static const auto d = json::record<CapturedBetween>("CapturedBetween", json::lenient,
                                                      json::field("startAt", &CapturedBetween::start_at),
                                                      json::field("endAt", &CapturedBetween::end_at));
  return d;
}
inline const auto& describe(json::Tag<HasLocation>) {
  static const auto d = json::record<HasLocation>("SmartAlbumPredicate::HasLocation", predicate_alternative,
                                                  json::field("value", &HasLocation::value));
  return d;
}
inline const auto& describe(json::Tag<MetadataText>) {
  static const auto d = json::record<MetadataText>("SmartAlbumPredicate::MetadataText", predicate_alternative,
                                                   json::field("value", &MetadataText::value));
  return d;
}

// Found by argument-dependent lookup through the alternatives' namespace.
inline const auto& describe_tagged(json::Tag<SmartAlbumPredicate>) {
  // The strings carry no type, so they pair with the union's alternatives by position and must
  // keep the same order and count. A new rule needs its tag at the matching place as well as a
  // describe overload. Swapping "camera_make" and "camera_model", for example, would exchange the
  // two rules without any difference in shape to reveal it, since both hold just "value". Renaming
  // a tag means that JSON written with the old one no longer selects its rule.
  static const auto d = json::tagged<SmartAlbumPredicate>(
      "SmartAlbumPredicate", "kind",
      {"favorite", "rating_at_least", "pick_state", "color_label", "media_kind", "tag", "camera_make", "camera_model",
       "lens_model", "iso_range", "captured_between", "has_location", "metadata_text"});
  return d;
}

}  // namespace predicate
}  // namespace ambrisa::db::catalog
