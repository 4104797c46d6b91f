/*
 * Answers repeated questions about a media file from memory while the file's identity on disk
 * stays the same. Three process-wide memories hold metadata probes, video streams and raw exiftool
 * outputs, each looked up by tool, a second text and file path. The wrappers exiftool_command_of
 * and video_stream_of take the file's identity first, look for an answer, run the tool on a miss
 * and store a successful result under that earlier identity. The remembered_ and remember_ pairs
 * leave taking the identity to their caller.
 */
#include "probe_memory.hpp"

#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/platform/byte_budget_lru.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>

namespace ambrisa::media {

namespace fs = std::filesystem;

namespace {

// The most recently used answers, at most `kLimit` of them: a worker renders
// a file's thumbnails soon after it hashed it, so the least recently used
// answers are dropped first.
template <class Value>
class AnswerMemory {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // tool, second tool, file

  // The key finds the entry and the identity decides whether it still holds. An answer for a
  // changed file counts as a miss, like an unknown key.
  std::optional<Value> find(const Key& key, const FileIdentity& identity) {
    auto known = answers_.get(key);
    if (!known || known->identity != identity) return std::nullopt;
    return std::move(known->value);
  }

  // Every answer is charged one unit, so the budget counts answers.
  void keep(const Key& key, const FileIdentity& identity, Value value) {
    answers_.insert(key, Answer{identity, std::move(value)}, 1);
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  struct Answer {
    FileIdentity identity;
    Value value;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      // The NUL separators keep the parts apart, so ("ab", "c") and ("a", "bc") hash different
      // text. A path cannot contain NUL.
      return std::hash<std::string>{}(std::get<0>(key) + '\0' + std::get<1>(key) + '\0' + std::get<2>(key));
    }
  };
  platform::ByteBudgetLru<Key, Answer, KeyHash> answers_{kLimit, platform::LruEviction::AfterInsert};
};

// A function-local static is built on the first call, and every caller in the process shares it.
AnswerMemory<MediaProbe>& probes() {
  static AnswerMemory<MediaProbe> memory;
  return memory;
}

// Keys here hold the ffmpeg path, an empty second part and the file. Lookup and store must build
// them alike.
AnswerMemory<FfprobeVideoStream>& streams() {
  static AnswerMemory<FfprobeVideoStream> memory;
  return memory;
}

// In these keys the second part is the joined argument list, not a tool, so different exiftool
// questions about one file are kept apart.
AnswerMemory<MediaCommandOutput>& command_outputs() {
  static AnswerMemory<MediaCommandOutput> memory;
  return memory;
}

// An engine without ffmpeg gets an empty second part, so its probes are not mixed with those made
// with ffmpeg.
AnswerMemory<MediaProbe>::Key probe_key(const MediaEngine& engine, const fs::path& file) {
  // ffmpeg's presence changes a video's probe (ffprobe fills missing stream facts).
  return {engine.exiftool.string(), engine.ffmpeg ? engine.ffmpeg->string() : std::string(), file.string()};
}

// The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits. 2 s
// and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

// Returns nothing when stat fails, for example on a missing file. The wrappers below then run the
// tool and remember nothing.
std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
}

std::optional<MediaProbe> remembered_probe(const MediaEngine& engine, const fs::path& file,
                                           const FileIdentity& identity) {
  return probes().find(probe_key(engine, file), identity);
}

// The identity should be the one taken before the probe ran; one taken afterwards could tie an old
// answer to new contents.
void remember_probe(const MediaEngine& engine, const fs::path& file, const FileIdentity& identity,
                    const MediaProbe& probe) {
  probes().keep(probe_key(engine, file), identity, probe);
}

std::optional<FfprobeVideoStream> remembered_video_stream(const fs::path& ffmpeg, const fs::path& file,
                                                          const FileIdentity& identity) {
  return streams().find({ffmpeg.string(), std::string(), file.string()}, identity);
}

void remember_video_stream(const fs::path& ffmpeg, const fs::path& file, const FileIdentity& identity,
                           const FfprobeVideoStream& stream) {
  streams().keep({ffmpeg.string(), std::string(), file.string()}, identity, stream);
}

std::expected<MediaCommandOutput, MediaIoError> exiftool_command_of(const MediaEngine& engine,
                                                                    const std::vector<std::string>& args,
                                                                    const fs::path& file,
                                                                    std::optional<Deadline> deadline,
                                                                    std::optional<CancellationToken> token) {
  // This is tested before the memory is consulted, so a remembered answer cannot hide a
  // cancellation or a passed deadline.
  const bool stopped = (token && token->is_cancelled()) || (deadline && std::chrono::steady_clock::now() >= *deadline);
  if (!engine.reuse_probes || stopped) return run_exiftool_command(engine.exiftool, args, deadline, std::move(token));
  std::string joined;
  // The newline after each argument marks where it ends: "-a", "b" joins to "-a\nb\n" while "-ab"
  // joins to "-ab\n".
  for (const auto& arg : args) joined += arg + '\n';
  const AnswerMemory<MediaCommandOutput>::Key key{engine.exiftool.string(), joined, file.string()};
  // Taken before the run, so a file that changes during the command no longer matches the stored
  // identity.
  const auto identity = file_identity(file);
  if (identity) {
    if (auto known = command_outputs().find(key, *identity)) return std::move(*known);
  }
  auto output = run_exiftool_command(engine.exiftool, args, deadline, std::move(token));
  // A failed run or a non-zero status is not kept, so the next call tries the tool again.
  if (output && output->status == 0 && identity) command_outputs().keep(key, *identity, *output);
  return output;
}

std::optional<FfprobeVideoStream> video_stream_of(const fs::path& ffmpeg, const fs::path& file,
                                                  std::optional<Deadline> deadline, bool reuse,
                                                  std::optional<CancellationToken> token) {
  // Without reuse the memory is neither read nor written.
  if (!reuse) return probe_video_stream(ffmpeg, file, deadline, std::move(token));
  // The identity is taken before the probe: a file that changes while it is
  // probed no longer matches what is remembered.
  const auto identity = file_identity(file);
  if (identity) {
    if (auto known = remembered_video_stream(ffmpeg, file, *identity)) return known;
  }
  auto stream = probe_video_stream(ffmpeg, file, deadline, std::move(token));
  // A probe that found no stream is not remembered and is repeated on the next call.
  if (stream && identity) remember_video_stream(ffmpeg, file, *identity, *stream);
  return stream;
}

}  // namespace ambrisa::media
