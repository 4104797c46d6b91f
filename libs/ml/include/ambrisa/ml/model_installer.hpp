#pragma once

// Brings a model pack onto the disk: every catalogue file that is not
// installed yet is downloaded (a partial download is resumed with a range
// request), checked against its pinned size and SHA-256 before it gets its
// final name, and a file that fails the check is set aside, never deleted.
// Then the pack's own finishing step runs (bundle members, notices and
// manifest) and the pack's fresh status is returned.
//
// An installation stops at its pause signal, keeping everything already on
// disk; the next installation continues where it stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_pack_status.hpp"
#include "ambrisa/ml/model_packs.hpp"

namespace ambrisa::ml {

// How downloads talk to their servers.
struct DownloadSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // A download that moves no byte for this long fails (and is resumed by the
  // next installation).
  std::chrono::seconds stall_timeout{60};
};

// What every installation shares: where the packs go, the pins they are
// checked against, and the memo of files already verified.
struct ModelManager {
  std::filesystem::path runtime_root;
  std::shared_ptr<const ModelPackCatalogue> catalogue;
  std::shared_ptr<VerifiedModelFiles> verified = std::make_shared<VerifiedModelFiles>();
  DownloadSettings download;
};

// The shipped catalogue as a shared handle.
std::shared_ptr<const ModelPackCatalogue> shipped_catalogue_handle();

// Asked to stop when it reads true.
using PauseSignal = std::atomic<bool>;

// Told after every piece written: the file and how many of its bytes are on disk.
using InstallProgress = std::function<void(const ModelArtifact& file, std::uint64_t downloaded_bytes)>;

// Installs one pack. A pause ends it with the "AI resource acquisition was
// cancelled" error (MlErrorKind::ResourceCancelled).
std::expected<ModelPackStatus, MlError> install_pack(const ModelManager& manager, const PauseSignal& pause,
                                                     ModelPack pack, const InstallProgress& progress = {});

// Renames a regular file to its name with ".corrupt." and the Unix time in
// nanoseconds appended; nothing when the path is no regular file.
std::expected<void, MlError> quarantine_file(const std::filesystem::path& path);

// The texts a failed installation ends with.
inline constexpr std::string_view kDownloadExceededSize = "model download exceeded expected size";
inline constexpr std::string_view kDownloadVerificationFailed = "model size or SHA-256 verification failed";
inline constexpr std::string_view kInstallAlreadyRunning = "model pack installation is already running";

}  // namespace ambrisa::ml
