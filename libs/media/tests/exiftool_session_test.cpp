#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>
#include <thread>

#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/media/probe.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;
using namespace std::chrono_literals;

MediaCommandOutput one_process(const std::vector<std::string>& args) {
  auto command = new_media_tool_command("exiftool");
  command.args = args;
  auto output = run_media_command(command, std::nullopt, std::nullopt);
  EXPECT_TRUE(output) << output.error().message;
  return output ? *output : MediaCommandOutput{};
}

// The long-lived process answers every file with the bytes, the error text
// and the status one exiftool process per file gives, whatever the file's
// name holds (spaces, line breaks, "#", "$", "@", quotes, backslashes), for
// each probe the worker runs: the metadata probe, the pair evidence, the
// structured record of a sidecar and the embedded timing of a Live video.
TEST(ExiftoolSession, AnswersAsOneProcessPerFile) {
  TempDir dir;
  auto tagged = dir / "tagged.jpg";
  make_image(tagged, 64, 48);
  set_tags(tagged, {"-Orientation#=6", "-Make=Canon", "-Model=1100", "-ISO=200", "-GPSLatitude=37.5",
                    "-GPSLatitudeRef=S", "-DateTimeOriginal=2024:03:01 10:00:00", "-OffsetTimeOriginal=+02:00"});
  auto png = dir / "alpha.png";
  run_tool({"vips", "black", png.string(), "30", "20", "--bands", "4"});
  auto clip = dir / "clip.mp4";
  make_clip(clip, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  auto corrupt = dir / "broken.jpg";
  std::ofstream(corrupt, std::ios::binary) << std::string(3000, '\x13');
  auto text = dir / "notes.txt";
  std::ofstream(text) << "hello\n";

  auto sidecar = dir / "tagged.xmp";
  run_tool({"exiftool", "-q", "-o", sidecar.string(), "-XMP-dc:Subject=trip", "-Rating=4", tagged.string()});
  // Every probe reads the kinds of file; the file names matter to the path
  // argument alone, which every probe writes the same way.
  const std::vector<fs::path> kinds = {tagged, png, clip, corrupt, text, sidecar, dir / "missing.jpg", dir.path()};
  std::vector<fs::path> files = kinds;
  for (std::string name : {"with space.jpg", " leading space.jpg", "trailing space.jpg ", "#hash.jpg",
                           "new\nline.jpg", "carriage\rreturn.jpg", "dollar$x and @at.jpg", "quote\"back\\slash.jpg",
                           "line\nand $dollar.jpg", "-dash=equals.jpg", "\xc3\xbcnicode.jpg"}) {
    fs::copy_file(tagged, dir / name);
    files.push_back(dir / name);
  }
  using Arguments = std::vector<std::string> (*)(const fs::path&);
  const std::vector<std::pair<const char*, Arguments>> probes = {
      {"metadata", exiftool_probe_arguments},
      {"pair evidence", pair_evidence_arguments},
      {"sidecar", [](const fs::path& f) -> std::vector<std::string> {
         return {"-json", "-struct", "-G1", "-a", "-s", tool_path_argument(f)};
       }},
      {"live timing", [](const fs::path& f) -> std::vector<std::string> {
         return {"-json", "-G1", "-a", "-s", "-ee", "-StillImageTime", "-SampleTime", tool_path_argument(f)};
       }},
  };
  struct Case {
    const char* probe;
    std::vector<std::string> args;
    MediaCommandOutput expected;
  };
  std::vector<Case> cases;
  for (const auto& [name, arguments] : probes) {
    for (const auto& file : name == probes.front().first ? files : kinds) {
      cases.push_back({name, arguments(file), one_process(arguments(file))});
    }
  }
  // Twice over, so that the second round runs in processes already started;
  // the probes take turns in the same processes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto output = run_exiftool_command("exiftool", c.args, std::nullopt, std::nullopt);
      ASSERT_TRUE(output) << c.probe << " " << c.args.back() << ": " << output.error().message;
      EXPECT_EQ(output->stdout_bytes, c.expected.stdout_bytes) << c.probe << " " << c.args.back();
      EXPECT_EQ(output->stderr_bytes, c.expected.stderr_bytes) << c.probe << " " << c.args.back();
      EXPECT_EQ(output->status, c.expected.status) << c.probe << " " << c.args.back();
    }
  }
  auto probe = probe_metadata(test_engine(), dir / "new\nline.jpg");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->orientation, 6);
  EXPECT_EQ(probe->camera_model, "1100");
}

TEST(ExiftoolSession, OneProcessServesCommandAfterCommand) {
  TempDir dir;
  auto session = ExiftoolSession::start("exiftool");
  ASSERT_TRUE(session) << session.error().message;
  for (int i = 0; i < 5; ++i) {
    auto file = dir / ("image" + std::to_string(i) + ".png");
    run_tool({"vips", "black", file.string(), std::to_string(10 + i), "7"});
    auto output = session->run(exiftool_probe_arguments(file), std::nullopt, std::nullopt);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_bytes, one_process(exiftool_probe_arguments(file)).stdout_bytes);
    EXPECT_NE(output->stdout_bytes.find("\"ImageWidth\": " + std::to_string(10 + i)), std::string::npos);
    EXPECT_TRUE(session->alive());
  }
}

// The processes of this program (its long-lived exiftool runs are Perl
// processes whose command line names the program).
int children_running(const fs::path& program) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(line.substr(after_name + 2));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(program.string()) != std::string::npos) ++count;
  }
  return count;
}

// Processes started ahead serve the commands that follow: no command starts
// another process while one of them waits, and each answers as a process of
// its own would.
TEST(ExiftoolSession, ProcessesStartedAheadServeTheCommandsThatFollow) {
  TempDir dir;
  const auto program = dir / "exiftool";
  const auto installed = tool_output({"sh", "-c", "command -v exiftool"});
  fs::create_symlink(installed.substr(0, installed.find('\n')), program);
  auto image = dir / "image.png";
  run_tool({"vips", "black", image.string(), "21", "13"});

  start_exiftool_sessions(program, 2);
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (idle_exiftool_sessions(program) < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(idle_exiftool_sessions(program), 2u);
  EXPECT_EQ(children_running(program), 2);

  const auto expected = one_process(exiftool_probe_arguments(image));
  for (int i = 0; i < 3; ++i) {
    auto output = run_exiftool_command(program, exiftool_probe_arguments(image), std::nullopt, std::nullopt);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_bytes, expected.stdout_bytes);
    EXPECT_EQ(output->stderr_bytes, expected.stderr_bytes);
    EXPECT_EQ(output->status, expected.status);
  }
  EXPECT_EQ(idle_exiftool_sessions(program), 2u);
  EXPECT_EQ(children_running(program), 2);
}

// A condition that sleeps holds exiftool for ten minutes: the deadline and
// the token kill that process, and the next command gets a fresh one.
TEST(ExiftoolSession, DeadlineAndCancelKillTheProcessAndTheNextCommandRestartsIt) {
  TempDir dir;
  auto image = dir / "image.png";
  run_tool({"vips", "black", image.string(), "12", "9"});
  const std::vector<std::string> hang = {"-if", "sleep 600", "-json", "-FileType", image.string()};
  const std::vector<std::string> quick = {"-json", "-n", "-FileType", image.string()};

  auto session = ExiftoolSession::start("exiftool");
  ASSERT_TRUE(session);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = session->run(hang, started + 500ms, std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, MediaIoError::Kind::timed_out);
  EXPECT_EQ(timed_out.error().message, media_engine_interrupt_error(true).message);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(session->alive());

  for (int round = 0; round < 2; ++round) {
    CancellationToken token;
    std::jthread canceller([token] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
    auto cancelled = run_exiftool_command("exiftool", hang, std::nullopt, token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, MediaIoError::Kind::interrupted);
    EXPECT_EQ(cancelled.error().message, media_engine_interrupt_error(false).message);
    auto next = run_exiftool_command("exiftool", quick, std::chrono::steady_clock::now() + 30s, std::nullopt);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_NE(next->stdout_bytes.find("\"FileType\": \"PNG\""), std::string::npos) << next->stdout_bytes;
  }
}

}  // namespace
