/*
 * Checks thumbnail rendering from the rules for sizes and names up to whole renders with ffmpeg,
 * vips and exiftool. Where a test needs a tool to fail, hang or refuse certain files, write_script
 * puts a shell script in its place, which may pass other calls on to the real tool. Renders are
 * judged by the size of the result, the error text and the absence of scratch files. Edge sizes
 * come from environment variables shared by the whole process, so tests set or clear the ones they
 * depend on and unset them afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "ambrisa/media/thumbnail.hpp"
#include "fixtures.hpp"
#include "vips_in_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;

fs::path write_script(const fs::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The folder must exist, as the iterator throws otherwise. A match looks like
// ".grid.<uuid>.tmp.webp".
bool has_scratch_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

// Polls for up to 200 times 10 ms, about two seconds, because a killed process may take a moment
// to disappear.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line reads "pid (name) state ...". The name may itself hold parentheses, so the last one
    // marks its end and the state letter stands two characters further on. "Z" is a process that
    // has ended but was not yet reaped, and counts as gone.
    auto close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ThumbnailRules, EdgeSizesScratchNamesAndExtensions) {
  // A value is taken when it is a whole number, with or without a plus sign, in the permitted
  // range. Anything else falls back to 500 and is not clamped: 5000 gives 500, not 4096. The last
  // value does not even fit into 32 bits.
  struct EdgeCase {
    const char* value;
    std::uint32_t edge;
  } edges[] = {{"640", 640}, {"+640", 640}, {"4096", 4096}, {"128", 128}, {"100", 500}, {"5000", 500},
               {" 640", 500}, {"640px", 500}, {"-1", 500}, {"", 500}, {"99999999999", 500}};
  for (const auto& c : edges) {
    ::setenv("AMBRISA_THUMBNAIL_GRID_SIZE", c.value, 1);
    EXPECT_EQ(thumbnail_edge(MediaKind::Image, ThumbnailTier::Grid), c.edge) << "'" << c.value << "'";
  }
  ::unsetenv("AMBRISA_THUMBNAIL_GRID_SIZE");
  ::unsetenv("AMBRISA_VIDEO_THUMBNAIL_SIZE");
  // With the variables unset, a video gets 1440 even for the smallest tier, while a RAW picture
  // follows the tier.
  EXPECT_EQ(thumbnail_edge(MediaKind::Video, ThumbnailTier::Tiny), 1440u);
  EXPECT_EQ(thumbnail_edge(MediaKind::RawImage, ThumbnailTier::Tiny), 256u);

  // Two calls for one destination must differ, so that two renders of the same thumbnail do not
  // write into each other's file.
  auto a = thumbnail_scratch_path("/c/thumbnails/v3/ab/abcd/grid.webp");
  auto b = thumbnail_scratch_path("/c/thumbnails/v3/ab/abcd/grid.webp");
  EXPECT_NE(a, b);
  // Sharing the destination's folder keeps both names on one file system, where a rename can
  // replace the old file in one step.
  EXPECT_EQ(a.parent_path(), fs::path("/c/thumbnails/v3/ab/abcd"));
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  std::regex form(R"(\.grid\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp\.webp)");
  EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
  // A destination without an extension gets ".jpg". In the next case ".hidden" is all stem to
  // std::filesystem, so the added dot makes two.
  EXPECT_TRUE(thumbnail_scratch_path("/c/preview").filename().string().ends_with(".tmp.jpg"));
  EXPECT_TRUE(thumbnail_scratch_path("/c/.hidden").filename().string().starts_with("..hidden."));

  EXPECT_TRUE(is_raw_thumbnail_extension("a.CR3"));
  EXPECT_FALSE(is_raw_thumbnail_extension("a.srf"));
  EXPECT_TRUE(is_still_image_extension("a.Jpeg"));
  EXPECT_TRUE(is_still_image_extension("a.PNG"));
  EXPECT_FALSE(is_still_image_extension("a.jxl"));
  // A leading dot starts a hidden file's name and not an extension, so this path has none.
  EXPECT_FALSE(is_still_image_extension(".png"));

  // The transfer decides alone for smpte2084 and arib-std-b67, but only in lower case. The bt2020
  // in the last field is matched in any case, yet counts only together with a pixel format of more
  // than 8 bits: yuv420p10le and gray12le qualify, yuv420p does not.
  struct HdrCase {
    FfprobeVideoStream stream;
    bool hdr;
  } streams[] = {
      {{{}, {}, {}, "smpte2084", "bt709"}, true},
      {{{}, "yuv420p10le", {}, "bt709", "BT2020"}, true},
      {{{}, "yuv420p", {}, "bt709", "bt2020"}, false},
      {{{}, "gray12le", {}, {}, "bt2020"}, true},
      {{{}, "yuv420p", {}, "SMPTE2084", "bt709"}, false},
      {{{}, "yuv420p10le", {}, "arib-std-b67", {}}, true},
  };
  for (const auto& c : streams) EXPECT_EQ(is_hdr_video_stream(c.stream), c.hdr) << c.stream.color_transfer.value_or("-");
  // The edge is given for both sides, and "decrease" shrinks one of them to keep the proportions,
  // so the picture fits into the square.
  EXPECT_EQ(video_thumbnail_filter(1440, false),
            "scale=w=1440:h=1440:force_original_aspect_ratio=decrease,format=yuv420p");
}

TEST(RenderThumbnail, StillsAreScaledRotatedAndWrittenAsSrgbWebp) {
  TempDir dir;
  auto engine = test_engine();
  auto rotated = dir / "rotated.jpg";
  make_image(rotated, 64, 48);
  // Orientation 6 asks for a quarter turn, so the stored 64 by 48 must come out as 48 by 64.
  set_tags(rotated, {"-Orientation#=6"});
  auto large = dir / "large.png";
  make_image(large, 1200, 800);
  ::unsetenv("AMBRISA_THUMBNAIL_GRID_SIZE");
  ::setenv("AMBRISA_THUMBNAIL_PREVIEW_SIZE", "640", 1);
  // The longer side gets the edge and the other is rounded: 800 * 500 / 1200 = 333.3 gives 333, at
  // 256 it is 170.7 and gives 171, and at the 640 set above 426.7 gives 427. The rotated picture
  // is smaller than the grid edge and keeps its size.
  struct Case {
    fs::path source;
    ThumbnailTier tier;
    std::pair<int, int> size;
  } cases[] = {
      {rotated, ThumbnailTier::Grid, {48, 64}},
      {large, ThumbnailTier::Grid, {500, 333}},
      {large, ThumbnailTier::Tiny, {256, 171}},
      {large, ThumbnailTier::Preview, {640, 427}},
  };
  for (const auto& c : cases) {
    // Source and tier are both part of the path, so no case finds the result of an earlier one.
    auto destination = dir / ("cache/thumbnails/v3/ab/" + c.source.stem().string() + "/" +
                              std::string(thumbnail_tier_text(c.tier)) + ".webp");
    auto rendered = render_thumbnail(engine, c.source, destination, c.tier);
    ASSERT_TRUE(rendered) << c.source << ": " << rendered.error().message();
    EXPECT_EQ(image_size(destination), c.size) << c.source;
    EXPECT_NE(tool_output({"vipsheader", "-f", "interpretation", destination.string()}).find("sRGB"), std::string::npos);
    EXPECT_FALSE(has_scratch_files(destination.parent_path()));
  }
  ::unsetenv("AMBRISA_THUMBNAIL_PREVIEW_SIZE");
}

TEST(RenderThumbnail, VideosIncludingHdrAndUntaggedStreams) {
  TempDir dir;
  auto engine = test_engine();
  ::setenv("AMBRISA_VIDEO_THUMBNAIL_SIZE", "320", 1);
  // Ten-bit video, which the HDR cases need. x265 prints its own log, and the parameter limits
  // that to errors.
  const std::vector<std::string> x265 = {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"};
  auto with = [&](std::vector<std::string> tags) {
    auto args = x265;
    args.insert(args.end(), tags.begin(), tags.end());
    return args;
  };
  // The cases run from plain 8-bit video over complete and partial HDR tags to a transfer that is
  // not HDR. Missing tags matter because a colour conversion needs to know what it converts from.
  struct Case {
    std::string name;
    std::vector<std::string> encode;
  } cases[] = {
      {"sdr.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"pq.mp4", with({"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"})},
      {"hlg-no-matrix.mov", with({"-color_trc", "arib-std-b67"})},
      {"bt2020-no-transfer.mp4", with({"-color_primaries", "bt2020"})},
      {"untagged-10bit.mp4", x265},
      {"pq-bt709.mp4", with({"-color_primaries", "bt709", "-color_trc", "smpte2084"})},
      {"st428.mp4", with({"-color_trc", "smpte428"})},
  };
  for (const auto& c : cases) {
    auto source = dir / c.name;
    make_clip(source, c.encode, 160, 120);
    auto destination = dir / ("out/" + c.name + "/tiny.webp");
    auto rendered = render_thumbnail(engine, source, destination, ThumbnailTier::Tiny);
    ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().message();
    // The 160 by 120 clip is enlarged to the edge of 320, so videos, unlike the stills above, do
    // not keep a smaller size. The edge comes from the video variable although the tier is Tiny.
    EXPECT_EQ(image_size(destination), (std::pair{320, 240})) << c.name;
  }
  ::unsetenv("AMBRISA_VIDEO_THUMBNAIL_SIZE");
  // The source is the clip the first case made. Without ffmpeg a video has no reader left and is
  // reported as unsupported.
  engine.ffmpeg.reset();
  auto without = render_thumbnail(engine, dir / "sdr.mp4", dir / "out/none/grid.webp", ThumbnailTier::Grid);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "unsupported media: " + (dir / "sdr.mp4").string());
}

TEST(RenderThumbnail, AwkwardFileNamesReachTheToolsAsFiles) {
  TempDir dir;
  auto engine = test_engine();
  // A libvips tool that cannot read the sources sends stills to the ffmpeg
  // fallback and RAW names through the preview and copy fallbacks.
  auto picky_vips = write_script(dir / "picky-vips", "if [ \"$1\" = thumbnail ]; then case \"$2\" in\n"
                                                      "  *.nef|*%03d*|*fallback-only*) echo 'not a known file format' >&2; exit 1;;\n"
                                                      "esac; fi\nexec vips \"$@\"");
  // The working directory belongs to the whole process, so it is kept here and restored at the
  // end, before TempDir removes the folder.
  auto current = fs::current_path();
  fs::current_path(dir.path());
  // The ffmpeg fallback scales with the plain scale filter, which also
  // enlarges a small picture to the edge.
  struct Case {
    std::string name;
    bool picky;
    std::pair<int, int> size;
  } cases[] = {
      {"with space.jpg", false, {80, 60}},    {"-leading-dash.jpg", false, {80, 60}},
      {"frame%03d.jpg", true, {500, 375}},    {"shot:one %03d.png", true, {500, 375}},
      {"camera.nef", true, {80, 60}},         {"-fallback-only.JPG", true, {500, 375}},
  };
  make_image(dir / "plain.jpg", 80, 60);
  make_image(dir / "plain.png", 80, 60);
  for (const auto& c : cases) {
    // Names ending in ".png" get real PNG bytes and the others a JPEG. The ".nef" file therefore
    // holds a picture that vips can read once it has a name the script does not refuse.
    fs::copy_file(dir / (c.name.ends_with(".png") ? "plain.png" : "plain.jpg"), dir / c.name);
    auto e = engine;
    if (c.picky) e.vips = picky_vips;
    auto destination = fs::path("thumbs") / c.name / "grid.webp";
    // Relative paths, so that a leading dash is the first character a tool sees.
    auto rendered = render_thumbnail(e, fs::path(c.name), destination, ThumbnailTier::Grid);
    // EXPECT and not ASSERT: an early return would skip restoring the working directory.
    EXPECT_TRUE(rendered) << c.name << ": " << (rendered ? "" : rendered.error().message());
    // The 500 by 375 results are the 80 by 60 picture enlarged 6.25 times by the ffmpeg fallback.
    EXPECT_EQ(image_size(dir / destination), c.size) << c.name;
    EXPECT_FALSE(has_scratch_files(dir / destination.parent_path())) << c.name;
  }
  fs::current_path(current);
}

TEST(RenderThumbnail, FailuresLeaveTheDestinationAndNoScratchFiles) {
  TempDir dir;
  auto engine = test_engine();
  auto source = dir / "a.jpg";
  make_image(source, 40, 30);
  auto destination = dir / "cache/x/grid.webp";
  fs::create_directories(destination.parent_path());
  // Not a picture at all, so any write to the destination would show when the text is read back.
  std::ofstream(destination) << "previous";
  // The first script lets the thumbnail command through and breaks the colourspace command, so a
  // failure after part of the work is covered. The second fails on any call.
  struct Case {
    std::string vips_script;
    std::string message;
  } cases[] = {
      {"if [ \"$1\" = colourspace ]; then echo 'colourspace broke' >&2; exit 1; fi\nexec vips \"$@\"", "colourspace broke"},
      {"echo 'thumbnail broke' >&2; exit 3", "thumbnail broke"},
  };
  for (const auto& c : cases) {
    engine.vips = write_script(dir / "fake-vips", c.vips_script);
    auto rendered = render_thumbnail(engine, source, destination, ThumbnailTier::Grid);
    ASSERT_FALSE(rendered);
    // The message carries the tool's error output unchanged, including the newline that echo adds.
    EXPECT_EQ(rendered.error().message(), "media engine exiftool-vips failed for " + source.string() + ": " + c.message + "\n");
    std::ifstream in(destination);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "previous");
    EXPECT_FALSE(has_scratch_files(destination.parent_path()));
  }
  auto missing = render_thumbnail(engine, dir / "nope.jpg", dir / "new/grid.webp", ThumbnailTier::Grid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsupported media: " + (dir / "nope.jpg").string());
  // A source that does not exist is refused before the destination's folder is created.
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(RenderThumbnail, DeadlineAndCancellationKillTheTool) {
  TempDir dir;
  auto engine = test_engine();
  auto source = dir / "a.jpg";
  make_image(source, 40, 30);
  auto pid_file = dir / "pid";
  // The shell writes its own process id before it sleeps. Each run overwrites the file, so the
  // check after a render looks at the process of that render.
  engine.exiftool = write_script(dir / "slow-exiftool", "echo $$ > '" + pid_file.string() + "'\nsleep 30");

  auto started = std::chrono::steady_clock::now();
  auto late = render_thumbnail_within(engine, source, dir / "t/grid.webp", ThumbnailTier::Grid, 300ms, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("media engine command deadline exceeded"), std::string::npos);
  // Well below the script's 30 seconds, so passing means that the tool was stopped, with room for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(process_gone(std::stoi(tool_output({"cat", pid_file.string()}))));

  CancellationToken token;
  // The thread cancels through a copy of the token, which works only because copies share one
  // state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  started = std::chrono::steady_clock::now();
  auto stopped = render_thumbnail_cancellable(engine, source, dir / "t/grid.webp", ThumbnailTier::Grid, token);
  // The join has to come before the ASSERT, which may return from the test.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("media engine command was cancelled"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(process_gone(std::stoi(tool_output({"cat", pid_file.string()}))));
  EXPECT_FALSE(fs::exists(dir / "t/grid.webp"));
}

}  // namespace

namespace {

TEST(RenderThumbnail, RawFilesUseTheirEmbeddedPreviewsInOrder) {
  TempDir dir;
  // The preview and the body differ in size, so the size of a thumbnail tells which of them it was
  // made from.
  make_image(dir / "preview.jpg", 60, 40);
  make_image(dir / "body.jpg", 90, 60);
  // ExifTool hands out the preview for one tag; the libvips tool cannot read
  // the RAW file itself nor its copy, so only a preview can give the thumbnail.
  auto vips = write_script(dir / "raw-blind-vips", "if [ \"$1\" = thumbnail ]; then case \"$2\" in\n"
                                                    "  *.cr3|*.dng|*raw-fallback.jpg) echo 'VipsForeignLoad: not a known file format' >&2; exit 1;;\n"
                                                    "esac; fi\nexec vips \"$@\"");
  struct Case {
    std::string name;
    std::string tag_with_preview;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"shot.cr3", "-PreviewImage", std::pair{60, 40}},
      {"shot.dng", "-JpgFromRaw", std::pair{60, 40}},
      {"none.cr3", "-NoSuchTag", std::nullopt},
  };
  for (const auto& c : cases) {
    // Called with -b, the script prints the preview for the chosen tag and nothing for other tags,
    // and exits with 0 either way. A tag without a preview thus shows as empty output, not as a
    // failure. Other calls go to the real exiftool.
    auto exiftool = write_script(dir / "preview-exiftool",
                                 "if [ \"$1\" = -b ]; then [ \"$2\" = " + c.tag_with_preview + " ] && cat '" +
                                     (dir / "preview.jpg").string() + "'; exit 0; fi\nexec exiftool \"$@\"");
    auto engine = test_engine();
    engine.vips = vips;
    engine.exiftool = exiftool;
    // The RAW file is really a JPEG under a RAW name. The script for vips refuses it by name, so
    // its 90 by 60 pixels must not turn up in a result.
    fs::copy_file(dir / "body.jpg", dir / c.name);
    auto destination = dir / ("out/" + c.name + "/grid.webp");
    auto rendered = render_thumbnail(engine, dir / c.name, destination, ThumbnailTier::Grid);
    if (c.size) {
      ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().message();
      EXPECT_EQ(image_size(destination), *c.size) << c.name;
    } else {
      ASSERT_FALSE(rendered) << c.name;
      // With no preview to be had, the error that reaches the caller is the one from vips about
      // the file.
      EXPECT_NE(rendered.error().message().find("not a known file format"), std::string::npos);
    }
    // Listing a folder that does not exist would throw, so this also needs the failed render to
    // have made the destination's folder.
    EXPECT_FALSE(has_scratch_files(destination.parent_path())) << c.name;
  }
}

}  // namespace

namespace {

// Whether two images hold the same pixels: same size and bands, and the
// largest absolute difference of any sample is zero.
bool same_pixels(const fs::path& a, const fs::path& b, const fs::path& scratch) {
  // vipsheader prints "<file>: <width>x<height> <format>, <bands> bands, ..." per file.
  auto header = tool_output({"vipsheader", a.string(), b.string()});
  auto first = header.substr(0, header.find('\n'));
  auto second = header.substr(header.find('\n') + 1);
  // The text after the last ": " is taken because the path in front may hold a colon itself.
  auto facts = [](const std::string& line) { return line.substr(line.rfind(": ") + 2); };
  // Size and bands are compared first, because vips pads the smaller of two images with zeros
  // before subtracting instead of refusing them.
  if (second.empty() || facts(first) != facts(second.substr(0, second.find('\n')))) return false;
  // The ".v" format stores the signed differences as they are. An 8-bit format would lose the
  // negative ones.
  run_tool({"vips", "subtract", a.string(), b.string(), (scratch / "difference.v").string()});
  // Without the absolute value, a picture that is darker in places and nowhere brighter would have
  // a maximum of zero and pass as equal.
  run_tool({"vips", "abs", (scratch / "difference.v").string(), (scratch / "absolute.v").string()});
  return std::stod(tool_output({"vips", "max", (scratch / "absolute.v").string()})) == 0.0;
}

TEST(RenderThumbnail, InProcessLibvipsGivesThePixelsOfTheToolChain) {
  TempDir dir;
  auto tool = test_engine();
  auto in_process = tool;
  // The two engines differ in this flag alone, so a difference in the pixels comes from the way
  // libvips is called.
  in_process.vips_in_process = true;
  make_image(dir / "base.png", 600, 400);
  make_image(dir / "oriented.jpg", 600, 400);
  set_tags(dir / "oriented.jpg", {"-Orientation#=6"});
  // Each of these inputs needs its own treatment on the way to sRGB: a half-transparent alpha
  // band, HEVC decoding, 16 bits per channel and CMYK inks.
  run_tool({"vips", "bandjoin_const", (dir / "base.png").string(), (dir / "alpha.png").string(), "128"});
  run_tool({"vips", "copy", (dir / "base.png").string(), (dir / "photo.heic").string()});
  run_tool({"vips", "colourspace", (dir / "base.png").string(), (dir / "deep.tif").string(), "rgb16"});
  run_tool({"vips", "colourspace", (dir / "base.png").string(), (dir / "cmyk.jpg").string(), "cmyk"});
  // Smaller than the preview edge, to compare how both ways treat a picture that needs no
  // shrinking.
  make_image(dir / "small.jpg", 80, 60);
  make_clip(dir / "clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 320, 240);
  ::unsetenv("AMBRISA_THUMBNAIL_GRID_SIZE");
  ::unsetenv("AMBRISA_THUMBNAIL_PREVIEW_SIZE");
  ::setenv("AMBRISA_VIDEO_THUMBNAIL_SIZE", "320", 1);
  struct Case {
    const char* name;
    ThumbnailTier tier;
  } cases[] = {
      {"oriented.jpg", ThumbnailTier::Grid}, {"alpha.png", ThumbnailTier::Tiny}, {"photo.heic", ThumbnailTier::Tiny},
      {"deep.tif", ThumbnailTier::Tiny},     {"cmyk.jpg", ThumbnailTier::Tiny},  {"small.jpg", ThumbnailTier::Preview},
      {"clip.mp4", ThumbnailTier::Grid},
  };
  for (const auto& c : cases) {
    auto tier = std::string(thumbnail_tier_text(c.tier));
    // Each engine writes to its own tree, so the second render cannot overwrite or pick up the
    // result of the first.
    auto by_tool = dir / "tool" / c.name / (tier + ".webp");
    auto by_library = dir / "library" / c.name / (tier + ".webp");
    auto a = render_thumbnail(tool, dir / c.name, by_tool, c.tier);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    auto b = render_thumbnail(in_process, dir / c.name, by_library, c.tier);
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    // Pixels are compared and not file bytes, so metadata may differ between the two files.
    EXPECT_TRUE(same_pixels(by_tool, by_library, dir.path())) << c.name;
    EXPECT_NE(tool_output({"vipsheader", "-f", "interpretation", by_library.string()}).find("sRGB"), std::string::npos)
        << c.name;
    EXPECT_FALSE(has_scratch_files(by_library.parent_path())) << c.name;
  }
  ::unsetenv("AMBRISA_VIDEO_THUMBNAIL_SIZE");
}

TEST(RenderThumbnail, InProcessFailuresDeadlinesAndCancellation) {
  TempDir dir;
  auto engine = test_engine();
  engine.vips_in_process = true;
  // A PNG signature followed by no picture: ExifTool calls it a PNG, libvips
  // cannot read it, and with a name outside the still-image list no other
  // reader is tried. The failure names the file, the previous thumbnail stays
  // and no scratch file is left.
  std::ofstream(dir / "broken.img", std::ios::binary) << "\x89PNG\r\n\x1a\nthis is not the rest of a picture";
  // The name is ".webp" but the contents are plain text, which makes an unwanted write visible
  // below.
  auto destination = dir / "cache/grid.webp";
  fs::create_directories(destination.parent_path());
  std::ofstream(destination) << "previous";
  auto broken = render_thumbnail(engine, dir / "broken.img", destination, ThumbnailTier::Grid);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("media engine exiftool-vips failed for " + (dir / "broken.img").string()),
            std::string::npos)
      << broken.error().message();
  std::ifstream in(destination);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "previous");
  EXPECT_FALSE(has_scratch_files(destination.parent_path()));

  // A deadline or a cancellation that comes while libvips computes pixels
  // stops it with the runner's own texts.
  make_image(dir / "large.png", 3000, 2000);
  // CMYK input gives the sRGB step a colour conversion to compute for six million pixels, so that
  // the 20 ms deadline ends while it is at work.
  run_tool({"vips", "colourspace", (dir / "large.png").string(), (dir / "large.jpg").string(), "cmyk"});
  auto late = vips_srgb_in_process(dir / "large.jpg", dir / "late.webp", std::chrono::steady_clock::now() + 20ms,
                                   std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "media engine command deadline exceeded");
  // The cancellation runs on a large picture, so that a canceller thread the
  // scheduler holds back on a loaded machine still comes before the end.
  make_image(dir / "huge.png", 5000, 4000);
  run_tool({"vips", "colourspace", (dir / "huge.png").string(), (dir / "huge.jpg").string(), "cmyk"});
  std::optional<CancellationToken> token{CancellationToken{}};
  // The thread gets its own copy of the token, and cancelling the copy reaches the one passed to
  // the call below.
  std::thread canceller([t = *token] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  // The deadline is a minute away, so a stop with the cancellation text can only come from the
  // token.
  auto stopped = vips_srgb_in_process(dir / "huge.jpg", dir / "stopped.webp", std::chrono::steady_clock::now() + 60s,
                                      token);
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "media engine command was cancelled");
  // The picture that ran into the deadline is converted again with enough time, which shows that
  // neither stop leaves libvips in a state that breaks later work.
  auto whole = vips_srgb_in_process(dir / "large.jpg", dir / "whole.webp", std::chrono::steady_clock::now() + 60s,
                                    std::nullopt);
  // Success takes two things: a result at all, and a status of 0 inside it. The printed text comes
  // from whichever of the two failed.
  ASSERT_TRUE(whole && whole->status == 0) << (whole ? whole->stderr_bytes : whole.error());

  // A file replaced at the same path is read afresh, not answered from an
  // earlier load.
  make_image(dir / "b.jpg", 64, 48);
  ASSERT_TRUE(render_thumbnail(engine, dir / "b.jpg", dir / "u/grid.webp", ThumbnailTier::Grid));
  EXPECT_EQ(image_size(dir / "u/grid.webp"), (std::pair{64, 48}));
  // The same path now holds a picture with its sides swapped, so an answer from libvips' cache of
  // earlier operations would show as 64 by 48.
  make_image(dir / "b.jpg", 48, 64);
  ASSERT_TRUE(render_thumbnail(engine, dir / "b.jpg", dir / "u/grid.webp", ThumbnailTier::Grid));
  EXPECT_EQ(image_size(dir / "u/grid.webp"), (std::pair{48, 64}));
}

}  // namespace
