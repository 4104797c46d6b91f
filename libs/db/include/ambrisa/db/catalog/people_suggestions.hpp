#pragma once

// The people-suggestion rebuild: loads the visible face identity embeddings of
// a space, waits until face analysis of the library is complete, groups the
// faces with the model layer's face identity grouping and hands the groups to
// the people projection. The grouping itself comes in through an interface,
// so the catalog does not depend on the model layer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/catalog/people_projection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

namespace ambrisa::db::catalog {

// The one grouping method, under its name "ambrisa" or its alias "tev";
// none is "ambrisa" too. Any other text (compared exactly) is "Ambrisa
// supports one People grouping method: ambrisa".
std::expected<std::string, std::string> parse_people_grouping_method(const std::optional<std::string>& method);

// A decimal 32-bit float: optional sign, digits with optional fraction and
// exponent, or inf / infinity / nan in any case; nothing around it.
std::expected<float, std::string> parse_float_text(std::string_view text);

// pgvector text ("[0.1,0.2]"): outer brackets removed, split at commas,
// pieces trimmed, empty pieces skipped; the first bad piece fails the whole.
std::expected<std::vector<float>, std::string> parse_vector_text(std::string_view text);

// A similarity threshold from the environment: "0.58" when unset or not
// valid Unicode, otherwise the value as it is (an empty value fails); a text
// that does not parse is "<NAME> is invalid: <reason>".
std::expected<float, std::string> read_face_similarity_threshold(std::string_view variable);

// One visible face with its identity embedding, as the rebuild loads it.
struct FaceIdentityRow {
  Uuid identity_profile_id;
  Uuid asset_id;
  Uuid face_profile_id;
  std::int16_t face_index = 0;
  std::string source_blob_hash;
  std::string aligned_input_sha256;
  std::string seed_role;  // "core" or "support"
  bool is_visible = true;
  float normalized_face_area = 0.0F;
  std::vector<float> vector;
};

// The faces of one identity profile, with that profile's version and manifest.
struct IdentityProfileGroup {
  Uuid identity_profile_id;
  std::string profile_version;
  Json manifest;
  std::vector<FaceIdentityRow> faces;  // by asset, then face index
};

// The faces of the space detected under the face profile whose asset is
// presentable, not trashed, not archived, has a source file that is not
// missing, and whose embedding is of the asset's current original; one group
// per identity profile in ascending profile id.
std::expected<std::vector<IdentityProfileGroup>, DbError> load_face_identity_groups(const Pool& pool,
                                                                                    const Uuid& space_id,
                                                                                    const Uuid& face_profile_id);

// True when face analysis of the library is done for the profiles: no
// analysis job of the identity profile is queued or running, and every
// eligible image (not trashed, with a grid thumbnail of its current original)
// has face signals of the face profile; an empty library is not done.
std::expected<bool, DbError> face_analysis_complete(const Pool& pool, const Uuid& space_id, const Uuid& face_profile_id,
                                                    const Uuid& identity_profile_id);

// What the grouping is given of the identity profile.
struct FaceIdentityProfile {
  Uuid identity_profile_id;
  std::string capability;  // "face_identity_embedding"
  std::string profile_version;
  Json manifest;
  Uuid face_profile_id;  // the face detection profile the faces came from
};

// One face handed to the grouping; its id is "<asset id>:<face index>".
struct FaceClusteringInput {
  std::string face_instance_id;
  std::string source_blob_hash;
  std::string aligned_input_sha256;
  std::vector<float> vector;
  Uuid space_id;
  Uuid identity_profile_id;
};

struct FaceClusteringPolicy {
  float similarity_threshold = 0.58F;
  float similarity_ceiling = 0.7F;
  float border_similarity = 0.58F;
  std::uint32_t neighbour_limit = 80;
  std::uint32_t minimum_cluster_size = 3;
};

// The model layer's face identity grouping.
class FaceIdentityGrouping {
 public:
  virtual ~FaceIdentityGrouping() = default;
  // Checks the profile's manifest against the approved face identity
  // providers; the failure is the model layer's message.
  virtual std::expected<void, std::string> check_profile(const FaceIdentityProfile& profile) const = 0;
  // The clusters of the inputs, each the member face instance ids.
  virtual std::expected<std::vector<std::vector<std::string>>, std::string> cluster(
      const FaceIdentityProfile& profile, const std::vector<FaceClusteringInput>& inputs,
      const FaceClusteringPolicy& policy) const = 0;
};

struct PeopleSuggestionReport {
  std::string status;  // "ready", "not_enough_faces" or "warming_up"
  std::string method;  // always "ambrisa"
  std::optional<Uuid> identity_profile_id;
  std::optional<std::string> profile_version;
  std::uint32_t clusters = 0;
  std::uint32_t suggested_memberships_inserted = 0;
  std::uint32_t suggested_memberships_updated = 0;
  std::uint32_t suggested_memberships_removed = 0;
  std::uint32_t manual_conflicts_skipped = 0;
  std::uint64_t duration_ms = 0;
};

// A failure of the rebuild: its text, and whether it is a failure of the
// catalog connection or of a statement, whose text is the database's own.
struct PeopleSuggestionFailure {
  std::string message;
  bool database = false;
};

// Rebuilds the suggested people of the space from the faces of the face
// profile and the embeddings of the identity profile. Every failure is a
// message text; nothing is written before the projection, which writes in
// one transaction. Without a grouping, a space that has enough faces fails
// with "face identity grouping is not available".
std::expected<PeopleSuggestionReport, PeopleSuggestionFailure> run_people_suggestion_rebuild(
    const Pool& pool, const Uuid& space_id, const Uuid& face_profile_id, const Uuid& identity_profile_id,
    const std::optional<std::string>& method, const FaceIdentityGrouping* grouping);

}  // namespace ambrisa::db::catalog
