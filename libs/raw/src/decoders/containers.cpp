// Decoders built from containers other than a plain TIFF: CR3 (ISO base
// media with Canon metadata TIFFs) and CRW (CIFF).
#include "../bmff/bmff.hpp"
#include "../ciff/ciff.hpp"
#include "../tiff/tags.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

// Builds decoders for CR3 and CRW that know their camera but not how to read its raw data. Both
// paths resolve the camera record first and return any error at once. CR3 then passes on one
// merged TIFF for metadata, while CRW passes none.
std::string cr3_mode(const TiffFile& makernote) {
  const Entry* e = makernote.ifds.front().get(1);
  if (!e) return "undefined";
  // Index 3 is the fourth value of the entry; a 7 there gives "craw".
  switch (e->value.force_u16(3)) {
    case 130: case 131: return "crm";
    case 7: return "craw";
    case 4: return "raw";
    default: return "undefined";
  }
}

}  // namespace

DecoderResult new_cr3_decoder(const RawSource&, Bmff bmff, const CameraDatabase& db) {
  if (!bmff.moov.canon_metadata) return std::unexpected(RawDecodeError::failed("It's not a CR3 file: CMT boxes not found."));
  auto& cmt = *bmff.moov.canon_metadata;
  // The lookup reads cmt[0], so it has to come before that TIFF is moved from below.
  auto camera = camera_from_ifd(db, cmt[0].ifds.front(), cr3_mode(cmt[2]));
  if (!camera) return std::unexpected(camera.error());
  // CMT1 holds the image directory, CMT2 the EXIF directory.
  TiffFile exif = std::move(cmt[0]);
  // Filing these directories under the EXIF pointer tag of the first directory makes the result
  // look like an ordinary TIFF with an EXIF sub-directory.
  for (auto& ifd : cmt[1].ifds) exif.ifds.front().sub_ifds[34665].push_back(std::move(ifd));
  return new_camera_decoder(RawFormatKind::Cr3, std::move(*camera), std::move(exif), db);
}

DecoderResult new_crw_decoder(const RawSource& source, const CameraDatabase& db) {
  auto ciff = read_ciff_file(source.bytes());
  if (!ciff) return std::unexpected(RawDecodeError::failed(ciff.error()));
  const CiffEntry* make_model = find_ciff_entry(*ciff, 2058);
  if (!make_model) return std::unexpected(missing_tag_error("CiffTag", "MakeModel"));
  auto texts = ciff_entry_strings(*make_model);
  // The first string is the make and the second the model.
  if (texts.size() < 2) return std::unexpected(RawDecodeError::failed("CRW: MakeModel tag needs to have 2 strings"));
  auto camera = lookup_camera(db, texts[0], texts[1], "");
  if (!camera) return std::unexpected(camera.error());
  return new_camera_decoder(RawFormatKind::Crw, std::move(*camera), std::nullopt, db);
}

}  // namespace ambrisa::raw
