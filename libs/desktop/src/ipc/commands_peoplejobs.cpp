// The desktop's own commands of the people, jobs and devices families: the
// model packs under the runtime root, and the cameras and portable devices.
#include <cstdlib>
#include <set>

#include <algorithm>
#include <iostream>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/model_pack_status.hpp"
#include "ambrisa/ml/engine_provider_labels.hpp"
#include "ambrisa/ml/lama_inpainting.hpp"
#include "ambrisa/ml/rawnind_denoiser.hpp"
#include "ambrisa/ml/sd15_sessions.hpp"
#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/catalog/thumbnail_lookup.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/desktop/reanalysis_pets.hpp"
#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/ml/semantic_contract.hpp"
#include "commands_peoplejobs_devices.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;

// What the status reply says about one model pack. `active_execution_provider` is filled in later,
// once the session slots have been read, and stays empty where no engine is loaded.
// model_pack_statuses builds the struct by position, so the order of the members matters.
struct ModelPackStatusReport {
  ml::ModelPackStatus status;
  bool running = false;
  std::vector<std::string> execution_providers;
  std::string preferred_execution_provider;
  std::optional<std::string> active_execution_provider;
  std::vector<std::string> capabilities;
};

// The status is written to text and parsed back to obtain its described keys as an ordered object;
// the further keys are then appended after them in this order. An absent active provider leaves
// its key out instead of writing null.
nlohmann::ordered_json report_json(const ModelPackStatusReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(json::write_text(report.status));
  out["running"] = report.running;
  out["executionProviders"] = report.execution_providers;
  out["preferredExecutionProvider"] = report.preferred_execution_provider;
  if (report.active_execution_provider) out["activeExecutionProvider"] = *report.active_execution_provider;
  out["capabilities"] = report.capabilities;
  return out;
}

// std::getenv returns null for an unset variable, and a std::string must not be built from null.
// Unset and empty variables therefore look the same to the caller.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The provider label of the engine in a slot, none when the slot is empty;
// BrokenLock when the slot's lock is broken. The label is read while the slot
// is held, so the engine cannot be dropped under it.
template <class Engine, class Label>
std::expected<std::optional<std::string>, BrokenLock> held_label(Guarded<std::shared_ptr<Engine>>& slot, Label label) {
  // The return type is spelled out because the two returns differ: std::nullopt and the label's
  // own type. The slot's `with` adds the outer layer that reports a broken lock.
  return slot.with([&](std::shared_ptr<Engine>& engine) -> std::optional<std::string> {
    if (!engine) return std::nullopt;
    return label(*engine);
  });
}

CommandResult model_pack_statuses(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  AppState& app = **state;
  // Copies just the pack names while the lock is held, so installs and pauses are not blocked
  // during the status checks below. The `running` flags are a snapshot and may be out of date by
  // the time of the reply.
  auto running = app.model_pack_installs.with([](auto& installs) {
    std::set<ml::ModelPack> packs;
    for (const auto& [pack, pause] : installs) packs.insert(pack);
    return packs;
  });
  if (!running) return std::unexpected("model pack installation state is unavailable");
  const auto providers = ml::available_execution_providers(app.runtime_root);
  const std::string preferred = ml::execution_provider_preference_label(environment_value("AMBRISA_ONNX_EXECUTION_PROVIDER"));
  std::vector<ModelPackStatusReport> reports;
  // Reports are appended in the order of kModelPacks, and report_of later indexes them by the
  // enum's value. The pack with value n must therefore stand at position n, or a provider would be
  // written to the wrong report.
  for (ml::ModelPack pack : ml::kModelPacks) {
    auto status = ml::model_pack_status(*app.model_pack_catalogue, app.runtime_root, pack, *app.verified_model_files);
    if (!status) return std::unexpected(ml::format_ml_error(status.error()));
    ModelPackStatusReport report{std::move(*status), running->contains(pack), providers, preferred, std::nullopt, {}};
    for (std::string_view capability : ml::model_pack_capabilities(pack)) report.capabilities.emplace_back(capability);
    // The extra capability depends on the files found under this runtime root, so it is added here
    // and not taken from the pack's fixed list.
    if (pack == ml::ModelPack::Generation &&
        ml::lama_directml_graph_verified(*app.model_pack_catalogue, app.runtime_root, *app.verified_model_files)) {
      report.capabilities.emplace_back("generation_directml");
    }
    reports.push_back(std::move(report));
  }
  shell::ModelSessionCaches& caches = app.model_sessions;
  const auto unavailable = [](const char* text) { return ml::format_ml_error(ml::MlError::message(text)); };
  auto report_of = [&](ml::ModelPack pack) -> ModelPackStatusReport& { return reports[static_cast<std::size_t>(pack)]; };
  auto raw = held_label(caches.raw_nind, ml::rawnind_provider_label);
  if (!raw) return std::unexpected(unavailable("RawNIND provider state is unavailable"));
  report_of(ml::ModelPack::RawDenoise).active_execution_provider = std::move(*raw);
  auto generation = held_label(caches.generation, ml::lama_provider_label);
  if (!generation) return std::unexpected(unavailable("generation provider state is unavailable"));
  report_of(ml::ModelPack::Generation).active_execution_provider = std::move(*generation);
  // The second slot stays held while the SD 1.5 set is read; the set's label
  // wins, a filled second slot alone reads "mixed".
  auto prompt = caches.sdxl_generation.with([&](std::shared_ptr<void>& second) {
    // Two lock results are nested: the outer one for the second slot, the inner one for the SD 1.5
    // slot. The inner failure is wrapped again so that both returns of the lambda have one type.
    auto sd15 = held_label(caches.prompt_generation, ml::sd15_provider_label);
    if (!sd15) return std::expected<std::optional<std::string>, BrokenLock>(std::unexpected(sd15.error()));
    // With label L in the SD 1.5 slot the result is L, whether or not the second slot is filled;
    // with no label and a filled second slot it is "mixed"; with both empty it stays empty.
    if (!*sd15 && second) *sd15 = "mixed";
    return sd15;
  });
  // Either broken lock gives the same message. After this test `**prompt` is the optional label,
  // which may still be empty.
  if (!prompt || !*prompt) return std::unexpected(unavailable("prompt generation provider state is unavailable"));
  report_of(ml::ModelPack::PromptGeneration).active_execution_provider = std::move(**prompt);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& report : reports) out.push_back(report_json(report));
  return out.dump();
}

// A missing argument gives the bridge's message, while a name that is not a known pack gives the
// fixed refusal text.
std::expected<ml::ModelPack, std::string> pack_argument(CommandCall& call) {
  auto text = call.arg<std::string>("pack");
  if (!text) return std::unexpected(text.error());
  auto pack = ml::parse_model_pack(*text);
  if (!pack) return std::unexpected(std::string(ml::kModelPackRefusal));
  return *pack;
}

// Installs the pack while its pause signal is registered; a pause answers
// with the pack's status as it stands.
CommandResult install_model_pack(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto pack = pack_argument(call);
  if (!pack) return std::unexpected(pack.error());
  AppState& app = **state;
  // The signal is shared between this call and the registry, so pause_model_pack can set it
  // through the map while the install reads it here.
  auto pause = std::make_shared<std::atomic<bool>>(false);
  // emplace both tests and registers under one hold of the lock: its flag is false when the pack
  // already has an entry, so two calls cannot both start the same pack. Different packs have
  // different keys and may install side by side.
  auto registered = app.model_pack_installs.with([&](auto& installs) { return installs.emplace(*pack, pause).second; });
  if (!registered) return std::unexpected("model pack installation state is unavailable");
  if (!*registered) {
    return std::unexpected(ml::format_ml_error(ml::MlError::message(std::string(ml::kInstallAlreadyRunning))));
  }
  const ml::ModelManager manager{app.runtime_root, app.model_pack_catalogue, app.verified_model_files, {}};
  // The entry is removed right after the install returns and before its result is examined, so a
  // failed or paused pack can be started again.
  auto installed = ml::install_pack(manager, *pause, *pack);
  (void)app.model_pack_installs.with([&](auto& installs) { installs.erase(*pack); });
  // A pause comes back as a cancellation error. It is replaced by a fresh status, which may itself
  // fail, so the error test below has to come after this step; other errors pass through
  // unchanged.
  if (!installed && installed.error().kind() == ml::MlErrorKind::ResourceCancelled) {
    installed = ml::model_pack_status(*app.model_pack_catalogue, app.runtime_root, *pack, *app.verified_model_files);
  }
  if (!installed) return std::unexpected(ml::format_ml_error(installed.error()));
  return json::write_text(*installed);
}

CommandResult pause_model_pack(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto pack = pack_argument(call);
  if (!pack) return std::unexpected(pack.error());
  // Sets the signal and returns without waiting for the install to stop. The reply is true when an
  // install of the pack was registered and false when there was nothing to pause.
  auto paused = (*state)->model_pack_installs.with([&](auto& installs) {
    auto found = installs.find(*pack);
    if (found == installs.end()) return false;
    found->second->store(true);
    return true;
  });
  if (!paused) return std::unexpected("model pack installation state is unavailable");
  return *paused ? "true" : "false";
}

}  // namespace

// The local AI's switch and the completeness of its semantic files, checked
// before a command that runs a local model: the desktop settings must list
// "ai", and the semantic model files must be all there or all absent.
std::expected<void, std::string> local_ai_ready(const AppState& app) {
  auto settings = load_tev_desktop_settings(app.settings_file);
  if (!settings) return std::unexpected(settings.error());
  const auto& capabilities = settings->analysis_capabilities;
  // An absent capability list counts as switched off, just like a list without "ai".
  if (!capabilities || std::find(capabilities->begin(), capabilities->end(), "ai") == capabilities->end()) {
    return std::unexpected("Ambrisa analysis is disabled for this local backend. Enable it in setup or Settings.");
  }
  // Both counts are needed because none present is accepted as well as all. With four expected
  // files, 0 or 4 present pass, and 1, 2 or 3 are refused as incomplete.
  std::size_t present = 0;
  std::size_t expected = 0;
  for (const ml::ModelArtifact* artifact : app.model_pack_catalogue->files_of(ml::ModelPack::Semantic)) {
    ++expected;
    // The overload taking an error code does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code error;
    if (std::filesystem::is_regular_file(ml::catalogue_path(app.runtime_root, artifact->relative_path), error)) {
      ++present;
    }
  }
  if (present != 0 && present != expected) return std::unexpected("PC semantic runtime is incomplete");
  return {};
}

namespace {

// The command runs against the local AI services, started on first use.
CommandResult local_ai_operation(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  // Checked before the services are requested, so a disabled or incomplete local AI does not start
  // them.
  if (auto ready = local_ai_ready(**state); !ready) return std::unexpected(ready.error());
  auto services = (*state)->local_ai->get((*state)->runtime_root, [](const std::string& line) {
    std::cerr << line << '\n';
  });
  if (!services) return std::unexpected(services.error());
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  commands::CommandContext context = local_command_context(**state);
  context.semantic_runtime = (*services)->semantic;
  // Without an OCR service the context keeps no model description, and the operation is run all
  // the same.
  if (const auto& ocr = (*services)->ocr) context.ocr_model = commands::describe_ocr_model(ocr->profile());
  // The operation is chosen by the name the command was called under, which is how one handler
  // serves several commands.
  return reply_text(commands::run_operation(context, call.name(), **arguments, commands::Program::desktop));
}

// Stores the payload as JSON text and turns a database error into display text, so the caller has
// one kind of error to return.
std::expected<void, std::string> enqueue_live_job(const db::Pool& pool, const platform::Uuid& space, db::JobKind kind,
                                                  const std::string& key, const nlohmann::json& payload) {
  auto queued = db::enqueue_job_with_policy(pool, space, kind, key, db::Json{payload.dump()}, true);
  if (!queued) return std::unexpected(db::format_db_error(queued.error()));
  return {};
}

// Queues, at the "live" class, every installed local analysis of one asset
// over its Preview thumbnail: the curation analyses, the semantic embedding
// and the pet analysis. The count of analyses queued.
CommandResult reanalyze_asset_ai(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto text = call.arg<std::string>("assetId");
  if (!text) return std::unexpected(text.error());
  auto asset_id = platform::Uuid::parse(*text);
  if (!asset_id) return std::unexpected(asset_id.error());
  AppState& app = **state;
  if (!app.catalog) return std::unexpected("the catalog is not open");
  const db::Pool& pool = *app.catalog;
  auto asset = library::catalog::fetch_asset_original(pool, *asset_id);
  if (!asset) return std::unexpected(library::format_library_error(asset.error()));
  // Two layers again: a failed query was returned above, while an empty optional means the query
  // worked and found no such asset.
  if (!*asset) return std::unexpected("Asset no longer exists");
  auto thumbnail = db::catalog::fetch_current_thumbnail(pool, (*asset)->space_id, *asset_id, "preview");
  if (!thumbnail) return std::unexpected(db::format_db_error(thumbnail.error()));
  std::error_code error;
  // No thumbnail record, a record without a cache path, and a path with no regular file behind it
  // get the same answer, since in each case there is no preview to analyse.
  if (!*thumbnail || !(*thumbnail)->cache_path || !std::filesystem::is_regular_file(*(*thumbnail)->cache_path, error)) {
    return std::unexpected("Generate the Preview thumbnail before reanalyzing");
  }
  const ml::AnalysisJobInput input{(*asset)->original_blob_hash, *(*thumbnail)->cache_path, *asset_id, app.space_id};
  // The local AI check comes after the asset and thumbnail checks, so a missing preview is
  // reported even when the AI is switched off, and the services are not started for an asset that
  // cannot be analysed.
  if (auto ready = local_ai_ready(app); !ready) return std::unexpected(ready.error());
  auto services = app.local_ai->get(app.runtime_root, [](const std::string& line) { std::cerr << line << '\n'; });
  if (!services) return std::unexpected(services.error());
  std::uint32_t queued = 0;
  if ((*services)->curation) {
    auto done = tessit::enqueue_live_analysis(pool, (*services)->curation, input);
    if (!done) return std::unexpected(done.error().message());
    ++queued;
  }
  if (const auto& encoder = (*services)->semantic_encoder) {
    // The preview was checked earlier, but obtaining the services and queuing the curation work
    // lie in between, so the file may have gone since; the payload is built only if it is still
    // there.
    if (!std::filesystem::is_regular_file(input.preview_path, error)) {
      return std::unexpected(ml::format_ml_error(ml::MlError::preview_missing(input.preview_path)));
    }
    // The model's profile is registered before the job is queued, so a failure here leaves no
    // semantic job without its profile.
    if (auto registered = tessit::ensure_semantic_model_profile(pool, app.space_id, *encoder); !registered) {
      return std::unexpected(db::format_db_error(registered.error()));
    }
    auto request = ml::build_analysis_job_payload(*encoder, input, "live");
    if (!request) return std::unexpected(ml::format_ml_error(request.error()));
    if (auto done = enqueue_live_job(pool, app.space_id, db::JobKind::AnalyzeSemanticAsset, request->deduplication_key,
                                     request->payload);
        !done) {
      return std::unexpected(done.error());
    }
    ++queued;
  }
  auto pets = queue_reanalysis_pet_job(pool, app.runtime_root, input, app.local_ai->pins().pets);
  if (!pets) return std::unexpected(pets.error());
  // Counted just when the pet step reports that it queued something. With curation and semantic
  // embedding queued but no pet job, the reply is 2.
  if (*pets) ++queued;
  if (queued == 0) return std::unexpected("No local AI Profile is installed");
  // One notification after all the queuing, instead of one per analysis; nothing is announced when
  // the count is zero.
  app.job_queue_changed->notify();
  return std::to_string(queued);
}

}  // namespace

void add_peoplejobs_commands(HandlerSet& handlers) {
  handlers.add("reanalyze_asset_ai", reanalyze_asset_ai);
  // These names are passed on to run_operation through call.name(), so each must be one that
  // operation lookup knows, not just a label for the handler.
  for (const char* name : {"semantic_search_assets", "semantic_search_video_moments", "semantic_index_status",
                           "ocr_status", "ocr_search"}) {
    handlers.add(name, local_ai_operation);
  }
  handlers.add("model_pack_statuses", model_pack_statuses);
  handlers.add("install_model_pack", install_model_pack);
  handlers.add("pause_model_pack", pause_model_pack);
  add_peoplejobs_device_commands(handlers);
  add_vlm_commands(handlers);
  add_print_commands(handlers);
}

}  // namespace ambrisa::desktop::ipc
