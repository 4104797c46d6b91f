#pragma once

// Person corrections: the user's decisions about people (create, rename,
// assign, unassign, merge, split, feature, delete, restore), each applied once
// under the space's people authority revision and journaled with its payload
// and receipt, so that a repeat of the same idempotency key answers the first
// receipt.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct FaceKey {
  platform::Uuid asset_id;
  platform::Uuid face_profile_id;
  std::uint16_t face_index = 0;
  friend bool operator==(const FaceKey&, const FaceKey&) = default;
};

namespace person_correction {
struct Create { platform::Uuid person_id; std::string display_name; std::optional<FaceKey> initial_face; };
struct Rename { platform::Uuid person_id; std::string display_name; };
struct Assign { platform::Uuid person_id; FaceKey face; };
struct Unassign { platform::Uuid person_id; FaceKey face; };
struct Merge { platform::Uuid winner_person_id; platform::Uuid loser_person_id; };
struct Split { platform::Uuid source_person_id; platform::Uuid new_person_id; std::string display_name; std::vector<FaceKey> faces; };
struct Feature { platform::Uuid person_id; std::optional<FaceKey> face; };
struct Delete { platform::Uuid person_id; };
struct Restore { platform::Uuid person_id; platform::Uuid delete_correction_id; };
}  // namespace person_correction

using PersonCorrectionOperation =
    std::variant<person_correction::Create, person_correction::Rename, person_correction::Assign,
                 person_correction::Unassign, person_correction::Merge, person_correction::Split,
                 person_correction::Feature, person_correction::Delete, person_correction::Restore>;

// "create" ... "restore".
std::string_view person_correction_operation_name(const PersonCorrectionOperation& operation);

// The stored payload: the tag "operation" first, then the fields, absent faces as null.
std::string person_correction_payload(const PersonCorrectionOperation& operation);

struct PersonCorrectionRequest {
  platform::Uuid person_correction_id;
  std::string idempotency_key;  // trimmed by the caller
  std::int64_t base_authority_revision = 0;
  PersonCorrectionOperation correction;
};

struct PersonCorrectionReceipt {
  platform::Uuid person_correction_id;
  std::string operation;
  std::int64_t result_authority_revision = 0;
  std::vector<platform::Uuid> affected_person_ids;
  std::uint16_t affected_face_count = 0;
};

// The receipt as compact JSON text, its keys in record order.
std::string person_correction_receipt_json(const PersonCorrectionReceipt& receipt);

// The request's own checks, before any catalog work (InvalidPersonCorrection).
std::expected<void, DbError> validate_person_correction(const PersonCorrectionRequest& request);

// The affected people (ascending, no repeats) and face count of one
// operation, applied inside the caller's transaction at `result_revision`.
struct PersonCorrectionEffect {
  std::vector<platform::Uuid> affected_person_ids;
  std::uint16_t affected_face_count = 0;
};
std::expected<PersonCorrectionEffect, DbError> apply_person_correction_tx(Connection& tx,
                                                                          const PersonCorrectionOperation& operation,
                                                                          const platform::Uuid& space_id,
                                                                          const platform::Uuid& person_correction_id,
                                                                          std::int64_t result_revision);

// The whole protocol in one transaction: validation, the authority lock, the
// repeat check, the revision check, the operation, the journal row and the
// revision bump.
std::expected<PersonCorrectionReceipt, DbError> apply_person_correction(const Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const PersonCorrectionRequest& request);

}  // namespace ambrisa::db::catalog
