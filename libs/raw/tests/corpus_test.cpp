// Walks over files other programs wrote: the sample images of ExifTool's
// source package and the test files of exiv2's, fetched by scripts/setup.
// Every file must end in a result or an error of the library, never in a
// crash; the camera files must reach their containers and maker notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "ambrisa/raw/decoder.hpp"
#include "bmff/bmff.hpp"
#include "ciff/ciff.hpp"
#include "decoders/decoders.hpp"
#include "jfif/jfif.hpp"
#include "support.hpp"

namespace ambrisa::raw {
namespace {

namespace fs = std::filesystem;

// AMBRISA_RAW_CORPUS in the environment overrides the folder scripts/setup fills.
fs::path corpus_root() {
  if (const char* dir = std::getenv("AMBRISA_RAW_CORPUS"); dir && *dir) return dir;
  return AMBRISA_RAW_CORPUS_DEFAULT;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Walk {
  std::size_t files = 0, tiffs = 0, jpegs_with_exif = 0, makernotes = 0, makernote_errors = 0, decoders = 0;
  std::set<std::string> tiff_files, makernote_files;
  std::map<std::string, RawFormatKind> decoded;
};

// A maker note read both ways (offsets from the note, offsets from the file).
void walk_makernote(const TiffFile& tiff, std::span<const std::uint8_t> bytes, const std::string& name, Walk& walk) {
  const Ifd* holder = tiff_find_first_ifd_with_tag(tiff, 37500);
  if (!holder) return;
  for (const bool relative : {true, false}) {
    auto note = parse_makernote_ifd(*holder, bytes, relative);
    if (note && *note && !(*note)->entries.empty()) {
      ++walk.makernotes;
      walk.makernote_files.insert(name);
    } else if (!note) {
      ++walk.makernote_errors;
    }
  }
}

// Every container reader and the whole decoder road, on one file.
void walk_file(const fs::path& path, Walk& walk) {
  const std::vector<std::uint8_t> bytes = test::read_file(path.string());
  const std::string name = path.filename().string();
  ++walk.files;
  if (auto tiff = parse_tiff(bytes)) {
    ++walk.tiffs;
    walk.tiff_files.insert(name);
    walk_makernote(*tiff, bytes, name, walk);
  }
  if (auto records = parse_jfif(bytes)) {
    for (const auto& r : *records) {
      if (!r.exif) continue;
      ++walk.jpegs_with_exif;
      walk_makernote(*r.exif, bytes, name, walk);
    }
  }
  (void)read_bmff(bytes);
  (void)read_ciff_file(bytes);

  const RawSource source{bytes};
  auto decoder = decode_raw_file(source);
  if (!decoder) {
    EXPECT_FALSE(decoder.error().text().empty()) << name;
    return;
  }
  ++walk.decoders;
  walk.decoded[name] = (*decoder)->format_kind();
  const RawDecoder& d = **decoder;
  (void)d.image_count();
  (void)d.decode_metadata(source, {});
  (void)d.xmp_packet(source, {});
  (void)d.thumbnail_image(source, {});
  (void)d.preview_image(source, {});
  (void)d.full_image(source, {});
  auto image = d.decode_raw_image(source, {}, false);
  if (image) {
    // A picture is only an answer when its samples fill it.
    EXPECT_GT(image->width, 0u) << name;
    EXPECT_GT(image->height, 0u) << name;
  } else {
    EXPECT_FALSE(image.error().text().empty()) << name;
  }
}

TEST(RawCorpus, ExifToolSampleImagesWalkToResultsOrErrors) {
  const fs::path dir = corpus_root() / "exiftool-images";
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "The ExifTool sample images are not in " << dir << "; scripts/setup fetches them from Debian's "
                 << "libimage-exiftool-perl source package.";
  }
  Walk walk;
  for (const auto& path : files_in(dir)) {
    SCOPED_TRACE(path.filename().string());
    walk_file(path, walk);
  }
  std::printf("walked %zu files: %zu TIFF, %zu JPEG EXIF records, %zu maker notes read (%zu refused), %zu decoders\n",
              walk.files, walk.tiffs, walk.jpegs_with_exif, walk.makernotes, walk.makernote_errors, walk.decoders);
  EXPECT_GE(walk.files, 150u);
  // The TIFF-structured camera files parse as TIFF.
  for (const char* name : {"ExifTool.tif", "Nikon.nef", "CanonRaw.cr2", "DNG.dng", "PhaseOne.iiq", "GeoTiff.tif"}) {
    EXPECT_TRUE(walk.tiff_files.contains(name)) << name;
  }
  // The camera files reach their containers' camera names (the compiled-in
  // database knows none of these cameras) or their decoder; ExifTool strips
  // the sensor data, so no raw image decodes.
  struct Outcome {
    const char* file;
    std::optional<RawFormatKind> kind;
    const char* text;  // in the dispatch error, or in the raw image's error
  };
  const Outcome outcomes[] = {
      {"Nikon.nef", std::nullopt, "Unknown camera, model 'NIKON D70', make: 'NIKON CORPORATION'"},
      {"CanonRaw.cr2", std::nullopt, "Unknown camera, model 'Canon EOS 350D DIGITAL', make: 'Canon'"},
      {"CanonRaw.cr3", std::nullopt, "Unknown camera, model 'Canon EOS M50', make: 'Canon', mode: 'raw'"},
      {"CanonRaw.crw", std::nullopt, "Unknown camera, model 'Canon EOS DIGITAL REBEL', make: 'Canon'"},
      {"PhaseOne.iiq", std::nullopt, "Unknown camera, model 'Credo 40', make: 'Leaf'"},
      {"Panasonic.rw2", std::nullopt, "Unknown camera, model 'DMC-LX3', make: 'Panasonic', mode: '4:3'"},
      {"Minolta.mrw", std::nullopt, "Unknown camera, model 'DiMAGE A2', make: 'Konica Minolta Camera, Inc.'"},
      {"FujiFilm.raf", std::nullopt, "RAF: the raw-data TIFF at offset"},
      {"KyoceraRaw.raw", std::nullopt, "No decoder found"},
      {"DNG.dng", RawFormatKind::Dng, "The image data is truncated"},
      {"Sigma.x3f", RawFormatKind::X3f, "X3F raw data is not supported"},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.file);
    const RawSource source{test::read_file((dir / o.file).string())};
    auto decoder = decode_raw_file(source);
    if (!o.kind) {
      ASSERT_FALSE(decoder);
      EXPECT_NE(decoder.error().text().find(o.text), std::string::npos) << decoder.error().text();
      continue;
    }
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->format_kind(), *o.kind);
    auto image = (*decoder)->decode_raw_image(source, {}, false);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().text().find(o.text), std::string::npos) << image.error().text();
  }
  // Camera JPEGs carry their maker's note.
  for (const char* name : {"Canon.jpg", "Nikon.jpg", "Olympus.jpg", "Pentax.jpg", "FujiFilm.jpg", "Sony.jpg"}) {
    EXPECT_TRUE(walk.makernote_files.contains(name)) << name;
  }
}

TEST(RawCorpus, Exiv2TestFilesWalkToResultsOrErrors) {
  const fs::path dir = corpus_root() / "exiv2-data";
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "The exiv2 test files are not in " << dir << "; scripts/setup fetches them from Debian's exiv2 "
                 << "source package when the configured mirror offers it.";
  }
  Walk walk;
  for (const auto& path : files_in(dir)) {
    if (fs::file_size(path) > (64u << 20)) continue;
    SCOPED_TRACE(path.filename().string());
    walk_file(path, walk);
  }
  std::printf("walked %zu files: %zu TIFF, %zu maker notes read (%zu refused), %zu decoders\n", walk.files, walk.tiffs,
              walk.makernotes, walk.makernote_errors, walk.decoders);
  EXPECT_GT(walk.files, 0u);
}

}  // namespace
}  // namespace ambrisa::raw
