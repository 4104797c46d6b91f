// Commands of the start-up family that this build carries: the analysis
// capabilities, the back-end profiles as stored, and the session the page
// talks to.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/backend_discovery.hpp"
#include "ambrisa/desktop/shell/backend_trace.hpp"
#include "ambrisa/desktop/shell/restart.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;
using Json = nlohmann::ordered_json;

// Saves the list to the settings file first, then copies it into the shared worker configuration,
// and only then signals the restart. A failed save returns before the running configuration is
// touched. Notifying before the copy could let a worker start with the old list.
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

// An absent value becomes an explicit JSON null, so the key stays in the reply.
Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The one shape in which stored profiles reach the page. The credential reference is left out.
// With no active id stored, every profile shows active as false.
Json profile_view(const BackendProfileConfig& profile, const std::optional<std::string>& active) {
  return Json{{"id", profile.id},
              {"name", profile.name},
              {"kind", profile.kind},
              {"endpoint", nullable(profile.endpoint)},
              {"backendId", nullable(profile.backend_id)},
              {"active", active && *active == profile.id},
              {"certificateDer", nullable(profile.certificate_der)}};
}

// Needs only the BackendLocation state, not AppState, so it does not depend on the local back end
// having started.
CommandResult backend_profiles(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  // Starts as an explicit array because a default Json value would dump as null; with no profiles
  // the reply is [].
  Json out = Json::array();
  for (const BackendProfileConfig& profile : settings->backend_profiles)
    out.push_back(profile_view(profile, settings->active_backend_id));
  return out.dump();
}

// The argument record of save_backend_profile; the token goes to the
// credential store only.
struct BackendProfileWrite {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> endpoint;
  std::optional<std::string> backend_id;
  std::optional<std::string> token;
  std::optional<std::string> certificate_der;
};

// Maps the page's camelCase keys to the members for call.arg. A new member needs an entry here
// too. The description is a function-local static, so it is built once and the returned reference
// stays valid.
inline const auto& describe(json::Tag<BackendProfileWrite>) {
  using R = BackendProfileWrite;
  static const auto d = json::record<R>(
      "BackendProfileWrite", json::lenient, json::field("id", &R::id), json::field("name", &R::name),
      json::field("kind", &R::kind), json::field("endpoint", &R::endpoint), json::field("backendId", &R::backend_id),
      json::field("token", &R::token), json::field("certificateDer", &R::certificate_der));
  return d;
}

// True for empty text as well as for text made up only of these six whitespace characters.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Standard Base64: the RFC 4648 alphabet, whole groups of four, padding only at the end.
bool standard_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t end = text.size();
  // Strips at most two padding signs; any further one is then refused by the loop below. For
  // "QUI=" end goes from 4 to 3 and "QUI" is checked. For "A===" end stops at 2, and the sign at
  // index 1 fails. Empty text passes.
  for (int padding = 0; padding < 2 && end > 0 && text[end - 1] == '='; ++padding) --end;
  for (std::size_t i = 0; i < end; ++i) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '+' || c == '/')) return false;
  }
  return true;
}

// The URL reader's text for an address that is not absolute, or the scheme.
std::expected<std::string, std::string> url_scheme(const std::string& endpoint) {
  // The deleter frees the URL handle on each return path below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected("the URL reader is unavailable");
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(code)));
  char* scheme = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0); code != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(code)));
  // The text belongs to curl and must be released with curl_free, so it is copied before that
  // call.
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

// Checks run from cheap to costly and the first failure decides the message. Nothing is stored
// here; save_backend_profile calls this before it touches the credential store or the settings
// file.
std::expected<void, std::string> validate_backend_profile_write(const BackendProfileWrite& write) {
  // Lengths are counted in bytes, not characters: in UTF-8, 80 letters "é" make 160 bytes and pass
  // as a name, while 81 make 162 and are refused. The only kind that can be saved is remote_https,
  // even when the endpoint uses plain HTTP.
  if (blank(write.id) || write.id.size() > 128 || blank(write.name) || write.name.size() > 160 ||
      write.kind != "remote_https")
    return std::unexpected("backend profile is invalid");
  if (!write.endpoint) return std::unexpected("remote backend endpoint is required");
  auto scheme = url_scheme(*write.endpoint);
  if (!scheme) return std::unexpected(scheme.error());
  if (*scheme != "https" && *scheme != "http") return std::unexpected("backend endpoint must use HTTP or HTTPS");
  if (!write.token) return std::unexpected("remote backend token is required");
  if (write.token->size() < 32) return std::unexpected("remote backend token must contain at least 32 characters");
  if (write.certificate_der) {
    // The limit applies to the Base64 text: 24000 characters decode to at most 18000 bytes. It is
    // tested first so that oversized text is not scanned.
    if (write.certificate_der->size() > 24000) return std::unexpected("Server certificate is too large");
    if (!standard_base64(*write.certificate_der)) return std::unexpected("Server certificate is not valid base64");
  }
  return {};
}

// The reference depends on the id alone, for example "home" gives "backend/home", so saving a
// profile again under the same id uses the same reference.
std::string credential_reference(const std::string& id) { return "backend/" + id; }

// Has three outcomes: an error when the store cannot be read, an empty optional when there is no
// reference or the stored credential has no token, and otherwise the token. Callers pass the empty
// case on as null.
std::expected<std::optional<std::string>, std::string> profile_token(BackendLocation& location,
                                                                     const BackendProfileConfig& profile) {
  if (!profile.credential_ref) return std::optional<std::string>{};
  auto stored = location.credentials.read_stored_credential(library::ProviderKind::Filesystem, *profile.credential_ref);
  if (!stored) return std::unexpected(stored.error().message());
  return stored->token;
}

// The program starts again with the local back end when none runs now.
void restart_unless_local_runs(CommandCall& call) {
  // Asks the state table directly because a missing AppState is an expected answer here, not an
  // error to return as call.state would.
  if (call.environment().states->get<AppState>()) return;
  shell::schedule_restart(call.environment().states->get<shell::ProgramRestart>());
}

// Creates a profile or replaces the one with the same id. It does not change which profile is
// active, so replacing the active one leaves it active.
CommandResult save_backend_profile(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  auto write = call.arg<BackendProfileWrite>("profile");
  if (!write) return std::unexpected(write.error());
  if (auto valid = validate_backend_profile_write(*write); !valid) return std::unexpected(valid.error());
  const std::string reference = credential_reference(write->id);
  library::StoredCredential credential;
  credential.token = write->token;
  // The token is stored before the settings are written, so a profile that reaches the file refers
  // to a credential that has already been put. If this fails, the settings file is unchanged.
  if (auto put = (*location)->credentials.put_credential(reference, credential); !put)
    return std::unexpected(put.error().message());
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  // Removes each entry with this id before appending the new one, which keeps ids unique but moves
  // a replaced profile to the end: saving a into a, b, c gives b, c, a.
  std::erase_if(settings->backend_profiles, [&](const BackendProfileConfig& p) { return p.id == write->id; });
  // Positional initialisation, so the order must match the members of BackendProfileConfig. Only
  // the credential reference goes in, never the token.
  BackendProfileConfig profile{write->id,        write->name, write->kind,          write->endpoint,
                               write->backend_id, reference,   write->certificate_der};
  settings->backend_profiles.push_back(profile);
  if (auto saved = save_tev_desktop_settings((*location)->settings_file, *settings); !saved)
    return std::unexpected(saved.error());
  return profile_view(profile, settings->active_backend_id).dump();
}

// The stored settings and the first profile named by the call's `profileId`
// (null when none has that id).
struct ProfileLookup {
  std::shared_ptr<BackendLocation> location;
  TevDesktopSettings settings;
  // A copy, not a pointer into settings, so it stays valid when forget_backend_profile erases
  // entries from the list.
  std::optional<BackendProfileConfig> profile;
};

// An unknown id is not an error here; the callers choose. activate_backend_profile refuses it,
// while forget_backend_profile answers false.
std::expected<ProfileLookup, std::string> look_up_profile(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  auto id = call.arg<std::string>("profileId");
  if (!id) return std::unexpected(id.error());
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  ProfileLookup lookup{*location, std::move(*settings), std::nullopt};
  for (const BackendProfileConfig& candidate : lookup.settings.backend_profiles)
    if (candidate.id == *id) {
      lookup.profile = candidate;
      break;
    }
  return lookup;
}

CommandResult activate_backend_profile(CommandCall& call) {
  auto lookup = look_up_profile(call);
  if (!lookup) return std::unexpected(lookup.error());
  if (!lookup->profile) return std::unexpected("backend profile was not found");
  const BackendProfileConfig& profile = *lookup->profile;
  // Set before the reply is built, so profile_view reports this profile as active.
  lookup->settings.active_backend_id = profile.id;
  if (auto saved = save_tev_desktop_settings(lookup->location->settings_file, lookup->settings); !saved)
    return std::unexpected(saved.error());
  auto token = profile_token(*lookup->location, profile);
  if (!token) return std::unexpected(token.error());
  // Has the same profile and token keys as the reply of backend_session.
  return Json{{"profile", profile_view(profile, lookup->settings.active_backend_id)}, {"token", nullable(*token)}}
      .dump();
}

// Answers true when a profile was removed and false when none had the id, so repeating the call
// does no harm.
CommandResult forget_backend_profile(CommandCall& call) {
  auto lookup = look_up_profile(call);
  if (!lookup) return std::unexpected(lookup.error());
  if (!lookup->profile) return "false";
  const std::string id = lookup->profile->id;
  // The credential goes first; if its removal fails, the profile stays listed with its reference
  // and the call can be repeated.
  if (lookup->profile->credential_ref)
    if (auto removed = lookup->location->credentials.remove_credential(*lookup->profile->credential_ref); !removed)
      return std::unexpected(removed.error().message());
  TevDesktopSettings& settings = lookup->settings;
  std::erase_if(settings.backend_profiles, [&](const BackendProfileConfig& p) { return p.id == id; });
  // An empty active id compares unequal to any string, so this is false while the local back end
  // is selected.
  const bool was_active = settings.active_backend_id == id;
  // Otherwise the saved id would name a missing profile, and backend_session would answer with an
  // error.
  if (was_active) settings.active_backend_id.reset();
  if (auto saved = save_tev_desktop_settings(lookup->location->settings_file, settings); !saved)
    return std::unexpected(saved.error());
  // Comes after the save so that the restarted program reads the settings without this profile.
  if (was_active) restart_unless_local_runs(call);
  return "true";
}

// Having no active id is how the settings express the local back end, so selecting it means
// clearing that field and saving before any restart.
CommandResult activate_local_backend(CommandCall& call) {
  auto location = call.state<BackendLocation>();
  if (!location) return std::unexpected(location.error());
  auto settings = load_tev_desktop_settings((*location)->settings_file);
  if (!settings) return std::unexpected(settings.error());
  settings->active_backend_id.reset();
  if (auto saved = save_tev_desktop_settings((*location)->settings_file, *settings); !saved)
    return std::unexpected(saved.error());
  restart_unless_local_runs(call);
  return "null";
}

// Tells the page which back end to use and with which token, deciding afresh from the settings
// file on each call.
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
    // Written out by hand because the local back end has no stored profile; its keys must stay the
    // same as those of profile_view.
    Json local{{"id", "local"},       {"name", "This device"}, {"kind", "local"},         {"endpoint", nullptr},
               {"backendId", nullptr}, {"active", true},        {"certificateDer", nullptr}};
    return Json{{"profile", local}, {"token", nullptr}}.dump();
  }
  // Points into settings, which must stay alive and unmodified until the reply is built.
  const BackendProfileConfig* profile = nullptr;
  for (const BackendProfileConfig& candidate : settings->backend_profiles)
    if (candidate.id == *settings->active_backend_id) {
      profile = &candidate;
      break;
    }
  if (profile == nullptr) return std::unexpected("active backend profile was not found");
  shell::append_backend_trace("backend_session_remote_profile_found");
  auto resolved = profile_token(**location, *profile);
  if (!resolved) return std::unexpected(resolved.error());
  const std::optional<std::string> token = *resolved;
  // A missing token is traced but is not an error; the page receives null. The trace records only
  // which case occurred, not the token.
  shell::append_backend_trace(token ? "backend_session_remote_token_resolved" : "backend_session_remote_token_missing");
  return Json{{"profile", profile_view(*profile, settings->active_backend_id)}, {"token", nullable(token)}}.dump();
}

CommandResult discover_backends(CommandCall& call) {
  auto timeout = call.optional_arg<std::uint64_t>("timeoutMs");
  if (!timeout) return std::unexpected(timeout.error());
  // Removes only the outer result, so an omitted timeoutMs is passed on as an empty optional.
  return shell::discover_ambrisa_backends(*timeout);
}

}  // namespace

// The page calls commands by these strings. The first differs from its function's name, so
// renaming a function must not change its string.
void add_startup_commands(HandlerSet& handlers) {
  handlers.add("discover_ambrisa_backends", discover_backends);
  handlers.add("set_analysis_capabilities", set_analysis_capabilities);
  handlers.add("backend_profiles", backend_profiles);
  handlers.add("backend_session", backend_session);
  handlers.add("save_backend_profile", save_backend_profile);
  handlers.add("activate_backend_profile", activate_backend_profile);
  handlers.add("forget_backend_profile", forget_backend_profile);
  handlers.add("activate_local_backend", activate_local_backend);
}

}  // namespace ambrisa::desktop::ipc
