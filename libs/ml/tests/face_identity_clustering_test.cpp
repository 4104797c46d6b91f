/*
 * Tests the grouping of face embeddings into persons with vectors built so that their dot products
 * are known in advance. The first tests cover input checks and the grouping rules through the
 * public function. The next compare the similarity graph and the packed dot products with slow,
 * plain versions, and require equal results for different thread counts and input orders. The last
 * ones read the thresholds from environment variables and pass them on to the same range check.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../src/face_identity_clustering_internal.hpp"
#include "ambrisa/ml/face_identity_clustering.hpp"

namespace ambrisa::ml {
namespace {

const platform::Uuid kProfile = *platform::Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");
const platform::Uuid kSpace = *platform::Uuid::parse("2b0c3a52-52c4-4a55-9b07-6bd1c1b2b0a1");
const platform::Uuid kOtherSpace = *platform::Uuid::parse("9f1e8a1c-0d52-4f2d-8a3e-5d0c7a1b2c3d");

// Shared by the policy test and the environment test, because both end in the same range check.
const std::string kRangeMessage =
    "face identity input is invalid: Tev face clustering policy is outside its supported range";

// Scales to length 1, so that a dot product of two results is their cosine similarity, and fills
// missing dimensions with zeros. The input must have a nonzero value and at most
// kIdentityDimensions entries; zeros alone would divide by zero.
std::vector<float> unit(std::vector<double> v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  std::vector<float> out(kIdentityDimensions, 0.0F);
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = static_cast<float>(v[k] / std::sqrt(sum));
  return out;
}

// Every field passes validation, so a test can spoil a single field and know which check it meets.
FaceIdentityEmbedding record(std::string id, std::vector<float> embedding, platform::Uuid space = kSpace) {
  FaceIdentityEmbedding r;
  r.face_instance_id = std::move(id);
  r.source_blob_hash = std::string(64, 'a');
  r.aligned_input_sha256 = std::string(64, 'b');
  r.embedding = std::move(embedding);
  r.space_id = space;
  r.identity_profile_id = kProfile;
  return r;
}

// Faces of one person on axis `person` with their own axis each: two faces of
// the person with strengths a and b have dot product sqrt(a * b).
class People {
 public:
  // The squares of the two entries add up to 1, so the vector already has unit length. Two faces
  // share only the person axis: with strength 0.8 each, their similarity is 0.8. Faces to be
  // compared must come from the same object, since two objects would hand out the same own axes.
  FaceIdentityEmbedding face(std::string id, std::size_t person, double strength) {
    std::vector<double> v(kIdentityDimensions, 0.0);
    v[person] = std::sqrt(strength);
    v[next_own_axis_++] = std::sqrt(1.0 - strength);
    return record(std::move(id), unit(std::move(v)));
  }

 private:
  // Persons use the axes below 64 and own axes start here and are not reused. One object can
  // therefore make kIdentityDimensions - 64 faces before the index leaves the vector.
  std::size_t next_own_axis_ = 64;
};

// A failure is recorded and an empty result returned, so the caller's own checks still run and
// never read a missing value.
FaceIdentityClusters cluster(const std::vector<FaceIdentityEmbedding>& records, FaceTevPolicy policy = {},
                             unsigned threads = 1) {
  auto result = cluster_face_identities(records, kProfile, policy, {threads});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : FaceIdentityClusters{};
}

using Ids = std::vector<std::string>;

std::vector<Ids> member_lists(const FaceIdentityClusters& result) {
  std::vector<Ids> out;
  for (const auto& c : result.clusters) out.push_back(c.face_instance_ids);
  return out;
}

// The accepted range is 0 <= border <= similarity <= core <= 1 with finite values, 1 to 256
// neighbours and at least one photo. Equal thresholds are allowed, as the cases with all ones and
// all zeros show.
TEST(FaceIdentityClustering, PolicyRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    FaceTevPolicy policy;
    bool accepted;
  } cases[] = {
      {"defaults", {}, true},
      {"all similarities 1", {1.0F, 1.0F, 1.0F, 80, 3}, true},
      {"all similarities 0", {0.0F, 0.0F, 0.0F, 1, 1}, true},
      {"256 neighbours", {0.58F, 0.7F, 0.58F, 256, 3}, true},
      {"border above similarity", {0.58F, 0.7F, 0.6F, 80, 3}, false},
      {"core below similarity", {0.58F, 0.5F, 0.58F, 80, 3}, false},
      {"0 neighbours", {0.58F, 0.7F, 0.58F, 0, 3}, false},
      {"257 neighbours", {0.58F, 0.7F, 0.58F, 257, 3}, false},
      {"0 photos", {0.58F, 0.7F, 0.58F, 80, 0}, false},
      {"similarity above core 0.7", {0.75F, 0.7F, 0.58F, 80, 3}, false},
      {"negative similarity and border", {-0.1F, 0.7F, -0.1F, 80, 3}, false},
      {"core above 1", {0.58F, 1.01F, 0.58F, 80, 3}, false},
      {"not a number", {nan, 0.7F, 0.58F, 80, 3}, false},
      {"infinite core", {0.58F, std::numeric_limits<float>::infinity(), 0.58F, 80, 3}, false},
  };
  for (const auto& c : cases) {
    // With no records, only the policy can be the reason for a refusal.
    const auto result = cluster_face_identities({}, kProfile, c.policy);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_TRUE(result->clusters.empty() && result->unassigned.empty() && result->compared_pairs == 0) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), kRangeMessage) << c.name;
    }
  }
}

// The order is the policy, then each record in input order, then mixed Spaces, then duplicate ids.
// Callers see only the first problem, so moving a check changes the error they get.
TEST(FaceIdentityClustering, ErrorsComeInTheirOrder) {
  People people;
  auto good = [&](std::string id, platform::Uuid space = kSpace) {
    auto r = people.face(std::move(id), 0, 0.8);
    r.space_id = space;
    return r;
  };
  auto bad_digest = good("z:1");
  // 63 characters instead of 64 make the digest malformed.
  bad_digest.aligned_input_sha256.pop_back();
  auto other_profile = good("z:2");
  other_profile.identity_profile_id = kSpace;

  struct Case {
    const char* name;
    std::vector<FaceIdentityEmbedding> records;
    FaceTevPolicy policy;
    MlErrorKind kind;
    std::string message;
  } cases[] = {
      {"policy before records", {bad_digest}, {0.58F, 0.7F, 0.6F, 80, 3}, MlErrorKind::FaceIdentityInputInvalid,
       kRangeMessage},
      {"first bad record in input order",
       {good("a:0"), bad_digest, other_profile},
       {},
       MlErrorKind::FaceIdentityEmbeddingInvalid,
       "face identity embedding is invalid: aligned input digest is malformed"},
      {"other identity profile",
       {other_profile, bad_digest},
       {},
       MlErrorKind::FaceIdentityProfileMismatch,
       "face identity profile does not match the face detection profile"},
      {"mixed spaces before duplicates",
       {good("a:0"), good("a:0"), good("b:0", kOtherSpace)},
       {},
       MlErrorKind::FaceClusteringMixedSpaces,
       "face identity clustering cannot mix Spaces"},
      {"duplicate id",
       {good("a:0"), good("b:0"), good("a:0")},
       {},
       MlErrorKind::FaceIdentityInputInvalid,
       "face identity input is invalid: face identity input contains a duplicate face instance id"},
  };
  // Cases two and three hold the same two bad records in opposite order and get different errors,
  // so one record is checked completely before the next.
  for (const auto& c : cases) {
    const auto result = cluster_face_identities(c.records, kProfile, c.policy);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// This overload takes the expected profile id from the engine's manifest. The runtime and model
// paths are empty, since clustering only needs the id.
TEST(FaceIdentityClustering, TheEngineNamesTheProfile) {
  People people;
  const std::vector<FaceIdentityEmbedding> records = {people.face("a:0", 0, 0.8), people.face("b:0", 0, 0.8),
                                                      people.face("c:0", 0, 0.8)};
  const FaceIdentityEngine engine({{kProfile, "face_identity_embedding", "1", {}}, kSpace}, {}, {}, "input.1", "683",
                                  kBuffaloInputLayout);
  const auto result = cluster_face_identities(records, engine, {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->clusters.size(), 1U);
  // The records are unchanged and only the engine's id differs, so the refusal comes from that
  // comparison.
  const FaceIdentityEngine other({{kOtherSpace, "face_identity_embedding", "1", {}}, kSpace}, {}, {}, "input.1", "683",
                                 kBuffaloInputLayout);
  const auto refused = cluster_face_identities(records, other, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlErrorKind::FaceIdentityProfileMismatch);
}

TEST(FaceIdentityClustering, SmallInputs) {
  People people;
  const auto none = cluster({});
  EXPECT_TRUE(none.clusters.empty() && none.unassigned.empty());
  EXPECT_EQ(none.compared_pairs, 0U);

  // A single face is reported as unassigned and not dropped: each input face has to appear
  // somewhere in the result.
  const auto one = cluster({people.face("a:0", 0, 0.8)});
  EXPECT_TRUE(one.clusters.empty());
  EXPECT_EQ(one.unassigned, Ids{"a:0"});
  EXPECT_EQ(one.compared_pairs, 0U);
}

// All pairs match at 0.8, above the core similarity of 0.7. The input order is c, a, b, while
// members and unassigned ids come back sorted. Three faces make 3 * 2 / 2 = 3 compared pairs.
TEST(FaceIdentityClustering, ThreePhotosMakeOnePersonTwoDoNot) {
  People people;
  const std::vector<FaceIdentityEmbedding> three = {people.face("c:0", 0, 0.8), people.face("a:0", 0, 0.8),
                                                    people.face("b:0", 0, 0.8)};
  const auto result = cluster(three);
  ASSERT_EQ(result.clusters.size(), 1U);
  EXPECT_EQ(result.clusters[0].face_instance_ids, (Ids{"a:0", "b:0", "c:0"}));
  EXPECT_EQ(result.clusters[0].space_id, kSpace);
  EXPECT_EQ(result.clusters[0].identity_profile_id, kProfile);
  EXPECT_TRUE(result.unassigned.empty());
  EXPECT_EQ(result.compared_pairs, 3U);

  const auto two = cluster({three[0], three[1]});
  EXPECT_TRUE(two.clusters.empty());
  EXPECT_EQ(two.unassigned, (Ids{"a:0", "c:0"}));

  // Four photos are needed when min_photos is 4; min_photos 1 still needs three.
  EXPECT_TRUE(cluster(three, {0.58F, 0.7F, 0.58F, 80, 4}).clusters.empty());
  // A core face needs matches in two other photos, so three photos remain the minimum even when
  // the policy asks for one.
  EXPECT_EQ(cluster(three, {0.58F, 0.7F, 0.58F, 80, 1}).clusters.size(), 1U);
  EXPECT_TRUE(cluster({three[0], three[1]}, {0.58F, 0.7F, 0.58F, 80, 1}).clusters.empty());
}

TEST(FaceIdentityClustering, FacesOfOneZevirAreNeverLinked) {
  // Three identical faces in one photo: counted as pairs, never linked.
  People people;
  // One embedding is used for all records, so each pair has a similarity of about 1 and only the
  // ids can keep faces apart.
  const auto face = people.face("x", 0, 0.9);
  std::vector<FaceIdentityEmbedding> records;
  // The part before ':' names the zevir, so these three ids belong to one.
  for (const char* id : {"a:0", "a:1", "a:2"}) records.push_back(record(id, face.embedding));
  const auto result = cluster(records);
  EXPECT_TRUE(result.clusters.empty());
  EXPECT_EQ(result.unassigned, (Ids{"a:0", "a:1", "a:2"}));
  EXPECT_EQ(result.compared_pairs, 3U);

  // Ids without ':' name their zevir whole: the same vectors in three photos cluster.
  const auto photos = cluster({record("a", face.embedding), record("b", face.embedding), record("c", face.embedding)});
  EXPECT_EQ(member_lists(photos), (std::vector<Ids>{{"a", "b", "c"}}));
}

TEST(FaceIdentityClustering, OneFacePerZevirInACluster) {
  // a:2 is the same person as a:1 but a weaker match; a keeps a:1.
  People people;
  // a:2 matches the others at sqrt(0.64 * 0.8) = 0.716, which is above the core similarity. It is
  // strong enough on its own and is left out only because a:1 matches better.
  const auto result = cluster({people.face("a:1", 0, 0.8), people.face("a:2", 0, 0.64), people.face("b:0", 0, 0.8),
                               people.face("c:0", 0, 0.8), people.face("d:0", 0, 0.8)});
  EXPECT_EQ(member_lists(result), (std::vector<Ids>{{"a:1", "b:0", "c:0", "d:0"}}));
  EXPECT_EQ(result.unassigned, Ids{"a:2"});
}

TEST(FaceIdentityClustering, BorderFacesNeedSupportAndCannotOutnumberTheCore) {
  // Core faces match each other at 0.8; a border face matches each core face
  // at 0.62 (>= border similarity, < core similarity) and the others at 0.48.
  auto build = [](int border_faces, std::size_t core_faces) {
    People people;
    std::vector<FaceIdentityEmbedding> records;
    for (std::size_t i = 0; i < core_faces; ++i) {
      records.push_back(people.face("core" + std::to_string(i), 0, 0.8));
    }
    for (int i = 0; i < border_faces; ++i) {
      // The strength is 0.3844 / 0.8 = 0.4805. With a core face this gives sqrt(0.4805 * 0.8) =
      // 0.62, and two border faces give 0.4805, which is below 0.58, so they cannot link to each
      // other.
      records.push_back(people.face("edge" + std::to_string(i), 0, 0.62 * 0.62 / 0.8));
    }
    return records;
  };
  EXPECT_EQ(member_lists(cluster(build(1, 3))), (std::vector<Ids>{{"core0", "core1", "core2", "edge0"}}));
  EXPECT_EQ(member_lists(cluster(build(3, 3))).at(0).size(), 6U);  // 3 core of 6: 2 * 3 >= 6
  // 2 * 3 is less than 7, so the whole group is given up, core faces included; it is not cut down
  // to a size that would pass.
  const auto outnumbered = cluster(build(4, 3));                     // 3 core of 7
  EXPECT_TRUE(outnumbered.clusters.empty());
  EXPECT_EQ(outnumbered.unassigned.size(), 7U);

  // With one core face only (one other matching photo each), no face is core.
  EXPECT_TRUE(cluster(build(3, 2)).clusters.empty());
}

// A few thousand faces of a few hundred people, with noise, several faces in
// some photos and strangers: many clusters, ties and unassigned faces.
std::vector<FaceIdentityEmbedding> crowd(std::size_t people_count, std::size_t faces, unsigned seed) {
  // A fixed seed repeats the same crowd in each run. The standard does not fix the output of the
  // distributions, so another library may produce other faces; the tests therefore compare results
  // with each other or with loose bounds.
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> centres(people_count, std::vector<double>(kIdentityDimensions));
  for (auto& c : centres) {
    for (double& x : c) x = normal(random);
  }
  std::vector<FaceIdentityEmbedding> records;
  std::uniform_int_distribution<std::size_t> pick_person(0, people_count - 1);
  std::uniform_real_distribution<double> noise_level(0.3, 1.1);
  for (std::size_t f = 0; f < faces; ++f) {
    const auto& centre = centres[pick_person(random)];
    const double noise = noise_level(random);
    std::vector<double> v(kIdentityDimensions);
    // For noise levels a and b, two faces of one person have a similarity near 1 / sqrt((1 + a *
    // a) * (1 + b * b)): about 0.92 at 0.3 and about 0.45 at 1.1. The faces thus fall on both
    // sides of the thresholds.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = centre[k] + noise * normal(random);
    // Every fifth photo holds two faces.
    const std::size_t photo = f - f / 5;
    records.push_back(record("p" + std::to_string(photo) + ":" + std::to_string(f), unit(v)));
  }
  // Exact copies make equal weights and equal label sums.
  for (std::size_t f = 0; f < 40 && f * 7 < faces; ++f) {
    // Each copy gets a photo of its own, so it can link to its original. The copy is a separate
    // object because push_back may move the records.
    auto copy = records[f * 7];
    copy.face_instance_id = "copy" + std::to_string(f) + ":0";
    records.push_back(copy);
  }
  return records;
}

TEST(FaceIdentityClustering, SameResultForEveryThreadCountAndInputOrder) {
  auto records = crowd(300, 3000, 7);
  const auto single = cluster(records, {}, 1);
  // Both kinds of outcome must be plentiful, or the comparisons below would prove little.
  EXPECT_GT(single.clusters.size(), 100U);
  EXPECT_GT(single.unassigned.size(), 100U);
  // 3000 faces and 40 copies give 3040 * 3039 / 2 = 4619280 pairs, including those within one
  // photo. The 64-bit operand keeps the product from overflowing a narrower type.
  EXPECT_EQ(single.compared_pairs, std::uint64_t{3040} * 3039 / 2);
  for (unsigned threads : {16U, 3U}) {
    const auto threaded = cluster(records, {}, threads);
    EXPECT_EQ(member_lists(threaded), member_lists(single)) << threads << " threads";
    EXPECT_EQ(threaded.unassigned, single.unassigned) << threads << " threads";
  }
  // Shuffling changes the input position of each face, so any tie settled by position instead of
  // by id would show here.
  std::shuffle(records.begin(), records.end(), std::mt19937(11));
  const auto shuffled = cluster(records, {}, 16);
  EXPECT_EQ(member_lists(shuffled), member_lists(single));
  EXPECT_EQ(shuffled.unassigned, single.unassigned);
}

// The graph built literally: pairs in order, each list re-sorted and cut after
// every addition.
std::vector<std::vector<face_clustering::Neighbour>> reference_graph(const face_clustering::FaceMatrix& faces,
                                                                     const std::vector<std::uint32_t>& zevir,
                                                                     float similarity, std::uint32_t keep) {
  std::vector<std::vector<face_clustering::Neighbour>> lists(faces.rows);
  auto add = [&](std::size_t node, face_clustering::Neighbour n) {
    auto& list = lists[node];
    list.push_back(n);
    // Heavier links come first and equal weights go by the lower node number. Without the second
    // rule, copies with equal weights could make the cut arbitrary.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.node < b.node;
    });
    // One entry is added at a time, so removing the last one is enough to restore the limit.
    if (list.size() > keep) list.pop_back();
  };
  for (std::size_t i = 0; i < faces.rows; ++i) {
    for (std::size_t j = i + 1; j < faces.rows; ++j) {
      if (zevir[i] == zevir[j]) continue;
      const float s = face_clustering::dot(faces.row(i), faces.row(j), faces.dims);
      if (s < similarity) continue;
      // The weight is the square of the similarity. The link is offered to both ends, but each
      // list is cut by itself, so one end may keep a link that the other has dropped.
      add(i, {static_cast<std::uint32_t>(j), s * s});
      add(j, {static_cast<std::uint32_t>(i), s * s});
    }
  }
  return lists;
}

TEST(FaceIdentityClustering, GraphKeepsTheBestNeighboursOfEveryPair) {
  // The sizes include an empty graph and small ones, and the copies that crowd adds raise the row
  // counts: 9 faces become 11 rows, and 300 become 340.
  for (std::size_t n : {0U, 1U, 2U, 9U, 70U, 131U, 300U}) {
    const auto records = crowd(6, n, static_cast<unsigned>(n));
    face_clustering::FaceMatrix faces{records.size(), kIdentityDimensions, {}};
    std::vector<std::uint32_t> zevir;
    for (std::size_t i = 0; i < records.size(); ++i) {
      faces.values.insert(faces.values.end(), records[i].embedding.begin(), records[i].embedding.end());
      // Groups of three neighbouring rows count as one photo here, whatever their ids say, so
      // same-photo pairs occur in each of the larger inputs.
      zevir.push_back(static_cast<std::uint32_t>(i / 3));
    }
    // A low threshold and only five neighbours make the lists overflow in the larger inputs, so
    // the cut is really exercised.
    const auto expected = reference_graph(faces, zevir, 0.3F, 5);
    for (unsigned threads : {1U, 3U, 16U}) {
      const auto graph = face_clustering::build_similarity_graph(faces, zevir, 0.3F, 5, threads);
      // Node i's neighbours lie between offsets i and i + 1, so one more offset than rows is
      // needed, even for an empty graph.
      ASSERT_EQ(graph.offsets.size(), faces.rows + 1);
      for (std::size_t i = 0; i < faces.rows; ++i) {
        const std::vector<face_clustering::Neighbour> got(graph.begin(i), graph.end(i));
        ASSERT_EQ(got.size(), expected[i].size()) << n << " faces, node " << i << ", " << threads << " threads";
        for (std::size_t k = 0; k < got.size(); ++k) {
          EXPECT_EQ(got[k].node, expected[i][k].node) << n << " faces, node " << i;
          // The weights must be equal to the last bit. A tiny difference could change the order of
          // near ties and so the neighbours that survive the cut.
          EXPECT_EQ(got[k].weight, expected[i][k].weight) << n << " faces, node " << i;
        }
      }
    }
  }
}

TEST(FaceIdentityClustering, ManyAtATimeDotProductsEqualPlainOnes) {
  const auto records = crowd(5, 77, 3);
  face_clustering::FaceMatrix faces{records.size(), kIdentityDimensions, {}};
  for (const auto& r : records) faces.values.insert(faces.values.end(), r.embedding.begin(), r.embedding.end());
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> columns;
  // 5 and 77 have no common factor, so this picks 37 different rows out of order. The columns run
  // backwards, so a kernel that ignored either index list would fail.
  for (std::uint32_t i = 0; i < 37; ++i) rows.push_back((i * 5) % 77);
  for (std::uint32_t i = 0; i < 77; ++i) columns.push_back(76 - i);
  std::vector<float> dots;
  // The results are stored row by row, with the column count as the stride. Both counts are odd,
  // so blocks of an even width leave a remainder to handle.
  face_clustering::dot_rows(faces, rows, face_clustering::pack_faces(faces, columns), dots);
  ASSERT_EQ(dots.size(), rows.size() * columns.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const float plain = face_clustering::dot(faces.row(rows[r]), faces.row(columns[c]), kIdentityDimensions);
      // Exact equality is required so that a pair close to a threshold gets the same decision from
      // either routine.
      ASSERT_EQ(dots[r * columns.size() + c], plain) << r << ", " << c;
    }
  }
}

TEST(FaceIdentityClustering, LargeGroupsKeepTheirRules) {
  // 150 photos of one person (packed core checks), one of them with a second,
  // weaker face, and 100 border faces, too many for a 150-face core.
  People people;
  std::vector<FaceIdentityEmbedding> records;
  Ids expected;
  for (int i = 0; i < 150; ++i) {
    // Starting at 1000 gives all ids four digits, so their text order equals their numeric order
    // and the expected list is already sorted.
    records.push_back(people.face("p" + std::to_string(1000 + i) + ":0", 0, 0.8));
    expected.push_back(records.back().face_instance_id);
  }
  // The same photo as p1000:0 and still above the core similarity at 0.716, so the rule of one
  // face per photo has to remove it.
  records.push_back(people.face("p1000:1", 0, 0.64));
  EXPECT_EQ(member_lists(cluster(records, {}, 4)), std::vector<Ids>{expected});
  // 151 border faces against 150 core faces: 2 * 150 = 300 is less than 301, so the group fails by
  // a single face.
  for (int i = 0; i < 151; ++i) records.push_back(people.face("edge" + std::to_string(i), 0, 0.62 * 0.62 / 0.8));
  EXPECT_TRUE(cluster(records, {}, 4).clusters.empty());
}

class FaceTevSettings : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. Clearing before and after each test keeps
  // inherited values out and prevents these from reaching other tests.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    unsetenv("AMBRISA_FACE_TEV_SIMILARITY");
    unsetenv("AMBRISA_FACE_TEV_BORDER_SIMILARITY");
  }
  static void set(const char* name, const char* value) {
    // A null value leaves the variable unset, which relies on clear having run before.
    if (value != nullptr) setenv(name, value, 1);
  }
};

// The whole text must be a number: a trailing space or a decimal comma is refused, while a leading
// plus or an exponent is fine. An empty value is an error, unlike an unset one. When both
// variables are bad, the similarity is reported.
TEST_F(FaceTevSettings, ReadFromTheEnvironment) {
  struct Case {
    const char* similarity;  // nullptr: unset
    const char* border;
    std::optional<std::pair<float, float>> values;
    std::string error;
  } cases[] = {
      {nullptr, nullptr, std::pair{0.58F, 0.58F}, ""},
      {"0.6", "0.5", std::pair{0.6F, 0.5F}, ""},
      {"+.5", "5e-1", std::pair{0.5F, 0.5F}, ""},
      {"\xff\xfe", nullptr, std::pair{0.58F, 0.58F}, ""},  // not UTF-8: the default
      {"abc", "also bad", std::nullopt, "AMBRISA_FACE_TEV_SIMILARITY is invalid: invalid float literal"},
      {"0.6 ", nullptr, std::nullopt, "AMBRISA_FACE_TEV_SIMILARITY is invalid: invalid float literal"},
      {"", nullptr, std::nullopt, "AMBRISA_FACE_TEV_SIMILARITY is invalid: cannot parse float from empty string"},
      {nullptr, "0,5", std::nullopt, "AMBRISA_FACE_TEV_BORDER_SIMILARITY is invalid: invalid float literal"},
  };
  for (const auto& c : cases) {
    // Without this, a null value would keep the setting of the previous case.
    clear();
    set("AMBRISA_FACE_TEV_SIMILARITY", c.similarity);
    set("AMBRISA_FACE_TEV_BORDER_SIMILARITY", c.border);
    const auto policy = face_tev_policy_from_environment();
    const std::string name = c.similarity ? c.similarity : "(unset)";
    if (c.values) {
      ASSERT_TRUE(policy) << name << ": " << policy.error();
      EXPECT_EQ(policy->similarity, c.values->first) << name;
      EXPECT_EQ(policy->border_similarity, c.values->second) << name;
      // Only the two similarities come from the environment; the other fields keep their defaults.
      EXPECT_EQ(policy->core_similarity, 0.7F);
      EXPECT_EQ(policy->max_neighbours, 80U);
      EXPECT_EQ(policy->min_photos, 3U);
    } else {
      ASSERT_FALSE(policy) << name;
      EXPECT_EQ(policy.error(), c.error) << name;
    }
  }
}

// Reading checks only that the text is a number. 0.75 lies above the core similarity of 0.7, a
// border of 0.6 above the default similarity of 0.58, and 1e60 is too large for a float; all of
// these parse, and the clustering must refuse them.
TEST_F(FaceTevSettings, ParsedValuesOutsideTheRangeAreRefusedByTheClustering) {
  struct Case {
    const char* similarity;
    const char* border;
  } cases[] = {{"0.75", nullptr}, {nullptr, "0.6"}, {"nan", nullptr}, {"1e60", nullptr}};
  for (const auto& c : cases) {
    clear();
    set("AMBRISA_FACE_TEV_SIMILARITY", c.similarity);
    set("AMBRISA_FACE_TEV_BORDER_SIMILARITY", c.border);
    const auto policy = face_tev_policy_from_environment();
    ASSERT_TRUE(policy) << policy.error();
    // There are no records, so the refusal can only come from the policy that was read.
    const auto result = cluster_face_identities({}, kProfile, *policy);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kRangeMessage);
  }
}

}  // namespace
}  // namespace ambrisa::ml
