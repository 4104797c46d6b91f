/*
 * Turns catalog asset rows into the JSON of command replies. record_of first copies each row into
 * an AssetSummaryRecord, which settles numbers outside the reply's ranges before anything is
 * written. From the record there are two routes: the generic json writers, and SummaryText, which
 * puts the text together by hand and has to match the dump of the generic value byte for byte. A
 * field added to the record therefore also needs a line in record_of, in its describe overload and
 * in SummaryText::card, or the two routes drift apart.
 */
#include "common/asset_json.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/organise_records_json.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::commands {
namespace {

namespace catalog = ambrisa::db::catalog;
namespace json = ambrisa::json;
using ambrisa::platform::Uuid;
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The space id comes from the caller and not from the catalog row. The blob is held as the
// hexadecimal text of its hash and the media kind as its text name.
struct AssetIdentityRecord {
  Uuid asset_id;
  Uuid space_id;
  std::string original_blob;
  std::string media_kind;
};

// An empty optional means the catalog has no usable value, and the key still appears in the reply
// as null. Sizes, duration, orientation and ISO are unsigned here, so record_of passes them
// through non_negative first.
struct AssetMetadataRecord {
  std::string mime_type;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  std::optional<std::uint64_t> duration_millis;
  std::optional<std::uint16_t> orientation;
  std::optional<Timestamp> captured_at;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::uint32_t> iso;
  std::optional<double> f_number;
  std::optional<double> focal_length_mm;
};

// Identity and metadata nest as objects of their own, while the review state sits beside them at
// the top level.
struct AssetSummaryRecord {
  AssetIdentityRecord identity;
  AssetMetadataRecord metadata;
  bool is_favorite = false;
  bool is_archived = false;
  bool is_trashed = false;
  std::uint8_t rating = 0;
  std::string pick_state;
  std::string color_label;
  std::optional<std::string> source_path;
  std::optional<bool> grid_thumbnail_ready;
  std::optional<Timestamp> gallery_sort_at;
};

// Converts an optional number to an unsigned type and treats a negative one as unknown: -1 gives
// no value, 0 stays 0, 4000 stays 4000. Without the test, -1 cast to a 32-bit unsigned would come
// out as 4294967295.
template <class T>
std::optional<T> non_negative(const auto& value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<T>(*value);
}

AssetSummaryRecord record_of(const catalog::AssetSummary& a, const Uuid& space_id) {
  AssetSummaryRecord r;
  // Filled by position, so the order must follow the fields of AssetIdentityRecord. The two
  // leading ids share a type, and swapping them would still compile.
  r.identity = {a.asset_id, space_id, a.original_blob_hash.hex, std::string(catalog::media_kind_text(a.media_kind))};
  r.metadata.mime_type = a.mime_type;
  r.metadata.pixel_width = non_negative<std::uint32_t>(a.pixel_width);
  r.metadata.pixel_height = non_negative<std::uint32_t>(a.pixel_height);
  r.metadata.duration_millis = non_negative<std::uint64_t>(a.duration_millis);
  r.metadata.orientation = non_negative<std::uint16_t>(a.orientation);
  r.metadata.captured_at = a.captured_at;
  r.metadata.latitude = a.latitude;
  r.metadata.longitude = a.longitude;
  r.metadata.camera_make = a.camera_make;
  r.metadata.camera_model = a.camera_model;
  r.metadata.lens_make = a.lens_make;
  r.metadata.lens_model = a.lens_model;
  r.metadata.iso = non_negative<std::uint32_t>(a.iso);
  r.metadata.f_number = a.f_number;
  r.metadata.focal_length_mm = a.focal_length_mm;
  r.is_favorite = a.is_favorite;
  r.is_archived = a.is_archived;
  r.is_trashed = a.is_trashed;
  // Clamped before the narrowing cast: -3 becomes 0, 4 stays 4 and 300 becomes 255. A bare cast
  // would wrap 300 to 44.
  r.rating = static_cast<std::uint8_t>(a.rating < 0 ? 0 : (a.rating > 255 ? 255 : a.rating));
  r.pick_state = a.pick_state;
  r.color_label = a.color_label;
  r.source_path = a.source_path;
  r.grid_thumbnail_ready = a.grid_thumbnail_ready;
  r.gallery_sort_at = a.gallery_sort_at;
  return r;
}

}  // namespace
}  // namespace ambrisa::commands

namespace ambrisa::commands {
namespace {

// The Tag argument is unnamed because only its type matters: it selects the overload. The
// description is a function-local static, built on the first call and then shared, which keeps the
// returned reference valid after the call.
const auto& describe(json::Tag<AssetIdentityRecord>) {
  static const auto d = json::record<AssetIdentityRecord>(
      "AssetIdentity", json::lenient, json::field("asset_id", &AssetIdentityRecord::asset_id),
      json::field("space_id", &AssetIdentityRecord::space_id),
      json::field("original_blob", &AssetIdentityRecord::original_blob),
      json::field("media_kind", &AssetIdentityRecord::media_kind));
  return d;
}

const auto& describe(json::Tag<AssetMetadataRecord>) {
  using M = AssetMetadataRecord;
  // The strings are the keys of the reply, so renaming one changes what readers of the reply see,
  // while renaming a C++ member does not. SummaryText::card repeats these keys in sorted order,
  // for example pixel_height before pixel_width.
  static const auto d = json::record<M>(
      "AssetMetadata", json::lenient, json::field("mime_type", &M::mime_type),
      json::field("pixel_width", &M::pixel_width), json::field("pixel_height", &M::pixel_height),
      json::field("duration_millis", &M::duration_millis), json::field("orientation", &M::orientation),
      json::field("captured_at", &M::captured_at), json::field("latitude", &M::latitude),
      json::field("longitude", &M::longitude), json::field("camera_make", &M::camera_make),
      json::field("camera_model", &M::camera_model), json::field("lens_make", &M::lens_make),
      json::field("lens_model", &M::lens_model), json::field("iso", &M::iso), json::field("f_number", &M::f_number),
      json::field("focal_length_mm", &M::focal_length_mm));
  return d;
}

const auto& describe(json::Tag<AssetSummaryRecord>) {
  using S = AssetSummaryRecord;
  // Here the review-state keys are camelCase although their C++ members are snake_case, so a key
  // can't be derived from its member name.
  static const auto d = json::record<S>(
      "AssetSummary", json::lenient, json::field("identity", &S::identity), json::field("metadata", &S::metadata),
      json::field("isFavorite", &S::is_favorite), json::field("isArchived", &S::is_archived),
      json::field("isTrashed", &S::is_trashed), json::field("rating", &S::rating),
      json::field("pickState", &S::pick_state), json::field("colorLabel", &S::color_label),
      json::field("sourcePath", &S::source_path), json::field("gridThumbnailReady", &S::grid_thumbnail_ready),
      json::field("gallerySortAt", &S::gallery_sort_at));
  return d;
}

}  // namespace

nlohmann::json asset_summary_value(const catalog::AssetSummary& asset, const Uuid& space_id) {
  return json::write_value(record_of(asset, space_id));
}

// Writes the array by hand and appends each record straight to the one output string, with a comma
// before each record except the first. No assets give "[]".
std::string asset_summaries_text(const std::vector<catalog::AssetSummary>& assets, const Uuid& space_id) {
  std::string out = "[";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_text(out, record_of(assets[i], space_id));
  }
  out.push_back(']');
  return out;
}

// A page here is the bare array, with no cursor or wrapping object; collection_page_text is the
// form that carries a cursor.
nlohmann::json asset_page_value(const std::vector<catalog::AssetSummary>& assets, const Uuid& space_id) {
  return asset_summaries_value(assets, space_id);
}

// Both keys are present on each page. The cursor is null when the page has none, so an empty last
// page reads {"assets":[],"next":null}.
std::string collection_page_text(const catalog::CollectionAssetPage& page, const Uuid& space_id) {
  std::string out = "{\"assets\":" + asset_summaries_text(page.assets, space_id) + ",\"next\":";
  out += page.next ? json::write_text(*page.next) : std::string("null");
  out.push_back('}');
  return out;
}

nlohmann::json asset_summaries_value(const std::vector<catalog::AssetSummary>& assets, const Uuid& space_id) {
  // Starts as an explicit array because a default-constructed nlohmann value is null, and an empty
  // list would then be written as null instead of [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& asset : assets) out.push_back(asset_summary_value(asset, space_id));
  return out;
}

namespace {

// Appends members and leaves exactly as nlohmann's compact dump() writes the
// value that write_value(AssetSummaryRecord) builds: members in ascending byte
// order of their names, absent optionals as null, numbers in its shortest
// round-trip forms, strings escaped (and checked as UTF-8) by its serializer.
class SummaryText {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer.
  explicit SummaryText(std::string& out) : out_(out) {}

  // Appends one asset as a complete object. A new member must go in at its sorted place, since
  // nothing here sorts at run time and a misplaced one would break the match with the value's
  // dump.
  void card(const AssetSummaryRecord& r) {
    // The names of each object below stand in ascending byte order, as the
    // value's own map keeps them.
    out_.push_back('{');
    member("colorLabel", r.color_label);
    member("gallerySortAt", r.gallery_sort_at);
    member("gridThumbnailReady", r.grid_thumbnail_ready);
    key("identity");
    out_.push_back('{');
    member("asset_id", r.identity.asset_id);
    member("media_kind", r.identity.media_kind);
    member("original_blob", r.identity.original_blob);
    member("space_id", r.identity.space_id);
    out_.push_back('}');
    member("isArchived", r.is_archived);
    member("isFavorite", r.is_favorite);
    member("isTrashed", r.is_trashed);
    key("metadata");
    const AssetMetadataRecord& m = r.metadata;
    out_.push_back('{');
    member("camera_make", m.camera_make);
    member("camera_model", m.camera_model);
    member("captured_at", m.captured_at);
    member("duration_millis", m.duration_millis);
    member("f_number", m.f_number);
    member("focal_length_mm", m.focal_length_mm);
    member("iso", m.iso);
    member("latitude", m.latitude);
    member("lens_make", m.lens_make);
    member("lens_model", m.lens_model);
    member("longitude", m.longitude);
    member("mime_type", m.mime_type);
    member("orientation", m.orientation);
    member("pixel_height", m.pixel_height);
    member("pixel_width", m.pixel_width);
    out_.push_back('}');
    member("pickState", r.pick_state);
    member("rating", r.rating);
    member("sourcePath", r.source_path);
    out_.push_back('}');
  }

 private:
  // A member; the first of an object follows its opening brace directly.
  template <class T>
  void member(std::string_view name, const T& value) {
    // The last character written tells whether a comma is due. Only an opening brace can leave '{'
    // at the end, because a string value such as a{ is followed by its closing quote. After a
    // nested object the last character is '}', so the next member gets its comma.
    if (out_.back() != '{') out_.push_back(',');
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
    leaf(value);
  }
  // Writes a key whose value is an object the caller then opens. The comma is unconditional, so
  // this can't be used for the first member of an object.
  void key(std::string_view name) {
    out_.push_back(',');
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
  }

  void leaf(bool v) { out_ += v ? "true" : "false"; }
  // to_string promotes the byte to int and writes digits, so 5 becomes "5"; appending the byte
  // itself would add the character with code 5.
  void leaf(std::uint8_t v) { out_ += std::to_string(v); }
  void leaf(std::uint16_t v) { out_ += std::to_string(v); }
  void leaf(std::uint32_t v) { out_ += std::to_string(v); }
  void leaf(std::uint64_t v) { out_ += std::to_string(v); }
  void leaf(double v) {
    // JSON has no NaN or infinity, and nlohmann's dump writes null for them. The digit routine
    // below also requires a finite number.
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    // The digits nlohmann's serializer writes for a double.
    char digits[64];
    // The routine adds no terminating zero and returns the end of what it wrote, hence the append
    // by range. Whole numbers keep a fraction: 50 is written as 50.0.
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, v);
    out_.append(digits, end);
  }
  void leaf(const Uuid& v) { plain_string(v.to_string()); }
  void leaf(const Timestamp& v) { plain_string(json::Codec<Timestamp>::text(v)); }
  // Scans the string once and copies it unchanged if it is ASCII without control characters,
  // quotes or backslashes, as with Canon. Anything else, such as a"b or é, goes through a
  // temporary nlohmann value, whose dump throws on invalid UTF-8; the exception then leaves the
  // whole page unwritten for the caller.
  void leaf(const std::string& v) {
    const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
      plain_string(v);
      return;
    }
    // Escapes, and the refusal of text that is not UTF-8, exactly as the value's dump.
    out_ += nlohmann::json(v).dump();
  }
  template <class T>
  void leaf(const std::optional<T>& v) {
    if (v) leaf(*v);
    else out_ += "null";
  }

  // A string known to need no escape (hexadecimal, UUIDs, timestamps).
  void plain_string(std::string_view v) {
    out_.push_back('"');
    out_ += v;
    out_.push_back('"');
  }

  std::string& out_;
};

}  // namespace

std::string asset_summaries_value_text(const std::vector<catalog::AssetSummary>& assets, const Uuid& space_id) {
  std::string out;
  // 900 bytes per asset is only an estimate, plus 2 for the brackets: 3 assets reserve 2702 bytes.
  // Longer cards make the string grow as usual and do not change the result.
  out.reserve(assets.size() * 900 + 2);
  out.push_back('[');
  SummaryText writer(out);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // The comma between cards is added here because card opens its brace without looking at what
    // precedes it.
    if (i > 0) out.push_back(',');
    writer.card(record_of(assets[i], space_id));
  }
  out.push_back(']');
  return out;
}

}  // namespace ambrisa::commands
