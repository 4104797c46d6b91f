// Metadata probes of a folder of JPEGs, HEICs, PNGs and a few videos (count
// from AMBRISA_BENCH_PROBE_FILES, default 300): the probe interface on one
// lane and on four, the same arguments run as one exiftool process per file,
// and the reference, one exiftool process over all the files with the same tags.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "ambrisa/media/probe.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "tool_runs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa;
using Clock = std::chrono::steady_clock;

using ambrisa::bench::parallel;
using ambrisa::bench::run;

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

}  // namespace

// Makes one sample of each format, copies them into a mixed list, and times four ways of probing
// that same list one after the other. Each ratio is taken against the single exiftool process.
int main() {
  // The count must be at least 1, because the reference arguments are built from the first file.
  const std::size_t count =
      std::getenv("AMBRISA_BENCH_PROBE_FILES") ? std::stoul(std::getenv("AMBRISA_BENCH_PROBE_FILES")) : 300;
  // The random name keeps runs at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("ambrisa-bench-probe-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(dir);
  auto jpeg = dir / "sample.jpg", heic = dir / "sample.heic", png = dir / "sample.png", clip = dir / "sample.mp4";
  // The chain stops at the first tool that fails. The tags go onto the JPEG before the HEIC and
  // PNG are made from it, so those two start from the tagged image.
  bool made = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "testsrc2=size=1600x1200", "-frames:v", "1", "-update", "1", jpeg.string()}) &&
              run({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS R5", "-ISO=400", "-FNumber=2.8",
                   "-DateTimeOriginal=2024:03:01 10:00:00", "-OffsetTimeOriginal=+02:00", "-GPSLatitude=37.5",
                   "-GPSLatitudeRef=N", "-GPSLongitude=122.25", "-GPSLongitudeRef=W", jpeg.string()}) &&
              run({"vips", "copy", jpeg.string(), heic.string()}) && run({"vips", "copy", jpeg.string(), png.string()}) &&
              run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=320x240:rate=10", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  if (!made) {
    std::fprintf(stderr, "bench_media_probe: cannot make the sample files\n");
    return 1;
  }
  // Mostly JPEGs, a share of HEICs and PNGs, one video in fifty.
  std::vector<fs::path> files;
  // In each ten files, indexes 3 and 8 are HEIC, 4 is PNG and the rest JPEG, except that every
  // fiftieth is the video. The default 300 gives 204 JPEGs, 60 HEICs, 30 PNGs and 6 videos.
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path& sample = i % 50 == 49 ? clip : i % 5 == 3 ? heic : i % 10 == 4 ? png : jpeg;
    // The index keeps names unique, and the extension follows the sample so that it still matches
    // the content. The samples themselves stay out of the list.
    auto file = dir / ("file-" + std::to_string(i) + sample.extension().string());
    fs::copy_file(sample, file);
    files.push_back(file);
  }

  media::MediaEngine engine;  // no ffmpeg: exiftool alone, like the reference
  bool ours_ok = false, lanes_ok = false, per_file_ok = true;
  // A probe counts as good when it returns a value; parallel() gathers that into the flag and
  // returns the seconds taken.
  double ours = parallel(files.size(), 1, [&](std::size_t i) { return media::probe_metadata(engine, files[i]).has_value(); }, ours_ok);
  double lanes = parallel(files.size(), 4, [&](std::size_t i) { return media::probe_metadata(engine, files[i]).has_value(); }, lanes_ok);
  auto per_file_started = Clock::now();
  // A failed file clears the flag but doesn't end the loop, so the time still covers the whole
  // list.
  for (const auto& file : files) {
    auto command = media::new_media_tool_command(engine.exiftool);
    command.args = media::exiftool_probe_arguments(file);
    if (!media::run_media_command(command, std::nullopt, std::nullopt)) per_file_ok = false;
  }
  double per_file = seconds_since(per_file_started);
  // The probe's arguments end with the file's path. It is taken off before anything is appended,
  // or the first file would be listed twice and the last one's path dropped instead. The result is
  // the program name, the probe's options, -q, then every path.
  auto reference_args = media::exiftool_probe_arguments(files.front());
  reference_args.pop_back();
  reference_args.insert(reference_args.begin(), "exiftool");
  reference_args.push_back("-q");
  for (const auto& file : files) reference_args.push_back(file.string());
  auto reference_started = Clock::now();
  // All paths share one command line, so the system's limit on argument size bounds the file
  // count.
  bool reference_ok = run(reference_args);
  double reference = seconds_since(reference_started);
  if (!ours_ok || !lanes_ok || !per_file_ok || !reference_ok) std::fprintf(stderr, "bench_media_probe: some probes failed\n");

  // Takes seconds: 300 files in 6 s are 50 files/s, and against a reference of 3 s, or 100
  // files/s, the ratio is 0.5.
  auto rate = [&](double s) { return static_cast<double>(files.size()) / s; };
  std::printf("bench_media_probe: %zu files (JPEG, HEIC, PNG, MP4)\n", files.size());
  std::printf("BENCH media_probe.probe_files_per_s %.2f files/s\n", rate(ours));
  std::printf("BENCH media_probe.exiftool_one_process_files_per_s %.2f files/s\n", rate(reference));
  std::printf("BENCH media_probe.probe_ratio %.3f x\n", rate(ours) / rate(reference));
  std::printf("BENCH media_probe.probe_4_lanes_files_per_s %.2f files/s\n", rate(lanes));
  std::printf("BENCH media_probe.probe_4_lanes_ratio %.3f x\n", rate(lanes) / rate(reference));
  std::printf("BENCH media_probe.process_per_file_files_per_s %.2f files/s\n", rate(per_file));
  std::printf("BENCH media_probe.process_per_file_ratio %.3f x\n", rate(per_file) / rate(reference));

  // With an error code, a failed cleanup doesn't throw and so can't change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Rates are printed even after failed probes; the exit status is 0 only when all four passes
  // succeeded.
  return ours_ok && lanes_ok && per_file_ok && reference_ok ? 0 : 1;
}
