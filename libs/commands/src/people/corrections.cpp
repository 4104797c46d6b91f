// apply_person_correction: the request's reading; the protocol and the
// operations are the catalog's.
#include <limits>

#include "ambrisa/db/catalog/person_corrections.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "people/people.hpp"

namespace ambrisa::commands {
namespace {

namespace pc = catalog::person_correction;
using Json = nlohmann::json;

// A shape fault of the correction, with what is wrong.
struct Shape {
  // Starts with the field's name where one is at fault; only the desktop gets to see it.
  std::string reason;
};

template <class T>
using Read = std::expected<T, Shape>;

// Gives a pointer into object, which must outlive its use. A field that is present but null counts
// as found, so the callers' type checks are what refuse it.
Read<const Json*> member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(Shape{std::string(key) + " is missing"});
  return &*found;
}

// Checks the type before get_ref, which throws on a value that is not a string.
Read<Uuid> uuid_member(const Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(Shape{std::string(key) + " must be a UUID text"});
  auto id = Uuid::parse((*value)->get_ref<const std::string&>());
  if (!id) return std::unexpected(Shape{std::string(key) + ": " + id.error()});
  return *id;
}

// Accepts an empty string; only a missing field or another type is refused here.
Read<std::string> text_member(const Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(Shape{std::string(key) + " must be a string"});
  return (*value)->get<std::string>();
}

// The key serves only the message about the value as a whole. Faults inside it carry the inner
// field's name: an initialFace without assetId reports "assetId is missing".
Read<catalog::FaceKey> face_value(const Json& value, const char* key) {
  if (!value.is_object()) return std::unexpected(Shape{std::string(key) + " must be a face key object"});
  auto asset = uuid_member(value, "assetId");
  if (!asset) return std::unexpected(asset.error());
  auto profile = uuid_member(value, "faceProfileId");
  if (!profile) return std::unexpected(profile.error());
  auto index = member(value, "faceIndex");
  if (!index) return std::unexpected(index.error());
  // The range is checked on the 64-bit value because the cast below would wrap: 65536 would become
  // face 0. An unsigned number too large for int64 turns negative in the conversion and is refused
  // by the first comparison.
  if (!(*index)->is_number_integer() || (*index)->get<std::int64_t>() < 0 || (*index)->get<std::int64_t>() > 65535) {
    return std::unexpected(Shape{"faceIndex must be an integer from 0 to 65535"});
  }
  return catalog::FaceKey{*asset, *profile, static_cast<std::uint16_t>((*index)->get<std::int64_t>())};
}

Read<catalog::FaceKey> face_member(const Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  return face_value(**value, key);
}

// A face that may be left out or null.
Read<std::optional<catalog::FaceKey>> optional_face_member(const Json& object, const char* key) {
  // Does not go through member, since a missing field is no fault here. A value that is present
  // and not null must still be a complete face key.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<catalog::FaceKey>{};
  auto face = face_value(*found, key);
  if (!face) return std::unexpected(face.error());
  return std::optional<catalog::FaceKey>(*face);
}

// Leaves name as the whole expected, so its value is read as *name. It expands to several
// statements and declares a variable, so it needs a braced block and a name not yet used in that
// scope.
#define SHAPE_TRY(name, expr) \
  auto name = (expr);         \
  if (!name) return std::unexpected(std::move(name.error()))

// The operation text picks which fields are read, and the first bad field ends the reading. Fields
// that the chosen operation does not use are ignored rather than refused.
Read<catalog::PersonCorrectionOperation> read_correction(const Json& value) {
  if (!value.is_object()) return std::unexpected(Shape{"it must be an object tagged by operation"});
  SHAPE_TRY(tag, text_member(value, "operation"));
  if (*tag == "create") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    SHAPE_TRY(name, text_member(value, "displayName"));
    SHAPE_TRY(face, optional_face_member(value, "initialFace"));
    return pc::Create{*person, *name, *face};
  }
  if (*tag == "rename") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    SHAPE_TRY(name, text_member(value, "displayName"));
    return pc::Rename{*person, *name};
  }
  // Both operations take the same two fields, so they are read once and only the resulting type
  // differs. Unlike in create and feature, the face is required here.
  if (*tag == "assign" || *tag == "unassign") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    SHAPE_TRY(face, face_member(value, "face"));
    if (*tag == "assign") return pc::Assign{*person, *face};
    return pc::Unassign{*person, *face};
  }
  if (*tag == "merge") {
    SHAPE_TRY(winner, uuid_member(value, "winnerPersonId"));
    SHAPE_TRY(loser, uuid_member(value, "loserPersonId"));
    return pc::Merge{*winner, *loser};
  }
  if (*tag == "split") {
    SHAPE_TRY(source, uuid_member(value, "sourcePersonId"));
    SHAPE_TRY(fresh, uuid_member(value, "newPersonId"));
    SHAPE_TRY(name, text_member(value, "displayName"));
    // An empty array passes this reading. One bad element refuses the whole split, so a partial
    // list of faces is never handed on.
    SHAPE_TRY(list, member(value, "faces"));
    if (!(*list)->is_array()) return std::unexpected(Shape{"faces must be an array of face keys"});
    std::vector<catalog::FaceKey> faces;
    for (const Json& element : **list) {
      SHAPE_TRY(face, face_value(element, "faces"));
      faces.push_back(*face);
    }
    return pc::Split{*source, *fresh, *name, std::move(faces)};
  }
  if (*tag == "feature") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    // A missing or null face is passed on as an empty optional, not reported as a fault.
    SHAPE_TRY(face, optional_face_member(value, "face"));
    return pc::Feature{*person, *face};
  }
  if (*tag == "delete") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    return pc::Delete{*person};
  }
  if (*tag == "restore") {
    SHAPE_TRY(person, uuid_member(value, "personId"));
    SHAPE_TRY(deleted, uuid_member(value, "deleteCorrectionId"));
    return pc::Restore{*person, *deleted};
  }
  return std::unexpected(Shape{"unknown operation \"" + *tag +
                               "\", expected one of create, rename, assign, unassign, merge, split, feature, delete, "
                               "restore"});
}

// Needs input to be an object already, which the command checks first. Negative revisions pass;
// only the type and the int64 range are looked at.
ArgResult<std::int64_t> revision_input(const Json& input) {
  auto found = input.find("baseAuthorityRevision");
  // The JSON library keeps large positive integers as unsigned, and reading one as int64 would
  // wrap it. So 9223372036854775807 is accepted, while one more is refused instead of turning into
  // a negative revision.
  if (found == input.end() || !found->is_number_integer() ||
      (found->is_number_unsigned() &&
       found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(command_errors::InvalidRequest{"baseAuthorityRevision must be an integer"});
  }
  return found->get<std::int64_t>();
}

}  // namespace

// Reads the whole request before asking for the pool, so a malformed one is answered without
// reaching the catalog. The order of the reads also fixes which fault is reported first.
CommandResult apply_person_correction_command(const CommandCall& call) {
  if (!call.input.is_object()) return std::unexpected(command_errors::InvalidRequest{"command input must be an object"});
  COMMAND_TRY(correction_id, required_uuid_input(call.input, "personCorrectionId"));
  COMMAND_TRY(key, required_string_input(call.input, "idempotencyKey"));
  COMMAND_TRY(base, revision_input(call.input));
  // Without this check, the at() below would throw on a missing field. A correction that is
  // present but null gets past it and is refused by read_correction as not being an object.
  if (!call.input.contains("correction")) return std::unexpected(command_errors::InvalidRequest{"correction is required"});
  auto correction = read_correction(call.input.at("correction"));
  if (!correction) {
    // The desktop says what is wrong; the server keeps to the bare sentence.
    std::string message = "correction is invalid";
    if (call.program == Program::desktop) message += ": " + correction.error().reason;
    return std::unexpected(command_errors::InvalidRequest{std::move(message)});
  }
  COMMAND_TRY(pool, command_pool(call.context));
  // The key is trimmed before it reaches the catalog, so the same key with stray spaces around it
  // arrives as the same text. The correction is moved into the request and must not be used
  // afterwards.
  catalog::PersonCorrectionRequest request{*correction_id, std::string(platform::trim_unicode_whitespace(*key)), *base,
                                           std::move(*correction)};
  auto receipt = catalog::apply_person_correction(**pool, call.context.space, request);
  if (!receipt) return std::unexpected(catalog_failure(receipt.error()));
  // The catalog gives the receipt as JSON text; parsing it makes the answer a JSON object rather
  // than a quoted string.
  return Json::parse(catalog::person_correction_receipt_json(*receipt));
}

}  // namespace ambrisa::commands
