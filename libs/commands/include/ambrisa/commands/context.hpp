#pragma once

// What every command operation runs against: the catalog pool, the one Space,
// the library layer and the runtimes a program has brought up. A program
// builds it once (or per call, it is cheap to copy); an absent part makes the
// operations that need it fail with their catalog or library error, or a
// conflict for a missing runtime, as each operation says.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/people_suggestions.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/places_index.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/pairing_offers.hpp"

namespace ambrisa::ml {
class CurationProvider;
struct ModelProfileDescriptor;
}

namespace ambrisa::commands {

struct SemanticRuntime;

// The curation provider of a program's local AI context, brought up on first
// use: none when the context offers none, or why it cannot be brought up.
using LocalCurationProvider =
    std::function<std::expected<std::shared_ptr<ml::CurationProvider>, std::string>()>;

// The model an OCR runtime brought up: the profile its observations are
// stored under and its manifest (whose "languages" the status reports).
struct OcrModelDescription {
  platform::Uuid model_profile_id;
  std::string profile_version;
  nlohmann::json manifest;
};

// The description of an OCR runtime's model, from the profile it loaded.
std::shared_ptr<const OcrModelDescription> describe_ocr_model(const ml::ModelProfileDescriptor& profile);

// The phone sync host as the program brought it up: whether it serves, the
// endpoint phones reach it at, and why it does not serve when it was wanted.
struct MobileSyncHostStatus {
  bool available = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> error;
  // The serving host's offer state (catalog, space, key digest, offer slot);
  // none when the program runs no host.
  std::shared_ptr<const sync::SyncHostState> host;
};

struct CommandContext {
  // None when the program's catalog is not open.
  const db::Pool* catalog = nullptr;
  platform::Uuid space;
  std::shared_ptr<library::LibraryContext> library_context;
  // The text encoder of word search; none when the program has no semantic runtime.
  std::shared_ptr<SemanticRuntime> semantic_runtime;
  // The model of the program's OCR runtime; none when it has none.
  std::shared_ptr<const OcrModelDescription> ocr_model;
  // The model layer's face identity grouping used by the people-suggestion rebuild.
  std::shared_ptr<const db::catalog::FaceIdentityGrouping> face_identity_grouping;
  // Where an operation writes a line its caller does not see (a skipped source
  // of a rescan, say); the program adds its own prefix. None drops the lines.
  std::function<void(const std::string&)> log_line;
  // Raised once after an operation changed the job queue, for the program's
  // waiting workers; none when nobody listens.
  std::function<void()> job_queue_changed;
  // The server's catalog backups: the root every backup folder lies in (none:
  // backups are not configured) and the catalog URL the dump tool connects to.
  std::optional<std::filesystem::path> backup_root;
  std::string database_url;
  MobileSyncHostStatus mobile_sync;
  // The program's curation provider: the desktop's local AI context, which
  // related-shot regrouping and re-analysis use, or the server's curation
  // runtime, which re-analysis uses; none in a program without one.
  LocalCurationProvider local_curation;
  // The desktop's local place dataset; none when it has none configured.
  std::shared_ptr<const library::PlaceIndex> places;
};

}  // namespace ambrisa::commands
