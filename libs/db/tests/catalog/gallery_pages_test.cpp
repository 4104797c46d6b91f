// Gallery pages walked by cursor, for every sort and direction, against the
// order the fixture's own values give: ties on every sort value, values
// missing for some assets, capture times that override the timeline time.
#include "ambrisa/db/catalog/gallery_pages.hpp"
#include "catalog_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <tuple>

namespace ambrisa::db::catalog {
namespace {

using testing::AssetSpec;
using testing::CatalogTest;

constexpr const char* kFaceProfile = "8e63731c-25b2-42cd-9fb9-c623fa540191";

// What the fixture gives one asset, in the units each sort compares.
struct Fixture {
  Uuid asset_id;
  int rating = 0;
  int captured_minutes = 0;  // the capture's local time where recorded, else the timeline time
  int created_minutes = 0;
  std::string lower_name;
  std::optional<std::int64_t> size;
  std::int64_t modified = 0;
  std::optional<std::int64_t> duration;
  std::optional<std::int64_t> pixels;  // width times height, when both are known
};

class GalleryPagesTest : public CatalogTest {
 protected:
  std::vector<Uuid> walk(const Uuid& space, const std::string& field, const std::string& direction,
                         std::uint16_t limit, const std::string& collection = "timeline",
                         const std::string& seed = "seed") {
    std::vector<Uuid> joined;
    std::optional<Uuid> after;
    for (int pages = 0; pages < 200; ++pages) {
      GalleryPageRequest request;
      request.collection = collection;
      request.sort.field = field;
      request.sort.direction = direction;
      request.sort.random_seed = seed;
      request.limit = limit;
      request.after = after;
      auto page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
      EXPECT_TRUE(page) << page.error().message();
      if (!page || page->empty()) break;
      EXPECT_LE(page->size(), limit);
      for (const auto& asset : *page) joined.push_back(asset.asset_id);
      after = page->back().asset_id;
    }
    return joined;
  }
};

TEST_F(GalleryPagesTest, CursorPagesFollowEverySortWithTiesAndMissingValues) {
  const Uuid space = make_space();
  const Uuid source = make_source(space, "/photos");
  std::vector<Fixture> visible;
  for (int n = 0; n < 46; ++n) {
    AssetSpec spec;
    spec.rating = n % 3;
    const int timeline_minutes = (n % 5) * 60;
    spec.timeline_at = "2024-05-01 " + std::to_string(10 + n % 5) + ":00:00+00";
    spec.trashed = n % 23 == 22;
    spec.archived = n % 19 == 18;
    // Names tie by case and across folders; the name is the last component.
    const std::string stem = n % 2 ? "IMG_" : "img_";
    spec.relative_path = "dir" + std::to_string(n % 4) + "/" + stem + std::to_string(n % 6) + "-" +
                         std::to_string(n % 5) + ".jpg";
    if (n % 9 == 0) spec.relative_path = "dir/x/" + stem + std::to_string(n % 6) + ".jpg" + std::to_string(n);
    const Uuid asset = make_asset(space, source, spec);
    Fixture f;
    f.asset_id = asset;
    f.rating = spec.rating;
    f.captured_minutes = timeline_minutes;
    // Every fourth has a capture time of its own, some of them tying with
    // another asset's timeline time.
    if (n % 4 == 0) {
      const int minutes = (n % 8 == 0) ? 120 : 30 + n;
      sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
          "parser_version) VALUES ($1, $2, $3, 'EXIF:DateTimeOriginal', '1')",
          {asset, blob_of(asset),
           "2024-05-01T" + std::string(minutes / 60 + 10 < 10 ? "0" : "") + std::to_string(minutes / 60 + 10) + ":" +
               (minutes % 60 < 10 ? "0" : "") + std::to_string(minutes % 60) + ":00"});
      f.captured_minutes = minutes;
    } else if (n % 4 == 2) {
      // Evidence without a local time leaves the timeline time.
      sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
          "parser_version) VALUES ($1, $2, NULL, 'none', '1')",
          {asset, blob_of(asset)});
    }
    f.created_minutes = n % 3;
    sql("UPDATE assets SET imported_at = timestamptz '2024-06-01 00:00:00+00' + $2 * interval '1 minute' "
        "WHERE asset_id = $1",
        {asset, std::int32_t{f.created_minutes}});
    // Sizes tie and some are unknown (missing).
    if (n % 7 == 3) {
      sql("UPDATE blobs SET byte_length = NULL WHERE blob_hash = $1", {blob_of(asset)});
    } else {
      f.size = (n % 4) * 100;
      sql("UPDATE blobs SET byte_length = $2 WHERE blob_hash = $1", {blob_of(asset), *f.size});
    }
    std::string name = spec.relative_path.substr(spec.relative_path.rfind('/') + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    f.lower_name = name;
    // Modification times tie.
    f.modified = 5 + n % 4;
    sql("UPDATE library_files SET observed_modified_unix_nanos = $2 WHERE (library_id, relative_path) IN (SELECT "
        "library_id, relative_path FROM asset_sources WHERE asset_id = $1)",
        {asset, f.modified});
    // Durations and pixel counts tie, some are unknown; one pixel count is
    // beyond 32 bits.
    if (n % 5 != 1) f.duration = (n % 3) * 1000;
    const std::optional<std::int32_t> width =
        n % 6 == 1 ? std::nullopt : std::optional<std::int32_t>(n == 0 ? 50000 : (n % 3 + 1) * 100);
    const std::optional<std::int32_t> height =
        n % 6 == 4 ? std::nullopt : std::optional<std::int32_t>(n == 0 ? 50000 : (n % 2 + 1) * 150);
    if (width && height) f.pixels = std::int64_t{*width} * *height;
    sql("UPDATE asset_metadata SET duration_millis = $2, pixel_width = $3, pixel_height = $4 WHERE asset_id = $1",
        {asset, f.duration, width, height});
    if (!spec.trashed && !spec.archived) visible.push_back(f);
  }
  // One asset whose only file is missing is not shown at all.
  AssetSpec gone;
  gone.file_state = "missing";
  make_asset(space, source, gone);

  using Less = std::function<bool(const Fixture&, const Fixture&)>;
  struct Case {
    std::string field;
    Less ascending;  // by (missing, value, id), missing last in both directions
    std::function<bool(const Fixture&)> missing = [](const Fixture&) { return false; };
  };
  const std::vector<Case> cases = {
      {"rating", [](const Fixture& l, const Fixture& r) { return std::tie(l.rating, l.asset_id) < std::tie(r.rating, r.asset_id); }},
      {"captured",
       [](const Fixture& l, const Fixture& r) {
         return std::tie(l.captured_minutes, l.asset_id) < std::tie(r.captured_minutes, r.asset_id);
       }},
      {"created",
       [](const Fixture& l, const Fixture& r) {
         return std::tie(l.created_minutes, l.asset_id) < std::tie(r.created_minutes, r.asset_id);
       }},
      {"name",
       [](const Fixture& l, const Fixture& r) { return std::tie(l.lower_name, l.asset_id) < std::tie(r.lower_name, r.asset_id); }},
      {"size",
       [](const Fixture& l, const Fixture& r) {
         return std::make_tuple(l.size.value_or(0), l.asset_id) < std::make_tuple(r.size.value_or(0), r.asset_id);
       },
       [](const Fixture& f) { return !f.size.has_value(); }},
      {"modified",
       [](const Fixture& l, const Fixture& r) { return std::tie(l.modified, l.asset_id) < std::tie(r.modified, r.asset_id); }},
      {"duration",
       [](const Fixture& l, const Fixture& r) {
         return std::make_tuple(l.duration.value_or(0), l.asset_id) < std::make_tuple(r.duration.value_or(0), r.asset_id);
       },
       [](const Fixture& f) { return !f.duration.has_value(); }},
      {"dimensions",
       [](const Fixture& l, const Fixture& r) {
         return std::make_tuple(l.pixels.value_or(0), l.asset_id) < std::make_tuple(r.pixels.value_or(0), r.asset_id);
       },
       [](const Fixture& f) { return !f.pixels.has_value(); }},
  };
  for (const Case& c : cases) {
    for (const std::string direction : {"asc", "desc"}) {
      std::vector<Fixture> order = visible;
      std::sort(order.begin(), order.end(), [&](const Fixture& l, const Fixture& r) {
        if (c.missing(l) != c.missing(r)) return c.missing(r);
        return direction == "asc" ? c.ascending(l, r) : c.ascending(r, l);
      });
      std::vector<Uuid> expected;
      for (const Fixture& f : order) expected.push_back(f.asset_id);
      for (std::uint16_t limit : {std::uint16_t{5}, std::uint16_t{500}}) {
        EXPECT_EQ(walk(space, c.field, direction, limit), expected) << c.field << " " << direction << " by " << limit;
      }
    }
  }
  // Random order is the md5 of the id and the seed, the same page after
  // page; the default seed (whose order the catalog indexes) and another.
  std::string ids = "{";
  for (const Fixture& f : visible) ids += (ids.size() > 1 ? "," : "") + f.asset_id.to_string();
  ids += "}";
  for (const std::string seed : {"seed", "ambrisa-gallery"}) {
    for (const std::string direction : {"asc", "desc"}) {
      std::vector<Uuid> expected;
      for (const auto& row : sql("SELECT asset_id FROM assets WHERE asset_id = ANY($1::uuid[]) ORDER BY md5(asset_id::text "
                                 "|| $2) COLLATE \"C\" " + direction + ", asset_id " + direction,
                                 {ids, seed})) {
        expected.push_back(row.get<Uuid>("asset_id").value());
      }
      for (std::uint16_t limit : {std::uint16_t{4}, std::uint16_t{500}}) {
        EXPECT_EQ(walk(space, "random", direction, limit, "timeline", seed), expected) << seed << " " << direction;
      }
    }
  }
}

// The name sort names an asset by its shown source (the first live file by
// root, then path, within the request's source and folder): an asset with
// several files comes once, under that file's name, page after page.
TEST_F(GalleryPagesTest, NameSortUsesTheShownSourceOfEachAssetOnce) {
  const Uuid space = make_space();
  const Uuid first = make_source(space, "/a");
  const Uuid second = make_source(space, "/b");
  const auto asset_at = [&](const Uuid& source, const std::string& path, const std::string& state = "discovered") {
    AssetSpec spec;
    spec.relative_path = path;
    spec.file_state = state;
    return make_asset(space, source, spec);
  };
  // Shown from /a (the first root) as alpha; zeta under /b.
  const Uuid two_roots = asset_at(second, "pics/zeta.jpg");
  add_file(first, two_roots, "pics/alpha.jpg", "discovered");
  // Its /a file is missing, so gamma under /b is shown.
  const Uuid missing_first = asset_at(first, "z/Beta.JPG", "missing");
  add_file(second, missing_first, "y/gamma.jpg", "discovered");
  // Another alpha: the tie is broken by the asset id.
  const Uuid tie = asset_at(first, "m/ALPHA.jpg");
  // One root, two paths: "dir/a/y.jpg" comes before "dir/x.jpg".
  const Uuid two_paths = asset_at(first, "dir/x.jpg");
  add_file(first, two_paths, "dir/a/y.jpg", "discovered");
  // No live file at all: never listed.
  asset_at(first, "gone/aaa.jpg", "missing");

  struct Case {
    std::optional<Uuid> source;
    std::optional<std::string> folder;
    std::vector<std::pair<std::string, Uuid>> names;  // lower-case shown name, asset
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       {{"alpha.jpg", two_roots}, {"alpha.jpg", tie}, {"gamma.jpg", missing_first}, {"y.jpg", two_paths}}},
      {second, std::nullopt, {{"gamma.jpg", missing_first}, {"zeta.jpg", two_roots}}},
      {first, std::string("dir"), {{"x.jpg", two_paths}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const std::string direction : {"asc", "desc"}) {
      std::vector<std::pair<std::string, Uuid>> order = cases[i].names;
      std::sort(order.begin(), order.end());
      if (direction == "desc") std::reverse(order.begin(), order.end());
      std::vector<Uuid> expected;
      for (const auto& [name, asset] : order) expected.push_back(asset);
      for (std::uint16_t limit : {std::uint16_t{1}, std::uint16_t{500}}) {
        std::vector<Uuid> joined;
        std::optional<Uuid> after;
        for (int pages = 0; pages < 10; ++pages) {
          GalleryPageRequest request;
          request.source_id = cases[i].source;
          request.folder_prefix = cases[i].folder;
          request.sort.field = "name";
          request.sort.direction = direction;
          request.limit = limit;
          request.after = after;
          auto page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
          ASSERT_TRUE(page) << page.error().message();
          if (page->empty()) break;
          for (const auto& asset : *page) joined.push_back(asset.asset_id);
          after = page->back().asset_id;
        }
        EXPECT_EQ(joined, expected) << "case " << i << " " << direction << " by " << limit;
      }
    }
  }
  // The card's source is the one its name came from.
  GalleryPageRequest request;
  request.sort.field = "name";
  request.sort.direction = "asc";
  auto page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> paths;
  for (const auto& asset : *page) paths.push_back(asset.source_path.value_or(""));
  const std::string tie_path = two_roots < tie ? "/a/m/ALPHA.jpg" : "/a/pics/alpha.jpg";
  EXPECT_EQ(paths, (std::vector<std::string>{two_roots < tie ? "/a/pics/alpha.jpg" : "/a/m/ALPHA.jpg", tie_path,
                                             "/b/y/gamma.jpg", "/a/dir/a/y.jpg"}));
}

// The timeline and the captured sort read an asset's local capture time only
// from the evidence of its current original: evidence of an earlier original,
// without a local time, or with one the timestamp type cannot hold (year
// 0000, a leap second with a fraction) leaves the timeline time. Ties across
// pages.
TEST_F(GalleryPagesTest, CaptureTimeComesFromTheCurrentOriginalOnly) {
  const Uuid space = make_space();
  const Uuid source = make_source(space, "/photos");
  std::vector<std::pair<int, Uuid>> expected;  // minutes of the day the page orders by, asset
  const auto asset_at = [&](int timeline_minutes, std::optional<std::string> local_time, int shown_minutes,
                            bool current = true) {
    AssetSpec spec;
    spec.timeline_at = "2024-05-01 " + std::to_string(timeline_minutes / 60) + ":" +
                       std::to_string(timeline_minutes % 60) + ":00+00";
    const Uuid asset = make_asset(space, source, spec);
    std::string blob = blob_of(asset);
    if (!current) {
      blob = std::string(64, 'e');
      sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {blob});
    }
    if (local_time || !current) {
      sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
          "parser_version) VALUES ($1, $2, $3, 'EXIF:DateTimeOriginal', '1')",
          {asset, blob, local_time});
    }
    expected.emplace_back(shown_minutes, asset);
  };
  asset_at(600, std::nullopt, 600);                            // no evidence
  asset_at(540, "2024-05-01T11:00:00", 660);                   // a local time of its own
  asset_at(720, "2030-01-01T00:00:00", 720, false);            // evidence of an earlier original
  asset_at(480, "2024-05-01T10:00:00.000", 600);               // ties the first
  asset_at(600, std::nullopt, 600, true);                      // evidence row without a local time below
  sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, parser_version) "
      "VALUES ($1, $2, NULL, 'none', '1')",
      {expected.back().second, blob_of(expected.back().second)});
  asset_at(420, "0000-01-01T00:00:00", 420);                   // unreadable: its timeline time
  asset_at(360, "2024-05-01T23:59:60.5", 360);                 // unreadable: its timeline time
  asset_at(300, "2024-05-01T11:59:60", 720);                   // a leap second reads as the next minute

  std::sort(expected.begin(), expected.end());
  std::vector<Uuid> oldest_first;
  for (const auto& [minutes, asset] : expected) oldest_first.push_back(asset);
  const std::vector<Uuid> newest_first(oldest_first.rbegin(), oldest_first.rend());

  for (std::uint16_t limit : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{500}}) {
    EXPECT_EQ(walk(space, "captured", "desc", limit), newest_first) << limit;
    EXPECT_EQ(walk(space, "captured", "asc", limit), oldest_first) << limit;
    std::vector<Uuid> timeline;
    std::optional<Uuid> after;
    for (int pages = 0; pages < 20; ++pages) {
      auto page = fetch_asset_page(pool(), space, TimelineScope{}, after, limit);
      ASSERT_TRUE(page) << page.error().message();
      if (page->empty()) break;
      for (const auto& asset : *page) timeline.push_back(asset.asset_id);
      after = page->back().asset_id;
    }
    EXPECT_EQ(timeline, newest_first) << limit;
  }
}

// Every card column of every page, gallery (each sort, both directions) and
// timeline, is what the plain form of the page rule reads: every visible row
// ranked by the sort's own expression and missing test, the cursor compared
// by (missing, value, id), the shown source and thumbnail read per row. The
// fixture has ties on every key, missing values, a second root with a
// missing file, current and stale grid thumbnails and failed thumbnail jobs.
class GalleryPlainRuleTest : public GalleryPagesTest {
 protected:
  // Every column a card reads, in a form that compares whole.
  static auto card(const AssetSummary& a) {
    return std::make_tuple(a.asset_id, a.original_blob_hash.hex, static_cast<int>(a.media_kind), a.is_favorite,
                           a.is_archived, a.is_trashed, a.rating, a.pick_state, a.color_label, a.mime_type,
                           a.pixel_width, a.pixel_height, a.duration_millis, a.orientation, a.captured_at, a.latitude,
                           a.longitude, a.camera_make, a.camera_model, a.lens_make, a.lens_model, a.iso, a.f_number,
                           a.focal_length_mm, a.source_path, a.grid_thumbnail_ready, a.gallery_sort_at);
  }
  std::vector<AssetSummary> read(const std::string& text, const Params& params) {
    std::vector<AssetSummary> cards;
    for (const auto& row : sql(text, params)) {
      auto decoded = decode_asset_row(row);
      EXPECT_TRUE(decoded) << decoded.error().message();
      if (decoded) cards.push_back(*decoded);
    }
    return cards;
  }
};

// The visible rows with every column the sorts and the cards read ($1 the
// space, $2 the shuffle seed).
constexpr const char* kPlainRows =
    "SELECT a.asset_id, a.original_blob_hash, a.media_kind, a.is_favorite, a.is_archived, a.trashed_at IS NOT NULL "
    "AS is_trashed, a.rating, a.pick_state, a.color_label, m.mime_type, m.pixel_width, m.pixel_height, "
    "m.duration_millis, m.orientation, m.captured_at, m.latitude, m.longitude, m.camera_make, m.camera_model, "
    "m.lens_make, m.lens_model, m.iso, m.f_number, m.focal_length_mm, EXISTS (SELECT 1 FROM thumbnail_artifacts "
    "grid WHERE grid.asset_id = a.asset_id AND grid.tier = 'grid' AND grid.source_blob_hash = a.original_blob_hash) "
    "AS grid_thumbnail_ready, COALESCE(CASE WHEN capture.local_time IS NOT NULL THEN capture.local_time::timestamp "
    "AT TIME ZONE 'UTC' END, a.timeline_at) AS gallery_sort_at, src.source_path, src.gallery_name, "
    "src.gallery_modified_at, b.byte_length AS gallery_byte_length, a.imported_at AS gallery_created_at, "
    "NULL::bigint AS gallery_position, md5(a.asset_id::text || $2::text) AS gallery_random FROM "
    "library_presentation_assets a JOIN asset_metadata m ON m.asset_id = a.asset_id JOIN blobs b ON b.blob_hash = "
    "a.original_blob_hash LEFT JOIN asset_capture_time_evidence capture ON capture.asset_id = a.asset_id AND "
    "capture.source_blob_hash = a.original_blob_hash JOIN LATERAL (SELECT library.root_path || '/' || "
    "source.relative_path AS source_path, regexp_replace(source.relative_path, '^.*[/\\\\]', '') AS gallery_name, "
    "file.observed_modified_unix_nanos AS gallery_modified_at FROM asset_sources source JOIN managed_libraries "
    "library ON library.library_id = source.library_id JOIN library_files file ON file.library_id = "
    "source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND "
    "file.state <> 'missing' ORDER BY library.root_path, source.relative_path LIMIT 1) src ON true WHERE "
    "a.space_id = $1 AND a.trashed_at IS NULL AND a.is_archived = false AND NOT (EXISTS (SELECT 1 FROM jobs job "
    "WHERE job.space_id = a.space_id AND job.kind = 'generate_thumbnail' AND job.state = 'failed' AND "
    "job.payload->>'assetId' = a.asset_id::text) AND NOT EXISTS (SELECT 1 FROM thumbnail_artifacts current WHERE "
    "current.asset_id = a.asset_id AND current.tier = 'grid' AND current.source_blob_hash = a.original_blob_hash))";

TEST_F(GalleryPlainRuleTest, PagesReadWhatThePlainRuleReads) {
  const Uuid space = make_space();
  const Uuid first = make_source(space, "/a");
  const Uuid second = make_source(space, "/b");
  for (int n = 0; n < 36; ++n) {
    AssetSpec spec;
    spec.rating = n % 3;
    spec.timeline_at = "2024-05-01 " + std::to_string(10 + n % 4) + ":00:00+00";
    spec.archived = n % 17 == 16;
    spec.favorite = n % 5 == 0;
    spec.pick_state = n % 6 == 0 ? "picked" : "unflagged";
    spec.color_label = n % 7 == 0 ? "red" : "";
    if (n % 3 == 0) spec.camera_make = "Canon";
    if (n % 4 == 0) {
      spec.latitude = 48.1 + n;
      spec.longitude = 11.5;
    }
    // Names tie by case and across folders.
    spec.relative_path = "dir" + std::to_string(n) + "/" + (n % 2 ? "IMG_" : "img_") + std::to_string(n % 5) + ".jpg";
    // A few are shown from /b: their /a file is missing.
    const Uuid asset = make_asset(space, first, spec);
    if (n % 9 == 4) {
      sql("UPDATE library_files SET state = 'missing' WHERE library_id = $1 AND relative_path = $2",
          {first, spec.relative_path});
      add_file(second, asset, "later/" + std::to_string(n) + ".jpg", "hashed");
    } else if (n % 9 == 5) {
      add_file(second, asset, "copy/" + std::to_string(n) + ".jpg");
    }
    const std::string blob = blob_of(asset);
    if (n % 3 == 0) {
      sql("INSERT INTO asset_capture_time_evidence (asset_id, source_blob_hash, local_time, source_tag, "
          "parser_version) VALUES ($1, $2, $3, 'EXIF:DateTimeOriginal', '1')",
          {asset, blob, "2024-05-01T1" + std::to_string(n % 4) + ":30:00"});
    }
    sql("UPDATE assets SET imported_at = timestamptz '2024-06-01 00:00:00+00' + $2 * interval '1 minute' WHERE "
        "asset_id = $1",
        {asset, std::int32_t{n % 4}});
    sql("UPDATE blobs SET byte_length = $2 WHERE blob_hash = $1",
        {blob, n % 5 == 2 ? std::optional<std::int64_t>() : std::optional<std::int64_t>((n % 3) * 100)});
    sql("UPDATE library_files SET observed_modified_unix_nanos = $2 WHERE library_id = $1", {first, std::int64_t{7}});
    sql("UPDATE asset_metadata SET duration_millis = $2, pixel_width = $3, pixel_height = 200, orientation = $4 "
        "WHERE asset_id = $1",
        {asset, n % 4 == 1 ? std::optional<std::int64_t>() : std::optional<std::int64_t>((n % 2) * 500),
         n % 6 == 1 ? std::optional<std::int32_t>() : std::optional<std::int32_t>((n % 3 + 1) * 100),
         std::optional<std::int16_t>(n % 2 ? 6 : 1)});
    // Current grid thumbnails for the even ones, a stale one for every fifth.
    if (n % 2 == 0 || n % 5 == 0) {
      if (n % 2 != 0) sql("INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {std::string(64, 'e')});
      sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) VALUES ($1, "
          "'grid', 'grid/' || $1::text, 10, $2)",
          {asset, n % 2 == 0 ? blob : std::string(64, 'e')});
    }
    // A failed thumbnail hides an asset without a current grid thumbnail only.
    if (n % 8 == 3 || n % 8 == 4) {
      sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload) VALUES (gen_random_uuid(), "
          "$1, 'generate_thumbnail', 'failed', $2, jsonb_build_object('assetId', $2::text))",
          {space, asset.to_string()});
    }
  }

  const auto plain_gallery = [&](const std::string& field, const std::string& direction, const std::optional<Uuid>& after,
                                 std::uint16_t limit) {
    GallerySort sort;
    sort.field = field;
    sort.direction = direction;
    auto order = gallery_sort_sql(sort);
    EXPECT_TRUE(order);
    const std::string text =
        "WITH ranked AS (SELECT plain.*, " + std::string(order->sort_expression) + " AS sort_value, (" +
        std::string(order->missing_test) + ") AS sort_missing FROM (" + kPlainRows + ") plain) SELECT r.* FROM ranked r " +
        "WHERE $3::uuid IS NULL OR EXISTS (SELECT 1 FROM ranked c WHERE c.asset_id = $3 AND (r.sort_missing > " +
        "c.sort_missing OR (r.sort_missing = c.sort_missing AND (r.sort_value, r.asset_id) " +
        std::string(order->comparator) + " (c.sort_value, c.asset_id)))) ORDER BY r.sort_missing ASC, r.sort_value " +
        std::string(order->direction) + ", r.asset_id " + std::string(order->direction) + " LIMIT $4";
    return read(text, {space, std::string("seed"), after, std::int64_t{limit}});
  };
  std::size_t visible = 0;
  for (const std::string field :
       {"captured", "rating", "name", "size", "created", "modified", "duration", "dimensions", "random"}) {
    for (const std::string direction : {"asc", "desc"}) {
      for (std::uint16_t limit : {std::uint16_t{4}, std::uint16_t{500}}) {
        std::optional<Uuid> after;
        std::size_t walked = 0;
        for (int pages = 0; pages < 20; ++pages) {
          const std::vector<AssetSummary> expected = plain_gallery(field, direction, after, limit);
          GalleryPageRequest request;
          request.sort.field = field;
          request.sort.direction = direction;
          request.sort.random_seed = "seed";
          request.limit = limit;
          request.after = after;
          auto page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
          ASSERT_TRUE(page) << page.error().message();
          ASSERT_EQ(page->size(), expected.size()) << field << " " << direction << " page " << pages;
          for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(card((*page)[i]) == card(expected[i])) << field << " " << direction << " page " << pages << " row " << i;
          }
          if (expected.empty()) break;
          walked += expected.size();
          after = expected.back().asset_id;
        }
        if (visible == 0) visible = walked;
        EXPECT_EQ(walked, visible) << field << " " << direction;
      }
    }
  }
  // Archived, hidden by a failed thumbnail: not every asset is shown.
  EXPECT_GT(visible, 20u);
  EXPECT_LT(visible, 36u);

  // The timeline: newest display time first, then the id.
  for (std::uint16_t limit : {std::uint16_t{4}, std::uint16_t{500}}) {
    std::optional<Uuid> after;
    std::size_t walked = 0;
    for (int pages = 0; pages < 20; ++pages) {
      const std::vector<AssetSummary> expected = read(
          "SELECT r.* FROM (" + std::string(kPlainRows) + ") r WHERE $3::uuid IS NULL OR (r.gallery_sort_at, " +
              "r.asset_id) < (SELECT c.gallery_sort_at, c.asset_id FROM (" + kPlainRows + ") c WHERE c.asset_id = $3) " +
              "ORDER BY r.gallery_sort_at DESC, r.asset_id DESC LIMIT $4",
          {space, std::string("seed"), after, std::int64_t{limit}});
      auto page = fetch_asset_page(pool(), space, TimelineScope{}, after, limit);
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_EQ(page->size(), expected.size()) << "timeline page " << pages;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(card((*page)[i]) == card(expected[i])) << "timeline page " << pages << " row " << i;
      }
      if (expected.empty()) break;
      walked += expected.size();
      after = expected.back().asset_id;
    }
    EXPECT_EQ(walked, visible);
  }
}

TEST_F(GalleryPagesTest, ACursorOutsideTheSetGivesAnEmptyPage) {
  const Uuid space = make_space();
  const Uuid source = make_source(space, "/photos");
  make_asset(space, source);
  AssetSpec trashed;
  trashed.trashed = true;
  const Uuid outside = make_asset(space, source, trashed);
  // The shown asset has no duration and no dimensions: the parts of the
  // assets without a value must stay empty as well.
  for (const std::string field :
       {"rating", "size", "name", "captured", "created", "modified", "duration", "dimensions", "random"}) {
    for (const std::string direction : {"asc", "desc"}) {
      GalleryPageRequest request;
      request.sort.field = field;
      request.sort.direction = direction;
      request.after = outside;
      auto page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_TRUE(page->empty()) << field;
      request.after = Uuid::random_v4();
      page = gallery_page_query(pool(), space, *Uuid::parse(kFaceProfile), request);
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_TRUE(page->empty()) << field;
    }
  }
}

}  // namespace
}  // namespace ambrisa::db::catalog
