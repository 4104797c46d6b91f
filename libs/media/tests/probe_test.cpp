#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "ambrisa/media/probe.hpp"
#include "ambrisa/platform/job_timing.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;

TEST(ExifRecords, ReadsValuesByTheirClass) {
  struct Case {
    const char* json;
    bool ok;
    std::function<void(const ExifProbe&)> check;
  } cases[] = {
      {R"([{"SourceFile":"a.jpg","FileType":"JPEG","MIMEType":"image/jpeg","ImageWidth":4032,"Orientation":6}])", true,
       [](const ExifProbe& r) {
         EXPECT_EQ(r.FileType, "JPEG");
         EXPECT_EQ(r.ImageWidth, 4032u);
         EXPECT_EQ(r.Orientation, 6);
         EXPECT_FALSE(r.ImageHeight.has_value());
       }},
      {R"([{"ISO":"100"}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.ISO, 100u); }},
      {R"([{"ISO":" 100"}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.ISO); }},
      {R"([{"ISO":""}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.ISO); }},
      {R"([{"ISO":100.0}])", false, nullptr},
      {R"([{"ISO":-1}])", false, nullptr},
      {R"([{"Duration":"12.5"}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.Duration, 12.5); }},
      {R"([{"Duration":"abc"}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Duration); }},
      {R"([{"Duration":3}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.Duration, 3.0); }},
      {R"([{"Orientation":" 6 "}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.Orientation, 6); }},
      {R"([{"Orientation":9}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Orientation); }},
      {R"([{"Orientation":"Rotate 90 CW"}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Orientation); }},
      {R"([{"Orientation":[1]}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Orientation); }},
      // ExifTool prints a model made of digits as a number: it reads as its text.
      {R"([{"Model":1100}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.Model, "1100"); }},
      {R"([{"Model":""}])", true, [](const ExifProbe& r) { EXPECT_EQ(r.Model, ""); }},
      {R"([{"Model":null}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Model); }},
      {R"([{"Model":true}])", false, nullptr},
      {R"([{"Make":"A","Make":"B"}])", false, nullptr},
      {R"([{"make":"A","Other":{"Make":1,"Make":2}}])", true, [](const ExifProbe& r) { EXPECT_FALSE(r.Make); }},
      {R"([{"BitRate":18446744073709551615}])", true,
       [](const ExifProbe& r) { EXPECT_EQ(r.BitRate, 18446744073709551615ull); }},
      {R"([{"BitRate":18446744073709551616}])", false, nullptr},
      {R"([]  )", true, nullptr},
      {R"([] x)", false, nullptr},
      {"", false, nullptr},
      {R"([1])", false, nullptr},
      {R"({"FileType":"JPEG"})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto records = read_exiftool_records(c.json);
    EXPECT_EQ(records.has_value(), c.ok) << c.json << (records ? "" : " -> " + records.error());
    if (records && c.check) {
      ASSERT_EQ(records->size(), 1u) << c.json;
      c.check(records->front());
    }
  }
  auto boolean = read_exiftool_records(R"([{"ISO":true}])");
  ASSERT_FALSE(boolean);
  EXPECT_NE(boolean.error().find("expected a number, received true"), std::string::npos) << boolean.error();
  auto element = read_exiftool_records(R"([1])");
  EXPECT_NE(element.error().find("struct ExifProbe"), std::string::npos) << element.error();
}

TEST(CaptureTime, DerivesTheTimeFieldsFromTheDateTags) {
  struct Case {
    ExifProbe record;
    std::optional<std::string> local, at, created, source;
    std::optional<std::int32_t> offset;
  };
  auto rec = [](auto fill) {
    ExifProbe r;
    fill(r);
    return r;
  };
  Case cases[] = {
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00"; r.OffsetTimeOriginal = "+02:00"; }),
       "2024-03-01T10:00:00", "2024-03-01T08:00:00Z", std::nullopt, "DateTimeOriginal", 7200},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00.5"; }), "2024-03-01T10:00:00.500", std::nullopt,
       std::nullopt, "DateTimeOriginal", std::nullopt},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00.123456"; r.OffsetTime = "\xE2\x88\x92" "05:30"; }),
       "2024-03-01T10:00:00.123456", "2024-03-01T15:30:00.123456Z", std::nullopt, "DateTimeOriginal", -19800},
      {rec([](ExifProbe& r) { r.CreateDate = "2024:03:01 10:00:00"; r.OffsetTime = "-05:00"; }), "2024-03-01T10:00:00",
       "2024-03-01T15:00:00Z", std::nullopt, "CreateDate", -18000},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = ""; r.CreateDate = "2024:03:01 10:00:00"; r.OffsetTime = "+00:00"; }),
       std::nullopt, std::nullopt, std::nullopt, "DateTimeOriginal", 0},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00"; r.OffsetTimeOriginal = "Z"; r.OffsetTime = "+01:00"; }),
       "2024-03-01T10:00:00", std::nullopt, std::nullopt, "DateTimeOriginal", std::nullopt},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00"; r.OffsetTimeOriginal = "+24:00"; }),
       "2024-03-01T10:00:00", std::nullopt, std::nullopt, "DateTimeOriginal", std::nullopt},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00"; r.OffsetTimeOriginal = "+0200"; }),
       "2024-03-01T10:00:00", "2024-03-01T08:00:00Z", std::nullopt, "DateTimeOriginal", 7200},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00"; r.OffsetTimeOriginal = "0200"; }),
       "2024-03-01T10:00:00", std::nullopt, std::nullopt, "DateTimeOriginal", std::nullopt},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "2024:03:01 10:00:00+09:00"; r.OffsetTime = "+01:00"; }), std::nullopt,
       std::nullopt, std::nullopt, "DateTimeOriginal", 3600},
      {rec([](ExifProbe& r) { r.CreationDate = "2024:03:01 10:00:00+09:00"; r.OffsetTime = "+05:00"; }), std::nullopt,
       std::nullopt, "2024-03-01T01:00:00Z", std::nullopt, 18000},
      {rec([](ExifProbe& r) { r.MediaCreateDate = "2024:03:01 10:00:00"; r.OffsetTime = "+01:00"; }), std::nullopt,
       std::nullopt, "2024-03-01T09:00:00Z", std::nullopt, 3600},
      {rec([](ExifProbe& r) { r.MediaCreateDate = "2024:03:01 10:00:00"; r.TrackCreateDate = "2024-03-01T10:00:00Z"; }),
       std::nullopt, std::nullopt, "2024-03-01T10:00:00Z", std::nullopt, std::nullopt},
      {rec([](ExifProbe& r) { r.FileCreateDate = "2024-03-01t10:00:00.25+01:00"; }), std::nullopt, std::nullopt,
       "2024-03-01T09:00:00.250Z", std::nullopt, std::nullopt},
      {rec([](ExifProbe& r) { r.DateTimeOriginal = "0000:00:00 00:00:00"; r.CreationDate = "0000:00:00 00:00:00"; r.OffsetTime = "+00:00"; }),
       std::nullopt, std::nullopt, std::nullopt, "DateTimeOriginal", 0},
  };
  for (const auto& c : cases) {
    MediaProbe probe;
    fill_capture_times(c.record, probe);
    auto label = c.record.DateTimeOriginal.value_or(c.record.CreateDate.value_or(c.record.CreationDate.value_or(
        c.record.MediaCreateDate.value_or(c.record.FileCreateDate.value_or("?")))));
    EXPECT_EQ(probe.captured_local, c.local) << label;
    EXPECT_EQ(probe.captured_at ? std::optional(format_rfc3339_utc(*probe.captured_at)) : std::nullopt, c.at) << label;
    EXPECT_EQ(probe.created_at ? std::optional(format_rfc3339_utc(*probe.created_at)) : std::nullopt, c.created) << label;
    EXPECT_EQ(probe.captured_source_tag, c.source) << label;
    EXPECT_EQ(probe.captured_offset_seconds, c.offset) << label;
  }
}

TEST(MediaKinds, ResolveMimeTypeAndKind) {
  struct Case {
    std::optional<std::string_view> file_type, mime;
    std::optional<std::string> resolved;
    std::optional<MediaKind> kind;
  } cases[] = {
      {"JPEG", "image/jpeg", "image/jpeg", MediaKind::Image},
      {"CR3", "image/x-canon-cr3", "image/x-canon-cr3", MediaKind::RawImage},
      {"dng", "image/x-adobe-dng", "image/x-adobe-dng", MediaKind::RawImage},
      {"PSD", std::nullopt, "application/vnd.adobe.photoshop", MediaKind::Image},
      {"PSD", "image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop", MediaKind::Image},
      {"MP4", "  Video/MP4 ", "video/mp4", MediaKind::Video},
      {"PDF", "application/pdf", "application/pdf", std::nullopt},
      {"TXT", " ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mime = resolve_mime_type(c.file_type, c.mime);
    EXPECT_EQ(mime, c.resolved) << c.file_type.value_or("-");
    if (mime) {
      EXPECT_EQ(classify_media_kind(c.file_type, *mime), c.kind) << c.file_type.value_or("-");
    }
  }
}

TEST(MediaProbeJson, WritesAllKeysWithNullsAndUtcInstants) {
  MediaProbe probe;
  probe.kind = MediaKind::RawImage;
  probe.mime_type = "image/x-canon-cr3";
  probe.captured_at = UtcInstant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}} + std::chrono::hours(8) +
                      std::chrono::milliseconds(500);
  probe.latitude = std::numeric_limits<double>::infinity();
  probe.pixel_size = PixelSize{10, 20};
  auto json = nlohmann::json::parse(media_probe_to_json(probe));
  EXPECT_EQ(json.size(), 22u);
  EXPECT_EQ(json["kind"], "raw_image");
  EXPECT_EQ(json["captured_at"], "2024-03-01T08:00:00.500Z");
  EXPECT_TRUE(json["latitude"].is_null());
  EXPECT_TRUE(json["video_bitrate"].is_null());
  EXPECT_EQ(json["pixel_size"]["height"], 20);
}

TEST(ToolCommands, LocaleIsRemovedAndFfprobeSitsBesideFfmpeg) {
  EXPECT_EQ(ffprobe_program_path("/opt/x/ffmpeg.EXE"), fs::path("/opt/x/ffprobe.exe"));
  EXPECT_EQ(ffprobe_program_path("/opt/x/ffmpeg"), fs::path("/opt/x/ffprobe"));
  EXPECT_EQ(ffprobe_program_path("/opt/x/ffmpeg.exe.bak"), fs::path("/opt/x/ffprobe"));
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("AMBRISA_MEDIA_TEST_KEPT", "yes", 1);
  auto command = new_media_tool_command("/bin/sh");
  command.arg("-c").arg("echo \"${LC_ALL-none}${LC_CTYPE-none}${LANG-none}$AMBRISA_MEDIA_TEST_KEPT\"");
  auto output = run_media_command(command, std::nullopt);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->stdout_bytes, "nonenonenoneyes\n");
}

// The catalog URL and the tokens the server and the worker hold never reach an
// outside tool, also when a command is put together by hand.
TEST(ToolCommands, SecretsNeverReachTheTools) {
  for (const char* name : kSecretEnvironment) ::setenv(name, "secret-value-1f2e", 1);
  ::setenv("AMBRISA_MEDIA_TEST_KEPT", "yes", 1);
  MediaCommand command;
  command.program = "/usr/bin/env";
  auto output = run_media_command(command, std::nullopt);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->stdout_bytes.find("secret-value-1f2e"), std::string::npos) << output->stdout_bytes;
  EXPECT_NE(output->stdout_bytes.find("AMBRISA_MEDIA_TEST_KEPT=yes"), std::string::npos);
  for (const char* name : kSecretEnvironment) ::unsetenv(name);
}

TEST(ToolCommands, RunnerStopsAndExitJudgement) {
  auto sleeper = new_media_tool_command("/bin/sh");
  sleeper.arg("-c").arg("sleep 20");
  auto late = run_media_command(sleeper, std::chrono::steady_clock::now() + std::chrono::milliseconds(200), std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, MediaIoError::Kind::timed_out);
  EXPECT_EQ(late.error().message, "media engine command deadline exceeded");
  CancellationToken token;
  token.cancel();
  auto cancelled = run_media_command(sleeper, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "media engine command was cancelled");
  auto missing = run_media_command(new_media_tool_command("/nonexistent/exiftool"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MediaIoError::Kind::system);

  std::string long_error(3000, 'e');
  long_error.replace(2047, 1, "\xC3\xA9");
  MediaCommandOutput failed{"", long_error + "\xFF", 2};
  auto judged = check_tool_exit(kEngineName, "/x.jpg", failed);
  ASSERT_FALSE(judged);
  auto message = std::get<ToolFailed>(judged.error().kind).message;
  EXPECT_EQ(message.size(), 2049u);
  EXPECT_TRUE(message.ends_with("\xC3\xA9"));
  EXPECT_TRUE(check_tool_exit(kEngineName, "/x.jpg", MediaCommandOutput{"", "warning", 0}));
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(VideoStream, ReadsFfprobeJson) {
  auto stream = read_ffprobe_first_stream(
      R"({"programs":[],"streams":[{"codec_name":"hevc","pix_fmt":"yuv420p10le","bit_rate":"N/A","extra":1},{"codec_name":"h264"}]})");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->codec_name, "hevc");
  EXPECT_EQ(stream->bit_rate, "N/A");
  EXPECT_FALSE(stream->color_transfer);
  for (const char* bad : {R"({"streams":[]})", R"({})", R"({"streams":[{"codec_name":1}]})",
                          R"({"streams":[{"codec_name":"a","codec_name":"b"}]})", R"({"streams":[]} x)", "nope"}) {
    EXPECT_FALSE(read_ffprobe_first_stream(bad)) << bad;
  }
}

// The probe over files that the real tools make.
TEST(MetadataProbe, ProbesGeneratedFiles) {
  TempDir dir;
  auto engine = test_engine();
  auto jpeg = dir / "tagged.jpg";
  make_image(jpeg, 64, 48);
  set_tags(jpeg, {"-Orientation#=6", "-GPSLatitude=37.5", "-GPSLatitudeRef=S", "-GPSLongitude=122.25",
                  "-GPSLongitudeRef=W", "-Make=Canon", "-Model=1100", "-ISO=200", "-FNumber=2.8", "-FocalLength=35",
                  "-DateTimeOriginal=2024:03:01 10:00:00", "-OffsetTimeOriginal=+02:00"});
  auto png = dir / "plain.png";
  make_image(png, 30, 20);
  auto avif = dir / "still.avif";
  run_tool({"vips", "copy", png.string(), avif.string()});
  auto mp4 = dir / "clip.mp4";
  make_clip(mp4, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  auto mov = dir / "clip.mov";
  make_clip(mov, {"-c:v", "mjpeg"});
  auto text = dir / "notes.txt";
  std::ofstream(text) << "hello\n";
  auto corrupt = dir / "broken.jpg";
  std::ofstream(corrupt, std::ios::binary) << std::string(3000, '\x13');

  auto jpeg_probe = probe_metadata(engine, jpeg);
  ASSERT_TRUE(jpeg_probe) << jpeg_probe.error().message();
  EXPECT_EQ(jpeg_probe->kind, MediaKind::Image);
  EXPECT_EQ(jpeg_probe->mime_type, "image/jpeg");
  EXPECT_EQ(jpeg_probe->pixel_size, (PixelSize{64, 48}));
  EXPECT_EQ(jpeg_probe->orientation, 6);
  EXPECT_EQ(jpeg_probe->latitude, -37.5);
  EXPECT_EQ(jpeg_probe->longitude, -122.25);
  EXPECT_EQ(jpeg_probe->camera_make, "Canon");
  EXPECT_EQ(jpeg_probe->camera_model, "1100");
  EXPECT_EQ(jpeg_probe->iso, 200u);
  EXPECT_EQ(jpeg_probe->f_number, 2.8);
  EXPECT_EQ(jpeg_probe->focal_length_mm, 35.0);
  EXPECT_EQ(jpeg_probe->captured_local, "2024-03-01T10:00:00");
  EXPECT_EQ(format_rfc3339_utc(jpeg_probe->captured_at.value()), "2024-03-01T08:00:00Z");

  struct Case {
    fs::path path;
    std::optional<MediaKind> kind;  // nullopt: unsupported
    std::string mime;
    std::optional<PixelSize> size;
  } cases[] = {
      {png, MediaKind::Image, "image/png", PixelSize{30, 20}},
      {avif, MediaKind::Image, "image/avif", PixelSize{30, 20}},
      {mp4, MediaKind::Video, "video/mp4", PixelSize{160, 120}},
      {mov, MediaKind::Video, "video/quicktime", PixelSize{160, 120}},
      {text, std::nullopt, "", std::nullopt},
      {corrupt, std::nullopt, "", std::nullopt},
      {dir / "missing.jpg", std::nullopt, "", std::nullopt},
      {dir.path(), std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto probe = probe_metadata(engine, c.path);
    if (!c.kind) {
      ASSERT_FALSE(probe) << c.path;
      EXPECT_EQ(probe.error().message(), "unsupported media: " + c.path.string());
      continue;
    }
    ASSERT_TRUE(probe) << c.path << ": " << probe.error().message();
    EXPECT_EQ(probe->kind, *c.kind) << c.path;
    EXPECT_EQ(probe->mime_type, c.mime) << c.path;
    EXPECT_EQ(probe->pixel_size, c.size) << c.path;
  }
  auto video = probe_metadata(engine, mp4);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->duration_millis, 500u);
  EXPECT_TRUE(video->video_codec.has_value());  // from ffprobe when ExifTool lacks it
  EXPECT_TRUE(video->video_pixel_format.has_value());
  engine.ffmpeg.reset();
  auto without_ffmpeg = probe_metadata(engine, mp4);
  ASSERT_TRUE(without_ffmpeg);
  EXPECT_FALSE(without_ffmpeg->video_pixel_format.has_value());
}

TEST(MetadataProbe, ToolFailuresCarryTheirText) {
  TempDir dir;
  auto file = dir / "a.jpg";
  make_image(file, 16, 16);
  auto engine = test_engine();
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"printf '[{\"Error\":\"File format error\"}]'", "File format error"},
      {"printf '[]'", "ExifTool returned no record"},
      {"printf '[{\"Error\":\"  \",\"FileType\":\"JPEG\",\"MIMEType\":\"image/jpeg\"}]'", "=image/jpeg"},
      {"printf '[{\"MIMEType\":\"image/gif\"},{\"MIMEType\":\"image/png\"}]'", "=image/png"},
      {"echo 'cannot read' >&2", "cannot read"},
  };
  for (const auto& c : cases) {
    auto script = dir / "fake-exiftool";
    std::ofstream(script) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    engine.exiftool = script;
    auto probe = probe_metadata(engine, file);
    if (c.message.starts_with("=")) {
      ASSERT_TRUE(probe) << c.script << ": " << probe.error().message();
      EXPECT_EQ(probe->mime_type, c.message.substr(1));
      continue;
    }
    ASSERT_FALSE(probe) << c.script;
    auto text = probe.error().message();
    EXPECT_TRUE(text.starts_with("media engine exiftool-vips failed for " + file.string() + ": ")) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

// One probe of a file under a job timing: the probe and the time the tools took.
std::pair<std::expected<MediaProbe, MediaEngineError>, std::chrono::nanoseconds> timed_probe(
    const MediaEngine& engine, const fs::path& file, std::optional<CancellationToken> token = std::nullopt) {
  ambrisa::platform::JobTiming timing;
  auto probe = token ? probe_metadata_cancellable(engine, file, *token) : probe_metadata(engine, file);
  return {std::move(probe), timing.times().tool};
}

TEST(MetadataProbe, ARepeatedProbeOfAnUnchangedFileIsAnsweredFromMemory) {
  ambrisa::platform::enable_job_timing();
  TempDir dir;
  auto jpeg = dir / "tagged.jpg";
  make_image(jpeg, 64, 48);
  set_tags(jpeg, {"-Make=Canon", "-Model=First", "-DateTimeOriginal=2024:03:01 10:00:00"});
  auto png = dir / "plain.png";
  make_image(png, 30, 20);
  auto heic = dir / "still.heic";
  run_tool({"vips", "copy", png.string(), heic.string()});
  auto mp4 = dir / "clip.mp4";
  make_clip(mp4, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});

  auto fresh = test_engine();
  auto reusing = test_engine();
  reusing.reuse_probes = true;
  for (const auto& file : {jpeg, png, heic, mp4}) {
    auto [first, first_tools] = timed_probe(reusing, file);
    ASSERT_TRUE(first) << file << ": " << first.error().message();
    EXPECT_GT(first_tools.count(), 0) << file;
    auto [again, again_tools] = timed_probe(reusing, file);
    ASSERT_TRUE(again) << file;
    EXPECT_EQ(again_tools.count(), 0) << file << ": no tool ran";
    auto [direct, direct_tools] = timed_probe(fresh, file);
    ASSERT_TRUE(direct) << file;
    EXPECT_GT(direct_tools.count(), 0) << file << ": an engine without reuse runs the tools";
    EXPECT_EQ(media_probe_to_json(*again), media_probe_to_json(*first)) << file;
    EXPECT_EQ(media_probe_to_json(*again), media_probe_to_json(*direct)) << file;
  }
  auto video = probe_metadata(reusing, mp4);
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->video_codec.has_value());  // ffprobe's facts are part of what is remembered

  // A file written in place, or replaced by another under its name, is probed again.
  set_tags(jpeg, {"-Model=Second"});
  auto [rewritten, rewritten_tools] = timed_probe(reusing, jpeg);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->camera_model, "Second");
  EXPECT_GT(rewritten_tools.count(), 0);
  auto other = dir / "other.jpg";
  make_image(other, 20, 10);
  fs::rename(other, jpeg);
  auto [replaced, replaced_tools] = timed_probe(reusing, jpeg);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->pixel_size, (PixelSize{20, 10}));
  EXPECT_FALSE(replaced->camera_model.has_value());
  EXPECT_GT(replaced_tools.count(), 0);
  // Another ffmpeg setting is another probe: without ffprobe the stream facts stay unknown.
  auto without_ffmpeg = reusing;
  without_ffmpeg.ffmpeg.reset();
  auto bare = probe_metadata(without_ffmpeg, mp4);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->video_pixel_format.has_value());
  // A cancelled probe fails as the tool run does, even for a remembered file.
  CancellationToken stop;
  stop.cancel();
  auto [cancelled, cancelled_tools] = timed_probe(reusing, png, stop);
  EXPECT_FALSE(cancelled);
}

// The probe's answer (or its failure) with the file's own path written as "<file>".
std::string probe_text(const MediaEngine& engine, const fs::path& file) {
  auto probe = probe_metadata(engine, file);
  auto text = probe ? media_probe_to_json(*probe) : "error: " + probe.error().message();
  for (auto at = text.find(file.string()); at != std::string::npos; at = text.find(file.string())) {
    text.replace(at, file.string().size(), "<file>");
  }
  return text;
}

// A file with a video's name has ffprobe started beside exiftool; under any
// other name ffprobe runs after exiftool, when the probe lacks its facts.
// Both give the same probe, whatever the file really holds.
TEST(MetadataProbe, AVideoNameStartsFfprobeBesideExiftoolWithTheSameProbe) {
  TempDir dir;
  auto h264 = dir / "source-h264";
  make_clip(dir / "h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  fs::rename(dir / "h264.mp4", h264);
  auto mjpeg = dir / "source-mjpeg";
  make_clip(dir / "mjpeg.mov", {"-c:v", "mjpeg"});
  fs::rename(dir / "mjpeg.mov", mjpeg);
  auto photo = dir / "source-photo";
  make_image(dir / "photo.jpg", 40, 30);
  fs::rename(dir / "photo.jpg", photo);
  auto broken = dir / "source-broken";
  std::ofstream(broken, std::ios::binary) << std::string(3000, '\x13');

  struct Case {
    fs::path source;
    std::vector<std::string> video_names;  // each probed against the source under "plain.data"
    std::string expect;                    // a part of the answer
  } cases[] = {
      {h264, {"clip.mp4", "CLIP.MOV", "clip.m4v", "clip.3gp"}, "\"video_codec\":\"h264\""},
      {mjpeg, {"clip.mov", "clip.MP4"}, "\"video_pixel_format\":\"yuvj"},
      {photo, {"photo.mp4"}, "\"mime_type\":\"image/jpeg\""},
      {broken, {"broken.mp4"}, "error: unsupported media: <file>"},
  };
  auto engine = test_engine();
  for (const auto& c : cases) {
    auto plain = dir / "plain.data";
    fs::copy_file(c.source, plain, fs::copy_options::overwrite_existing);
    const auto expected = probe_text(engine, plain);
    EXPECT_NE(expected.find(c.expect), std::string::npos) << expected;
    for (const auto& name : c.video_names) {
      fs::copy_file(c.source, dir / name, fs::copy_options::overwrite_existing);
      EXPECT_EQ(probe_text(engine, dir / name), expected) << name;
    }
  }
}

// ffprobe stops with the probe: a probe cancelled while ffprobe still runs
// fails as a cancelled exiftool run does, and nothing of it is remembered.
TEST(MetadataProbe, ACancelledVideoProbeStopsTheFfprobeBesideIt) {
  TempDir dir;
  auto clip = dir / "clip.mp4";
  make_clip(clip, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  fs::create_directories(dir / "tools");
  auto ffprobe = dir / "tools" / "ffprobe";
  const auto write_ffprobe = [&ffprobe](const std::string& body) {
    std::ofstream(ffprobe, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(ffprobe, fs::perms::owner_all);
  };
  write_ffprobe("sleep 600");
  auto engine = test_engine();
  engine.ffmpeg = dir / "tools" / "ffmpeg";
  engine.reuse_probes = true;

  CancellationToken stop;
  std::jthread canceller([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = probe_metadata_cancellable(engine, clip, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message().find(media_engine_interrupt_error(false).message), std::string::npos)
      << cancelled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  write_ffprobe("printf '{\"streams\":[{\"codec_name\":\"h264\",\"pix_fmt\":\"yuv420p\",\"bit_rate\":\"1234\"}]}'");
  auto probe = probe_metadata(engine, clip);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->video_codec, "h264");
  EXPECT_EQ(probe->video_bitrate, 1234u);
}

}  // namespace

namespace {

TEST(MediaProbeJson, ReadsTheObjectAndArrayForms) {
  MediaProbe full;
  full.kind = MediaKind::Video;
  full.mime_type = "video/mp4";
  full.pixel_size = PixelSize{1920, 1080};
  full.duration_millis = 12346;
  full.captured_at = parse_rfc3339_instant("2024-03-01T08:00:00.5Z");
  full.captured_offset_seconds = -19800;
  full.latitude = -37.5;
  full.video_bitrate = 18446744073709551615ull;
  auto text = media_probe_to_json(full);
  auto back = read_media_probe(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(media_probe_to_json(*back), text);

  struct Case {
    std::string json;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"kind":"image","mime_type":"image/png","rating":5})", ""},
      {R"({"kind":{"video":null},"mime_type":"video/mp4"})", ""},
      {R"({"mime_type":"image/png"})", "missing field `kind`"},
      {R"({"kind":"image"})", "missing field `mime_type`"},
      {R"({"kind":"Image","mime_type":"image/png"})", "unknown variant `Image`"},
      {R"({"kind":{"video":null,"image":null},"mime_type":"x"})", "kind"},
      {R"({"kind":"image","mime_type":"x","orientation":70000})", "orientation"},
      {R"({"kind":"image","mime_type":"x","orientation":-1})", "orientation"},
      {R"({"kind":"image","mime_type":"x","iso":1.5})", "iso"},
      {R"({"kind":"image","mime_type":"x","latitude":45})", ""},
      {R"({"kind":"image","mime_type":"x","captured_at":"2024-03-01T10:00:00+02:00"})", ""},
      {R"({"kind":"image","mime_type":"x","captured_at":"2024-03-01T10:00:00+24:00"})", "captured_at"},
      {R"({"kind":"image","mime_type":"x","pixel_size":{"width":10}})", "missing field `height`"},
      {R"({"kind":"image","mime_type":"x","pixel_size":{"width":10,"height":20,"depth":3}})", ""},
      {R"(["image","x",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "invalid length 21"},
      {R"(["image","x",[10,20],null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
  };
  for (const auto& c : cases) {
    auto probe = read_media_probe(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(probe) << c.json << ": " << probe.error();
    } else {
      ASSERT_FALSE(probe) << c.json;
      EXPECT_NE(probe.error().find(c.error), std::string::npos) << probe.error();
    }
  }
  auto shifted = read_media_probe(R"({"kind":"image","mime_type":"x","captured_at":"2024-03-01T10:00:00+02:00","latitude":45})");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(format_rfc3339_utc(*shifted->captured_at), "2024-03-01T08:00:00Z");
  EXPECT_EQ(shifted->latitude, 45.0);
}

}  // namespace
