#pragma once

// The local back end as one shared record, registered with the shell once the
// local back end has started and kept until the program ends. Commands, the
// media protocol and the background tasks reach it through the shell's state
// registry; every member that changes sits behind its own lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/desktop/local_ai_services.hpp"
#include "ambrisa/desktop/vlm_annotation.hpp"
#include "ambrisa/desktop/print_pages.hpp"
#include "ambrisa/desktop/children/server_child.hpp"
#include "ambrisa/desktop/children/worker_status.hpp"
#include "ambrisa/desktop/children/worker_supervisor.hpp"
#include "ambrisa/desktop/devices/camera_devices.hpp"
#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/desktop/shell/direct_connection.hpp"
#include "ambrisa/desktop/shell/mobile_sync_service.hpp"
#include "ambrisa/render/render_service.hpp"
#include "ambrisa/ml/model_installer.hpp"
#include "ambrisa/ml/model_pack_status.hpp"
#include "ambrisa/desktop/ipc/job_registries.hpp"
#include "ambrisa/desktop/private_postgres.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/places_index.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::maintenance {
class LocalAnalysisServices;
}

namespace ambrisa::ml {
class RawNindDenoiser;
class LamaEngine;
struct Sd15InpaintSessions;
}  // namespace ambrisa::ml

namespace ambrisa::desktop::shell {

// The in-process model sessions that a change of execution provider drops,
// in the order they are dropped. The slots the model-pack status reads a
// provider label from hold their engine's own type.
struct ModelSessionCaches {
  Guarded<std::shared_ptr<void>> sam;
  Guarded<std::shared_ptr<void>> real_plksr;
  Guarded<std::shared_ptr<ml::RawNindDenoiser>> raw_nind;
  Guarded<std::shared_ptr<void>> depth;
  Guarded<std::shared_ptr<void>> portrait;
  // The LaMa engine of "generation".
  Guarded<std::shared_ptr<ml::LamaEngine>> generation;
  // The SD 1.5 session set of "prompt_generation", and its second slot.
  Guarded<std::shared_ptr<ml::Sd15InpaintSessions>> prompt_generation;
  Guarded<std::shared_ptr<void>> sdxl_generation;
  Guarded<bool> preview_restoration;
  Guarded<bool> preview_raw_denoise;
  // The render worker of the editor's previews, started by the first render
  // request: its handle, and the folders its renderer may read.
  struct PreviewWorker {
    render::RapidWorker worker;
    std::vector<std::filesystem::path> readable_roots;
  };
  Guarded<std::optional<PreviewWorker>> preview_worker;
};

struct AppState {
  std::filesystem::path settings_file;
  std::filesystem::path data_root;
  std::filesystem::path cache_root;
  std::filesystem::path runtime_root;
  // FFmpeg as the local back end found it: below the runtime root, else the
  // name looked up on PATH; none when no FFmpeg is to be run.
  std::optional<std::filesystem::path> ffmpeg;
  platform::Uuid space_id;
  // The catalog and the library layer over it; none until the catalog is open.
  std::optional<db::Pool> catalog;
  std::shared_ptr<library::LibraryContext> library_context;

  std::shared_ptr<Guarded<children::WorkerStatus>> worker_status =
      std::make_shared<Guarded<children::WorkerStatus>>();
  std::shared_ptr<Guarded<children::WorkerConfiguration>> worker_configuration =
      std::make_shared<Guarded<children::WorkerConfiguration>>();
  std::shared_ptr<children::RestartSignal> worker_restart = std::make_shared<children::RestartSignal>();
  // Raised once after a command changed the job queue; one stored wake-up.
  std::shared_ptr<children::RestartSignal> job_queue_changed = std::make_shared<children::RestartSignal>();

  // The running private cluster; taken out and stopped last at exit.
  Guarded<std::optional<PrivatePostgres>> private_postgres;
  // The server child, when it started.
  std::shared_ptr<children::ComputerServerHandle> server;
  // The phone sync service: the running host and why its last start failed,
  // and what starts it (none in this build: the stand-in says so).
  Guarded<MobileSyncState> mobile_sync;
  std::shared_ptr<MobileSyncHostLauncher> mobile_sync_host = absent_mobile_sync_host();
  // The worker supervisor, once started.
  Guarded<std::unique_ptr<children::WorkerSupervisor>> worker_supervisor;
  std::shared_ptr<Guarded<children::ChildEnvironment>> child_environment =
      std::make_shared<Guarded<children::ChildEnvironment>>();

  // The direct-connection coordination loop of the local road, once started.
  Guarded<std::unique_ptr<DirectConnectionLoop>> direct_connection_loop;
  // Wakes the background maintenance task for a prompt pass.
  std::shared_ptr<children::RestartSignal> maintenance_wake = std::make_shared<children::RestartSignal>();
  // The background task that keeps the sources in step with their folders; stopped first at exit.
  Guarded<std::shared_ptr<maintenance::LocalAnalysisServices>> analysis_services;

  ModelSessionCaches model_sessions;
  // The memory that model work of the desktop reserves before it runs, the
  // in-process analysis services included.
  ml::AiResourceBudget ai_budget{ml::kDefaultAiCpuBudget, 0};
  // The in-process analysis services, started by the first command that needs them.
  std::shared_ptr<LocalAiContext> local_ai = std::make_shared<LocalAiContext>(ai_budget);
  // The local place dataset of the places view (AMBRISA_PLACES_PATH with
  // AMBRISA_PLACES_SHA256); none when it is not configured.
  std::shared_ptr<const library::PlaceIndex> places;
  // Model packs: the installations running now, each with its pause request,
  // and the files whose digests were verified.
  Guarded<std::map<ml::ModelPack, std::shared_ptr<std::atomic<bool>>>> model_pack_installs;
  std::shared_ptr<ml::VerifiedModelFiles> verified_model_files = std::make_shared<ml::VerifiedModelFiles>();
  // The pins and addresses the packs are installed and checked against.
  std::shared_ptr<const ml::ModelPackCatalogue> model_pack_catalogue = ml::shipped_catalogue_handle();
  // The camera interfaces of this platform.
  std::shared_ptr<devices::StillCameras> still_cameras = devices::absent_still_cameras();
  std::shared_ptr<devices::PortableDevices> portable_devices = devices::absent_portable_devices();
  // The pause between two looks for the picture a portable-device capture took.
  std::chrono::milliseconds camera_capture_poll{500};
  ipc::JobRegistries jobs;
  // The vision-language model server, when AMBRISA_VLM_ENDPOINT was set at start-up.
  std::optional<VlmSettings> vlm;
  // Where prepared print pages are printed.
  std::shared_ptr<PrintService> print_service = cups_print_service();
};

}  // namespace ambrisa::desktop::shell
