/*
 * Brings one model pack's files onto disk. For each catalogue file it keeps an existing copy whose
 * size and digest match, moves a mismatching one aside, and otherwise downloads into a partial
 * file next to the target. The partial is renamed to the target only after its length and SHA-256
 * match the catalogue, so the target name does not stand for half a download. A paused or failed
 * transfer leaves the partial behind, and the next call resumes from its length. Once the files
 * are in place, finish_pack runs and the pack status is computed from disk again.
 */
#include "ambrisa/ml/model_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ambrisa/platform/http_client.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "pack_finishing.hpp"

namespace ambrisa::ml {
namespace {

namespace fs = std::filesystem;

// For errno values from the POSIX calls; the overload below takes the error_code that
// std::filesystem reports.
MlError io_error(int code, const fs::path& path) {
  return MlError::io(std::error_code(code, std::system_category()),
                     std::error_code(code, std::system_category()).message() + ": " + path.string());
}

MlError io_error(const std::error_code& code, const fs::path& path) {
  return MlError::io(code, code.message() + ": " + path.string());
}

MlError paused() { return MlError::fixed(MlErrorKind::ResourceCancelled); }

// Follows symbolic links. The error is dropped, so a path that cannot be examined counts as not
// being a regular file.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::expected<std::string, MlError> digest_of(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(io_error(digest.error(), path));
  return std::move(digest->sha256);
}

// An existing file at the destination is replaced in one step, as POSIX rename does, and a move
// across filesystems fails. The error names the source path.
std::expected<void, MlError> rename_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return std::unexpected(io_error(error, from));
  return {};
}

// The partial download open for appending; closed on every path.
class AppendFile {
 public:
  // A constructor cannot return an error, so errno is kept for open_error(), which has to be
  // checked before append or flush is called.
  explicit AppendFile(const fs::path& path) : path_(path) {
    // O_APPEND puts writes at the current end, so a resumed download continues the partial without
    // a seek. O_TRUNC must stay out, or the bytes already fetched would be lost.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = errno;
  }
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  int open_error() const { return error_; }

  // Writes every byte; the file's length afterwards.
  std::expected<std::uint64_t, MlError> append(std::string_view bytes) {
    // One write may take only part of the bytes: if 600 of 1000 are taken, the remaining 400 go
    // into the next round.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_error(errno, path_));
      // errno is not set in this case, so EIO stands in for it; going round again could loop
      // forever.
      if (n == 0) return std::unexpected(io_error(EIO, path_));  // a write that takes nothing
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    struct stat info {};
    // Asking the file, not counting the bytes written here, includes what earlier runs left in the
    // partial.
    if (::fstat(fd_, &info) != 0) return std::unexpected(io_error(errno, path_));
    return static_cast<std::uint64_t>(info.st_size);
  }

  // Data and length reach the disk before the file is judged or renamed.
  std::expected<void, MlError> flush() {
    // EINVAL means that the file does not support syncing, which is not treated as a failed
    // download.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) return std::unexpected(io_error(errno, path_));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
};

// Holds a reference to the artifact, so it must not outlive the catalogue; install_pack keeps it
// for one turn of its loop.
struct FileDownload {
  const ModelArtifact& artifact;
  fs::path target;
  fs::path partial;
};

// Where a download starts: the partial's length, 0 after an unusable partial
// was set aside, or nullopt when the partial was already the whole file and
// has been published.
std::expected<std::optional<std::uint64_t>, MlError> resume_offset(const FileDownload& file) {
  std::error_code error;
  const auto status = fs::status(file.partial, error);
  if (error || !fs::is_regular_file(status)) return std::optional<std::uint64_t>(0);
  const auto length = fs::file_size(file.partial, error);
  if (error) return std::optional<std::uint64_t>(0);
  // For a file of 737 bytes, a partial of 800 cannot be its beginning and is set aside, one of 737
  // is settled by its digest, and one of 300 resumes at offset 300.
  if (length > file.artifact.size) {
    if (auto moved = quarantine_file(file.partial); !moved) return std::unexpected(moved.error());
    return std::optional<std::uint64_t>(0);
  }
  // There is nothing left to request at full length. A run that ended after the last byte but
  // before the rename leaves this state.
  if (length == file.artifact.size) {
    auto digest = digest_of(file.partial);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == file.artifact.sha256) {
      if (auto moved = rename_file(file.partial, file.target); !moved) return std::unexpected(moved.error());
      return std::optional<std::uint64_t>();
    }
    if (auto moved = quarantine_file(file.partial); !moved) return std::unexpected(moved.error());
    return std::optional<std::uint64_t>(0);
  }
  return std::optional<std::uint64_t>(length);
}

std::expected<void, MlError> download(const ModelManager& manager, const PauseSignal& pause,
                                      const FileDownload& file, const InstallProgress& progress) {
  std::error_code error;
  // Opening with O_CREAT makes the file but not its folders.
  fs::create_directories(file.target.parent_path(), error);
  if (error) return std::unexpected(io_error(error, file.target.parent_path()));
  auto offset = resume_offset(file);
  if (!offset) return std::unexpected(offset.error());
  if (!*offset) return {};  // the partial was complete and is published
  const std::uint64_t start = **offset;

  auto client = platform::HttpClient::create();
  if (!client) return std::unexpected(MlError::message("model download failed: " + client.error()));
  platform::HttpRequest request;
  request.url = file.artifact.source_url;
  // Offsets count from zero, so with 1000 bytes on disk "bytes=1000-" asks for exactly the first
  // missing byte onwards.
  if (start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
  request.connect_timeout = manager.download.connect_timeout;
  request.stall_timeout = manager.download.stall_timeout;

  std::optional<AppendFile> out;
  // A callback that returns false has to set this first, because the Refused branch below
  // dereferences it.
  std::optional<MlError> failure;
  platform::HttpStreamEvents events;
  events.on_status = [&](long status) {
    // A 200 answer to a range request carries the whole file, and appending that to the existing
    // bytes would spoil the partial.
    const bool accepted = start == 0 ? status == 200 : status == 206;
    if (!accepted) {
      failure = MlError::message("model server rejected resume with HTTP " + platform::http_status_text(status));
      return false;
    }
    // Opened only once the status is accepted, so the body of an error answer does not end up in
    // the partial.
    out.emplace(file.partial);
    if (out->open_error() != 0) {
      failure = io_error(out->open_error(), file.partial);
      return false;
    }
    return true;
  };
  events.on_chunk = [&](std::string_view chunk) {
    auto length = out->append(chunk);
    if (!length) {
      failure = length.error();
      return false;
    }
    // The excess bytes are already written by now. The partial is then too long, and resume_offset
    // sets it aside on the next call.
    if (*length > file.artifact.size) {
      failure = MlError::message(std::string(kDownloadExceededSize));
      return false;
    }
    // Reports the total length including resumed bytes, not the amount received in this run.
    if (progress) progress(file.artifact, *length);
    return true;
  };
  events.should_stop = [&] { return pause.load(); };

  auto outcome = client->stream(request, events);
  if (!outcome) {
    // Before the answer the request itself failed; after it, the body did.
    if (!out) return std::unexpected(MlError::message("model download failed: " + outcome.error().detail));
    return std::unexpected(MlError::message(outcome.error().detail));
  }
  if (outcome->end == platform::HttpStreamEnd::Refused) return std::unexpected(*failure);
  if (outcome->end == platform::HttpStreamEnd::Stopped) {
    // A stop can come before the server has answered, when no file is open yet.
    if (out) {
      if (auto flushed = out->flush(); !flushed) return std::unexpected(flushed.error());
    }
    return std::unexpected(paused());
  }
  if (auto flushed = out->flush(); !flushed) return std::unexpected(flushed.error());
  out.reset();
  const auto length = fs::file_size(file.partial, error);
  if (error) return std::unexpected(io_error(error, file.partial));
  // A body that ended early fails here, and the partial stays for a later resume.
  if (length != file.artifact.size) return std::unexpected(MlError::message(std::string(kDownloadVerificationFailed)));
  auto digest = digest_of(file.partial);
  if (!digest) return std::unexpected(digest.error());
  // The bad partial is left in place. Its length equals the catalogue size, so the next
  // resume_offset hashes it and moves it aside.
  if (*digest != file.artifact.sha256) {
    return std::unexpected(MlError::message(std::string(kDownloadVerificationFailed)));
  }
  return rename_file(file.partial, file.target);
}

}  // namespace

// The deleter does nothing because the catalogue is a static object; the default one would call
// delete on memory that did not come from new.
std::shared_ptr<const ModelPackCatalogue> shipped_catalogue_handle() {
  static const std::shared_ptr<const ModelPackCatalogue> handle(&ModelPackCatalogue::shipped(),
                                                                [](const ModelPackCatalogue*) {});
  return handle;
}

// No regular file at the path counts as success. Otherwise the file is renamed, not deleted, and
// the time in the new name keeps successive copies apart.
std::expected<void, MlError> quarantine_file(const fs::path& path) {
  if (!is_regular(path)) return {};
  return rename_file(path, quarantine_path(path, std::chrono::system_clock::now()));
}

std::expected<ModelPackStatus, MlError> install_pack(const ModelManager& manager, const PauseSignal& pause,
                                                     ModelPack pack, const InstallProgress& progress) {
  const ModelPackCatalogue& catalogue = *manager.catalogue;
  const auto files = catalogue.files_of(pack);
  for (std::size_t index = 0; index < files.size(); ++index) {
    const ModelArtifact& artifact = *files[index];
    if (pause.load()) return std::unexpected(paused());
    const fs::path target = catalogue_path(manager.runtime_root, artifact.relative_path);
    if (is_regular(target)) {
      // Computed afresh: files published earlier in this run count with their new state.
      auto status = model_pack_status(catalogue, manager.runtime_root, pack, *manager.verified);
      if (!status) return std::unexpected(status.error());
      // The index fits both lists because model_pack_status walks the same files_of(pack) in the
      // same order.
      if (status->artifacts[index].state == ModelArtifactState::Installed) continue;
      if (auto moved = quarantine_file(target); !moved) return std::unexpected(moved.error());
    }
    const FileDownload file{artifact, target, partial_download_path(target)};
    if (auto done = download(manager, pause, file, progress); !done) return std::unexpected(done.error());
  }
  if (auto finished = finish_pack(manager, pause, pack); !finished) return std::unexpected(finished.error());
  return model_pack_status(catalogue, manager.runtime_root, pack, *manager.verified);
}

}  // namespace ambrisa::ml
