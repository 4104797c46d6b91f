// Decoders built from containers other than a plain TIFF: CR3 (ISO base
// media with Canon metadata TIFFs) and CRW (CIFF).
#include "../bmff/bmff.hpp"
#include "../ciff/ciff.hpp"
#include "decoders.hpp"

namespace ambrisa::raw {

namespace {

class ContainerDecoder final : public RawDecoder {
 public:
  ContainerDecoder(RawFormatKind kind, Camera camera, std::optional<TiffFile> exif_tiff)
      : kind_(kind), camera_(std::move(camera)), exif_tiff_(std::move(exif_tiff)) {}

  RawResult<RawImage> decode_raw_image(const RawSource&, const RawDecodeParams& params, bool) const override {
    if (params.image_index >= 1) {
      return std::unexpected(RawDecodeError::failed("Raw image index " + std::to_string(params.image_index) + " out of range (1)"));
    }
    return std::unexpected(unsupported_camera_error(std::string(kind_ == RawFormatKind::Cr3 ? "CR3" : "CRW") +
                                                        " raw data is not supported",
                                                    camera_));
  }
  RawResult<RawMetadata> decode_metadata(const RawSource& source, const RawDecodeParams&) const override {
    RawMetadata meta;
    if (exif_tiff_) {
      auto exif = read_exif(exif_tiff_->ifds.front(), source.bytes());
      if (!exif) return std::unexpected(tiff_error_to_decoder_error(exif.error()));
      meta.exif = std::move(*exif);
    }
    meta.make = camera_.clean_make;
    meta.model = camera_.clean_model;
    return meta;
  }
  RawFormatKind format_kind() const override { return kind_; }

 private:
  RawFormatKind kind_;
  Camera camera_;
  std::optional<TiffFile> exif_tiff_;
};

std::string cr3_mode(const TiffFile& makernote) {
  const Entry* e = makernote.ifds.front().get(1);
  if (!e) return "undefined";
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
  auto camera = camera_from_ifd(db, cmt[0].ifds.front(), cr3_mode(cmt[2]));
  if (!camera) return std::unexpected(camera.error());
  // CMT1 holds the image directory, CMT2 the EXIF directory.
  TiffFile exif = std::move(cmt[0]);
  for (auto& ifd : cmt[1].ifds) exif.ifds.front().sub_ifds[34665].push_back(std::move(ifd));
  return std::make_unique<ContainerDecoder>(RawFormatKind::Cr3, std::move(*camera), std::move(exif));
}

DecoderResult new_crw_decoder(const RawSource& source, const CameraDatabase& db) {
  auto ciff = read_ciff_file(source.bytes());
  if (!ciff) return std::unexpected(RawDecodeError::failed(ciff.error()));
  const CiffEntry* make_model = find_ciff_entry(*ciff, 2058);
  if (!make_model) return std::unexpected(RawDecodeError::failed("Couldn't find tag CiffTag::MakeModel"));
  auto texts = ciff_entry_strings(*make_model);
  if (texts.size() < 2) return std::unexpected(RawDecodeError::failed("CRW: MakeModel tag needs to have 2 strings"));
  auto camera = lookup_camera(db, texts[0], texts[1], "");
  if (!camera) return std::unexpected(camera.error());
  return std::make_unique<ContainerDecoder>(RawFormatKind::Crw, std::move(*camera), std::nullopt);
}

}  // namespace ambrisa::raw
