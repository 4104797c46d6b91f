/*
 * Runs the cleanup of depth map files against a migrated database and a masks folder in a
 * temporary directory. Catalog creates the assets, files and derivation rows, run_once performs
 * one cleanup and returns what it printed, and the tests compare row states with the files left on
 * disk. A discarded row ends as "collected" when its file is gone, as "retained" when the file is
 * not one the cleanup may delete, and stays "discarded" while it is too young or the file is still
 * in use.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ambrisa/db/spaces.hpp"
#include "ambrisa/desktop/maintenance/depth_correction_cleanup.hpp"
#include "ambrisa/library/safe_copy.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop::maintenance {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;
using platform::Uuid;
using testsupport::run_sql;
using testsupport::sql_text;

// Has the length of a SHA-256 in hex but is not the hash of any file here. The constructor
// registers it as a blob, and the derivation rows use it as their source.
const std::string kSource(64, 'a');

struct Catalog {
  testsupport::MigratedDatabase db;
  TempFolder temp;
  // Built from temp, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path masks = temp.path / "data" / "edit-assets" / "masks";
  Uuid space = Uuid::random_v4();

  Catalog() {
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(db::ensure_space(db.pool(), space));
    run_sql(db.pool(), "INSERT INTO blobs (blob_hash) VALUES ($1)", {kSource});
    fs::create_directories(masks);
  }
  // An asset with an original of its own.
  Uuid asset() {
    const Uuid id = Uuid::random_v4();
    // The original's hash is made from the asset's own id, so two assets do not share an original
    // and the blob insert does not collide.
    const std::string original = sql_text(db.pool(), "encode(sha256(convert_to($1::text, 'UTF8')), 'hex')", {id.to_string()});
    run_sql(db.pool(), "INSERT INTO blobs (blob_hash) VALUES ($1)", {original});
    run_sql(db.pool(),
            "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
            "VALUES ($1, $2, $3, 'image', now())",
            {id, space, original});
    return id;
  }
  // A depth map file in the masks folder; its hash.
  std::string depth_file(const std::string& content) {
    // The file's name is the hash of its content, so it is written under a passing name, hashed
    // and then renamed. Both places lie in the same temporary folder, which lets the rename work.
    const fs::path staged = temp.path / "staged";
    desktop_test::write_file(staged, content);
    const std::string hash = *library::sha256_file_hex(staged);
    fs::rename(staged, masks / (hash + ".png"));
    run_sql(db.pool(), "INSERT INTO blobs (blob_hash) VALUES ($1) ON CONFLICT DO NOTHING", {hash});
    return hash;
  }
  // Adds a row whose created_at lies days_old days back. The default parent is a hash that no file
  // of these tests has, so it keeps none of them in use. Without a path the row points at the
  // file's proper place in the masks folder.
  void derivation(const Uuid& asset, const std::string& output, const std::string& state, int days_old,
                  const std::string& parent = std::string(64, 'b'), std::optional<std::string> path = std::nullopt) {
    run_sql(db.pool(),
            "INSERT INTO zevir_depth_derivations (space_id, asset_id, source_blob_hash, parent_depth_blob_hash, "
            "mask_blob_hash, output_depth_blob_hash, target_depth, strength, width, height, content_path, state, created_at) "
            "VALUES ($1, $2, $3, $4, $3, $5, 0.5, 0.5, 1, 1, $6, $7, now() - make_interval(days => $8::int))",
            {space, asset, kSource, parent, output, path.value_or((masks / (output + ".png")).string()), state,
             static_cast<std::int64_t>(days_old)});
  }
  std::string state_of(const Uuid& asset, const std::string& output) {
    // Looks up by asset and output together, because one output can have rows from two assets, as
    // "twin" does.
    return sql_text(db.pool(),
                    "(SELECT state FROM zevir_depth_derivations WHERE asset_id = $1 AND output_depth_blob_hash = $2)",
                    {asset, output});
  }
  std::string run_once() {
    std::ostringstream out;
    reclaim_unreferenced_depth_corrections(masks, db.pool(), out);
    return out.str();
  }
};

TEST(DepthCorrectionCleanup, OnlyUnreferencedOldDiscardedFilesGo) {
  Catalog c;
  const Uuid a = c.asset(), b = c.asset();
  const auto old = c.depth_file("old"), young = c.depth_file("young"), edited = c.depth_file("edited"),
             twin = c.depth_file("twin"), parent = c.depth_file("parent"), child = c.depth_file("child"),
             by_hand = c.depth_file("by hand"), replaced = c.depth_file("replaced"), outside = c.depth_file("outside"),
             interrupted = c.depth_file("interrupted");
  // 31 and 29 days lie on the two sides of the age limit: the first file goes, the second stays.
  c.derivation(a, old, "discarded", 31);
  c.derivation(a, young, "discarded", 29);
  c.derivation(a, edited, "discarded", 40);
  c.derivation(a, twin, "discarded", 40);
  // The other asset still has this file pending, so the discarded row must not take it away.
  c.derivation(b, twin, "pending", 0);
  c.derivation(a, parent, "discarded", 40);
  // The child's row still names the parent file, and that keeps the parent even though the child
  // itself is already collected.
  c.derivation(b, child, "collected", 40, parent);
  c.derivation(a, by_hand, "discarded", 40);
  // The file is already gone. The row must still become "collected", and it counts in the total.
  fs::remove(c.masks / (by_hand + ".png"));
  c.derivation(a, replaced, "discarded", 40);
  // The content no longer matches the hash in the name, so the file is left alone and the row is
  // retained.
  desktop_test::write_file(c.masks / (replaced + ".png"), "other content");
  // Right name and right bytes, but outside the masks folder. Neither this copy nor the one in the
  // folder may be deleted.
  const fs::path elsewhere = c.temp.path / (outside + ".png");
  fs::copy_file(c.masks / (outside + ".png"), elsewhere);
  c.derivation(a, outside, "discarded", 40, std::string(64, 'b'), elsewhere.string());
  // The state a run leaves behind when it stops halfway; the next run finishes the work.
  c.derivation(a, interrupted, "collecting", 40);
  // The same bytes imported as an asset's original keep the file too.
  const auto imported = c.depth_file("imported");
  c.derivation(a, imported, "discarded", 40);
  run_sql(c.db.pool(),
          "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) "
          "VALUES (gen_random_uuid(), $1, $2, 'image', now())",
          {c.space, imported});
  // The hash anywhere in an edit document's text keeps the file, whatever the field.
  run_sql(c.db.pool(),
          "INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, operations) "
          "VALUES (gen_random_uuid(), $1, $2, $3, 'rezederu', '1', jsonb_build_array(jsonb_build_object('kind', 'note', 'text', $4::text)))",
          {c.space, b, kSource, "see " + edited});

  // The three are "old", "by hand" and "interrupted". Retained rows are not counted.
  EXPECT_EQ(c.run_once(), "Reclaimed 3 unreferenced depth correction assets\n");
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> expected = {
      {"old", old, "collected", false},           {"young", young, "discarded", true},
      {"edited", edited, "discarded", true},      {"twin", twin, "discarded", true},
      {"parent", parent, "discarded", true},      {"by hand", by_hand, "collected", false},
      {"replaced", replaced, "retained", true},   {"outside", outside, "retained", true},
      {"interrupted", interrupted, "collected", false}, {"imported", imported, "discarded", true},
  };
  for (const auto& [what, hash, state, kept] : expected) {
    EXPECT_EQ(c.state_of(a, hash), state) << what;
    EXPECT_EQ(fs::exists(c.masks / (hash + ".png")), kept) << what;
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(c.state_of(b, twin), "pending");
  // Nothing left to do: nothing is written.
  EXPECT_EQ(c.run_once(), "");
}

TEST(DepthCorrectionCleanup, OneBatchOfTheOldestPerRun) {
  Catalog c;
  const Uuid a = c.asset();
  run_sql(c.db.pool(), "INSERT INTO blobs (blob_hash) SELECT lpad(to_hex(n), 64, '0') FROM generate_series(1, 100) n");
  // Row n is n seconds older than 40 days, so row 100 is the oldest and row 1 the youngest.
  run_sql(c.db.pool(),
          "INSERT INTO zevir_depth_derivations (space_id, asset_id, source_blob_hash, parent_depth_blob_hash, "
          "mask_blob_hash, output_depth_blob_hash, target_depth, strength, width, height, content_path, state, created_at) "
          "SELECT $1, $2, $3, $3, $3, lpad(to_hex(n), 64, '0'), 0.5, 0.5, 1, 1, 'gone.png', 'discarded', "
          "now() - interval '40 days' - make_interval(secs => n) FROM generate_series(1, 100) n",
          {c.space, a, kSource});
  // The stored paths are not the masks folder's: every row is retained, none deleted.
  EXPECT_EQ(c.run_once(), "");
  // One run takes the 64 oldest rows, 37 to 100, and leaves 36. The padded hex texts sort like the
  // numbers, so comparing with 36 picks exactly those rows.
  EXPECT_EQ(sql_text(c.db.pool(), "(SELECT count(*) FROM zevir_depth_derivations WHERE state = 'retained' "
                                  "AND output_depth_blob_hash > lpad(to_hex(36), 64, '0'))"),
            "64");
  EXPECT_EQ(sql_text(c.db.pool(), "(SELECT count(*) FROM zevir_depth_derivations WHERE state = 'discarded')"), "36");
  // The second run takes the 36 rows left over.
  c.run_once();
  EXPECT_EQ(sql_text(c.db.pool(), "(SELECT count(*) FROM zevir_depth_derivations WHERE state = 'retained')"), "100");

  // A batch size of 0 or 257 is refused with an error, not brought into range.
  for (std::uint16_t bad : {std::uint16_t{0}, std::uint16_t{257}}) {
    auto refused = claim_collectable_depth_derivations(c.db.pool(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "zevir depth derivation payload or existing identity is invalid");
  }
}

}  // namespace
}  // namespace ambrisa::desktop::maintenance
