// The synchronous commands of the dispatch family.
#include <array>
#include <cctype>
#include <string>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/direct_connection.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;

// Writes the text as a quoted and escaped JSON string, so it can be returned as a reply directly.
std::string json_string(std::string_view text) { return json::write_text(std::string(text)); }

// The two words are already valid JSON, so no writer is needed.
std::string json_bool(bool value) { return value ? "true" : "false"; }

// Fails in two ways with different texts: the argument's own error when it cannot be read as a
// string, or the parser's error when it is not a UUID.
std::expected<platform::Uuid, std::string> job_id_arg(CommandCall& call, std::string_view key) {
  auto text = call.arg<std::string>(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::Uuid::parse(*text);
}

// Writes out a copy of the status, so the guarded value is not in use while the JSON is made.
CommandResult worker_status(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto status = (*state)->worker_status->copy();
  if (!status) return std::unexpected("worker process status is unavailable");
  return json::write_text(*status);
}

// Gives the shell's own cache root. The thumbnail settings command falls back to this root when no
// folder is chosen, and leaves the field as it is when one is.
CommandResult backend_cache_root(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  return json_string((*state)->cache_root.string());
}

CommandResult maximize_ambrisa_window(CommandCall& call) {
  MainWindow* window = call.environment().window;
  if (window == nullptr) return std::unexpected("Ambrisa main window is unavailable");
  // A window that is already maximized is left alone, so its size is not set again.
  if (window->is_maximized()) return "null";
  // The steps run in order and stop at the first failure, leaving the earlier ones applied. The
  // window becomes resizable first, and the size of 1280 by 820 lies above the minimum of 900 by
  // 600 set just before it.
  if (auto done = window->set_resizable(true); !done) return std::unexpected(done.error());
  if (auto done = window->set_min_size(900, 600); !done) return std::unexpected(done.error());
  if (auto done = window->set_size(1280, 820); !done) return std::unexpected(done.error());
  if (auto done = window->maximize(); !done)
    return std::unexpected("Ambrisa could not maximize its main window: " + done.error());
  return "null";
}

// Replies null in three cases alike: the message cannot be copied out, none is recorded, or it is
// empty. The page thus never gets an error from asking about the error.
CommandResult pelinor_direct_connection_error(CommandCall&) {
  auto message = shell::last_direct_connection_error().copy();
  if (!message || !*message || (*message)->empty()) return "null";
  return json_string(**message);
}

// "auto", "cpu", "gpu" or "directml" in any letter case; the stored form.
std::optional<std::string> normalize_execution_provider(std::string_view preference) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF. As an example, "GPU" becomes "gpu" and is stored as "directml", while "cuda"
  // matches nothing and gives none.
  std::string lower(preference);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "auto" || lower == "cpu") return lower;
  if (lower == "gpu" || lower == "directml") return "directml";
  return std::nullopt;
}

// Empties the model sessions first and stores the new provider last. If one slot cannot be
// entered, the command stops there: the slots before it stay empty and the setting keeps its old
// value.
CommandResult set_rapid_onnx_execution_provider(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto preference = call.arg<std::string>("preference");
  if (!preference) return std::unexpected(preference.error());
  auto stored = normalize_execution_provider(*preference);
  if (!stored) return std::unexpected("execution provider must be auto, cpu, or directml");

  // A reference, so the resets reach the shell's own slots; `state` keeps them alive for the whole
  // command.
  shell::ModelSessionCaches& caches = (*state)->model_sessions;
  // Empties one engine slot; false when its lock is broken.
  const auto drop = [](auto& slot) { return slot.with([](auto& session) { session.reset(); }).has_value(); };
  if (!drop(caches.sam)) return std::unexpected("SAM provider state is unavailable");
  if (!drop(caches.real_plksr)) return std::unexpected("RealPLKSR provider state is unavailable");
  if (!drop(caches.raw_nind)) return std::unexpected("RawNIND provider state is unavailable");
  if (!drop(caches.depth)) return std::unexpected("Depth provider state is unavailable");
  if (!drop(caches.portrait)) return std::unexpected("Portrait provider state is unavailable");
  if (!drop(caches.generation)) return std::unexpected("generation provider state is unavailable");
  if (!drop(caches.prompt_generation)) return std::unexpected("prompt generation provider state is unavailable");
  if (!drop(caches.sdxl_generation)) return std::unexpected("SDXL generation provider state is unavailable");
  // These two slots hold only a flag, so clearing it takes the place of a reset. The test is
  // whether the slot could be entered, not the value of the flag.
  if (!caches.preview_restoration.with([](bool& loaded) { loaded = false; }))
    return std::unexpected("preview restoration state is unavailable");
  if (!caches.preview_raw_denoise.with([](bool& loaded) { loaded = false; }))
    return std::unexpected("preview RAW denoise state is unavailable");

  // Kept as a setting that every child started from now on receives; the
  // desktop's own environment is never changed while its threads run.
  if (!(*state)->child_environment->with(
          [&](children::ChildEnvironment& environment) { environment.onnx_execution_provider = *stored; }))
    return std::unexpected("execution provider setting is unavailable");
  // The reply is the stored form, not the text sent: "GPU" is answered with "directml".
  return json_string(*stored);
}

// Cancels the signal registered under the id; the entry stays.
CommandResult cancel_registered_signal(Guarded<std::map<platform::Uuid, CancellationSignal>>& registry,
                                       const platform::Uuid& id, const char* unavailable) {
  // The result has two levels: no value when the registry cannot be entered, otherwise whether the
  // id was found. Only the first is an error; an unknown id replies false.
  auto found = registry.with([&](auto& entries) {
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    it->second.cancel();
    return true;
  });
  if (!found) return std::unexpected(unavailable);
  // As the entry stays, cancelling the same id again replies true once more while it is
  // registered.
  return json_bool(*found);
}

CommandResult rapid_cancel_camera_capture(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto id = job_id_arg(call, "jobId");
  if (!id) return std::unexpected(id.error());
  return cancel_registered_signal((*state)->jobs.camera_capture, *id, "camera capture job registry is unavailable");
}

CommandResult rapid_cancel_sdxl_profile_import(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto text = call.arg<std::string>("operationId");
  if (!text) return std::unexpected(text.error());
  // Parsed here and not through job_id_arg, so that a malformed id gets the import's own message
  // in place of the parser's.
  auto id = platform::Uuid::parse(*text);
  if (!id) return std::unexpected("SDXL import operation id is invalid");
  return cancel_registered_signal((*state)->jobs.sdxl_import, *id, "SDXL import jobs are unavailable");
}

CommandResult begin_rapid_depth_correction_job(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  // The id is made and registered in one guarded step before the caller learns it, so a cancel
  // sent right after the reply finds its entry.
  auto id = (*state)->jobs.depth_correction.with([](auto& entries) {
    platform::Uuid fresh = platform::Uuid::random_v4();
    entries.insert_or_assign(fresh, CancellationSignal());
    return fresh;
  });
  if (!id) return std::unexpected("depth correction job registry is unavailable");
  return json_string(id->to_string());
}

CommandResult cancel_rapid_depth_correction_job(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto id = job_id_arg(call, "jobId");
  if (!id) return std::unexpected(id.error());
  // Unlike cancel_registered_signal this also removes the entry, so a second cancel of the same id
  // replies false. The signal is cancelled before the erase, which ends the iterator's validity.
  auto removed = (*state)->jobs.depth_correction.with([&](auto& entries) {
    auto it = entries.find(*id);
    if (it == entries.end()) return false;
    it->second.cancel();
    entries.erase(it);
    return true;
  });
  if (!removed) return std::unexpected("depth correction job registry is unavailable");
  return json_bool(*removed);
}

CommandResult begin_rapid_copy_edit_settings_job(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto id = (*state)->jobs.copy_settings.with([](auto& entries) -> std::optional<platform::Uuid> {
    // The count and the insertion share one guarded call. Checked apart, two callers could both
    // see one free place and together exceed the limit.
    if (entries.size() >= kMaxCopySettingsJobs) return std::nullopt;
    platform::Uuid fresh = platform::Uuid::random_v4();
    entries.insert_or_assign(fresh, CopySettingsJob{});
    return fresh;
  });
  // The outer value is missing when the registry cannot be entered, the inner one when it is full,
  // so each gets its own message.
  if (!id) return std::unexpected("copy settings job registry is unavailable");
  if (!*id) return std::unexpected("too many copy settings jobs are active");
  return json_string((*id)->to_string());
}

CommandResult cancel_rapid_copy_edit_settings_job(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto id = job_id_arg(call, "jobId");
  if (!id) return std::unexpected(id.error());
  auto cancelled = (*state)->jobs.copy_settings.with([&](auto& entries) {
    auto it = entries.find(*id);
    // A job that is already saving can no longer be cancelled: it replies false like an unknown
    // id, and its signal and phase stay untouched.
    if (it == entries.end() || it->second.saving) return false;
    it->second.signal.cancel();
    it->second.phase = CopyPhase::cancelling;
    // A job that is not running is removed at once, so a later status request gets null. A running
    // one stays listed in the cancelling phase, where the status command can still report it.
    if (!it->second.running) entries.erase(it);
    return true;
  });
  if (!cancelled) return std::unexpected("copy settings job registry is unavailable");
  return json_bool(*cancelled);
}

// A plain snapshot of a job's progress, filled while the registry is held and written as JSON
// afterwards.
struct CopyJobStatus {
  std::string phase;
  std::uint64_t prepared_targets = 0;
  std::uint64_t total_targets = 0;
  std::uint64_t current_target = 0;
  std::uint64_t completed_masks = 0;
  std::uint64_t total_masks = 0;
};

// Ties the members to the camel-case names of the reply, which callers depend on. The record is
// static, so it is built once and the returned reference stays valid.
inline const auto& describe(json::Tag<CopyJobStatus>) {
  static const auto d = json::record<CopyJobStatus>("CopySettingsJobStatus", json::lenient,
      json::field("phase", &CopyJobStatus::phase),
      json::field("preparedTargets", &CopyJobStatus::prepared_targets),
      json::field("totalTargets", &CopyJobStatus::total_targets),
      json::field("currentTarget", &CopyJobStatus::current_target),
      json::field("completedMasks", &CopyJobStatus::completed_masks),
      json::field("totalMasks", &CopyJobStatus::total_masks));
  return d;
}

CommandResult rapid_copy_edit_settings_job_status(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto id = job_id_arg(call, "jobId");
  if (!id) return std::unexpected(id.error());
  // Three outcomes are kept apart: a registry that cannot be entered is an error, an unknown or
  // removed id replies null, and a known job replies with its snapshot.
  auto status = (*state)->jobs.copy_settings.with([&](auto& entries) -> std::optional<CopyJobStatus> {
    auto it = entries.find(*id);
    if (it == entries.end()) return std::nullopt;
    const CopySettingsJob& job = it->second;
    // The values are matched to the members by position, so their order must follow the
    // declaration of CopyJobStatus. Five of them are counters, and a swap would go unnoticed by
    // the compiler.
    return CopyJobStatus{std::string(copy_phase_name(job.phase)), job.prepared_targets, job.total_targets,
                         job.current_target, job.completed_masks, job.total_masks};
  });
  if (!status) return std::unexpected("copy settings job registry is unavailable");
  if (!*status) return "null";
  return json::write_text(**status);
}

}  // namespace

void add_dispatch_commands(HandlerSet& handlers) {
  handlers.add("worker_status", worker_status);
  handlers.add("backend_cache_root", backend_cache_root);
  handlers.add("maximize_ambrisa_window", maximize_ambrisa_window);
  handlers.add("pelinor_direct_connection_error", pelinor_direct_connection_error);
  handlers.add("set_rapid_onnx_execution_provider", set_rapid_onnx_execution_provider);
  handlers.add("rapid_cancel_camera_capture", rapid_cancel_camera_capture);
  handlers.add("rapid_cancel_sdxl_profile_import", rapid_cancel_sdxl_profile_import);
  handlers.add("begin_rapid_depth_correction_job", begin_rapid_depth_correction_job);
  handlers.add("cancel_rapid_depth_correction_job", cancel_rapid_depth_correction_job);
  handlers.add("begin_rapid_copy_edit_settings_job", begin_rapid_copy_edit_settings_job);
  handlers.add("cancel_rapid_copy_edit_settings_job", cancel_rapid_copy_edit_settings_job);
  handlers.add("rapid_copy_edit_settings_job_status", rapid_copy_edit_settings_job_status);
}

// Collects the command families into one set. It takes no state, because handlers look theirs up
// when called, so a missing back end shows up as an error of the single command and not here.
HandlerSet build_handlers() {
  HandlerSet handlers;
  add_dispatch_commands(handlers);
  add_startup_commands(handlers);
  add_browse_commands(handlers);
  add_backup_commands(handlers);
  add_sources_commands(handlers);
  // Before the library commands: a few family operations pass the local AI's checks first.
  add_peoplejobs_commands(handlers);
  add_organise_commands(handlers);
  add_shell_commands(handlers);
  add_video_commands(handlers);
  add_profile_commands(handlers);
  add_edit_document_commands(handlers);
  add_gpu_preview_commands(handlers);
  add_mobile_sync_commands(handlers);
  add_export_commands(handlers);
  add_library_commands(handlers);
  return handlers;
}

}  // namespace ambrisa::desktop::ipc
