/*
 * Checks how semantic vectors are registered, stored and ranked against a real catalog. A model
 * profile comes first, because its manifest decides which vectors are accepted; image and video
 * moment vectors are then stored against the asset's current original, and ranking reads the image
 * vectors back by cosine distance. Refusals are checked by error code, and the store tests also
 * check that refused rows leave nothing behind. The last test loads 10,000 vectors to prove that
 * the query planner picks the vector index.
 */
#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "catalog_fixture.hpp"

#include <cmath>

namespace ambrisa::db::catalog {
namespace {

using testing::AssetSpec;
using testing::CatalogTest;

// This is the manifest that the store accepts. The refused ones in the store test each depart from
// it in one member.
constexpr const char* kManifest =
    R"({"dimensions": 768, "elementType": "float32", "normalization": "l2", "distance": "cosine", "textImageAligned": true})";

// A unit vector of 768 values pointing mostly along axis `axis`, tilted towards axis 0 by `tilt`.
std::vector<float> unit_vector(std::size_t axis, float tilt = 0.0F, std::size_t dims = 768) {
  std::vector<float> v(dims, 0.0F);
  // The axis must be below dims, as it is not checked here.
  v[axis] = 1.0F;
  // With axis 5 and tilt 0.5 the vector is (0.5, ..., 1, ...) before scaling, of length
  // sqrt(1.25). With axis 0 the tilt adds to the 1 already there, and scaling removes it again.
  v[0] += tilt;
  // The sum is kept in double so that rounding over 768 values does not move the length away from
  // 1.
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

class SemanticEmbeddingsTest : public CatalogTest {
 protected:
  // The version contains the random id, so several profiles can live in one space without sharing
  // a version. The id is returned even when registering fails, with the failure recorded.
  Uuid semantic_profile(const Uuid& space, const std::string& manifest = kManifest) {
    Uuid profile = Uuid::random_v4();
    auto id = ensure_model_profile(pool(), profile, space, "semantic_embedding", "siglip2-" + profile.to_string(),
                                   Json{manifest});
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return profile;
  }

  // The blob hash is read from the asset at the moment of the call, so this helper can't present
  // an outdated original. Tests for that case call the store function themselves. A failure to get
  // a connection comes back as the error.
  std::expected<void, DbError> store(const Uuid& asset, const Uuid& space, const Uuid& profile,
                                     const std::vector<float>& vector) {
    auto conn = pool().acquire();
    if (!conn) return std::unexpected(conn.error());
    return store_semantic_embedding(**conn, asset, space, profile, blob_of(asset), vector);
  }

  std::vector<SemanticAssetHit> rank(const Uuid& space, const Uuid& profile, const std::vector<float>& query,
                                     double threshold = 0.0, std::size_t limit = 10,
                                     std::optional<Uuid> library = std::nullopt) {
    auto conn = pool().acquire();
    EXPECT_TRUE(conn);
    // The search is given five times the limit ahead of the threshold, 50 for the default limit of
    // 10, so there is slack for hits that are filtered out later.
    auto hits = rank_semantic_assets(**conn, {space, profile, query, limit * 5, threshold, limit, library});
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().message());
    return hits ? *hits : std::vector<SemanticAssetHit>{};
  }
};

TEST(UnitEmbedding, NormWithinAThousandthOfOneAndUpTo4096Values) {
  // With a single non-zero value the length of the vector is that value, so a case can set its
  // norm directly.
  const auto scaled = [](double norm, std::size_t dims) {
    std::vector<float> v(dims, 0.0F);
    if (dims > 0) v[0] = static_cast<float>(norm);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<float> values;
    bool unit;
  };
  // 1.0009 lies within a thousandth of one and 1.0011 outside. The vector of 4097 values has
  // length exactly 1, so its count alone must refuse it.
  const std::vector<Case> cases = {
      {"norm 1.0009", scaled(1.0009, 768), true},
      {"norm 1.0011", scaled(1.0011, 768), false},
      {"no values", {}, false},
      {"4097 values", scaled(1.0, 4097), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_unit_embedding(c.values), c.unit) << c.what;
}

TEST_F(SemanticEmbeddingsTest, ProfilesRegisterOnceAndRefuseDifferentProvenance) {
  Uuid space = make_space();
  Uuid profile = Uuid::random_v4();
  auto first = ensure_model_profile(pool(), profile, space, "semantic_embedding", "v1", Json{kManifest});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, profile);
  // Registering the same profile again succeeds, so callers may repeat it at will.
  EXPECT_TRUE(ensure_model_profile(pool(), profile, space, "semantic_embedding", "v1", Json{kManifest}));
  auto changed = ensure_model_profile(pool(), profile, space, "semantic_embedding", "v2", Json{kManifest});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code(), DbErrorCode::ModelProfileConflict);
  // The refused change must leave the stored row as it was, still at v1.
  EXPECT_EQ(count("SELECT count(*) FROM model_profiles WHERE model_profile_id = $1 AND profile_version = 'v1'",
                  {profile}),
            1);
  // A fresh id is used, so the refusal can't come from a conflict with the profile above.
  auto blank = ensure_model_profile(pool(), Uuid::random_v4(), space, "semantic_embedding", "  ", Json{"{}"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), DbErrorCode::InvalidModelProfile);
}

TEST_F(SemanticEmbeddingsTest, StoreChecksProfileVectorAndCurrentOriginal) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/photos");
  Uuid asset = make_asset(space, source);
  Uuid good = semantic_profile(space);
  struct Case {
    const char* name;
    std::string manifest;
  };
  // The match is strict: 768.0 is refused although it equals 768, L2 is not l2, and a manifest
  // that does not state textImageAligned counts as not aligned.
  const std::vector<Case> refused_manifests = {
      {"dimensions as a float", R"({"dimensions": 768.0, "elementType": "float32", "normalization": "l2", "distance": "cosine", "textImageAligned": true})"},
      {"other dimensions", R"({"dimensions": 512, "elementType": "float32", "normalization": "l2", "distance": "cosine", "textImageAligned": true})"},
      {"upper-case L2", R"({"dimensions": 768, "elementType": "float32", "normalization": "L2", "distance": "cosine", "textImageAligned": true})"},
      {"dot distance", R"({"dimensions": 768, "elementType": "float32", "normalization": "l2", "distance": "dot", "textImageAligned": true})"},
      {"not aligned", R"({"dimensions": 768, "elementType": "float32", "normalization": "l2", "distance": "cosine"})"},
  };
  for (const Case& c : refused_manifests) {
    // Every case registers its own profile, because a profile can't change under the same id. The
    // vector itself is valid, which leaves the manifest as the reason.
    auto stored = store(asset, space, semantic_profile(space, c.manifest), unit_vector(1));
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().code(), DbErrorCode::InvalidSemanticEmbedding) << c.name;
  }
  // 768 ones have length sqrt(768), about 27.7.
  std::vector<float> long_vector(768, 1.0F);
  EXPECT_FALSE(store(asset, space, good, long_vector)) << "not of unit length";
  EXPECT_FALSE(store(asset, make_space(), good, unit_vector(1))) << "profile of another space";
  EXPECT_EQ(count("SELECT count(*) FROM asset_visual_embeddings"), 0);

  ASSERT_TRUE(store(asset, space, good, unit_vector(1)));
  // A second store for the same asset and profile must succeed and replace the vector; the query
  // below looks for the second one.
  ASSERT_TRUE(store(asset, space, good, unit_vector(2)));
  EXPECT_EQ(count("SELECT count(*) FROM asset_visual_embeddings WHERE asset_id = $1 AND "
                  "embedding = $2::vector",
                  {asset, vector_literal(unit_vector(2))}),
            1);

  // A re-imported original: the vector of the old one is never stored for it.
  Uuid reimported = make_asset(space, source);
  // The old hash has to be read before the update, as blob_of gives the current one afterwards.
  const std::string old_blob = blob_of(reimported);
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('c', 64))");
  sql("UPDATE assets SET original_blob_hash = repeat('c', 64) WHERE asset_id = $1", {reimported});
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  auto stale = store_semantic_embedding(**conn, reimported, space, good, old_blob, unit_vector(3));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), DbErrorCode::InvalidSemanticEmbedding);
}

TEST_F(SemanticEmbeddingsTest, VideoMomentStoreChecksWindowVectorAndCurrentVideo) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/videos");
  AssetSpec video_spec;
  video_spec.media_kind = "video";
  Uuid video = make_asset(space, source, video_spec);
  Uuid image = make_asset(space, source);
  Uuid profile = semantic_profile(space);
  // The defaults make a record that is valid for a video, so a case need change just the part it
  // tests. The blob hash is the asset's current one at the time of the call.
  auto moment = [&](const Uuid& asset, double start, double end, double at, std::int32_t chunk = 0) {
    return VideoMomentRecord{blob_of(asset), unit_vector(1), asset, space, profile, start, end, at, chunk, 0};
  };
  auto store_moment = [&](const VideoMomentRecord& record) {
    auto conn = pool().acquire();
    EXPECT_TRUE(conn);
    return store_video_moment_embedding(**conn, record);
  };
  struct Case {
    const char* name;
    VideoMomentRecord record;
  };
  auto other_dims = moment(video, 0, 6, 3);
  // The vector has unit length, so it can be refused just for having 512 values where the profile
  // states 768.
  other_dims.embedding = unit_vector(1, 0, 512);
  // Each record breaks one rule. In the empty window start, end and representative are all 6, so
  // the time lies on the window's ends and the zero length is what fails.
  const std::vector<Case> refused = {
      {"negative chunk", moment(video, 0, 6, 3, -1)},
      {"empty window", moment(video, 6, 6, 6)},
      {"negative start", moment(video, -0.5, 6, 3)},
      {"infinite end", moment(video, 0, INFINITY, 3)},
      {"representative before the window", moment(video, 1, 6, 0.5)},
      {"representative after the window", moment(video, 1, 6, 6.5)},
      {"dimensions differ from the profile", other_dims},
      {"not a video", moment(image, 0, 6, 3)},
  };
  for (const Case& c : refused) {
    auto stored = store_moment(c.record);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().code(), DbErrorCode::InvalidSemanticEmbedding) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM video_moment_embeddings"), 0);

  // The window's own ends are valid representative times; a second store of
  // the same key replaces the first.
  ASSERT_TRUE(store_moment(moment(video, -0.0, 6, 0)));
  ASSERT_TRUE(store_moment(moment(video, 0, 6, 6)));
  ASSERT_TRUE(store_moment(moment(video, 4, 10, 10, 1)));
  // Three stores leave two rows, one for chunk 0 and one for chunk 1. Their windows, 0 to 6 and 4
  // to 10, may overlap.
  EXPECT_EQ(count("SELECT count(*) FROM video_moment_embeddings WHERE asset_id = $1", {video}), 2);
  // Chunk 0 now has the time 6 of the second store and not the 0 of the first.
  EXPECT_EQ(count("SELECT count(*) FROM video_moment_embeddings WHERE chunk_ordinal = 0 AND "
                  "representative_seconds = 6"),
            1);

  // A replaced original: the old one's moments are never stored for it.
  Uuid replaced = make_asset(space, source, video_spec);
  const std::string old_blob = blob_of(replaced);
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('d', 64))");
  sql("UPDATE assets SET original_blob_hash = repeat('d', 64) WHERE asset_id = $1", {replaced});
  auto stale = moment(replaced, 0, 6, 3);
  // moment() has just filled in the new hash, so the old one is put back by hand to make the
  // record outdated.
  stale.source_blob = old_blob;
  auto refused_stale = store_moment(stale);
  ASSERT_FALSE(refused_stale);
  EXPECT_EQ(refused_stale.error().code(), DbErrorCode::InvalidSemanticEmbedding);
}

TEST_F(SemanticEmbeddingsTest, RankingOrdersVisibleAssetsByCosineDistance) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/photos");
  Uuid profile = semantic_profile(space);
  Uuid near = make_asset(space, source);
  Uuid far = make_asset(space, source);
  // The trashed and missing assets get the very vector that is searched for, so they would lead
  // the ranking if visibility were not checked.
  Uuid trashed = make_asset(space, source, {.trashed = true});
  Uuid missing = make_asset(space, source, {.file_state = "missing"});
  ASSERT_TRUE(store(near, space, profile, unit_vector(0, 0.0F)));
  ASSERT_TRUE(store(far, space, profile, unit_vector(5, 0.5F)));
  ASSERT_TRUE(store(trashed, space, profile, unit_vector(0)));
  ASSERT_TRUE(store(missing, space, profile, unit_vector(0)));

  auto hits = rank(space, profile, unit_vector(0));
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits[0].asset_id, near);
  EXPECT_NEAR(hits[0].similarity, 1.0, 1e-5);
  EXPECT_EQ(hits[1].asset_id, far);
  // The query lies along axis 0, so the similarity is that component of the far vector: 0.5 /
  // sqrt(1.25), about 0.447.
  EXPECT_NEAR(hits[1].similarity, 0.5 / std::sqrt(1.25), 1e-4);

  // Of the similarities 1.0 and 0.447, a threshold of 0.9 keeps the first.
  EXPECT_EQ(rank(space, profile, unit_vector(0), 0.9).size(), 1U) << "threshold";
  EXPECT_EQ(rank(space, profile, unit_vector(0), 0.0, 1).size(), 1U) << "limit";
  // The other library holds no files, so restricting the search to it leaves nothing, although the
  // space and profile match.
  EXPECT_TRUE(rank(space, profile, unit_vector(0), 0.0, 10, make_library(space, "Other")).empty()) << "library";
  EXPECT_TRUE(rank(make_space(), profile, unit_vector(0)).empty()) << "other space";

  // Equal distances come back by asset id.
  Uuid twin = make_asset(space, source);
  // The twin shares its vector with near, so both have the same distance and the id must decide.
  // Ids are random, hence the test compares the two and does not expect a given one first.
  ASSERT_TRUE(store(twin, space, profile, unit_vector(0)));
  auto tied = rank(space, profile, unit_vector(0));
  ASSERT_GE(tied.size(), 2U);
  EXPECT_LT(tied[0].asset_id.to_string(), tied[1].asset_id.to_string());

  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  // A query vector that is not of unit length is an error and not an empty result.
  auto refused = rank_semantic_assets(**conn, {space, profile, std::vector<float>(768, 1.0F), 5, 0.0, 1, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), DbErrorCode::InvalidSemanticSearch);
}

TEST_F(SemanticEmbeddingsTest, RankingOf10kVectorsUsesTheHnswIndex) {
  Uuid space = make_space();
  Uuid profile = semantic_profile(space);
  // The hashes derive from 'v1' to 'v10000', so the insert of assets can compute the same values
  // again and point to existing blobs.
  sql("INSERT INTO blobs (blob_hash) SELECT encode(sha256(('v' || g)::bytea), 'hex') FROM generate_series(1, 10000) g");
  sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind, timeline_at) SELECT gen_random_uuid(), "
      "$1, encode(sha256(('v' || g)::bytea), 'hex'), 'image', now() FROM generate_series(1, 10000) g",
      {space});
  // Building the index once over the stored vectors is much faster than
  // growing it row by row; it is rebuilt from the catalog's own definition.
  const auto definition =
      sql("SELECT indexdef FROM pg_indexes WHERE indexname = 'asset_visual_embeddings_semantic_768_hnsw_idx'");
  ASSERT_EQ(definition.size(), 1U);
  // The definition must be read before the drop, since the index's entry in pg_indexes goes with
  // it.
  const std::string create_index = definition[0].get<std::string>("indexdef").value_or("");
  sql("DROP INDEX asset_visual_embeddings_semantic_768_hnsw_idx");
  // The inner WHERE looks always true but ties the subquery to the row of a. Without it PostgreSQL
  // could evaluate the subquery once and give all assets the same vector. The vectors are not
  // scaled to unit length, which cosine distance does not need.
  sql("INSERT INTO asset_visual_embeddings (asset_id, space_id, model_profile_id, source_blob_hash, embedding) "
      "SELECT a.asset_id, a.space_id, $2, a.original_blob_hash, (SELECT array_agg(random() - 0.5) FROM "
      "generate_series(1, 768) WHERE a.asset_id IS NOT NULL)::vector FROM assets a WHERE a.space_id = $1",
      {space, profile});
  Uuid source = make_source(space, "/photos");
  // Each asset gets a discovered file and a link to it, like a normally imported one. The path is
  // built from the asset id in both inserts, so the rows match.
  sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
      "state) SELECT $1, a.asset_id::text || '.jpg', 1000, 5, 'discovered' FROM assets a WHERE a.space_id = $2",
      {source, space});
  sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) SELECT $1, a.asset_id::text || '.jpg', "
      "a.asset_id FROM assets a WHERE a.space_id = $2",
      {source, space});
  // An HNSW build is much faster while the graph fits in this memory. The setting belongs to the
  // session, so it has to come before the index is created.
  sql("SET maintenance_work_mem = '512MB'");
  sql(create_index);
  // Fresh statistics let the planner weigh the 10,000 rows as they are; after a bulk load it could
  // otherwise choose from outdated estimates.
  sql("ANALYZE");
  EXPECT_EQ(count("SELECT count(*) FROM asset_visual_embeddings WHERE space_id = $1", {space}), 10000);

  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  auto tx = Transaction::begin(**conn);
  ASSERT_TRUE(tx);
  // The ranking is prepared in the same transaction as the query and with the same 500 that is
  // bound below, so the plan is the one a search of that size would get.
  ASSERT_TRUE(prepare_semantic_ranking(**tx, 500));
  // EXPLAIN plans the statement without running it. The empty library at the end stands for a
  // search over the whole space.
  auto plan = (*tx)->query("EXPLAIN " + semantic_asset_ranking_statement(768),
                           {space, profile, vector_literal(unit_vector(7)), std::int64_t{500}, 0.08,
                            std::int64_t{100}, std::optional<Uuid>{}});
  ASSERT_TRUE(plan) << plan.error().message();
  std::string text;
  // PostgreSQL returns a plan as one row per line, so the lines are joined before the index name
  // is searched for. The joined text is also printed if the check fails.
  for (const auto& row : *plan) text += row.get<std::string>("QUERY PLAN").value_or("") + "\n";
  EXPECT_NE(text.find("asset_visual_embeddings_semantic_768_hnsw_idx"), std::string::npos) << text;
}

}  // namespace
}  // namespace ambrisa::db::catalog
