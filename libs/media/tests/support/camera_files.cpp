/*
 * Produces small media files with the metadata of cameras and phones. Pictures and clips come from
 * ffmpeg's test pattern through run(); metadata is written by a tool or put together byte by byte
 * with put16 and put32 and placed in the JPEG by with_app1. Intermediate files lie beside the
 * target under a random ".scratch-" name. A failing tool fails the running test but only leaves
 * run(), so the calling function goes on to its next step.
 */
#include "camera_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media::testing {

namespace fs = std::filesystem;

namespace {

// The first element is the program and the rest are its arguments. GoogleTest's ASSERT macros
// return from the function they stand in, so it must stay void. The deadline keeps a hanging tool
// from blocking the test beyond a minute.
void run(const std::vector<std::string>& argv) {
  platform::ProcessRequest request;
  request.program = argv.at(0);
  request.args.assign(argv.begin() + 1, argv.end());
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = platform::run_process(request);
  ASSERT_TRUE(result.has_value()) << argv.at(0);
  ASSERT_EQ(result->exit_code, 0) << argv.at(0) << ": " << result->stderr_bytes;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// High byte first, as JPEG segment lengths and "MM" TIFF data need it: 0x8769 becomes 87 69.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// An APP1 segment inserted right after the JPEG's start-of-image marker.
std::string with_app1(const std::string& jpeg, const std::string& payload) {
  std::string segment = "\xFF\xE1";
  // A segment length counts its own two bytes but not the FF E1 marker: a payload of 100 bytes
  // gives 102. The field has 16 bits, so a payload may have at most 65533 bytes.
  put16(segment, static_cast<std::uint16_t>(payload.size() + 2));
  segment += payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// The "file:" prefix keeps ffmpeg from taking a colon in the path for a protocol, and "-update 1"
// makes it write one picture under exactly this name instead of a numbered sequence.
void make_jpeg(const fs::path& path) {
  fs::create_directories(path.parent_path());
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc=size=64x48", "-frames:v", "1", "-update", "1", "file:" + path.string()});
}

}  // namespace

// The clip is encoded before the XMP is composed because the XMP states its byte length. The
// returned length is the clip's even when append_video is false and the file does not hold it.
std::uint64_t make_motion_photo(const fs::path& path, const MotionPhotoOptions& options) {
  const auto scratch = path.parent_path() / (".scratch-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(scratch);
  make_jpeg(scratch / "still.jpg");
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4",
       "file:" + (scratch / "clip.mp4").string()});
  const auto video = read_all(scratch / "clip.mp4");
  // An empty declared_padding leaves the attribute out, which differs from the default that writes
  // Item:Padding="0".
  const std::string padding =
      options.declared_padding ? " Item:Padding=\"" + std::to_string(*options.declared_padding) + "\"" : "";
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\" "
      "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" GCamera:MotionPhoto=\"1\" "
      "GCamera:MotionPhotoVersion=\"" + std::to_string(options.version) +
      "\" GCamera:MotionPhotoPresentationTimestampUs=\"" + std::to_string(options.presentation_timestamp_us) +
      "\"><Container:Directory><rdf:Seq><rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" "
      "Item:Semantic=\"Primary\" Item:Length=\"0\"" + padding +
      "/></rdf:li><rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" "
      "Item:Semantic=\"MotionPhoto\" Item:Length=\"" + std::to_string(video.size()) +
      "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>";
  // The XMP identifier ends with a NUL, added as a char because a string built from a literal
  // would stop before it.
  std::string payload = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + xmp;
  // The clip follows the JPEG's last byte, so it starts at the file size minus the returned
  // length.
  write_all(path, with_app1(read_all(scratch / "still.jpg"), payload) + (options.append_video ? video : ""));
  fs::remove_all(scratch);
  return video.size();
}

namespace {

// A maker note in Apple's form ("Apple iOS", version 1, big-endian IFD at 14
// with offsets from the note's start); tag 0x0011 holds the Live photo's
// content identifier (ExifTool prints it as Apple:MediaGroupUUID).
std::string apple_live_maker_note(const std::string& identifier) {
  // The closing NUL is part of the value and of its count: an identifier of 36 characters is
  // stored as 37 bytes.
  const std::string value = identifier + '\0';
  // The header is 10 + 2 + 2 = 14 bytes long. The version bytes need their explicit length, since
  // the literal starts with a NUL.
  std::string note = std::string("Apple iOS") + '\0' + std::string("\0\x01", 2) + "MM";
  put16(note, 1);
  put16(note, 0x0011);
  // Type 2 is ASCII. TIFF stores values of up to four bytes inside the entry, so the offset below
  // is right only for identifiers of at least four characters.
  put16(note, 2);
  put32(note, static_cast<std::uint32_t>(value.size()));
  // The value starts after the 14 header bytes, the 2-byte entry count, one 12-byte entry and the
  // 4-byte link to the next IFD: offset 32.
  put32(note, 14 + 2 + 12 + 4);
  put32(note, 0);
  note += value;
  return note;
}

}  // namespace

void make_live_still(const fs::path& path, const std::string& identifier) {
  make_jpeg(path);
  // Exif: IFD0 -> ExifIFD -> the maker note.
  const std::string note = apple_live_maker_note(identifier);
  // Offsets in this block count from these two bytes, not from the "Exif" identifier placed before
  // them. 42 is TIFF's fixed number and 8 is where IFD0 begins.
  std::string tiff = "MM";
  put16(tiff, 42);
  put32(tiff, 8);
  put16(tiff, 1);  // IFD0
  put16(tiff, 0x8769);
  put16(tiff, 4);
  put32(tiff, 1);
  // IFD0 has one entry and takes 2 + 12 + 4 = 18 bytes, so the ExifIFD it points to starts at 26.
  put32(tiff, 8 + 2 + 12 + 4);
  put32(tiff, 0);
  put16(tiff, 1);  // ExifIFD
  put16(tiff, 0x927C);
  put16(tiff, 7);
  put32(tiff, static_cast<std::uint32_t>(note.size()));
  // The note follows the 8-byte header and two IFDs of 18 bytes each, at offset 44. Another entry
  // in either IFD would move it by 12.
  put32(tiff, 8 + 18 + 2 + 12 + 4);
  put32(tiff, 0);
  tiff += note;
  // The JPEG is read completely before write_all truncates the same path. The length 6 keeps both
  // NULs of the identifier.
  write_all(path, with_app1(read_all(path), std::string("Exif\0\0", 6) + tiff));
}

void make_live_heic(const fs::path& path, const std::string& identifier) {
  const auto scratch = path.parent_path() / (".scratch-" + platform::Uuid::random_v4().to_string());
  fs::create_directories(scratch);
  make_jpeg(scratch / "still.jpg");
  run({"vips", "heifsave", (scratch / "still.jpg").string(), path.string(), "--compression", "hevc"});
  // ExifTool writes the maker note as a block into the HEIC's Exif item.
  write_all(scratch / "note.bin", apple_live_maker_note(identifier));
  run({"exiftool", "-q", "-overwrite_original", "-MakerNotes<=" + (scratch / "note.bin").string(), path.string()});
  fs::remove_all(scratch);
}

void make_live_movie(const fs::path& path, const std::string& identifier) {
  fs::create_directories(path.parent_path());
  // Without use_metadata_tags the mov muxer drops keys it does not know, and the content
  // identifier with them.
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags",
       "use_metadata_tags", "-metadata", "com.apple.quicktime.content.identifier=" + identifier, "-f", "mov",
       "file:" + path.string()});
}

void make_dng(const fs::path& path) {
  // The stem serves twice, for the JPEG and for the TIFF made from it, and the ".tif" ending is
  // what makes vips write a TIFF.
  const auto tiff = path.parent_path() / (".scratch-" + platform::Uuid::random_v4().to_string() + ".tif");
  make_jpeg(path.parent_path() / (tiff.stem().string() + ".jpg"));
  run({"vips", "copy", (path.parent_path() / (tiff.stem().string() + ".jpg")).string(), tiff.string()});
  fs::remove(path.parent_path() / (tiff.stem().string() + ".jpg"));
  // A description of its own keeps the bytes of every file apart.
  run({"exiftool", "-q", "-overwrite_original", "-DNGVersion=1.4.0.0", "-Make=Ambrisa", "-Model=Test Camera",
       "-ImageDescription=" + tiff.stem().string(), tiff.string()});
  // The rename comes last, so exiftool works on a file named as a TIFF.
  fs::rename(tiff, path);
}

// The name goes unescaped into ExifTool's structure text, so it must not hold commas, braces or
// square brackets.
void make_xmp_sidecar(const fs::path& path, int rating, const std::string& name, double x, double y, double w,
                      double h) {
  fs::create_directories(path.parent_path());
  auto number = [](double v) { return std::to_string(v); };
  // Writing tags to an .xmp that does not exist makes ExifTool create it.
  run({"exiftool", "-q", "-XMP-xmp:Rating=" + std::to_string(rating),
       "-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=64,H=48,Unit=pixel},RegionList=[{Area={X=" + number(x) +
           ",Y=" + number(y) + ",W=" + number(w) + ",H=" + number(h) + ",Unit=normalized},Name=" + name +
           ",Type=Face}]}",
       path.string()});
}

}  // namespace ambrisa::media::testing
