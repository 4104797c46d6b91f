// How the web view shows videos: what FFmpeg offers this machine, whether a
// video plays from its original, and the WebM playback copy of one that does
// not, served by the media protocol under "derived/".
#include "ambrisa/commands/uuid_text.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/media/playback.hpp"
#include "ambrisa/media/tool_command.hpp"

#include <nlohmann/json.hpp>

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// A value or the error text that a command can return as it stands.
template <class T>
using Checked = std::expected<T, std::string>;

// Reports what FFmpeg offers. Problems with FFmpeg itself are part of the answer, not an error;
// the command fails only when the app state is missing.
CommandResult media_capabilities(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  const std::optional<fs::path>& ffmpeg = (*app)->ffmpeg;
  nlohmann::ordered_json reply;
  // Without a configured path no process is started, and the strategy is cpu.
  if (!ffmpeg) {
    reply["ffmpegAvailable"] = false;
    reply["ffmpegHardwareAccelerators"] = nlohmann::ordered_json::array();
    reply["videoThumbnailStrategy"] = "cpu";
    return reply.dump();
  }
  media::MediaCommand command = media::new_media_tool_command(*ffmpeg);
  command.arg("-hide_banner").arg("-hwaccels");
  // No deadline: listing the methods is quick, and a missing or broken FFmpeg
  // only ever answers "not available".
  auto output = media::run_media_command(command, std::nullopt, std::nullopt);
  // A process that could not be run and one that exited with a non-zero status both count as
  // unavailable, and the accelerator list is then empty. The strategy below depends only on a path
  // being configured, not on this result.
  const bool available = output && output->status == 0;
  reply["ffmpegAvailable"] = available;
  reply["ffmpegHardwareAccelerators"] =
      available ? media::parse_ffmpeg_hwaccels(output->stdout_bytes) : std::vector<std::string>{};
  reply["videoThumbnailStrategy"] = "auto-then-cpu";
  return reply.dump();
}

// The asset the id names and its readable original, checked as both video
// commands check them; `foreign_space` is the text for an asset of another space.
struct CheckedVideo {
  Uuid asset_id;
  // The catalog's record, whose hash can differ from that of the resolved original below;
  // transcode_video_for_playback compares the two.
  library::catalog::AssetOriginal asset;
  library::ResolvedOriginal original;
};

// Goes from the id text to the catalog row and then to the source file. The space is checked
// before the original is resolved, so an asset of another space never gets that far.
Checked<CheckedVideo> checked_video(const shell::AppState& app, const std::string& asset_text,
                                    bool transcoding) {
  auto asset_id = commands::parse_uuid_text(asset_text);
  if (!asset_id) return std::unexpected(asset_id.error());
  if (!app.catalog || !app.library_context) return std::unexpected(std::string("the catalog is not open"));
  auto asset = library::catalog::fetch_asset_original(*app.catalog, *asset_id);
  if (!asset) return std::unexpected(library::format_library_error(asset.error()));
  // The outer result holds a failed query; the inner optional is empty when no row has this id.
  if (!*asset) return std::unexpected(std::string("asset was not found"));
  // For conversion, a wrong space and a wrong media kind share one message. The playback decision
  // checks only the space here and tests the MIME type itself afterwards.
  if (transcoding && ((*asset)->space_id != app.space_id || (*asset)->media_kind != "video")) {
    return std::unexpected(std::string("asset is not a video in the active space"));
  }
  if (!transcoding && (*asset)->space_id != app.space_id) {
    return std::unexpected(std::string("asset is outside the active space"));
  }
  auto original = library::resolve_original_source(*app.library_context, *asset_id);
  if (!original) return std::unexpected(library::format_library_error(original.error()));
  if (!*original) return std::unexpected(std::string("video source is unavailable"));
  return CheckedVideo{*asset_id, std::move(**asset), std::move(**original)};
}

CommandResult video_playback_decision(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto asset_text = call.arg<std::string>("assetId");
  if (!asset_text) return std::unexpected(asset_text.error());
  // Read so that a malformed value is refused; every bitrate gets the same answer.
  auto max_bitrate = call.optional_arg<std::uint64_t>("maxBitrate");
  if (!max_bitrate) return std::unexpected(max_bitrate.error());
  auto video = checked_video(**app, *asset_text, false);
  if (!video) return std::unexpected(video.error());
  // Judged by the resolved original's type: video/mp4 passes, image/png is refused.
  if (!video->original.mime_type.starts_with("video/")) return std::unexpected(std::string("asset is not a video"));
  nlohmann::ordered_json reply;
  // Each video that passes the checks gets this same answer, so the original is what the page
  // tries first.
  reply["direct"] = true;
  reply["reason"] = "native_first_attempt";
  return reply.dump();
}

CommandResult transcode_video_for_playback(CommandCall& call) {
  auto app = call.state<shell::AppState>("app");
  if (!app) return std::unexpected(app.error());
  auto asset_text = call.arg<std::string>("assetId");
  if (!asset_text) return std::unexpected(asset_text.error());
  auto video = checked_video(**app, *asset_text, true);
  if (!video) return std::unexpected(video.error());
  // The copy below is filed under the catalog's hash. Converting a file whose content has since
  // changed would store the new content under the old hash, and later calls would keep returning
  // it.
  if (video->original.original_blob_hash != video->asset.original_blob_hash) {
    return std::unexpected(std::string("original changed before conversion; rescan it first"));
  }
  // Named by content, so assets with the same original share one copy, and a rescanned original
  // with a new hash gets a new one. A hash of ab12 gives video-transcodes/ab12.webm.
  const fs::path destination =
      (*app)->cache_root / "video-transcodes" / (video->asset.original_blob_hash + ".webm");
  // Carries the asset id, not the hash or the path. It is a JSON value so that dump returns it as
  // a quoted string.
  const nlohmann::json url = "ambrisa://derived/" + video->asset_id.to_string();
  std::error_code error;
  // An existing copy is returned without running a conversion. The error_code overload does not
  // throw; a missing file or a failed check gives false and leads to the conversion.
  if (fs::is_regular_file(destination, error)) return url.dump();
  auto made = media::transcode_webm_derivative((*app)->ffmpeg, video->original.path, destination);
  if (!made) return std::unexpected(made.error().message());
  return url.dump();
}

}  // namespace

// Makes the three commands callable under these names.
void add_video_commands(HandlerSet& handlers) {
  handlers.add("media_capabilities", media_capabilities);
  handlers.add("video_playback_decision", video_playback_decision);
  handlers.add("transcode_video_for_playback", transcode_video_for_playback);
}

}  // namespace ambrisa::desktop::ipc
