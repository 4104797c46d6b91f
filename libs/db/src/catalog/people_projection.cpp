/*
 * Brings the model-suggested people of a space in line with a fresh set of face groups. The groups
 * are first checked and keyed by a person id derived from their faces; then one transaction locks
 * the space's authority row, writes people and memberships group by group, and finally withdraws
 * suggestions the groups no longer support. The withdrawal has to come last, because it relies on
 * the memberships just written. Faces a user or an import has decided on, and faces featured by a
 * person, are skipped and counted. Tallies are gathered in one Counts value that becomes the
 * summary.
 */
#include "ambrisa/db/catalog/people_projection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::db::catalog {
namespace {

// Marks a person nobody has named. Reactivation and cleanup compare against this exact text, and
// the people list query carries the same literal, so the two must stay equal.
constexpr std::string_view kUnnamed = "Unnamed person";
// Largest value of a signed 16-bit integer. Checking against it first is what makes the later
// casts to int16_t keep their value.
constexpr std::uint16_t kMaxFaceIndex = 32767;

// Identifies one detected face. The defaulted comparison follows the field order: asset, then
// profile, then index. That order decides which face of a group comes first and so feeds into the
// person id; reordering the fields would change derived ids.
struct FaceKey {
  Uuid asset_id;
  Uuid face_profile_id;
  std::uint16_t face_index = 0;
  friend auto operator<=>(const FaceKey&, const FaceKey&) = default;
};

FaceKey key_of(const PeopleProjectionMember& member) {
  return {member.asset_id, member.face_profile_id, member.face_index};
}

DbError invalid() { return DbError(DbErrorCode::InvalidPersonCorrection); }

// The groups after checking: members sorted by face under their derived person id, plus the set of
// faces across the groups, which remove_stale uses to tell current suggestions from old ones.
struct ValidatedInput {
  std::map<Uuid, std::vector<PeopleProjectionMember>> people;
  std::set<FaceKey> faces;
};

// Works without the database, so a bad group is rejected before anything is written. A group must
// belong to the given identity profile and have at least one member, and a face may occur once in
// the whole input.
std::expected<ValidatedInput, DbError> validate(const Uuid& space_id, const Uuid& identity_profile_id,
                                                const std::vector<PeopleProjectionGroup>& groups) {
  ValidatedInput input;
  for (const auto& group : groups) {
    if (group.identity_profile_id != identity_profile_id || group.members.empty()) return std::unexpected(invalid());
    std::vector<PeopleProjectionMember> members = group.members;
    // Sorting a copy makes the result independent of the order in which the caller lists the
    // members; the smallest face then stands for the group.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& left, const auto& right) { return key_of(left) < key_of(right); });
    for (const auto& member : members) {
      // The catalog keeps the face index as a smallint.
      if (member.face_index > kMaxFaceIndex) return std::unexpected(invalid());
      // The finite test is needed on its own, because NaN compares false against both bounds and
      // would pass the range test. Exactly 0 and 1 are accepted.
      if (!std::isfinite(member.confidence) || member.confidence < 0.0F || member.confidence > 1.0F) {
        return std::unexpected(invalid());
      }
    }
    const FaceKey first = key_of(members.front());
    Uuid person_id =
        derive_model_person_id(space_id, identity_profile_id, first.asset_id, first.face_profile_id, first.face_index);
    for (const auto& member : members) {
      // The set spans the groups, so this catches a face repeated within one group as well as a
      // face claimed by two groups.
      if (!input.faces.insert(key_of(member)).second) return std::unexpected(invalid());
    }
    // Groups have distinct first faces by now, so two equal ids could arise just from a collision
    // of the shortened hash; that too is refused rather than merging the groups.
    if (!input.people.emplace(person_id, std::move(members)).second) return std::unexpected(invalid());
  }
  return input;
}

// Fills $1 to $4 in the order space, asset, profile, index. Both queries in decide number their
// placeholders to match.
Params face_params(const Uuid& space_id, const FaceKey& face) {
  return {space_id, face.asset_id, face.face_profile_id, static_cast<std::int16_t>(face.face_index)};
}

enum class Decision { SkipManual, Insert, Move };

// Looks at what is stored for a face before it is touched. A featured face is left alone;
// otherwise the leading membership row decides: no row means Insert, a manual or imported one
// means SkipManual, anything else means Move.
std::expected<Decision, DbError> decide(Connection& conn, const Uuid& space_id, const FaceKey& face) {
  const Params params = face_params(space_id, face);
  auto featured = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM people WHERE space_id = $1 AND state <> 'deleted' AND featured_asset_id = $2 "
      "AND featured_face_profile_id = $3 AND featured_face_index = $4) AS featured",
      params);
  if (!featured) return std::unexpected(featured.error());
  auto is_featured = featured->get<bool>("featured");
  if (!is_featured) return std::unexpected(is_featured.error());
  if (*is_featured) return Decision::SkipManual;
  // Rows not removed sort first, and manual or imported ones lead among equals. So a removed
  // manual row beside a removed model row yields SkipManual, which keeps a face a user took away
  // from being suggested again, while an active model row beside a removed manual one yields Move.
  auto leading = conn.query_optional(
      "SELECT person_id, source, state FROM person_memberships WHERE space_id = $1 AND asset_id = $2 AND "
      "face_profile_id = $3 AND face_index = $4 ORDER BY (state <> 'removed') DESC, (source IN ('manual','import')) "
      "DESC LIMIT 1",
      params);
  if (!leading) return std::unexpected(leading.error());
  if (!*leading) return Decision::Insert;
  auto source = (*leading)->get<std::string>("source");
  if (!source) return std::unexpected(source.error());
  if (*source == "manual" || *source == "import") return Decision::SkipManual;
  return Decision::Move;
}

// Writes the face as a model suggestion of the person. If that person already has a row for the
// face, the row is reset to a suggestion and its link to the removing correction is cleared.
// Callers run decide first, as the update itself does not check the old source.
std::expected<std::uint64_t, DbError> upsert_suggestion(Connection& conn, const Uuid& space_id, const Uuid& person_id,
                                                        const Uuid& identity_profile_id,
                                                        const PeopleProjectionMember& member) {
  return conn.execute(
      "INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, source, "
      "identity_profile_id, confidence) VALUES ($1, $2, $3, $4, $5, 'suggested', 'model', $6, $7::real) ON CONFLICT "
      "(person_id, asset_id, face_profile_id, face_index) DO UPDATE SET state = 'suggested', source = 'model', "
      "identity_profile_id = EXCLUDED.identity_profile_id, confidence = EXCLUDED.confidence, "
      "removed_by_correction_id = NULL, updated_at = now()",
      {person_id, space_id, member.asset_id, member.face_profile_id, static_cast<std::int16_t>(member.face_index),
       identity_profile_id, static_cast<double>(member.confidence)});
}

struct Counts {
  std::uint32_t inserted = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t skipped = 0;
};

// Applies the decision for one face and updates the tallies. Insert writes a new row; Move tries
// to redirect the existing active model row and falls back to writing one.
std::expected<void, DbError> project_member(Connection& conn, const Uuid& space_id, const Uuid& person_id,
                                            const Uuid& identity_profile_id, const PeopleProjectionMember& member,
                                            Counts& counts) {
  const FaceKey face = key_of(member);
  auto decision = decide(conn, space_id, face);
  if (!decision) return std::unexpected(decision.error());
  switch (*decision) {
    case Decision::SkipManual:
      ++counts.skipped;
      return {};
    case Decision::Insert: {
      auto upserted = upsert_suggestion(conn, space_id, person_id, identity_profile_id, member);
      if (!upserted) return std::unexpected(upserted.error());
      if (*upserted > 0) ++counts.inserted;
      return {};
    }
    case Decision::Move:
      break;
  }
  // A removed model row of the target person would collide with the moved row.
  auto deleted = conn.execute(
      "DELETE FROM person_memberships WHERE person_id = $5 AND space_id = $1 AND asset_id = $2 AND face_profile_id = "
      "$3 AND face_index = $4 AND source = 'model' AND state = 'removed'",
      {space_id, face.asset_id, face.face_profile_id, static_cast<std::int16_t>(face.face_index), person_id});
  if (!deleted) return std::unexpected(deleted.error());
  // Matches the active model row whichever person holds it. A row already under the target person
  // is refreshed in place and counts as updated too. Taking over the current identity profile also
  // shields the row from the later sweep of other profiles.
  auto moved = conn.execute(
      "UPDATE person_memberships SET person_id = $5, state = 'suggested', identity_profile_id = $6, confidence = "
      "$7::real, updated_at = now() WHERE space_id = $1 AND asset_id = $2 AND face_profile_id = $3 AND face_index = "
      "$4 AND source = 'model' AND state <> 'removed'",
      {space_id, face.asset_id, face.face_profile_id, static_cast<std::int16_t>(face.face_index), person_id,
       identity_profile_id, static_cast<double>(member.confidence)});
  if (!moved) return std::unexpected(moved.error());
  if (*moved > 0) {
    ++counts.updated;
    return {};
  }
  // Reached when the face had just removed rows, so the update matched nothing. For example, a
  // removed model row under person A stays there as it is, and the target person B gets a row of
  // its own.
  auto upserted = upsert_suggestion(conn, space_id, person_id, identity_profile_id, member);
  if (!upserted) return std::unexpected(upserted.error());
  return {};
}

// Makes sure the person row exists and is active where permitted, then handles its faces. The
// person has to come first, since the memberships refer to it by id.
std::expected<void, DbError> project_person(Connection& conn, const Uuid& space_id, const Uuid& person_id,
                                            std::int64_t stamp, const Uuid& identity_profile_id,
                                            const std::vector<PeopleProjectionMember>& members, Counts& counts) {
  // The same group yields the same id on each rebuild, so an existing row is expected. It is kept
  // untouched, with its name and its earlier authority revision.
  if (auto inserted = conn.execute(
          "INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, $3, $4) ON "
          "CONFLICT DO NOTHING",
          {person_id, space_id, kUnnamed, stamp});
      !inserted) {
    return std::unexpected(inserted.error());
  }
  // The insert above does not change an existing row, so a person deleted by an earlier cleanup
  // has to be revived here. This is limited to people still unnamed and without manual or imported
  // memberships, removed ones included.
  if (auto reactivated = conn.execute(
          "UPDATE people SET state = 'active', updated_at = now() WHERE person_id = $1 AND space_id = $2 AND state = "
          "'deleted' AND display_name = $3 AND NOT EXISTS (SELECT 1 FROM person_memberships membership WHERE "
          "membership.person_id = people.person_id AND membership.source IN ('manual', 'import'))",
          {person_id, space_id, kUnnamed});
      !reactivated) {
    return std::unexpected(reactivated.error());
  }
  for (const auto& member : members) {
    if (auto done = project_member(conn, space_id, person_id, identity_profile_id, member, counts); !done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

// Steps after the groups: stale suggestions of this profile, every suggestion
// of other profiles, and unnamed people left without faces.
std::expected<void, DbError> remove_stale(Connection& conn, const Uuid& space_id, const Uuid& identity_profile_id,
                                          const std::set<FaceKey>& faces, Counts& counts) {
  // Runs after the groups were written, so the result holds new and moved rows as well; the face
  // set sorts those out.
  auto active = conn.query(
      "SELECT person_id, asset_id, face_profile_id, face_index FROM person_memberships WHERE space_id = $1 AND "
      "source = 'model' AND identity_profile_id = $2 AND state <> 'removed'",
      {space_id, identity_profile_id});
  if (!active) return std::unexpected(active.error());
  for (const Row& row : *active) {
    RowReader r(row);
    Uuid person_id = r.get<Uuid>("person_id");
    FaceKey face;
    face.asset_id = r.get<Uuid>("asset_id");
    face.face_profile_id = r.get<Uuid>("face_profile_id");
    std::int16_t index = r.get<std::int16_t>("face_index");
    if (!r.ok()) return std::unexpected(r.error());
    if (index < 0) continue;  // never a face of this call
    face.face_index = static_cast<std::uint16_t>(index);
    // Compares by face and not by person: a face still in the input keeps its row here, because
    // project_member has already settled who owns it.
    if (faces.contains(face)) continue;
    auto removed = conn.execute(
        "UPDATE person_memberships SET state = 'removed', updated_at = now() WHERE person_id = $5 AND space_id = $1 "
        "AND asset_id = $2 AND face_profile_id = $3 AND face_index = $4 AND source = 'model' AND state <> 'removed'",
        {space_id, face.asset_id, face.face_profile_id, index, person_id});
    if (!removed) return std::unexpected(removed.error());
    counts.removed += static_cast<std::uint32_t>(*removed);
  }
  // Rows taken over from another profile during this rebuild already carry the current profile id
  // and are not hit. Rows without a profile id are left alone.
  auto others = conn.execute(
      "UPDATE person_memberships SET state = 'removed', updated_at = now() WHERE space_id = $1 AND source = 'model' "
      "AND state <> 'removed' AND identity_profile_id IS NOT NULL AND identity_profile_id <> $2",
      {space_id, identity_profile_id});
  if (!others) return std::unexpected(others.error());
  counts.removed += static_cast<std::uint32_t>(*others);
  // Has to follow both removals, which are what empties people. A person with a manual or imported
  // membership is kept, even if that membership is removed.
  auto emptied = conn.execute(
      "UPDATE people SET state = 'deleted', updated_at = now() WHERE space_id = $1 AND state = 'active' AND "
      "display_name = $2 AND NOT EXISTS (SELECT 1 FROM person_memberships membership WHERE membership.person_id = "
      "people.person_id AND (membership.state <> 'removed' OR membership.source IN ('manual', 'import')))",
      {space_id, kUnnamed});
  if (!emptied) return std::unexpected(emptied.error());
  return {};
}

}  // namespace

// Derives a repeatable id from the space, the identity profile and the group's first face. If a
// smaller face joins a group, its id changes: the next rebuild moves the suggestions to a new
// person and deletes the old one if it is unnamed and left empty. Changing the hashed bytes would
// have that effect on the existing groups.
Uuid derive_model_person_id(const Uuid& space_id, const Uuid& identity_profile_id, const Uuid& asset_id,
                            const Uuid& face_profile_id, std::uint16_t face_index) {
  constexpr std::string_view kDomain = "ambrisa:model-person:v1";
  // The size is exact: 23 bytes of domain text, 1 zero byte, four ids of 16 bytes and 2 index
  // bytes make 90. The writes below are not bounds-checked, so a longer domain needs a larger
  // array.
  std::array<std::uint8_t, 90> message{};
  std::size_t at = 0;
  for (char c : kDomain) message[at++] = static_cast<std::uint8_t>(c);
  message[at++] = 0;
  for (const Uuid* id : {&space_id, &identity_profile_id, &asset_id, &face_profile_id}) {
    for (std::uint8_t byte : id->bytes()) message[at++] = byte;
  }
  // Low byte first, independent of the machine's byte order: index 300 is written as 0x2C, 0x01.
  message[at++] = static_cast<std::uint8_t>(face_index & 0xFF);
  message[at++] = static_cast<std::uint8_t>(face_index >> 8);
  ambrisa::platform::Sha256 hash;
  hash.update(message.data(), message.size());
  const std::string digest = hash.bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // Sets the UUID version nibble to 5 and, on byte 8, the variant bits to binary 10. A byte 6 of
  // 0xA7 becomes 0x57 and a byte 8 of 0xFF becomes 0xBF, which leaves 122 bits from the hash.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

// Treats the groups as the complete current state and not as an addition. An empty list is valid:
// no person is written and the cleanup withdraws the existing suggestions.
std::expected<PeopleProjectionSummary, DbError> rebuild_people_projection(
    const Pool& pool, const Uuid& space_id, const Uuid& identity_profile_id,
    const std::vector<PeopleProjectionGroup>& groups) {
  auto input = validate(space_id, identity_profile_id, groups);
  if (!input) return std::unexpected(input.error());

  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = **tx;
  // Creates the authority row on first use, so that the locking SELECT below finds a row to lock.
  if (auto created = conn.execute("INSERT INTO people_authorities (space_id) VALUES ($1) ON CONFLICT DO NOTHING",
                                  {space_id});
      !created) {
    return std::unexpected(created.error());
  }
  // The row lock lasts until the transaction ends, so two rebuilds of the same space run one after
  // the other and do not decide on the same faces at once.
  auto authority =
      conn.query_one("SELECT revision FROM people_authorities WHERE space_id = $1 FOR UPDATE", {space_id});
  if (!authority) return std::unexpected(authority.error());
  auto revision = authority->get<std::int64_t>("revision");
  if (!revision) return std::unexpected(revision.error());
  // New people get a revision of at least 1: a stored 0 gives 1, a stored 7 stays 7. The authority
  // row itself is not advanced here.
  const std::int64_t stamp = std::max<std::int64_t>(*revision, 1);

  Counts counts;
  for (const auto& [person_id, members] : input->people) {
    if (auto done = project_person(conn, space_id, person_id, stamp, identity_profile_id, members, counts); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = remove_stale(conn, space_id, identity_profile_id, input->faces, counts); !done) {
    return std::unexpected(done.error());
  }
  // An earlier error returns before this point, so the changes are not committed piecemeal.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());

  PeopleProjectionSummary summary;
  summary.identity_profile_id = identity_profile_id;
  // Counts the validated groups, including those whose faces were all skipped.
  summary.clusters = static_cast<std::uint32_t>(input->people.size());
  summary.suggested_memberships_inserted = counts.inserted;
  summary.suggested_memberships_updated = counts.updated;
  summary.suggested_memberships_assigned = counts.inserted + counts.updated;
  summary.suggested_memberships_removed = counts.removed;
  summary.manual_conflicts_skipped = counts.skipped;
  return summary;
}

}  // namespace ambrisa::db::catalog
