/*
 * Turns the JSON of a gallery request into a typed query, runs it in the context's space and
 * renders the page of assets it yields. The describe functions tie JSON members to the request
 * types and fill in defaults, so a caller can send just the members that matter. Both handlers go
 * through gallery_page_assets, which parses, obtains the pool and queries in that order, and they
 * differ only in rendering the page as a JSON value or as text.
 */
#include "timeline/gallery.hpp"

#include "ambrisa/db/catalog/records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "ambrisa/db/catalog/gallery_pages.hpp"

namespace ambrisa::db::catalog {

// Each member absent takes the gallery's default order; the texts are checked by the query.
inline const auto& describe(json::Tag<GallerySort>) {
  // The defaults are the struct's own initial values, so changing those also changes what an
  // absent member means to callers.
  static const GallerySort kDefault;
  static const auto d = json::record<GallerySort>(
      "GallerySort", json::lenient, json::field("field", &GallerySort::field, json::defaults_to(kDefault.field)),
      json::field("direction", &GallerySort::direction, json::defaults_to(kDefault.direction)),
      json::field("seed", &GallerySort::random_seed, json::defaults_to(kDefault.random_seed)));
  return d;
}

// Defaults apply at two levels: without "sort" the whole default order is used, while a sort
// holding just "direction" still takes its field and seed from the GallerySort description above.
inline const auto& describe(ambrisa::json::Tag<GalleryPageRequest>) {
  namespace json = ambrisa::json;
  using R = GalleryPageRequest;
  static const R kDefault;
  static const auto d = json::record<R>(
      "GalleryPageRequest", json::lenient, json::field("collection", &R::collection, json::defaults_to(kDefault.collection)),
      json::field("libraryId", &R::library_id), json::field("sourceId", &R::source_id),
      json::field("excludedSourceId", &R::excluded_source_id), json::field("startAt", &R::start_at),
      json::field("endAt", &R::end_at), json::field("folderPrefix", &R::folder_prefix),
      json::field("albumId", &R::album_id), json::field("tagId", &R::tag_id),
      json::field("smartAlbumId", &R::smart_album_id), json::field("personId", &R::person_id),
      json::field("predicates", &R::predicates, json::defaults_to(kDefault.predicates)),
      json::field("matchMode", &R::match_mode, json::defaults_to(kDefault.match_mode)),
      json::field("sort", &R::sort, json::defaults_to(kDefault.sort)), json::field("after", &R::after),
      json::field("limit", &R::limit, json::defaults_to(kDefault.limit)));
  return d;
}

}  // namespace ambrisa::db::catalog

namespace ambrisa::commands {
namespace {

// The face profile whose memberships the gallery's person filter counts.
constexpr std::string_view kBuiltinFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

}  // namespace

namespace {

// Yields the typed page so that both reply forms share one set of checks and errors.
std::expected<std::vector<ambrisa::db::catalog::AssetSummary>, CommandError> gallery_page_assets(const CommandCall& call) {
  // Static, because value may point at it. A missing "request", or an input that is no object, is
  // read as {} and so takes the defaults; an explicit null is handed to the reader as it is.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* value = &kEmpty;
  if (call.input.is_object()) {
    if (auto member = call.input.find("request"); member != call.input.end()) value = &*member;
  }
  // The reader's own message is passed on as the invalid request text.
  auto request = ambrisa::json::read_value<GalleryPageRequest>(*value);
  if (!request) return std::unexpected(command_errors::InvalidRequest{request.error().message});
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // Parsed on the first call that gets this far. The result is dereferenced directly, so the
  // constant must stay a well-formed UUID.
  static const auto kFaceProfile = *ambrisa::platform::Uuid::parse(kBuiltinFaceProfile);
  auto page = gallery_page_query(**pool, call.context.space, kFaceProfile, *request);
  if (!page) return std::unexpected(catalog_failure(page.error()));
  // Moves the vector out of the result, which avoids copying the summaries.
  return std::move(*page);
}

}  // namespace

CommandResult gallery_page_command(const CommandCall& call) {
  COMMAND_TRY(page, gallery_page_assets(call));
  return asset_summaries_value(*page, call.context.space);
}

CommandTextResult gallery_page_text(const CommandCall& call) {
  COMMAND_TRY(page, gallery_page_assets(call));
  return asset_summaries_value_text(*page, call.context.space);
}

}  // namespace ambrisa::commands
