#pragma once

// The server's shared application state: built once at start-up, read-only
// afterwards; every background loop holds its own copy, handlers read the
// service's in place, and the copies share the pooled and reference-counted
// parts.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/commands/context.hpp"
#include "ambrisa/commands/semantic_runtime.hpp"
#include "ambrisa/db/catalog/people_suggestions.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "startup/catalog.hpp"
#include "startup/server_config.hpp"

namespace ambrisa::tessit {
class CurationRuntime;
class OcrRuntime;
}

namespace corbrin {

using ambrisa::commands::SemanticRuntime;

// The phone sync host is not part of this build yet, so it is always absent.
struct MobileSyncHandle;

struct ServerState {
  std::string database_url;
  std::string api_token;
  std::string worker_token;
  std::filesystem::path runtime_root;
  std::optional<std::filesystem::path> backup_root;
  std::optional<std::string> sync_unavailable_message;
  std::shared_ptr<Catalog> catalog;
  // What the library layer works with: the catalog pool and the cache root under a lock.
  std::shared_ptr<ambrisa::library::LibraryContext> library_context;
  // The credentials file of library sources; the file is not read at start-up.
  std::shared_ptr<ambrisa::library::CredentialStore> credential_store;
  ambrisa::platform::Uuid space;
  // The server's curation runtime (its local AI services): the analysis
  // profiles of curation jobs, for the curation planner and re-analysis;
  // present only with placement workstation outside API-only mode, and only
  // when its model files are installed.
  std::shared_ptr<const ambrisa::tessit::CurationRuntime> local_ai_services;
  std::shared_ptr<SemanticRuntime> semantic_runtime;
  // The OCR runtime of the start-up probe: present outside API-only mode when
  // the OCR model pack is installed and its receipt is valid.
  std::shared_ptr<const ambrisa::tessit::OcrRuntime> ocr_runtime;
  // The model of the OCR runtime, as OCR status and word search in recognised
  // text use it; present exactly when the runtime is.
  std::shared_ptr<const ambrisa::commands::OcrModelDescription> ocr_model;
  std::shared_ptr<MobileSyncHandle> sync_host;
  // The model layer's face identity grouping used by the people-suggestion
  // rebuild (profile check and clustering); set at start-up.
  std::shared_ptr<const ambrisa::db::catalog::FaceIdentityGrouping> face_identity_grouping;
  ComputePlacement compute_placement = ComputePlacement::server;
};

}  // namespace corbrin
