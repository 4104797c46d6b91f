#include "decoders.hpp"

#include "ifd_image.hpp"

namespace ambrisa::raw {

RawResult<Camera> camera_from_ifd(const CameraDatabase& db, const Ifd& ifd, const std::string& mode) {
  const Entry* make = ifd.get(271);
  if (!make) return std::unexpected(missing_tag("Make"));
  const Entry* model = ifd.get(272);
  if (!model) return std::unexpected(missing_tag("Model"));
  return lookup_camera(db, make->value.as_str().value_or(""), model->value.as_str().value_or(""), mode);
}

RawDecodeError unsupported_camera_error(const std::string& what, const Camera& camera) {
  return RawDecodeError::unsupported(what, camera.make, camera.model, camera.mode);
}

namespace {

void fill_exif(Exif& exif, const Ifd& ifd) {
  auto text = [&](std::uint16_t tag, std::optional<std::string>& field) {
    if (const Entry* e = ifd.get(tag))
      if (auto s = e->value.as_str()) field = *s;
  };
  auto u16 = [&](std::uint16_t tag, std::optional<std::uint16_t>& field) {
    if (const Entry* e = ifd.get(tag))
      if (auto v = e->value.get_u16(0)) field = *v;
  };
  auto rational = [&](std::uint16_t tag, std::optional<Rational>& field) {
    if (const Entry* e = ifd.get(tag))
      if (const auto* r = std::get_if<std::vector<Rational>>(&e->value.v); r && !r->empty()) field = r->front();
  };
  text(271, exif.make);
  text(272, exif.model);
  text(305, exif.software);
  text(315, exif.artist);
  text(33432, exif.copyright);
  text(306, exif.modify_date);
  text(36867, exif.date_time_original);
  text(36868, exif.create_date);
  text(42033, exif.serial_number);
  text(42035, exif.lens_make);
  text(42036, exif.lens_model);
  u16(274, exif.orientation);
  u16(34855, exif.iso_speed);
  u16(34850, exif.exposure_program);
  u16(37383, exif.metering_mode);
  u16(37385, exif.flash);
  rational(33434, exif.exposure_time);
  rational(33437, exif.fnumber);
  rational(37386, exif.focal_length);
  if (const Entry* e = ifd.get(37380))
    if (const auto* r = std::get_if<std::vector<SRational>>(&e->value.v); r && !r->empty()) exif.exposure_bias = r->front();
  if (const Entry* e = ifd.get(42034))
    if (const auto* r = std::get_if<std::vector<Rational>>(&e->value.v); r && r->size() == 4) exif.lens_spec = *r;
}

std::optional<double> gps_coordinate(const Ifd& gps, std::uint16_t tag, std::uint16_t ref_tag, char negative) {
  const Entry* e = gps.get(tag);
  if (!e) return std::nullopt;
  const auto* r = std::get_if<std::vector<Rational>>(&e->value.v);
  if (!r || r->size() < 3) return std::nullopt;
  double value = 0, scale = 1;
  for (std::size_t i = 0; i < 3; ++i, scale *= 60) {
    if ((*r)[i].d == 0) return std::nullopt;
    value += static_cast<double>((*r)[i].n) / (*r)[i].d / scale;
  }
  if (const Entry* ref = gps.get(ref_tag))
    if (auto s = ref->value.as_str(); s && !s->empty() && (*s)[0] == negative) value = -value;
  return value;
}

}  // namespace

TiffResult<Exif> read_exif(const Ifd& ifd, std::span<const std::uint8_t>) {
  Exif exif;
  fill_exif(exif, ifd);
  if (auto it = ifd.sub_ifds.find(34665); it != ifd.sub_ifds.end())
    for (const auto& sub : it->second) fill_exif(exif, sub);
  if (auto it = ifd.sub_ifds.find(34853); it != ifd.sub_ifds.end() && !it->second.empty()) {
    const Ifd& gps = it->second.front();
    exif.gps_latitude = gps_coordinate(gps, 2, 1, 'S');
    exif.gps_longitude = gps_coordinate(gps, 4, 3, 'W');
    if (const Entry* alt = gps.get(6))
      if (const auto* r = std::get_if<std::vector<Rational>>(&alt->value.v); r && !r->empty() && r->front().d != 0) {
        double a = static_cast<double>(r->front().n) / r->front().d;
        if (const Entry* ref = gps.get(5); ref && ref->value.force_u16(0) == 1) a = -a;
        exif.gps_altitude = a;
      }
  }
  return exif;
}

TiffResult<std::optional<Ifd>> parse_makernote_ifd(const Ifd& ifd, std::span<const std::uint8_t> file, bool own_base) {
  const Ifd* holder = nullptr;
  if (ifd.has(37500)) {
    holder = &ifd;
  } else if (auto it = ifd.sub_ifds.find(34665); it != ifd.sub_ifds.end()) {
    for (const auto& sub : it->second)
      if (sub.has(37500)) holder = &sub;
  }
  if (!holder) return std::nullopt;
  const Entry* note = holder->get(37500);
  if (!std::holds_alternative<std::vector<std::byte>>(note->value.v)) {
    return std::unexpected(tiff_general("EXIF makernote has unknown type"));
  }
  const std::uint64_t start = std::uint64_t{holder->base} + note->data_offset;
  if (start + 2 > file.size()) return std::unexpected(tiff_eof());
  std::uint64_t at = start;
  // Vendor headers before the directory.
  static constexpr std::string_view kHeaders[] = {"SONY DSC \0\0\0", "SONY CAM \0\0\0", "SONY MOBILE\0"};
  for (auto h : kHeaders) {
    if (file.size() - at >= h.size() && std::equal(h.begin(), h.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) {
      at += h.size();
      break;
    }
  }
  auto budget = TiffParseBudget::for_input(file.size());
  const std::uint32_t base = own_base ? static_cast<std::uint32_t>(start) : holder->base;
  const std::uint32_t offset = static_cast<std::uint32_t>(at - base);
  auto parsed = parse_ifd(file, offset, base, 0, holder->endian, {}, budget);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Ifd>(std::move(*parsed));
}

}  // namespace ambrisa::raw
