// The video commands through the dispatcher: FFmpeg's capabilities with real
// and scripted programs, the playback decision's checks, and a real WebM
// playback copy made once and then reused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/media/playback.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// The parser is fed program output directly, with no process started. Names count only after the
// header line, which is matched without regard to case; they are trimmed, blank lines are dropped,
// and the result is sorted without repeats. In the second case "banner" is skipped and the two
// vaapi lines become one, giving cuda, vaapi. Without a header, as in the fourth case, the list is
// empty even though the lines look like names.
TEST(FfmpegHwaccels, ListsEachMethodOnceInOrder) {
  struct Case {
    const char* output;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Hardware acceleration methods:\nvdpau\ncuda\nvaapi\n", {"cuda", "vaapi", "vdpau"}},
      {"banner\nHARDWARE ACCELERATION METHODS:\r\n\n  vaapi  \n\ncuda\nvaapi\n", {"cuda", "vaapi"}},
      {"Hardware acceleration methods:\n", {}},
      {"vaapi\ncuda\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(media::parse_ffmpeg_hwaccels(c.output), c.names) << c.output;
}

// Each test gets its own migrated database, temporary folder and dispatcher. The handlers reach
// app through states, and both hold the same shared object, so a test can replace app->ffmpeg
// between two calls and the next call works with the new program.
class VideoCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/ambrisa-video-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // Symbolic links are resolved here because the transcode errors quote the source path and are
    // compared as whole strings with paths built from dir.
    dir = fs::canonical(folder);
    root = dir / "library";
    fs::create_directories(root);
    app->cache_root = dir / "cache";
    app->space_id = space;
    app->catalog = database.pool();
    app->library_context = std::make_shared<library::LibraryContext>(database.pool(), app->cache_root);
    app->ffmpeg = "ffmpeg";
    states.manage(app);
    // The second space exists only so that an asset can be catalogued outside app->space_id; the
    // library itself belongs to the first.
    sql("INSERT INTO spaces (space_id) VALUES ($1), ($2)", {space, other_space});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library, space, root.string()});
  }
  void TearDown() override { fs::remove_all(dir); }

  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    // A failed ASSERT leaves just this helper. The calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message() << "\n" << text;
  }

  // The file (already written under the root) catalogued as a new asset.
  Uuid catalogue(const std::string& relative, const std::string& mime, const std::string& kind,
                 const Uuid& in_space) {
    const fs::path file = root / relative;
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns become
    // 1700000000000000005. The time and size stored below are those of the file on disk, so the
    // file must be complete before it is catalogued.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const Uuid asset = Uuid::random_v4();
    // Two 36-character UUID texts without their eight dashes leave 64 hex digits, the length of a
    // SHA-256 in hex. The value is unique to the asset and unrelated to the file's bytes.
    std::string hash = asset.to_string() + asset.to_string();
    std::erase(hash, '-');
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, in_space, hash, kind});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)", {asset, mime});
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {library, relative, static_cast<std::int64_t>(st.st_size), mtime});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {library, relative, asset});
    // Kept so that the transcode test can work out the name of the playback copy.
    hashes[asset] = hash;
    return asset;
  }

  // A short clip with sound, made by FFmpeg.
  Uuid add_video(const std::string& relative) {
    const fs::path file = root / relative;
    // Half a second at 10 frames per second is five frames, which keeps the conversion quick. The
    // codecs are mpeg4 and aac, so finding vp9 and opus in the copy later proves that both streams
    // were encoded again.
    const std::string command = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -f lavfi -i "
                                "sine=duration=0.5 -c:v mpeg4 -c:a aac -shortest -y '" + file.string() + "'";
    // ASSERT macros need a function returning void, so the helpers that return a value use EXPECT
    // and go on.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return catalogue(relative, "video/mp4", "video", space);
  }

  // A program standing in for FFmpeg.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path file = dir / name;
    // The temporary stream is closed at the end of this statement. A script still open for writing
    // could not be executed on Linux.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  ipc::Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  ipc::Reply asset_call(const std::string& name, const std::string& asset, const std::string& extra = "") {
    // The extra text is pasted in as raw JSON and must bring its own leading comma: asset 1234
    // with ,"maxBitrate":-1 gives {"assetId":"1234","maxBitrate":-1}.
    return call(name, R"({"assetId":")" + asset + "\"" + extra + "}");
  }
  std::vector<fs::path> transcodes() {
    std::vector<fs::path> files;
    std::error_code ignored;
    // With the error_code overload a folder that does not exist yields no entries instead of an
    // exception, so "never created" and "empty" both give an empty list.
    for (const auto& entry : fs::directory_iterator(app->cache_root / "video-transcodes", ignored)) {
      files.push_back(entry.path().filename());
    }
    return files;
  }

  testsupport::MigratedDatabase database;
  fs::path dir, root;
  Uuid space = Uuid::random_v4();
  Uuid other_space = Uuid::random_v4();
  Uuid library = Uuid::random_v4();
  std::map<Uuid, std::string> hashes;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Declared last because it keeps a pointer to states and a runner that captures the address of
  // tasks. Both must be built before it and outlive it.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(VideoCommands, CapabilitiesFollowWhatFfmpegAnswers) {
  struct Case {
    std::optional<fs::path> ffmpeg;
    std::string reply;
  };
  // Only an unset program gives the "cpu" strategy; a path that is set but fails or does not exist
  // keeps "auto-then-cpu". The failing script prints a valid list, which is dropped because of its
  // exit status 1. The listing script exits with 3 unless its first two arguments are exactly the
  // expected ones, and its indented second vdpau is merged with the first.
  const Case cases[] = {
      {std::nullopt, R"({"ffmpegAvailable":false,"ffmpegHardwareAccelerators":[],"videoThumbnailStrategy":"cpu"})"},
      {script("failing", "echo 'Hardware acceleration methods:'; echo vaapi; exit 1"),
       R"({"ffmpegAvailable":false,"ffmpegHardwareAccelerators":[],"videoThumbnailStrategy":"auto-then-cpu"})"},
      {dir / "absent-ffmpeg",
       R"({"ffmpegAvailable":false,"ffmpegHardwareAccelerators":[],"videoThumbnailStrategy":"auto-then-cpu"})"},
      {script("listing", "[ \"$1 $2\" = '-hide_banner -hwaccels' ] || exit 3; printf 'hardware ACCELERATION "
                         "methods:\\n\\nvdpau\\ncuda\\n vdpau\\n'"),
       R"({"ffmpegAvailable":true,"ffmpegHardwareAccelerators":["cuda","vdpau"],"videoThumbnailStrategy":"auto-then-cpu"})"},
  };
  for (const Case& c : cases) {
    app->ffmpeg = c.ffmpeg;
    ipc::Reply reply = call("media_capabilities");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, c.reply);
  }
  app->ffmpeg = "ffmpeg";
  ipc::Reply real = call("media_capabilities");
  ASSERT_TRUE(real.ok) << real.value;
  // The accelerators depend on the machine's FFmpeg build, so only availability is checked for the
  // real program.
  EXPECT_EQ(nlohmann::json::parse(real.value)["ffmpegAvailable"], true);
}

TEST_F(VideoCommands, PlaybackDecisionChecksTheAssetAndIgnoresTheBitrate) {
  const Uuid video = add_video("clip.mp4");
  std::ofstream(root / "still.jpg") << "jpeg";
  const Uuid still = catalogue("still.jpg", "image/jpeg", "image", space);
  std::ofstream(root / "foreign.mp4") << "mp4";
  // The file lies in the active space's library while the asset row names the other space, so the
  // refusal must come from the asset's own space.
  const Uuid foreign = catalogue("foreign.mp4", "video/mp4", "video", other_space);
  std::ofstream(root / "gone.mp4") << "mp4";
  const Uuid gone = catalogue("gone.mp4", "video/mp4", "video", space);
  // The file stays on disk; the catalogued state alone makes the source unavailable.
  sql("UPDATE library_files SET state = 'missing' WHERE relative_path = 'gone.mp4'");

  const std::string direct = R"({"direct":true,"reason":"native_first_attempt"})";
  struct Case {
    std::string asset;
    std::string extra;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {video.to_string(), "", true, direct},
      {video.to_string(), R"(,"maxBitrate":null)", true, direct},
      {video.to_string(), R"(,"maxBitrate":8000000)", true, direct},
      {still.to_string(), "", false, "asset is not a video"},
      {foreign.to_string(), "", false, "asset is outside the active space"},
      {gone.to_string(), "", false, "video source is unavailable"},
      {Uuid::random_v4().to_string(), "", false, "asset was not found"},
      {"1234", "", false, "invalid length: found 4"},
  };
  for (const Case& c : cases) {
    ipc::Reply reply = asset_call("video_playback_decision", c.asset, c.extra);
    EXPECT_EQ(reply.ok, c.ok) << c.asset << c.extra << ": " << reply.value;
    EXPECT_EQ(reply.value, c.value) << c.asset << c.extra;
  }
  // A negative bitrate is refused although valid ones have no effect on the decision.
  EXPECT_FALSE(asset_call("video_playback_decision", video.to_string(), R"(,"maxBitrate":-1)").ok);
}

TEST_F(VideoCommands, TranscodeMakesTheWebmCopyOnceAndReusesIt) {
  const Uuid video = add_video("clip.mp4");
  // A reply's value is JSON text, so the expected string includes the quotation marks.
  const std::string url = "\"ambrisa://derived/" + video.to_string() + "\"";
  ipc::Reply made = asset_call("transcode_video_for_playback", video.to_string());
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(made.value, url);
  // The copy is named after the original's blob hash, whereas the URL carries the asset id.
  const fs::path copy = app->cache_root / "video-transcodes" / (hashes[video] + ".webm");
  EXPECT_EQ(transcodes(), std::vector<fs::path>{copy.filename()});  // no temporary file left
  const std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + copy.string() + "'";
  FILE* pipe = ::popen(probe.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char codecs[64] = {};
  // One byte is held back so the zero-filled buffer stays terminated, and the byte count sets the
  // length compared.
  const std::size_t read = std::fread(codecs, 1, sizeof codecs - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(codecs, read), "vp9\nopus\n");

  // The copy answers at once: a program that would fail is never started.
  app->ffmpeg = script("never", "exit 9");
  ipc::Reply again = asset_call("transcode_video_for_playback", video.to_string());
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value, url);
}

TEST_F(VideoCommands, FailedTranscodesLeaveNoCopy) {
  const Uuid video = add_video("clip.mp4");
  std::ofstream(root / "still.jpg") << "jpeg";
  const Uuid still = catalogue("still.jpg", "image/jpeg", "image", space);
  const std::string source = (root / "clip.mp4").string();
  struct Case {
    std::optional<fs::path> ffmpeg;
    std::string message;
  };
  // In the last script the loop leaves the final argument, the output path, in "last", then
  // creates that file with no bytes and exits with 0. A successful exit is therefore not enough:
  // an empty result is also an error.
  const Case cases[] = {
      {std::nullopt, "unsupported media: " + source},
      {script("refusing", "echo 'Unknown encoder' >&2; exit 1"),
       "media engine exiftool-vips failed for " + source + ": Unknown encoder\n"},
      {script("empty", "for last; do :; done; : > \"$last\""),
       "media engine exiftool-vips failed for " + source + ": FFmpeg produced an empty WebM derivative"},
  };
  for (const Case& c : cases) {
    app->ffmpeg = c.ffmpeg;
    ipc::Reply reply = asset_call("transcode_video_for_playback", video.to_string());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.message);
    // Checked after each case, so neither a finished name nor a temporary file may remain.
    EXPECT_EQ(transcodes(), std::vector<fs::path>{});
  }
  // The working program is restored so that the refusal below can only come from the asset check.
  app->ffmpeg = "ffmpeg";
  EXPECT_EQ(asset_call("transcode_video_for_playback", still.to_string()).value,
            "asset is not a video in the active space");
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
