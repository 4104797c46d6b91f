/*
 * Applies manual corrections to the people of a space, such as assigning a face or merging two
 * persons, and records each one with a receipt. A request is validated, then handled in one
 * transaction that locks the space's authority row, looks for an earlier use of the idempotency
 * key, compares revisions and runs the body for the operation. Steps holds the statements the
 * bodies share, and each body reports which persons and how many faces it touched. Those persons,
 * the correction record and the authority row all take the same new revision before the commit.
 * The payload and receipt texts are stored too, and a repeated request is answered from them.
 */
#include "ambrisa/db/catalog/person_corrections.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "ambrisa/db/row.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;
namespace pc = person_correction;
using ordered = nlohmann::ordered_json;

DbError invalid() { return DbError(DbErrorCode::InvalidPersonCorrection); }

// Joins several lambdas into one visitor for std::visit. Where no generic lambda is given, an
// operation type without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ordered face_json(const FaceKey& face) {
  return ordered{{"assetId", face.asset_id.to_string()},
                 {"faceProfileId", face.face_profile_id.to_string()},
                 {"faceIndex", face.face_index}};
}
// An absent face is written as an explicit null, so the key is present either way.
ordered optional_face_json(const std::optional<FaceKey>& face) { return face ? face_json(*face) : ordered(nullptr); }

// The smallint of a face index; above 32767 it cannot be stored.
std::expected<std::int16_t, DbError> stored_index(const FaceKey& face) {
  if (face.face_index > 32767) return std::unexpected(invalid());
  return static_cast<std::int16_t>(face.face_index);
}

// Drops the row count and keeps only the error, so an update that matches no row passes as
// success. Steps that care about the count, such as insert_person and Unassign, read it
// themselves.
std::expected<void, DbError> done(std::expected<std::uint64_t, DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// The bodies' shared steps, each on the caller's transaction and in the space.
struct Steps {
  // These are references, so a Steps object must not outlive the connection and ids it was built
  // from.
  Connection& tx;
  const Uuid& space;
  const Uuid& correction;

  // The row lock lasts until the transaction ends, so the state seen here cannot change under the
  // body. A missing person and one that is merged or deleted give different errors.
  std::expected<void, DbError> lock_active_person(const Uuid& person) {
    auto row = tx.query_optional("SELECT state FROM people WHERE space_id = $1 AND person_id = $2 FOR UPDATE",
                                 {space, person});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError(DbErrorCode::PersonNotFound));
    auto state = (*row)->get<std::string>("state");
    if (!state) return std::unexpected(state.error());
    if (*state != "active") return std::unexpected(DbError(DbErrorCode::PersonNotActive));
    return {};
  }

  // Guards bodies that take a face straight from the request. The lookup uses the full key, so the
  // same asset and index under another face profile do not count.
  std::expected<void, DbError> require_face_instance(const FaceKey& face) {
    auto index = stored_index(face);
    if (!index) return std::unexpected(index.error());
    auto row = tx.query_optional(
        "SELECT 1 AS found FROM asset_face_instances WHERE space_id = $1 AND asset_id = $2 "
        "AND model_profile_id = $3 AND face_index = $4",
        {space, face.asset_id, face.face_profile_id, *index});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError(DbErrorCode::FaceInstanceNotFound));
    return {};
  }

  // Any state other than removed counts as active here, so a membership need not be confirmed to
  // pass.
  std::expected<void, DbError> require_active_membership(const Uuid& person, const FaceKey& face) {
    auto index = stored_index(face);
    if (!index) return std::unexpected(index.error());
    auto row = tx.query_optional(
        "SELECT 1 AS found FROM person_memberships WHERE space_id = $1 AND person_id = $2 AND asset_id = $3 "
        "AND face_profile_id = $4 AND face_index = $5 AND state <> 'removed'",
        {space, person, face.asset_id, face.face_profile_id, *index});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError(DbErrorCode::PersonMembershipNotFound));
    return {};
  }

  // The face is part of the condition, so a person who features a different face is left
  // untouched, and that still counts as success.
  std::expected<void, DbError> clear_featured_face(const Uuid& person, const FaceKey& face) {
    auto index = stored_index(face);
    if (!index) return std::unexpected(index.error());
    return done(tx.execute(
        "UPDATE people SET featured_asset_id = NULL, featured_face_profile_id = NULL, featured_face_index = NULL "
        "WHERE space_id = $1 AND person_id = $2 AND featured_asset_id = $3 AND featured_face_profile_id = $4 "
        "AND featured_face_index = $5",
        {space, person, face.asset_id, face.face_profile_id, *index}));
  }

  // What an assignment did: previous is the person who lost the face, if there was one, and
  // changed is false when the target already held it.
  struct Assigned {
    std::optional<Uuid> previous;
    bool changed = false;
  };

  // Moves a face to the target in three steps: find the current holder, remove that membership,
  // then write the target's. It checks neither that the target is active nor that the face exists,
  // so callers must have settled both.
  std::expected<Assigned, DbError> assign_face_to_person(const Uuid& target, const FaceKey& face) {
    auto index = stored_index(face);
    if (!index) return std::unexpected(index.error());
    auto holder_row = tx.query_optional(
        "SELECT person_id FROM person_memberships WHERE space_id = $1 AND asset_id = $2 AND face_profile_id = $3 "
        "AND face_index = $4 AND state <> 'removed' FOR UPDATE",
        {space, face.asset_id, face.face_profile_id, *index});
    if (!holder_row) return std::unexpected(holder_row.error());
    std::optional<Uuid> holder;
    if (*holder_row) {
      auto id = (*holder_row)->get<Uuid>("person_id");
      if (!id) return std::unexpected(id.error());
      holder = *id;
    }
    // An empty holder never equals the target, so an unheld face goes on to the insert. A face the
    // target already holds ends here with no write.
    if (holder == target) return Assigned{};
    if (holder) {
      // The old membership is removed before the new one is written, so the face does not have two
      // active rows at once. The stamp records which correction took it away.
      if (auto removed = done(tx.execute(
              "UPDATE person_memberships SET state = 'removed', removed_by_correction_id = $6, updated_at = now() "
              "WHERE space_id = $1 AND person_id = $2 AND asset_id = $3 AND face_profile_id = $4 AND face_index = $5 "
              "AND state <> 'removed'",
              {space, *holder, face.asset_id, face.face_profile_id, *index, correction}));
          !removed) {
        return std::unexpected(removed.error());
      }
      // A person must not go on featuring a face that now belongs to someone else.
      if (auto cleared = clear_featured_face(*holder, face); !cleared) return std::unexpected(cleared.error());
    }
    // The target may have a removed row for this face from earlier, and the conflict branch
    // revives it instead of failing. Clearing removed_by_correction_id also cuts its tie to an old
    // deletion, so a later Restore does not pick it up.
    if (auto inserted = done(tx.execute(
            "INSERT INTO person_memberships (person_id, space_id, asset_id, face_profile_id, face_index, state, "
            "source) VALUES ($1, $2, $3, $4, $5, 'confirmed', 'manual') "
            "ON CONFLICT (person_id, asset_id, face_profile_id, face_index) DO UPDATE SET state = 'confirmed', "
            "source = 'manual', identity_profile_id = NULL, confidence = NULL, removed_by_correction_id = NULL, "
            "updated_at = now()",
            {target, space, face.asset_id, face.face_profile_id, *index}));
        !inserted) {
      return std::unexpected(inserted.error());
    }
    return Assigned{holder, true};
  }

  // A taken id makes the insert affect 0 rows rather than raise a database error, and the count
  // check turns that into PersonAlreadyExists.
  std::expected<void, DbError> insert_person(const Uuid& person, const std::string& name, std::int64_t revision) {
    auto inserted = tx.execute(
        "INSERT INTO people (person_id, space_id, display_name, authority_revision) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT DO NOTHING",
        {person, space, name, revision});
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted != 1) return std::unexpected(DbError(DbErrorCode::PersonAlreadyExists));
    return {};
  }

  // Every active membership of the person becomes removed by this correction; the count.
  std::expected<std::uint64_t, DbError> remove_all(const Uuid& person) {
    // The stamped correction id is what Restore later matches to find the memberships a deletion
    // took away.
    return tx.execute(
        "UPDATE person_memberships SET state = 'removed', removed_by_correction_id = $3, updated_at = now() "
        "WHERE space_id = $1 AND person_id = $2 AND state <> 'removed'",
        {space, person, correction});
  }
};

// The effect stores the count in 16 bits: 65535 passes, while 65536 is refused instead of wrapping
// to 0.
std::expected<std::uint16_t, DbError> face_count(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(invalid());
  return static_cast<std::uint16_t>(count);
}

// Returns from the innermost function, so inside a visitor lambda it leaves the lambda and
// run_body sees the error through std::visit. The expression is evaluated once, and the enclosing
// return type must accept a DbError.
#define CORRECTION_TRY(expr)                               \
  if (auto step_ = (expr); !step_) return std::unexpected(step_.error())

// Runs the body that fits the operation, then stamps the new revision on each person the body
// listed. A body that changes a person has to add it to people, or that person keeps its old
// revision. On an error the earlier writes stay pending in the transaction, so the caller must not
// commit.
std::expected<PersonCorrectionEffect, DbError> run_body(Steps& s, const PersonCorrectionOperation& operation,
                                                        std::int64_t revision) {
  PersonCorrectionEffect effect;
  auto& people = effect.affected_person_ids;
  auto visitor = Overloaded{
      [&](const pc::Create& c) -> std::expected<void, DbError> {
        // The person has to exist before the membership that refers to it is written.
        CORRECTION_TRY(s.insert_person(c.person_id, c.display_name, revision));
        people.push_back(c.person_id);
        if (c.initial_face) {
          CORRECTION_TRY(s.require_face_instance(*c.initial_face));
          CORRECTION_TRY(s.assign_face_to_person(c.person_id, *c.initial_face));
          effect.affected_face_count = 1;
        }
        return {};
      },
      [&](const pc::Rename& c) -> std::expected<void, DbError> {
        CORRECTION_TRY(s.lock_active_person(c.person_id));
        CORRECTION_TRY(done(s.tx.execute("UPDATE people SET display_name = $3 WHERE space_id = $1 AND person_id = $2",
                                         {s.space, c.person_id, c.display_name})));
        people.push_back(c.person_id);
        return {};
      },
      [&](const pc::Assign& c) -> std::expected<void, DbError> {
        // The person is checked before the face, so a request wrong on both counts reports the
        // person's error.
        CORRECTION_TRY(s.lock_active_person(c.person_id));
        CORRECTION_TRY(s.require_face_instance(c.face));
        auto assigned = s.assign_face_to_person(c.person_id, c.face);
        if (!assigned) return std::unexpected(assigned.error());
        people.push_back(c.person_id);
        // The former holder lost a face, so its revision has to move as well.
        if (assigned->previous) people.push_back(*assigned->previous);
        // Assigning a face the person already holds succeeds with a count of 0.
        effect.affected_face_count = assigned->changed ? 1 : 0;
        return {};
      },
      [&](const pc::Unassign& c) -> std::expected<void, DbError> {
        CORRECTION_TRY(s.lock_active_person(c.person_id));
        auto index = stored_index(c.face);
        if (!index) return std::unexpected(index.error());
        auto changed = s.tx.execute(
            "UPDATE person_memberships SET state = 'removed', source = 'manual', identity_profile_id = NULL, "
            "confidence = NULL, removed_by_correction_id = $6, updated_at = now() WHERE space_id = $1 "
            "AND person_id = $2 AND asset_id = $3 AND face_profile_id = $4 AND face_index = $5 AND state <> 'removed'",
            {s.space, c.person_id, c.face.asset_id, c.face.face_profile_id, *index, s.correction});
        if (!changed) return std::unexpected(changed.error());
        // No changed row means the person did not hold the face, which is an error here and not a
        // silent success.
        if (*changed == 0) return std::unexpected(DbError(DbErrorCode::PersonMembershipNotFound));
        CORRECTION_TRY(s.clear_featured_face(c.person_id, c.face));
        people.push_back(c.person_id);
        effect.affected_face_count = 1;
        return {};
      },
      [&](const pc::Merge& c) -> std::expected<void, DbError> {
        // Both persons must be active, so one that was already merged away can be neither winner
        // nor loser.
        CORRECTION_TRY(s.lock_active_person(c.winner_person_id));
        CORRECTION_TRY(s.lock_active_person(c.loser_person_id));
        // The faces have to be read before remove_all, because afterwards the state filter would
        // no longer find them.
        auto rows = s.tx.query(
            "SELECT asset_id, face_profile_id, face_index FROM person_memberships WHERE space_id = $1 "
            "AND person_id = $2 AND state <> 'removed' ORDER BY asset_id, face_profile_id, face_index FOR UPDATE",
            {s.space, c.loser_person_id});
        if (!rows) return std::unexpected(rows.error());
        std::vector<FaceKey> faces;
        for (const Row& row : *rows) {
          RowReader r(row);
          // The index starts as 0 and is filled in below, once the row is known to have been read
          // without error.
          FaceKey face{r.get<Uuid>("asset_id"), r.get<Uuid>("face_profile_id"), 0};
          const auto index = r.get<std::int16_t>("face_index");
          if (!r.ok()) return std::unexpected(r.error());
          face.face_index = static_cast<std::uint16_t>(index);
          faces.push_back(face);
        }
        auto count = face_count(faces.size());
        if (!count) return std::unexpected(count.error());
        // Removing the loser's memberships first means that assign_face_to_person finds no active
        // row of the loser and only writes the winner's. That skips its per-face clearing of the
        // featured face, which the update of the loser below does in one go.
        CORRECTION_TRY(s.remove_all(c.loser_person_id));
        for (const FaceKey& face : faces) CORRECTION_TRY(s.assign_face_to_person(c.winner_person_id, face));
        CORRECTION_TRY(done(s.tx.execute(
            "UPDATE people SET state = 'merged', merged_into_person_id = $3, featured_asset_id = NULL, "
            "featured_face_profile_id = NULL, featured_face_index = NULL WHERE space_id = $1 AND person_id = $2",
            {s.space, c.loser_person_id, c.winner_person_id})));
        people.push_back(c.winner_person_id);
        people.push_back(c.loser_person_id);
        // Counts the faces the loser held: a loser with 12 active memberships gives 12, however
        // many the winner had.
        effect.affected_face_count = *count;
        return {};
      },
      [&](const pc::Split& c) -> std::expected<void, DbError> {
        CORRECTION_TRY(s.lock_active_person(c.source_person_id));
        // All faces are checked before the new person is inserted. The assignment itself would
        // take a face from whoever holds it, so this check is what limits the split to faces of
        // the source.
        for (const FaceKey& face : c.faces) CORRECTION_TRY(s.require_active_membership(c.source_person_id, face));
        CORRECTION_TRY(s.insert_person(c.new_person_id, c.display_name, revision));
        for (const FaceKey& face : c.faces) {
          CORRECTION_TRY(s.assign_face_to_person(c.new_person_id, face));
          CORRECTION_TRY(s.clear_featured_face(c.source_person_id, face));
        }
        auto count = face_count(c.faces.size());
        if (!count) return std::unexpected(count.error());
        people.push_back(c.source_person_id);
        people.push_back(c.new_person_id);
        effect.affected_face_count = *count;
        return {};
      },
      [&](const pc::Feature& c) -> std::expected<void, DbError> {
        CORRECTION_TRY(s.lock_active_person(c.person_id));
        // Stays empty when the request has no face; all three featured columns are then set to
        // null, which clears the featured face.
        std::optional<std::int16_t> index;
        if (c.face) {
          // A person can feature only a face it currently holds.
          CORRECTION_TRY(s.require_active_membership(c.person_id, *c.face));
          auto stored = stored_index(*c.face);
          if (!stored) return std::unexpected(stored.error());
          index = *stored;
        }
        CORRECTION_TRY(done(s.tx.execute(
            "UPDATE people SET featured_asset_id = $3, featured_face_profile_id = $4, featured_face_index = $5 "
            "WHERE space_id = $1 AND person_id = $2",
            {s.space, c.person_id, c.face ? std::optional<Uuid>(c.face->asset_id) : std::nullopt,
             c.face ? std::optional<Uuid>(c.face->face_profile_id) : std::nullopt, index})));
        people.push_back(c.person_id);
        return {};
      },
      [&](const pc::Delete& c) -> std::expected<void, DbError> {
        CORRECTION_TRY(s.lock_active_person(c.person_id));
        // The count of removed rows is the count of affected faces, so a person without active
        // memberships is deleted with a count of 0.
        auto removed = s.remove_all(c.person_id);
        if (!removed) return std::unexpected(removed.error());
        auto count = face_count(*removed);
        if (!count) return std::unexpected(count.error());
        CORRECTION_TRY(done(s.tx.execute(
            "UPDATE people SET state = 'deleted', featured_asset_id = NULL, featured_face_profile_id = NULL, "
            "featured_face_index = NULL WHERE space_id = $1 AND person_id = $2",
            {s.space, c.person_id})));
        people.push_back(c.person_id);
        effect.affected_face_count = *count;
        return {};
      },
      [&](const pc::Restore& c) -> std::expected<void, DbError> {
        auto row = s.tx.query_optional("SELECT state FROM people WHERE space_id = $1 AND person_id = $2 FOR UPDATE",
                                       {s.space, c.person_id});
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(DbError(DbErrorCode::PersonNotFound));
        auto state = (*row)->get<std::string>("state");
        if (!state) return std::unexpected(state.error());
        // Only a deleted person can come back this way; a merged one has the state merged and is
        // refused.
        if (*state != "deleted") return std::unexpected(DbError(DbErrorCode::PersonNotDeleted));
        // The deletion is looked up by id, space and operation, so the id of another kind of
        // correction is not accepted.
        auto deleted = s.tx.query_optional(
            "SELECT payload->>'personId' AS person FROM person_corrections WHERE space_id = $1 "
            "AND person_correction_id = $2 AND operation = 'delete'",
            {s.space, c.delete_correction_id});
        if (!deleted) return std::unexpected(deleted.error());
        if (!*deleted) return std::unexpected(DbError(DbErrorCode::PersonDeleteCorrectionNotFound));
        auto named = (*deleted)->get<std::optional<std::string>>("person");
        if (!named) return std::unexpected(named.error());
        // A missing or unreadable person id in the payload ends in the same error as one that
        // names somebody else.
        auto named_id = *named ? Uuid::parse(**named) : std::unexpected(std::string());
        if (!named_id || *named_id != c.person_id) {
          return std::unexpected(DbError(DbErrorCode::PersonDeleteCorrectionNotFound));
        }
        CORRECTION_TRY(done(s.tx.execute(
            "UPDATE people SET state = 'active', merged_into_person_id = NULL WHERE space_id = $1 AND person_id = $2",
            {s.space, c.person_id})));
        // Brings back only memberships removed by the named deletion, and skips a face that
        // someone holds by now. If the deletion removed 5 faces and 2 have since been assigned to
        // others, 3 return and the count is 3. The featured face, cleared by the deletion, is not
        // set again.
        auto restored = s.tx.execute(
            "UPDATE person_memberships membership SET state = 'confirmed', source = 'manual', "
            "identity_profile_id = NULL, confidence = NULL, removed_by_correction_id = NULL, updated_at = now() "
            "WHERE membership.space_id = $1 AND membership.person_id = $2 AND membership.state = 'removed' "
            "AND membership.removed_by_correction_id = $3 AND NOT EXISTS (SELECT 1 FROM person_memberships other "
            "WHERE other.space_id = $1 AND other.asset_id = membership.asset_id "
            "AND other.face_profile_id = membership.face_profile_id AND other.face_index = membership.face_index "
            "AND other.state <> 'removed')",
            {s.space, c.person_id, c.delete_correction_id});
        if (!restored) return std::unexpected(restored.error());
        auto count = face_count(*restored);
        if (!count) return std::unexpected(count.error());
        people.push_back(c.person_id);
        effect.affected_face_count = *count;
        return {};
      },
  };
  if (auto applied = std::visit(visitor, operation); !applied) return std::unexpected(applied.error());
  // Sorting gives the receipt an order that does not depend on the order in which the body added
  // the ids, and it puts equal ids side by side as std::unique requires.
  std::sort(people.begin(), people.end());
  people.erase(std::unique(people.begin(), people.end()), people.end());
  for (const Uuid& person : people) {
    CORRECTION_TRY(done(s.tx.execute(
        "UPDATE people SET authority_revision = $3, updated_at = now() WHERE space_id = $1 AND person_id = $2",
        {s.space, person, revision})));
  }
  return effect;
}

}  // namespace

// The stored receipt: every field required, other keys skipped.
static const auto& describe(ambrisa::json::Tag<PersonCorrectionReceipt>) {
  namespace json = ambrisa::json;
  using R = PersonCorrectionReceipt;
  // Built once and reused. The keys must match those written by person_correction_receipt_json,
  // because that text is what gets read back when a request is repeated.
  static const auto d = json::record<R>(
      "PersonCorrectionReceipt", json::lenient, json::field("personCorrectionId", &R::person_correction_id),
      json::field("operation", &R::operation), json::field("resultAuthorityRevision", &R::result_authority_revision),
      json::field("affectedPersonIds", &R::affected_person_ids),
      json::field("affectedFaceCount", &R::affected_face_count));
  return d;
}

// Writes the text stored as the result of a correction. Renaming a key here without the
// description above would make stored receipts unreadable.
std::string person_correction_receipt_json(const PersonCorrectionReceipt& receipt) {
  ordered people = ordered::array();
  for (const Uuid& id : receipt.affected_person_ids) people.push_back(id.to_string());
  return ordered{{"personCorrectionId", receipt.person_correction_id.to_string()},
                 {"operation", receipt.operation},
                 {"resultAuthorityRevision", receipt.result_authority_revision},
                 {"affectedPersonIds", std::move(people)},
                 {"affectedFaceCount", receipt.affected_face_count}}
      .dump();
}

namespace {

// A stored receipt that does not parse is reported as a JSON error; the correction is not run
// again to replace it.
std::expected<PersonCorrectionReceipt, DbError> read_stored_receipt(const std::string& text) {
  auto receipt = ambrisa::json::read_text<PersonCorrectionReceipt>(text);
  if (!receipt) return std::unexpected(DbError(JsonError{"stored Person correction receipt is invalid"}));
  return std::move(*receipt);
}

// Lists the persons a request names, for the nil check in validation. The former holder of an
// assigned face is not among them, as it becomes known only inside the transaction.
std::vector<Uuid> person_ids_of(const PersonCorrectionOperation& operation) {
  return std::visit(Overloaded{
                        [](const pc::Create& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Rename& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Assign& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Unassign& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Merge& c) { return std::vector<Uuid>{c.winner_person_id, c.loser_person_id}; },
                        [](const pc::Split& c) { return std::vector<Uuid>{c.source_person_id, c.new_person_id}; },
                        [](const pc::Feature& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Delete& c) { return std::vector<Uuid>{c.person_id}; },
                        [](const pc::Restore& c) { return std::vector<Uuid>{c.person_id}; },
                    },
                    operation);
}

}  // namespace

// The variant index picks the name, so this list must keep the order of the variant's
// alternatives; index 4 gives "merge". The names are stored, and Restore searches for "delete", so
// changing one affects existing records.
std::string_view person_correction_operation_name(const PersonCorrectionOperation& operation) {
  static constexpr std::string_view kNames[] = {"create", "rename", "assign", "unassign", "merge",
                                                "split",  "feature", "delete", "restore"};
  return kNames[operation.index()];
}

// Describes the request as JSON, both for the record and for comparing a repeated request with the
// first. Restore reads personId back out of a stored deletion, so that key has to stay.
std::string person_correction_payload(const PersonCorrectionOperation& operation) {
  ordered out{{"operation", std::string(person_correction_operation_name(operation))}};
  std::visit(Overloaded{
                 [&](const pc::Create& c) {
                   out["personId"] = c.person_id.to_string();
                   out["displayName"] = c.display_name;
                   out["initialFace"] = optional_face_json(c.initial_face);
                 },
                 [&](const pc::Rename& c) {
                   out["personId"] = c.person_id.to_string();
                   out["displayName"] = c.display_name;
                 },
                 [&](const pc::Assign& c) {
                   out["personId"] = c.person_id.to_string();
                   out["face"] = face_json(c.face);
                 },
                 [&](const pc::Unassign& c) {
                   out["personId"] = c.person_id.to_string();
                   out["face"] = face_json(c.face);
                 },
                 [&](const pc::Merge& c) {
                   out["winnerPersonId"] = c.winner_person_id.to_string();
                   out["loserPersonId"] = c.loser_person_id.to_string();
                 },
                 [&](const pc::Split& c) {
                   out["sourcePersonId"] = c.source_person_id.to_string();
                   out["newPersonId"] = c.new_person_id.to_string();
                   out["displayName"] = c.display_name;
                   ordered faces = ordered::array();
                   for (const FaceKey& face : c.faces) faces.push_back(face_json(face));
                   out["faces"] = std::move(faces);
                 },
                 [&](const pc::Feature& c) {
                   out["personId"] = c.person_id.to_string();
                   out["face"] = optional_face_json(c.face);
                 },
                 [&](const pc::Delete& c) { out["personId"] = c.person_id.to_string(); },
                 [&](const pc::Restore& c) {
                   out["personId"] = c.person_id.to_string();
                   out["deleteCorrectionId"] = c.delete_correction_id.to_string();
                 },
             },
             operation);
  return out.dump();
}

// Checks what can be judged without the database. Sizes are in bytes, so a name of 100 two-byte
// characters just fits the limit of 200; an empty name passes, an empty idempotency key does not.
std::expected<void, DbError> validate_person_correction(const PersonCorrectionRequest& request) {
  const Uuid nil{};
  bool ok = request.base_authority_revision >= 0 && !request.idempotency_key.empty() &&
            request.idempotency_key.size() <= 200 && request.person_correction_id != nil;
  for (const Uuid& person : person_ids_of(request.correction)) ok = ok && person != nil;
  // The generic lambda at the end accepts the remaining operations unchecked, so a new operation
  // type compiles here without any rule of its own.
  std::visit(Overloaded{
                 [&](const pc::Create& c) { ok = ok && c.display_name.size() <= 200; },
                 [&](const pc::Rename& c) { ok = ok && c.display_name.size() <= 200; },
                 [&](const pc::Merge& c) { ok = ok && c.winner_person_id != c.loser_person_id; },
                 [&](const pc::Split& c) {
                   ok = ok && c.display_name.size() <= 200 && c.source_person_id != c.new_person_id &&
                        !c.faces.empty() && c.faces.size() <= 240;
                   // Compares each pair once and stops at the first repeat. The limit of 240 faces
                   // is tested before the loop, which bounds it at 28680 comparisons.
                   for (std::size_t i = 0; ok && i < c.faces.size(); ++i) {
                     for (std::size_t j = i + 1; ok && j < c.faces.size(); ++j) ok = !(c.faces[i] == c.faces[j]);
                   }
                 },
                 [](const auto&) {},
             },
             request.correction);
  if (!ok) return std::unexpected(invalid());
  return {};
}

// Runs only the body, on a transaction the caller owns. Validation, the authority lock, the
// revision check, the correction record and the commit are left to the caller.
std::expected<PersonCorrectionEffect, DbError> apply_person_correction_tx(Connection& tx,
                                                                          const PersonCorrectionOperation& operation,
                                                                          const Uuid& space_id,
                                                                          const Uuid& person_correction_id,
                                                                          std::int64_t result_revision) {
  Steps steps{tx, space_id, person_correction_id};
  return run_body(steps, operation, result_revision);
}

// Applies a request at most once per idempotency key in a space. Each error return comes before
// the commit, and the receipt is handed out only after the commit has succeeded.
std::expected<PersonCorrectionReceipt, DbError> apply_person_correction(const Pool& pool, const Uuid& space_id,
                                                                        const PersonCorrectionRequest& request) {
  if (auto valid = validate_person_correction(request); !valid) return std::unexpected(valid.error());
  const std::string operation(person_correction_operation_name(request.correction));
  const std::string payload = person_correction_payload(request.correction);

  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // Creates the authority row on first use, but only for an existing space. If the next query
  // finds no row, the space does not exist.
  CORRECTION_TRY(done((*tx)->execute(
      "INSERT INTO people_authorities (space_id) SELECT $1 WHERE EXISTS (SELECT 1 FROM spaces WHERE space_id = $1) "
      "ON CONFLICT DO NOTHING",
      {space_id})));
  // This lock makes corrections in one space run one after another, so the revision read here
  // stays current until the transaction ends.
  auto authority =
      (*tx)->query_optional("SELECT revision FROM people_authorities WHERE space_id = $1 FOR UPDATE", {space_id});
  if (!authority) return std::unexpected(authority.error());
  if (!*authority) return std::unexpected(DbError(DbErrorCode::SpaceNotFound));
  auto current = (*authority)->get<std::int64_t>("revision");
  if (!current) return std::unexpected(current.error());

  // Looked up before the revision check, because a repeated request carries an outdated base. If
  // the first try moved the revision from 7 to 8, the repeat still says 7 and would otherwise fail
  // as a conflict instead of getting its receipt.
  auto previous = (*tx)->query_optional(
      "SELECT person_correction_id, operation, payload = $3 AS same_payload, base_authority_revision, "
      "result::text AS result FROM person_corrections WHERE space_id = $1 AND idempotency_key = $2",
      {space_id, request.idempotency_key, Json{payload}});
  if (!previous) return std::unexpected(previous.error());
  if (*previous) {
    RowReader r(**previous);
    const auto id = r.get<Uuid>("person_correction_id");
    const auto stored_operation = r.get<std::string>("operation");
    const auto same_payload = r.get<bool>("same_payload");
    const auto base = r.get<std::int64_t>("base_authority_revision");
    const auto result = r.get<std::string>("result");
    if (!r.ok()) return std::unexpected(r.error());
    // The same key counts as a repeat only if the correction id, operation, payload and base all
    // match; reusing it for anything else is an error.
    if (id != request.person_correction_id || stored_operation != operation || !same_payload ||
        base != request.base_authority_revision) {
      return std::unexpected(DbError(DbErrorCode::PersonCorrectionIdempotencyConflict));
    }
    auto receipt = read_stored_receipt(result);
    if (!receipt) return std::unexpected(receipt.error());
    // A repeat adds no record and does not move the revision; the receipt shows the revision the
    // first run produced.
    CORRECTION_TRY(tx->commit());
    return receipt;
  }

  // The request was based on another state of the space. The error carries both numbers, the
  // current one first.
  if (*current != request.base_authority_revision) {
    return std::unexpected(
        DbError(DbErrorCode::PersonAuthorityRevisionConflict, *current, request.base_authority_revision));
  }
  // Adding 1 to the largest value would be signed overflow, which is undefined behaviour.
  if (*current == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DbError(DbErrorCode::PersonAuthorityRevisionOverflow));
  }
  const std::int64_t revision = *current + 1;
  auto effect = apply_person_correction_tx(**tx, request.correction, space_id, request.person_correction_id, revision);
  if (!effect) return std::unexpected(effect.error());
  PersonCorrectionReceipt receipt{request.person_correction_id, operation, revision,
                                  std::move(effect->affected_person_ids), effect->affected_face_count};
  // Stores the receipt next to the payload, so that a repeated request can be compared with this
  // one and answered from it.
  CORRECTION_TRY(done((*tx)->execute(
      "INSERT INTO person_corrections (person_correction_id, space_id, idempotency_key, operation, payload, result, "
      "base_authority_revision, result_authority_revision) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {request.person_correction_id, space_id, request.idempotency_key, operation, Json{payload},
       Json{person_correction_receipt_json(receipt)}, request.base_authority_revision, revision})));
  // The authority row moves in the same transaction as the people and the record, so the three
  // cannot disagree on the revision.
  CORRECTION_TRY(done((*tx)->execute(
      "UPDATE people_authorities SET revision = $2, updated_at = now() WHERE space_id = $1", {space_id, revision})));
  CORRECTION_TRY(tx->commit());
  return receipt;
}

}  // namespace ambrisa::db::catalog
