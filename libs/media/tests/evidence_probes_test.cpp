// The ExifTool record rules and the evidence probes, against real ExifTool,
// ffprobe and files made by the test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <thread>

#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/media/exiftool_record.hpp"
#include "ambrisa/platform/job_timing.hpp"
#include "camera_files.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ambrisa::media;
using namespace ambrisa::media::testing;
using nlohmann::json;

// Reduces a result to one string, so success and the full error message can be compared in the
// same way. The fixed name a.xmp is the one the messages must quote.
std::string record_failure(const char* text) {
  auto record = single_exiftool_record(json::parse(text), "a.xmp");
  return record ? std::string("ok") : record.error().message();
}

// A record is accepted only as the single object of an array. An empty array, two records and a
// bare object share one message, while a single item that is not an object has its own.
TEST(ExifToolRecord, OneObjectRecordWithoutSourceFileOrErrorText) {
  EXPECT_EQ(record_failure("[]"), "media engine exiftool-libvips failed for a.xmp: sidecar probe must return one record");
  EXPECT_EQ(record_failure("[{},{}]"),
            "media engine exiftool-libvips failed for a.xmp: sidecar probe must return one record");
  EXPECT_EQ(record_failure("{}"), "media engine exiftool-libvips failed for a.xmp: sidecar probe must return one record");
  EXPECT_EQ(record_failure(R"(["x"])"),
            "media engine exiftool-libvips failed for a.xmp: sidecar probe record must be an object");
  // The tool's error text is quoted as it stands, outer spaces included.
  EXPECT_EQ(record_failure(R"([{"ExifTool:Error":" bad file "}])"),
            "media engine exiftool-libvips failed for a.xmp:  bad file ");
  // Only an error string with visible text refuses the record; blank text and a number do not.
  EXPECT_EQ(record_failure(R"([{"ExifTool:Error":"   ","Warning":"w"}])"), "ok");
  EXPECT_EQ(record_failure(R"([{"Error":3}])"), "ok");
  // Text of 3000 characters must come back cut to 2048, which bounds the message kept in the
  // error.
  const std::string long_error(3000, 'e');
  auto failed = single_exiftool_record(json::array({json{{"Error", long_error}}}), "a.xmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<ToolFailed>(failed.error().kind).message.size(), 2048u);

  // SourceFile is removed with and without a group prefix, but SourceFileName stays, so the match
  // is on the whole tag name. A null Error neither refuses the record nor disappears from it.
  auto record = single_exiftool_record(
      json::parse(R"([{"SourceFile":"a","System:SourceFile":"b","SourceFileName":"c","Error":null}])"), "a");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, json::parse(R"({"SourceFileName":"c","Error":null})"));
}

TEST(ExifToolRecord, LookupsByTagAndGroup) {
  // The same tag appears under several groups with equal, differing, null or blank values, to
  // separate the lookups that demand agreement from those that take the first match.
  const auto record = json::parse(R"({
    "Keys:ContentIdentifier":"ABC","QuickTime:ContentIdentifier":" ABC ",
    "A:Flag":1,"B:Flag":"1","A:Split":1,"B:Split":2,
    "A:Directory":null,"B:Directory":"  ","C:Directory":"folder",
    "XMP-GCamera:MotionPhotoVersion":1,"motionphoto":1,
    "Neg":"-1","Plus":"+7","Frac":"1.0","Exp":"1e3","Empty":"","Big":"9223372036854775808",
    "MinusZero":"-0","PlusZero":"+0"})");
  // The two values differ only in outer spaces, so they agree once trimmed.
  EXPECT_EQ(unique_group_tag_text(record, {"Keys", "QuickTime"}, "ContentIdentifier"), "ABC");
  EXPECT_EQ(unique_tag_text(record, "ContentIdentifier"), "ABC");
  EXPECT_EQ(unique_group_tag_text(record, {"Apple"}, "ContentIdentifier"), std::nullopt);
  // The number 1 and the string "1" count as the same text, so the two groups do not conflict.
  EXPECT_EQ(unique_tag_text(record, "Flag"), "1");
  EXPECT_EQ(tag_i64(record, "Flag"), 1);
  // Groups that disagree, here 1 and 2, give no answer rather than the first one.
  EXPECT_EQ(unique_tag_text(record, "Split"), std::nullopt);
  // The value lookup stops at the first match even if it is null. The text lookup passes over null
  // and blank values and reaches the third group.
  EXPECT_EQ(first_tag_value(record, "Directory"), json(nullptr));
  EXPECT_EQ(first_tag_text(record, "Directory"), "folder");
  EXPECT_EQ(unique_tag_text(record, "MotionPhoto"), std::nullopt);  // suffixes and case count
  EXPECT_EQ(tag_i64(record, "Neg"), -1);
  EXPECT_EQ(tag_i64(record, "Plus"), 7);
  // Fractions, exponents and empty text are not integers here, and the last value is one more than
  // a signed 64-bit integer can hold.
  for (const char* absent : {"Frac", "Exp", "Empty", "Big"}) EXPECT_EQ(tag_i64(record, absent), std::nullopt) << absent;
  // The unsigned reader refuses a minus sign even before zero, but accepts a plus sign.
  EXPECT_EQ(tag_u64(record, "MinusZero"), std::nullopt);
  EXPECT_EQ(tag_u64(record, "PlusZero"), 0u);
}

TEST(MotionZevirTags, DeclarationAndDirectoryLayout) {
  // A record can be present without a layout: the tags declare a motion photo, but give no
  // directory or offset that can be used.
  struct Case {
    const char* record;
    bool present;
    std::optional<MotionZevirContainerLayout> layout;
  };
  // Shortens the JPEG rows. The last number is the total length of the items between the primary
  // image and the video, such as 50000 for one gain map.
  const auto jpeg = [](std::uint64_t length, std::optional<std::uint64_t> padding, std::uint64_t middle) {
    return MotionZevirContainerLayout{"image/jpeg", "video/mp4", length, padding, middle};
  };
  // MotionPhoto wins over MicroVideo when it has one clear value, so 0 hides a MicroVideo of 1,
  // while conflicting values fall back to it. MotionPhotoVersion 2 rejects the declaration, yet
  // MicroVideoVersion 2 does no harm beside MotionPhotoVersion 1. Later rows keep the declaration
  // but lose the layout: HEIC with padding 0, an upper-case MIME type, a length on the primary, a
  // Matroska or empty video, and middle lengths whose sum passes 64 bits (18446744073709551615 +
  // 2).
  const Case cases[] = {
      {R"({"XMP-GCamera:MotionPhoto":1})", true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-GCamera:MicroVideoOffset":123456})", true, jpeg(123456, std::nullopt, 0)},
      {R"({"XMP-GCamera:MotionPhoto":0,"XMP-GCamera:MicroVideo":1})", false, std::nullopt},
      {R"({"XMP-GCamera:MicroVideo":1})", true, std::nullopt},
      {R"({"A:MotionPhoto":1,"B:MotionPhoto":2})", false, std::nullopt},
      {R"({"A:MotionPhoto":1,"B:MotionPhoto":2,"XMP-GCamera:MicroVideo":1})", true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-GCamera:MotionPhotoVersion":2})", false, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-GCamera:MotionPhotoVersion":1,"XMP-GCamera:MicroVideoVersion":2})", true,
       std::nullopt},
      // ExifTool's own nesting of each item under "Item".
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[
          {"Item":{"Semantic":"Primary","Mime":"image/jpeg","Padding":0}},
          {"Item":{"Semantic":"MotionPhoto","Mime":"video/mp4","Length":2000000}}]})",
       true, jpeg(2000000, 0, 0)},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-GContainer:ContainerDirectory":[
          {"Semantic":"Primary","Mime":"image/jpeg"},{"Semantic":"GainMap","Mime":"image/jpeg","Length":50000},
          {"Semantic":"MotionPhoto","Mime":"video/mp4","Length":2000000}]})",
       true, jpeg(2000000, std::nullopt, 50000)},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/heic",
          "Padding":8},{"Semantic":"MotionPhoto","Mime":"video/mp4","Length":1000}]})",
       true, MotionZevirContainerLayout{"image/heic", "video/mp4", 1000, 8, 0}},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/heic",
          "Padding":0},{"Semantic":"MotionPhoto","Mime":"video/mp4","Length":1000}]})",
       true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"IMAGE/JPEG"},
          {"Semantic":"MotionPhoto","Mime":"video/mp4","Length":1000}]})",
       true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/jpeg",
          "Length":10},{"Semantic":"MotionPhoto","Mime":"video/mp4","Length":1000}]})",
       true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/jpeg"},
          {"Semantic":"MotionPhoto","Mime":"video/x-matroska","Length":1000}]})",
       true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/jpeg"},
          {"Semantic":"MotionPhoto","Mime":"video/mp4","Length":0}]})",
       true, std::nullopt},
      {R"({"XMP-GCamera:MotionPhoto":1,"XMP-Container:Directory":[{"Semantic":"Primary","Mime":"image/jpeg"},
          {"Semantic":"GainMap","Mime":"image/jpeg","Length":18446744073709551615},
          {"Semantic":"Depth","Mime":"image/jpeg","Length":2},
          {"Semantic":"MotionPhoto","Mime":"video/mp4","Length":1000}]})",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto evidence = parse_motion_zevir(json::parse(c.record));
    // Stops the test on a mismatch, since the checks below read through the optional.
    ASSERT_EQ(evidence.has_value(), c.present) << c.record;
    if (!evidence) continue;
    EXPECT_EQ(evidence->camera_motion_zevir, 1);
    EXPECT_EQ(evidence->container_layout, c.layout) << c.record;
    // Parsing sees tags only, so it can report a declared layout but no position in the file.
    EXPECT_FALSE(evidence->byte_layout);
    const auto written = motion_zevir_evidence_json(*evidence);
    // The count is the same for rows with and without a layout, so the written object has a fixed
    // set of keys. Reading it back must restore the layout, absent padding included.
    EXPECT_EQ(written.size(), 7u);
    auto read = read_motion_zevir_evidence(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->container_layout, evidence->container_layout);
  }
}

TEST(SidecarProbe, ReadsStructuredGroupQualifiedRecords) {
  TempDir dir;
  // The fixture's rating and face region are read back below through their group-qualified names.
  make_xmp_sidecar(dir / "IMG_1.XMP", 4, "Ada Lovelace", 0.5, 0.5, 0.2, 0.3);
  auto probe = probe_sidecar_cancellable(test_engine(), dir / "IMG_1.XMP", CancellationToken());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->kind, SidecarKind::Xmp);
  // The default 0 makes a missing rating fail the comparison instead of throwing.
  EXPECT_EQ(probe->record.value("XMP-xmp:Rating", 0), 4);
  EXPECT_FALSE(probe->record.contains("SourceFile"));
  // Must hold before the indexing below, which would otherwise insert a null entry for a missing
  // key.
  ASSERT_TRUE(probe->record.contains("XMP-mwg-rs:RegionInfo"));
  // The region list stays a nested array inside its structure, not flattened into separate tags.
  EXPECT_TRUE(probe->record["XMP-mwg-rs:RegionInfo"]["RegionList"].is_array());

  // The files exist, so the refusal comes from the name alone. Neither "xmp" nor ".xmp" has an
  // extension by the rules of std::filesystem, where a leading dot starts a plain file name.
  for (const char* name : {"a.xml", "xmp", ".xmp"}) {
    std::ofstream(dir / name) << "x";
    auto refused = probe_sidecar(test_engine(), dir / name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported media: " + (dir / name).string());
  }
  // The extension is matched without regard to case.
  EXPECT_EQ(sidecar_kind_for_path("a/IMG.Aae"), SidecarKind::Aae);

  CancellationToken stopped;
  // Cancelled before the call, so the outcome does not depend on timing. The error must still name
  // the engine and the file around the cancellation text.
  stopped.cancel();
  auto canceled = probe_sidecar_cancellable(test_engine(), dir / "IMG_1.XMP", stopped);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(),
            "media engine exiftool-vips failed for " + (dir / "IMG_1.XMP").string() +
                ": media engine command was cancelled");
}

// The tags only claim where the video lies. The byte layout is reported when the file's contents
// bear the claim out, and the codec follows from that range.
TEST(PairEvidence, MotionPhotoLayoutIsCheckedAgainstTheBytes) {
  TempDir dir;
  // The codec probe's copies go to a temporary folder of this test's own.
  fs::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // The fixture returns the length of the video it appended, which serves as the expected value
  // for both layouts.
  const auto length = make_motion_photo(dir / "PXL_1.MP.jpg");
  auto evidence = probe_pair_evidence(test_engine(), dir / "PXL_1.MP.jpg");
  ASSERT_TRUE(evidence) << evidence.error().message();
  EXPECT_EQ(evidence->kind, MediaKind::Image);
  ASSERT_TRUE(evidence->motion_zevir);
  const auto& motion = *evidence->motion_zevir;
  EXPECT_EQ(motion.version, 1);
  EXPECT_EQ(motion.presentation_timestamp_us, 500000);
  ASSERT_TRUE(motion.container_layout);
  EXPECT_EQ(motion.container_layout->video_length, length);
  ASSERT_TRUE(motion.byte_layout);
  // The video must end exactly at the end of the file, which ties the offset found to the real
  // file size.
  EXPECT_EQ(motion.byte_layout->video_offset + length, fs::file_size(dir / "PXL_1.MP.jpg"));
  EXPECT_EQ(motion.video_codec, "h264");

  // Without ffmpeg the range is still found; the codec is not.
  auto engine = test_engine();
  // Removes only ffmpeg, which shows that finding the range needs no copy of the video.
  engine.ffmpeg.reset();
  auto no_codec = probe_pair_evidence(engine, dir / "PXL_1.MP.jpg");
  ASSERT_TRUE(no_codec);
  EXPECT_TRUE(no_codec->motion_zevir->byte_layout);
  EXPECT_FALSE(no_codec->motion_zevir->video_codec);

  // Padding declared but absent from the file, and a declared video the file lacks.
  make_motion_photo(dir / "padded.jpg", MotionPhotoOptions{.declared_padding = 16});
  make_motion_photo(dir / "missing.jpg", MotionPhotoOptions{.append_video = false});
  // In both files the declaration and its container layout survive as read from the tags, while
  // the byte layout and the codec are withheld. The probe itself still succeeds.
  for (const char* name : {"padded.jpg", "missing.jpg"}) {
    auto other = probe_pair_evidence(test_engine(), dir / name);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->motion_zevir) << name;
    EXPECT_TRUE(other->motion_zevir->container_layout) << name;
    EXPECT_FALSE(other->motion_zevir->byte_layout) << name;
    EXPECT_FALSE(other->motion_zevir->video_codec) << name;
  }
  // A copy left behind by the probes above, including those that found no range, would show up
  // here.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  ::unsetenv("TMPDIR");
}

// Checks the facts by which files are paired: a shared identifier for a still and its movie, and a
// raw file's name stored in a JPEG.
TEST(PairEvidence, LivePhotoIdentifiersAndRawFileNames) {
  TempDir dir;
  make_live_still(dir / "IMG_0001.JPG", "ABC-123");
  // The spaces around the identifier are deliberate: the probe must trim them, or the movie would
  // not match its still.
  make_live_movie(dir / "IMG_0001.MOV", " ABC-123 ");
  make_dng(dir / "DSC_1.DNG");
  make_image(dir / "DSC_1.JPG", 32, 24);
  set_tags(dir / "DSC_1.JPG", {"-XMP-crs:RawFileName=DSC_1.DNG"});

  auto still = probe_pair_evidence_cancellable(test_engine(), dir / "IMG_0001.JPG", CancellationToken());
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->kind, MediaKind::Image);
  // A still fills the image identifier and the general one; the movie below fills the video
  // identifier and leaves the image one empty.
  EXPECT_EQ(still->image_content_identifier, "ABC-123");
  EXPECT_EQ(still->content_identifier, "ABC-123");
  EXPECT_FALSE(still->live_zevir_timing);

  auto movie = probe_pair_evidence_cancellable(test_engine(), dir / "IMG_0001.MOV", CancellationToken());
  ASSERT_TRUE(movie) << movie.error().message();
  EXPECT_EQ(movie->kind, MediaKind::Video);
  EXPECT_EQ(movie->video_content_identifier, "ABC-123");
  EXPECT_FALSE(movie->image_content_identifier);
  EXPECT_FALSE(movie->live_zevir_timing);  // ffmpeg writes no still-image time

  auto raw = probe_pair_evidence(test_engine(), dir / "DSC_1.DNG");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->kind, MediaKind::RawImage);
  auto jpeg = probe_pair_evidence(test_engine(), dir / "DSC_1.JPG");
  ASSERT_TRUE(jpeg);
  // The name comes from the tag set above, not from a search for a neighbouring raw file.
  EXPECT_EQ(jpeg->raw_file_name, "DSC_1.DNG");
  EXPECT_EQ(jpeg->mime_type, "image/jpeg");

  std::ofstream(dir / "broken.jpg") << "not a picture";
  // Unreadable content is an error, not a success with empty evidence.
  EXPECT_FALSE(probe_pair_evidence(test_engine(), dir / "broken.jpg"));
}

// A HEIC still as phones write it: ExifTool reads it as a HEIC image and its
// Apple maker note gives the identifier its movie carries.
TEST(PairEvidence, HeicLiveStill) {
  TempDir dir;
  make_live_heic(dir / "IMG_0002.HEIC", "DEF-456");
  auto still = probe_pair_evidence(test_engine(), dir / "IMG_0002.HEIC");
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->kind, MediaKind::Image);
  EXPECT_EQ(still->mime_type, "image/heic");
  EXPECT_EQ(still->content_identifier, "DEF-456");
  // The identifier is credited to the image side only, as for a JPEG still.
  EXPECT_FALSE(still->video_content_identifier);
}

TEST(PairEvidence, TimingMarkerRules) {
  // Missing timing is written as JSON null, not as an empty object. A still image time of -1 is an
  // ordinary value and is kept.
  EXPECT_EQ(live_zevir_timing_json(std::nullopt), json(nullptr));
  EXPECT_EQ(live_zevir_timing_json(LiveZevirTiming{-1, "0.5 s"}),
            json::parse(R"({"sample_time":"0.5 s","still_image_time":-1})"));
}

}  // namespace

namespace {

// The pair evidence prefetched beside a file's probe answers the later
// evidence probe without a tool run, with what a fresh run reads, until the
// file changes.
TEST(PairEvidence, PrefetchedEvidenceOfAnUnchangedFileIsAnsweredFromMemory) {
  // Turns on the timing that the tool-time checks below read.
  ambrisa::platform::enable_job_timing();
  TempDir dir;
  fs::create_directories(dir / "tmp");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  make_motion_photo(dir / "PXL_2.MP.jpg");
  make_live_still(dir / "IMG_0003.JPG", "GHI-789");
  auto reusing = test_engine();
  // Only this engine remembers probes; the plain test engine supplies the fresh results to compare
  // with.
  reusing.reuse_probes = true;
  // The timing object lives for one call and spans both the metadata and the evidence probe. A
  // tool time of zero therefore means that neither of them ran a tool.
  const auto evidence_with_tools = [](const MediaEngine& engine, const fs::path& file) {
    ambrisa::platform::JobTiming timing;
    auto probe = probe_metadata(engine, file);
    EXPECT_TRUE(probe) << file;
    auto evidence = probe_pair_evidence_known(engine, file, *probe, CancellationToken());
    EXPECT_TRUE(evidence) << file;
    return std::pair{std::move(*evidence), timing.times().tool};
  };
  for (const char* name : {"PXL_2.MP.jpg", "IMG_0003.JPG"}) {
    const auto file = dir / name;
    auto [fresh, fresh_tools] = evidence_with_tools(test_engine(), file);
    // Shows that the clock registers tool runs at all; without it, the later check for zero could
    // pass for the wrong reason.
    EXPECT_GT(fresh_tools.count(), 0) << name;
    // Called for its effect on the engine's memory, so the result is dropped. It runs before the
    // prefetch, and both must precede the measured call.
    static_cast<void>(probe_metadata(reusing, file));
    prefetch_pair_evidence(reusing, file, CancellationToken());
    auto [remembered, remembered_tools] = evidence_with_tools(reusing, file);
    // The motion photo's codec check copies the video out and runs ffprobe each time; the rest is remembered.
    if (!remembered.motion_zevir) {
      EXPECT_EQ(remembered_tools.count(), 0) << name;
    }
    // Less tool time is not enough: the remembered answer must equal the fresh one field by field.
    EXPECT_EQ(remembered.content_identifier, fresh.content_identifier) << name;
    EXPECT_EQ(remembered.image_content_identifier, fresh.image_content_identifier) << name;
    // Stops here on a mismatch, because the block below reads both optionals.
    ASSERT_EQ(remembered.motion_zevir.has_value(), fresh.motion_zevir.has_value()) << name;
    if (fresh.motion_zevir) {
      EXPECT_EQ(remembered.motion_zevir->container_layout, fresh.motion_zevir->container_layout);
      EXPECT_EQ(remembered.motion_zevir->byte_layout, fresh.motion_zevir->byte_layout);
      EXPECT_EQ(remembered.motion_zevir->video_codec, fresh.motion_zevir->video_codec);
    }
  }
  // Tagged again in place: the evidence is read afresh.
  set_tags(dir / "IMG_0003.JPG", {"-XMP-crs:RawFileName=IMG_0003.DNG"});
  // Uses the engine that already remembers this file. The new raw name shows that the old answer
  // was dropped, and the tool time shows that the file was read again.
  auto [changed, changed_tools] = evidence_with_tools(reusing, dir / "IMG_0003.JPG");
  EXPECT_EQ(changed.raw_file_name, "IMG_0003.DNG");
  EXPECT_GT(changed_tools.count(), 0);
  ::unsetenv("TMPDIR");
}

}  // namespace
