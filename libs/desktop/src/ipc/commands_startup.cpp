// Commands of the start-up family that this build carries: the analysis
// capabilities, the back-end profiles as stored, and the session the page
// talks to.
#include <nlohmann/json.hpp>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/backend_trace.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;
using Json = nlohmann::ordered_json;

CommandResult set_analysis_capabilities(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto capabilities = call.arg<std::vector<std::string>>("capabilities");
  if (!capabilities) return std::unexpected(capabilities.error());
  auto saved = store_analysis_capabilities((*state)->settings_file, *capabilities);
  if (!saved) return std::unexpected(saved.error());
  // The next worker start takes the new list; the signal makes it happen now.
  if (!(*state)->worker_configuration->with(
          [&](children::WorkerConfiguration& configuration) { configuration.capabilities = *capabilities; }))
    return std::unexpected("Worker settings are unavailable.");
  (*state)->worker_restart->notify();
  return serialize_tev_desktop_settings(*saved);
}

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json profile_view(const BackendProfileConfig& profile, const std::optional<std::string>& active) {
  return Json{{"id", profile.id},
              {"name", profile.name},
              {"kind", profile.kind},
              {"endpoint", nullable(profile.endpoint)},
              {"backendId", nullable(profile.backend_id)},
              {"active", active && *active == profile.id},
              {"certificateDer", nullable(profile.certificate_der)}};
}

CommandResult backend_profiles(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  Json out = Json::array();
  for (const BackendProfileConfig& profile : settings->backend_profiles)
    out.push_back(profile_view(profile, settings->active_backend_id));
  return out.dump();
}

CommandResult backend_session(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  shell::append_backend_trace("backend_session_called");
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  if (!settings->active_backend_id) {
    if (!call.environment().states->get<AppState>())
      return std::unexpected(
          "The local Ambrisa backend did not finish initializing. Resolve its startup error and restart Ambrisa "
          "before choosing a folder.");
    shell::append_backend_trace("backend_session_local");
    Json local{{"id", "local"},       {"name", "This device"}, {"kind", "local"},         {"endpoint", nullptr},
               {"backendId", nullptr}, {"active", true},        {"certificateDer", nullptr}};
    return Json{{"profile", local}, {"token", nullptr}}.dump();
  }
  const BackendProfileConfig* profile = nullptr;
  for (const BackendProfileConfig& candidate : settings->backend_profiles)
    if (candidate.id == *settings->active_backend_id) {
      profile = &candidate;
      break;
    }
  if (profile == nullptr) return std::unexpected("active backend profile was not found");
  shell::append_backend_trace("backend_session_remote_profile_found");
  std::optional<std::string> token;
  if (profile->credential_ref) {
    auto stored = (*location)->credentials.read_stored_credential(library::ProviderKind::Filesystem,
                                                                 *profile->credential_ref);
    if (!stored) return std::unexpected(stored.error().message());
    token = stored->token;
  }
  shell::append_backend_trace(token ? "backend_session_remote_token_resolved" : "backend_session_remote_token_missing");
  return Json{{"profile", profile_view(*profile, settings->active_backend_id)}, {"token", nullable(token)}}.dump();
}

}  // namespace

void add_startup_commands(HandlerSet& handlers) {
  handlers.add("set_analysis_capabilities", set_analysis_capabilities);
  handlers.add("backend_profiles", backend_profiles);
  handlers.add("backend_session", backend_session);
}

}  // namespace ambrisa::desktop::ipc
