/*
 * Regroups the pet detections of one space and identity profile into pets. group_detections reads
 * the embeddings and their nearest neighbours, lets the clustering code form groups and checks the
 * result, all before the transaction starts. Inside the transaction each cluster is first matched
 * to an existing pet or given a new id, then the old model memberships are deleted, and then pets
 * and memberships are written, with manual corrections taking precedence over the model. That
 * order matters because the matching reads the memberships that are deleted next. At the end each
 * pet's active flag is recomputed from its memberships.
 */
#include "ambrisa/db/catalog/pet_identities.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "ambrisa/curation/pet_clustering.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::db::catalog {
namespace {

namespace db = ambrisa::db;
namespace curation = ambrisa::curation;
using ambrisa::platform::Uuid;

// Identifies a stored detection. The defaulted comparison goes field by field, which gives the
// ordering that std::set needs in group_detections.
struct DetectionKey {
  Uuid asset_id;
  Uuid detector_profile_id;
  std::int16_t detection_index = 0;
  friend auto operator<=>(const DetectionKey&, const DetectionKey&) = default;
};

// One group to be written as a pet. group_detections fills it with at least one member, and
// write_cluster relies on that when it takes the first.
struct ModelCluster {
  std::string species;
  std::vector<DetectionKey> members;
};

std::string projection_error() { return db::DbError(db::DbErrorCode::InvalidPetProjection).message(); }
std::string db_text(const db::DbError& error) { return error.message(); }

// pgvector's text form "[a,b,...]" back into floats.
std::optional<std::vector<float>> read_vector_text(const std::string& text) {
  // The brackets are required, and "[]" gives an empty vector. from_chars skips no leading spaces,
  // so "[1, 2]" is refused while "[1,2]" gives 1 and 2.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<float> out;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  while (p < end) {
    float value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc{}) return std::nullopt;
    out.push_back(value);
    p = next;
    if (p < end) {
      if (*p != ',') return std::nullopt;
      ++p;
    }
  }
  return out;
}

// Must give the same text as left_id and right_id in kNeighbours, because the neighbour pairs
// refer to the candidates by this string.
std::string candidate_key(const Uuid& asset, std::int16_t index) { return asset.to_string() + ":" + std::to_string(index); }

// A digest of the exact set of members. Their texts are sorted first, so the order in which
// clustering returned them does not matter: members B, A and A, B both hash "A|B". Adding or
// removing one member changes the key.
std::string cluster_key(const std::vector<DetectionKey>& members) {
  std::vector<std::string> texts;
  for (const auto& m : members) {
    texts.push_back(m.asset_id.to_string() + ":" + m.detector_profile_id.to_string() + ":" +
                    std::to_string(m.detection_index));
  }
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '|';
    joined += texts[i];
  }
  ambrisa::platform::Sha256 digest;
  digest.update(joined);
  return digest.hex();
}

// The members as three parallel array literals: assets, detector profiles, indexes.
struct MemberArrays {
  std::string assets = "{";
  std::string detectors = "{";
  std::string indexes = "{";
};
// Position i in all three arrays describes the same member, as unnest() in the queries puts the
// arrays back together row by row.
MemberArrays member_arrays(const std::vector<DetectionKey>& members) {
  MemberArrays out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const char* sep = i ? "," : "";
    out.assets += sep + members[i].asset_id.to_string();
    out.detectors += sep + members[i].detector_profile_id.to_string();
    out.indexes += sep + std::to_string(members[i].detection_index);
  }
  out.assets += '}';
  out.detectors += '}';
  out.indexes += '}';
  return out;
}

// Detections without an embedding cannot be compared and are left out. The fixed order gives the
// clustering code the same input order on each run over the same rows.
constexpr std::string_view kDetections =
    "SELECT asset_id, detector_profile_id, detection_index, species, embedding::text AS vector_text "
    "FROM asset_pet_detections WHERE space_id = $1 AND identity_profile_id = $2 AND embedding IS NOT NULL "
    "ORDER BY asset_id, detector_profile_id, detection_index";
// The neighbour search repeats the expression and predicate of the detections'
// nearest-neighbour index so that the index serves it.
constexpr std::string_view kNeighbours =
    "SELECT left_pet.asset_id::text || ':' || left_pet.detection_index::text AS left_id, "
    "nearest.right_id, nearest.similarity FROM asset_pet_detections left_pet "
    "CROSS JOIN LATERAL (SELECT right_pet.asset_id::text || ':' || right_pet.detection_index::text AS right_id, "
    "(1 - (right_pet.embedding::vector(512) <=> left_pet.embedding::vector(512)))::real AS similarity "
    "FROM asset_pet_detections right_pet WHERE right_pet.space_id = $1 AND right_pet.identity_profile_id = $2 "
    "AND right_pet.species = left_pet.species AND right_pet.embedding IS NOT NULL "
    "AND vector_dims(right_pet.embedding) = 512 "
    "AND (right_pet.asset_id, right_pet.detection_index) <> (left_pet.asset_id, left_pet.detection_index) "
    "ORDER BY right_pet.embedding::vector(512) <=> left_pet.embedding::vector(512) LIMIT $3) nearest "
    "WHERE left_pet.space_id = $1 AND left_pet.identity_profile_id = $2 AND left_pet.embedding IS NOT NULL "
    "AND vector_dims(left_pet.embedding) = 512";
// Ranks the existing pets that already hold some of the cluster's detections. A named pet comes
// first whatever its overlap, so a named pet sharing one detection beats an unnamed one sharing
// five. Then the larger overlap wins, then the older pet, and the id settles what is left.
constexpr std::string_view kOverlappingPets =
    "SELECT membership.pet_id, count(*) AS overlap_count, (pet.display_name IS NOT NULL) AS named, pet.created_at "
    "FROM unnest($3::uuid[], $4::uuid[], $5::smallint[]) requested(asset_id, detector_profile_id, detection_index) "
    "JOIN pet_detection_memberships membership ON membership.asset_id = requested.asset_id "
    "AND membership.detector_profile_id = requested.detector_profile_id "
    "AND membership.detection_index = requested.detection_index "
    "JOIN pets pet ON pet.pet_id = membership.pet_id AND pet.space_id = membership.space_id "
    "WHERE membership.space_id = $1 AND membership.identity_profile_id = $2 AND membership.state = 'active' "
    "AND pet.species = $6 GROUP BY membership.pet_id, pet.display_name, pet.created_at "
    "ORDER BY named DESC, overlap_count DESC, pet.created_at, membership.pet_id";
// Counts the requested members that still exist with the same space, identity profile and species
// and still have an embedding. write_cluster compares the count with the size of the cluster.
constexpr std::string_view kProveMembers =
    "SELECT count(*) AS n FROM unnest($3::uuid[], $4::uuid[], $5::smallint[]) "
    "requested(asset_id, detector_profile_id, detection_index) "
    "JOIN asset_pet_detections detection USING (asset_id, detector_profile_id, detection_index) "
    "WHERE detection.space_id = $1 AND detection.identity_profile_id = $2 AND detection.species = $6 "
    "AND detection.embedding IS NOT NULL";
// For an existing pet the update leaves the display name, the space and the creation time alone,
// so a pet keeps its name when its members change.
constexpr std::string_view kUpsertPet =
    "INSERT INTO pets (pet_id, space_id, identity_profile_id, species, model_cluster_key, representative_asset_id, "
    "representative_detector_profile_id, representative_detection_index) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
    "ON CONFLICT (pet_id) DO UPDATE SET species = EXCLUDED.species, model_cluster_key = EXCLUDED.model_cluster_key, "
    "representative_asset_id = EXCLUDED.representative_asset_id, "
    "representative_detector_profile_id = EXCLUDED.representative_detector_profile_id, "
    "representative_detection_index = EXCLUDED.representative_detection_index, active = true, updated_at = now()";
constexpr std::string_view kCorrection =
    "SELECT action, target_pet_id FROM pet_detection_corrections "
    "WHERE space_id = $1 AND asset_id = $2 AND detector_profile_id = $3 AND detection_index = $4";
// A model membership never replaces a manual one; a manual one replaces anything.
constexpr std::string_view kUpsertMembership =
    "INSERT INTO pet_detection_memberships (space_id, pet_id, asset_id, detector_profile_id, detection_index, "
    "identity_profile_id, confidence, origin) VALUES ($1, $2, $3, $4, $5, $6, 0.9, $7) "
    "ON CONFLICT (space_id, asset_id, detector_profile_id, detection_index) DO UPDATE SET pet_id = EXCLUDED.pet_id, "
    "identity_profile_id = EXCLUDED.identity_profile_id, confidence = EXCLUDED.confidence, "
    "origin = EXCLUDED.origin, state = 'active', updated_at = now() "
    "WHERE pet_detection_memberships.origin = 'model' OR EXCLUDED.origin = 'manual'";
// kUpsertPet marks a pet active before its memberships are written, and corrections may then send
// all of its members elsewhere. This statement settles the flag from the memberships that really
// exist, and it also switches off pets that no cluster claimed.
constexpr std::string_view kRefreshActive =
    "UPDATE pets pet SET active = EXISTS(SELECT 1 FROM pet_detection_memberships membership "
    "WHERE membership.pet_id = pet.pet_id AND membership.state = 'active'), updated_at = now() "
    "WHERE pet.space_id = $1 AND pet.identity_profile_id = $2";

struct Grouping {
  std::vector<ModelCluster> clusters;
};

// Steps before any write: the detections, their neighbours, the grouping and
// its check.
std::expected<Grouping, std::string> group_detections(db::Connection& conn, const Uuid& space, const Uuid& profile) {
  auto rows = conn.query(kDetections, {space, profile});
  if (!rows) return std::unexpected(db_text(rows.error()));
  // The clustering code works with string keys only; this map leads from its answer back to the
  // full detection.
  std::map<std::string, DetectionKey> keys;
  std::vector<curation::PetClusterDetection> candidates;
  for (const auto& row : *rows) {
    db::RowReader r(row);
    DetectionKey key{r.get<Uuid>("asset_id"), r.get<Uuid>("detector_profile_id"), r.get<std::int16_t>("detection_index")};
    const auto species = r.get<std::string>("species");
    const auto text = r.get<std::string>("vector_text");
    if (!r.ok()) return std::unexpected(db_text(r.error()));
    auto vector = read_vector_text(text);
    // An embedding that cannot be read stops the whole run. Skipping it would let the detection
    // drop out of its pet unnoticed.
    if (!vector || key.detection_index < 0) return std::unexpected(projection_error());
    curation::PetClusterDetection candidate;
    if (species == "cat") {
      candidate.species = curation::PetSpecies::cat;
    } else if (species == "dog") {
      candidate.species = curation::PetSpecies::dog;
    } else {
      return std::unexpected(std::string("database returned invalid pet species"));
    }
    candidate.key = candidate_key(key.asset_id, key.detection_index);
    candidate.embedding = std::move(*vector);
    keys.emplace(candidate.key, key);
    candidates.push_back(std::move(candidate));
  }
  // Only detections of the same species are paired, at most kPetNeighbours for each left
  // detection. The search runs from both sides, so two close detections can turn up as A with B
  // and as B with A.
  auto neighbours = conn.query(kNeighbours, {space, profile, kPetNeighbours});
  if (!neighbours) return std::unexpected(db_text(neighbours.error()));
  std::vector<curation::PetCandidatePair> pairs;
  for (const auto& row : *neighbours) {
    auto left = row.get<std::string>("left_id");
    auto right = row.get<std::string>("right_id");
    if (!left) return std::unexpected(db_text(left.error()));
    if (!right) return std::unexpected(db_text(right.error()));
    pairs.push_back({std::move(*left), std::move(*right)});
  }
  // The candidates and pairs are moved away here; from this point the detections are reachable
  // only through keys.
  auto grouped = curation::cluster_pet_identities(std::move(candidates), std::move(pairs), kPetClusterMaxDistance);
  if (!grouped) return std::unexpected(std::string(grouped.error().message()));
  Grouping out;
  std::set<DetectionKey> seen;
  for (const auto& cluster : *grouped) {
    ModelCluster model;
    model.species = cluster.species == curation::PetSpecies::cat ? "cat" : "dog";
    for (const auto& member : cluster.members) {
      const auto it = keys.find(member);
      if (it == keys.end()) return std::unexpected(std::string("pet cluster member disappeared"));
      // A detection may belong to one cluster only. A second appearance makes insert() report
      // false and ends the run, as two pets would otherwise compete for the same membership row.
      if (it->second.detection_index < 0 || !seen.insert(it->second).second) return std::unexpected(projection_error());
      model.members.push_back(it->second);
    }
    if (model.members.empty()) return std::unexpected(projection_error());
    out.clusters.push_back(std::move(model));
  }
  // The number of clusters is returned as 32 bits by recluster_pets, so a larger one is refused
  // before the cast could cut it.
  if (out.clusters.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(projection_error());
  return out;
}

// Returns the best ranked overlapping pet that no earlier cluster has taken, or a new random id if
// none is left. When a former pet P is split into two clusters, the first one asked keeps P and
// the second gets its next overlap or a new pet. The set taken is shared by all calls of one run.
std::expected<Uuid, db::DbError> choose_pet(db::Connection& conn, const Uuid& space, const Uuid& profile,
                                            const ModelCluster& cluster, std::set<Uuid>& taken) {
  const MemberArrays arrays = member_arrays(cluster.members);
  auto rows = conn.query(kOverlappingPets, {space, profile, arrays.assets, arrays.detectors, arrays.indexes, cluster.species});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto pet = row.get<Uuid>("pet_id");
    if (!pet) return std::unexpected(pet.error());
    if (taken.insert(*pet).second) return *pet;
  }
  Uuid fresh = Uuid::random_v4();
  taken.insert(fresh);
  return fresh;
}

// Writes one cluster's pet and memberships; a failure text ends the run.
std::expected<void, std::string> write_cluster(db::Connection& conn, const Uuid& space, const Uuid& profile,
                                               const ModelCluster& cluster, const Uuid& pet) {
  const MemberArrays arrays = member_arrays(cluster.members);
  // The grouping was read before the transaction began, so a detection may have been deleted or
  // changed since. Counting again here catches that: if 4 of 5 members are found, the run fails
  // and the pet is not built from stale members.
  auto proven = conn.query_one(kProveMembers, {space, profile, arrays.assets, arrays.detectors, arrays.indexes, cluster.species});
  if (!proven) return std::unexpected(db_text(proven.error()));
  auto count = proven->get<std::int64_t>("n");
  if (!count) return std::unexpected(db_text(count.error()));
  if (*count != static_cast<std::int64_t>(cluster.members.size())) return std::unexpected(projection_error());
  // The first member represents the pet; the cluster must not be empty.
  const DetectionKey& first = cluster.members.front();
  if (auto done = conn.execute(kUpsertPet, {pet, space, profile, cluster.species, cluster_key(cluster.members),
                                            first.asset_id, first.detector_profile_id, first.detection_index});
      !done) {
    return std::unexpected(db_text(done.error()));
  }
  for (const auto& member : cluster.members) {
    // Looked up for each member, because a correction belongs to a single detection and outranks
    // the group the model put it in.
    auto correction = conn.query_optional(kCorrection, {space, member.asset_id, member.detector_profile_id,
                                                        member.detection_index});
    if (!correction) return std::unexpected(db_text(correction.error()));
    Uuid target = pet;
    std::string origin = "model";
    if (*correction) {
      auto action = (*correction)->get<std::string>("action");
      auto manual = (*correction)->get<std::optional<Uuid>>("target_pet_id");
      if (!action) return std::unexpected(db_text(action.error()));
      if (!manual) return std::unexpected(db_text(manual.error()));
      // A removed detection gets no membership here, though it still counts in the cluster key and
      // may be the pet's representative.
      if (*action == "removed") continue;
      // With a target the detection goes to the pet named in the correction, not to this cluster's
      // pet. A correction of another kind without a target leaves the model's choice in place.
      if (*manual) {
        target = **manual;
        origin = "manual";
      }
    }
    // If a manual membership already holds this detection, a model row is skipped by the WHERE
    // clause of the upsert. That is not an error, and the loop goes on.
    if (auto done = conn.execute(kUpsertMembership, {space, target, member.asset_id, member.detector_profile_id,
                                                     member.detection_index, profile, origin});
        !done) {
      return std::unexpected(db_text(done.error()));
    }
  }
  return {};
}

}  // namespace

// Returns the number of clusters, or the text of the first error. With no usable detections the
// result is 0, but the old model memberships are still cleared and the active flags recomputed.
std::expected<std::uint32_t, std::string> recluster_pets(const db::Pool& pool, const Uuid& space_id,
                                                         const Uuid& identity_profile_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(db_text(conn.error()));
  // Reading and clustering happen on the plain connection, so no transaction is open during the
  // computation. The same connection is then moved into the transaction, and conn must not be used
  // after that.
  auto grouping = group_detections(**conn, space_id, identity_profile_id);
  if (!grouping) return std::unexpected(grouping.error());

  auto tx = db::Transaction::begin(std::move(*conn));
  if (!tx) return std::unexpected(db_text(tx.error()));
  std::set<Uuid> taken;
  std::vector<Uuid> chosen;
  // Pets are chosen for all clusters before anything is changed. kOverlappingPets counts current
  // memberships, and after the DELETE below the overlap with model memberships would be gone and
  // most clusters would lose their pet.
  for (const auto& cluster : grouping->clusters) {
    auto pet = choose_pet(tx->connection(), space_id, identity_profile_id, cluster, taken);
    if (!pet) return std::unexpected(db_text(pet.error()));
    chosen.push_back(*pet);
  }
  // Clears the previous result for the whole profile: pets that no cluster claims keep a null
  // cluster key, and no old key is left beside the new ones. Manual memberships are not touched.
  for (const std::string_view sql :
       {std::string_view("UPDATE pets SET model_cluster_key = NULL WHERE space_id = $1 AND identity_profile_id = $2"),
        std::string_view("DELETE FROM pet_detection_memberships WHERE space_id = $1 AND identity_profile_id = $2 "
                         "AND origin = 'model'")}) {
    if (auto done = (*tx)->execute(sql, {space_id, identity_profile_id}); !done) {
      return std::unexpected(db_text(done.error()));
    }
  }
  // chosen runs parallel to the clusters, so both are read at the same index.
  for (std::size_t i = 0; i < grouping->clusters.size(); ++i) {
    if (auto written = write_cluster(tx->connection(), space_id, identity_profile_id, grouping->clusters[i], chosen[i]);
        !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto done = (*tx)->execute(kRefreshActive, {space_id, identity_profile_id}); !done) {
    return std::unexpected(db_text(done.error()));
  }
  // Until this commit succeeds, none of the changes above are visible to other connections.
  if (auto committed = tx->commit(); !committed) return std::unexpected(db_text(committed.error()));
  return static_cast<std::uint32_t>(grouping->clusters.size());
}

}  // namespace ambrisa::db::catalog
