/*
 * Parses an ISO BMFF file, a tree of sized boxes, into structs, and locates single samples in it.
 * The top-level walk passes moov down through its tracks to their sample tables, and leaf boxes
 * are read field by field through a reader bounded by the box. The walkers share one cursor: each
 * reads a header, dispatches on the type, then seeks to that box's end, so it does not matter how
 * much of the body was consumed. Errors travel up as values that tell short input from malformed
 * content.
 */
#include "bmff.hpp"

#include <cstdio>
#include <cstring>

#include "../bits/endian.hpp"

namespace ambrisa::raw {

namespace {

using Fail = std::unexpected<BmffError>;
Fail parse_error(std::string message) { return Fail(BmffError{false, std::move(message)}); }
// The true flag marks input that ended too early; parse_error sets it to false for content that is
// present but wrong.
Fail eof() { return Fail(BmffError{true, "failed to fill whole buffer"}); }

constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                                   0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
constexpr std::array<std::uint8_t, 16> kCanonUuid = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                     0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Compares exactly four bytes, so name must have at least four characters; case matters.
bool is(const FourCC& f, const char* name) { return std::memcmp(f.data(), name, 4) == 0; }

// Leaves the cursor on the first byte of the body. The header length is 8 for a plain box, 16 with
// a 64-bit size, 24 for a uuid box and 32 with both. The size is not judged here; callers follow
// up with check_extent.
BmffResult<BoxHeader> read_box_header(EndianCursor& cur) {
  BoxHeader h;
  h.offset = cur.position();
  auto size = cur.u32();
  auto typ = cur.bytes(4);
  if (!size || !typ) return eof();
  std::copy(typ->begin(), typ->end(), h.typ.begin());
  h.size = *size;
  // A 32-bit size of 1 means that the real size follows the type as 64 bits.
  if (*size == 1) {
    auto large = cur.u64();
    if (!large) return eof();
    h.size = *large;
  }
  if (is(h.typ, "uuid")) {
    auto u = cur.bytes(16);
    if (!u) return eof();
    std::array<std::uint8_t, 16> id{};
    std::copy(u->begin(), u->end(), id.begin());
    h.uuid = id;
  }
  h.header_len = cur.position() - h.offset;
  return h;
}

// The box's end must lie beyond its header: a walk can never stand still.
BmffResult<void> check_extent(const BoxHeader& h) {
  // The size counts the header too, so a plain box with size 0 or 4 is refused. The second test
  // catches an end that wrapped below the offset.
  if (h.size < h.header_len || h.end() < h.offset) return parse_error("Unable to find valid BMFF box, corrupt file?");
  return {};
}

// A child box inside a walk: its header, a size past its header and an end
// inside the file.
BmffResult<BoxHeader> read_child_header(EndianCursor& cur) {
  auto h = read_box_header(cur);
  if (!h) return Fail(h.error());
  if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
  if (h->end() > cur.data().size()) return eof();
  return h;
}

// Fields read in order from a box's own bytes: a field past the box's end is
// a short read, and the first short read makes every later one fail too.
struct FieldReader {
  // Cuts the data at the box's end, or at the end of the outer data if that comes first, and keeps
  // its start, so positions remain file offsets. The outer cursor is not moved: the caller must
  // seek it once the fields are read.
  FieldReader(EndianCursor& outer, const BoxHeader& box)
      : cur(outer.data().first(static_cast<std::size_t>(std::min<std::uint64_t>(box.end(), outer.data().size()))),
            Endian::Big) {
    cur.seek(outer.position());
  }
  EndianCursor cur;
  bool ok = true;
  template <class T>
  T take(std::optional<T> v) {
    // A failed read yields zero and clears ok, which is not set again. A reader can thus take a
    // whole run of fields and test ok once, but must do so before it trusts a value.
    if (!v) ok = false;
    return v.value_or(T{});
  }
  std::uint8_t u8() { return take(cur.u8()); }
  std::uint16_t u16() { return take(cur.u16()); }
  std::uint32_t u32() { return take(cur.u32()); }
  // The 1-byte version and 24-bit flags of a full box.
  void version_flags(std::uint8_t& version, std::uint32_t& flags) {
    // One 32-bit word holds both: 0x01000002 is version 1 with flags 2.
    const std::uint32_t v = u32();
    version = static_cast<std::uint8_t>(v >> 24);
    flags = v & 0xFFFFFF;
  }
  template <std::size_t N>
  void raw(std::array<std::uint8_t, N>& into) {
    auto b = cur.bytes(N);
    if (!b) ok = false;
    else std::copy(b->begin(), b->end(), into.begin());
  }
};

// The common fields come first, and image_type then decides whether 8 or 16 more values follow.
// Bytes after the known fields are passed over.
BmffResult<Iad1Box> read_iad1_box(EndianCursor& cur, const BoxHeader& header) {
  Iad1Box box;
  box.header = header;
  FieldReader r(cur, header);
  r.version_flags(box.version, box.flags);
  box.img_width = r.u16();
  box.img_height = r.u16();
  box.unknown1 = r.u16();
  box.image_type = r.u16();
  box.unknown2 = r.u16();
  box.unknown3 = r.u16();
  if (box.image_type == 0) {
    Iad1Small v;
    // The list is in file order; moving an entry would put values into the wrong fields.
    for (std::uint16_t* f : {&v.crop_left_offset, &v.crop_top_offset, &v.crop_right_offset, &v.crop_bottom_offset,
                             &v.sensor_x_start, &v.sensor_y_start, &v.sensor_x_end, &v.sensor_y_end})
      *f = r.u16();
    box.iad1_type = v;
  } else if (box.image_type == 2) {
    Iad1Big v;
    for (std::uint16_t* f :
         {&v.crop_left_offset, &v.crop_top_offset, &v.crop_right_offset, &v.crop_bottom_offset, &v.lob_left_offset,
          &v.lob_top_offset, &v.lob_right_offset, &v.lob_bottom_offset, &v.tob_left_offset, &v.tob_top_offset,
          &v.tob_right_offset, &v.tob_bottom_offset, &v.active_area_left_offset, &v.active_area_top_offset,
          &v.active_area_right_offset, &v.active_area_bottom_offset})
      *f = r.u16();
    box.iad1_type = v;
  } else if (r.ok) {
    // Reported only if the fields so far were all present; a short box falls through to the
    // short-read error instead.
    return parse_error("IAD1 box has the image type " + std::to_string(box.image_type) +
                       "; only 0 (small) and 2 (big) are known.");
  }
  if (!r.ok) return eof();
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

BmffResult<StsdBox> read_stsd(EndianCursor& cur, const BoxHeader& stsd) {
  StsdBox box;
  box.header = stsd;
  FieldReader r(cur, stsd);
  r.version_flags(box.version, box.flags);
  (void)r.u32();  // the entry count: the entries are read up to the box's end instead
  if (!r.ok) return eof();
  // The field reader moved its own cursor, so the shared one must catch up before the first
  // entry's header is read.
  cur.seek(r.cur.position());
  while (cur.position() < stsd.end()) {
    auto h = read_child_header(cur);
    if (!h) return Fail(h.error());
    if (is(h->typ, "CTMD")) {
      // A repeated CTMD or CRAW entry is an error, whereas a repeated table inside stbl replaces
      // the earlier one.
      if (box.ctmd) return parse_error("stsd box holds a second CTMD entry, corrupt file?");
      auto e = read_ctmd_box(cur, *h);
      if (!e) return Fail(e.error());
      box.ctmd = std::move(*e);
    } else if (is(h->typ, "CRAW")) {
      if (box.craw) return parse_error("stsd box holds a second CRAW entry, corrupt file?");
      auto e = read_craw_box(cur, *h);
      if (!e) return Fail(e.error());
      box.craw = std::move(*e);
    } else {
      // Entries of other types are kept as headers, which lets a caller find them without their
      // being parsed here.
      box.other_entries.push_back(*h);
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  cur.seek(static_cast<std::size_t>(stsd.end()));
  return box;
}

// Reads the version word and the count, and accepts the count only if that many elements fit
// before the box's end: with 20 bytes left and 8-byte elements, 2 pass and 3 fail. Callers have
// already checked that the box ends inside the data, so they may dereference the element reads
// without a test.
BmffResult<std::uint32_t> full_box_count(EndianCursor& cur, std::size_t element_size, std::uint64_t end) {
  auto vf = cur.u32();
  auto count = cur.u32();
  if (!vf || !count) return eof();
  // A count its box cannot hold is a read past the end; nothing is reserved for it.
  if (std::uint64_t{*count} * element_size > end - std::min<std::uint64_t>(end, cur.position())) return eof();
  return *count;
}

BmffResult<SampleTable> read_stbl(EndianCursor& cur, const BoxHeader& stbl) {
  SampleTable t;
  bool have_stts = false, have_stsc = false, have_stsz = false;
  while (cur.position() < stbl.end()) {
    auto h = read_box_header(cur);
    if (!h) return Fail(h.error());
    if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
    if (h->end() > cur.data().size()) return eof();
    if (is(h->typ, "stsd")) {
      auto d = read_stsd(cur, *h);
      if (!d) return Fail(d.error());
      t.stsd = std::move(*d);
    } else if (is(h->typ, "stts")) {
      auto n = full_box_count(cur, 8, h->end());
      if (!n) return Fail(n.error());
      have_stts = true;
      t.stts.clear();
      for (std::uint32_t i = 0; i < *n; ++i) t.stts.emplace_back(*cur.u32(), *cur.u32());
    } else if (is(h->typ, "stsc")) {
      auto n = full_box_count(cur, 12, h->end());
      if (!n) return Fail(n.error());
      have_stsc = true;
      t.stsc.clear();
      for (std::uint32_t i = 0; i < *n; ++i) {
        // Braced initializers run left to right, so the three reads stay in file order. The final
        // 1 is the first sample number, right for the first entry and replaced for later ones.
        StscEntry e{*cur.u32(), *cur.u32(), *cur.u32(), 1};
        if (!t.stsc.empty()) {
          const StscEntry& prev = t.stsc.back();
          // Also keeps the unsigned subtraction below from wrapping. Equal chunk numbers are let
          // through.
          if (e.first_chunk < prev.first_chunk) return parse_error("stsc entries are not monotonic");
          // Samples before this run: if the previous entry starts at chunk 1 and sample 1 with 10
          // samples per chunk, and this one at chunk 4, its first sample is (4 - 1) * 10 + 1 = 31.
          // The 64-bit arithmetic cannot overflow, so the range test after it is exact.
          const std::uint64_t first = std::uint64_t{e.first_chunk - prev.first_chunk} * prev.samples_per_chunk + prev.first_sample;
          if (first > UINT32_MAX) return parse_error("stsc sample count overflow");
          e.first_sample = static_cast<std::uint32_t>(first);
        }
        t.stsc.push_back(e);
      }
    } else if (is(h->typ, "stsz")) {
      auto vf = cur.u32();
      auto size = cur.u32();
      auto count = cur.u32();
      if (!vf || !size || !count) return eof();
      // Zero means that each sample has its own size in a table that follows; any other value is
      // the size of all samples.
      t.sample_size = *size;
      t.sample_sizes.clear();
      if (*size == 0) {
        // A box too short for its own fields leaves the cursor past its end.
        if (std::uint64_t{*count} * 4 > h->end() - std::min<std::uint64_t>(h->end(), cur.position())) return eof();
        for (std::uint32_t i = 0; i < *count; ++i) {
          auto sample_size = cur.u32();
          if (!sample_size) return eof();
          t.sample_sizes.push_back(*sample_size);
        }
      } else {
        // With a common size the vector holds that one value, not one per sample, so it must not
        // be indexed by sample number. sample_location tests sample_size first for this reason.
        t.sample_sizes.push_back(*size);
      }
      have_stsz = true;
    } else if (is(h->typ, "co64")) {
      auto n = full_box_count(cur, 8, h->end());
      if (!n) return Fail(n.error());
      // The optional stays empty if there is no co64 box, which differs from a box with no
      // entries.
      t.chunk_offsets.emplace();
      for (std::uint32_t i = 0; i < *n; ++i) t.chunk_offsets->push_back(*cur.u64());
    } else {
      t.other_boxes.push_back(*h);
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  // These four are required. A missing co64 is not an error here, but sample_location then finds
  // nothing.
  if (!t.stsd) return parse_error("stsd box not found, corrupt file?");
  if (!have_stts) return parse_error("stts box not found, corrupt file?");
  if (!have_stsc) return parse_error("stsc box not found, corrupt file?");
  if (!have_stsz) return parse_error("stsz box not found, corrupt file?");
  return t;
}

// mdhd and mvhd: version 1 stores 64-bit times and duration, version 0
// 32-bit ones; mdhd's two language bytes must be there.
BmffResult<MediaHeader> read_media_header(EndianCursor& cur, const BoxHeader& header, bool language) {
  MediaHeader m;
  m.header = header;
  FieldReader r(cur, header);
  r.version_flags(m.version, m.flags);
  if (!r.ok) return eof();
  if (m.version > 1) {
    return parse_error(std::string(language ? "mdhd" : "mvhd") + " box has version " + std::to_string(m.version) +
                       "; only 0 and 1 are known.");
  }
  // Version 0 values are widened, so callers see 64-bit times whatever the version.
  auto wide = [&] { return m.version == 1 ? r.take(r.cur.u64()) : std::uint64_t{r.u32()}; };
  m.creation_time = wide();
  m.modification_time = wide();
  m.timescale = r.u32();
  m.duration = wide();
  if (language) (void)r.u16();
  if (!r.ok) return eof();
  cur.seek(static_cast<std::size_t>(header.end()));
  return m;
}

BmffResult<CctpBox> read_cctp(EndianCursor& cur, const BoxHeader& header) {
  CctpBox box;
  box.header = header;
  FieldReader r(cur, header);
  r.version_flags(box.version, box.flags);
  box.unknown1 = r.u32();
  box.unknown2 = r.u32();
  if (!r.ok) return eof();
  // Moves the shared cursor past the fixed fields to the first child box.
  cur.seek(r.cur.position());
  while (cur.position() < header.end()) {
    auto h = read_child_header(cur);
    if (!h) return Fail(h.error());
    // No other child type is accepted here, not even to be skipped.
    if (!is(h->typ, "CCDT")) return parse_error("Invalid box found in CCTP: " + fourcc_text(h->typ));
    CcdtBox c;
    c.header = *h;
    // Bounded by the CCDT box itself, so a short one cannot borrow fields from its neighbour.
    FieldReader f(cur, *h);
    c.image_type = f.take(f.cur.u64());
    c.dual_pixel = f.u32();
    c.trak_index = f.u32();
    if (!f.ok) return eof();
    box.ccdts.push_back(c);
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

// Walks a container box's children down to the sample table of a track.
BmffResult<void> read_track_boxes(EndianCursor& cur, const BoxHeader& parent, Track& track, int depth) {
  while (cur.position() < parent.end()) {
    auto h = read_box_header(cur);
    if (!h) return Fail(h.error());
    if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
    if (h->end() > cur.data().size()) return eof();
    if (is(h->typ, "stbl")) {
      auto t = read_stbl(cur, *h);
      if (!t) return Fail(t.error());
      track.stbl = std::move(*t);
    } else if (is(h->typ, "mdhd")) {
      auto m = read_media_header(cur, *h, true);
      if (!m) return Fail(m.error());
      track.mdhd = std::move(*m);
    } else if (depth < 4 && (is(h->typ, "mdia") || is(h->typ, "minf"))) {
      // The usual path needs two steps down, mdia and then minf, before stbl appears. The depth
      // limit keeps nested boxes in a corrupt file from exhausting the stack; containers beyond it
      // are skipped like unknown boxes.
      if (auto r = read_track_boxes(cur, *h, track, depth + 1); !r) return r;
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  // A track in which no sample table or mdhd turned up is still a success; those members keep
  // their initial state.
  return {};
}

// Gathers the four CMT boxes, in whatever order they come, and fails unless all are there. The
// CCTP box goes out through the reference as soon as it is parsed, so it can be set even if the
// call fails later.
BmffResult<std::array<TiffFile, 4>> read_canon_uuid(EndianCursor& cur, const BoxHeader& uuid,
                                                    std::optional<CctpBox>& cctp) {
  std::array<std::optional<TiffFile>, 4> cmt;
  while (cur.position() < uuid.end()) {
    auto h = read_box_header(cur);
    if (!h) return Fail(h.error());
    if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
    if (h->end() > cur.data().size()) return eof();
    if (h->typ[0] == 'C' && h->typ[1] == 'M' && h->typ[2] == 'T' && h->typ[3] >= '1' && h->typ[3] <= '4') {
      // Runs from the start of the file to the box's end, so the body's position handed to the
      // TIFF parser is a plain file offset while bytes after the box stay out of reach.
      const auto body = cur.data().first(static_cast<std::size_t>(h->end()));
      auto tiff = parse_tiff(body, static_cast<std::size_t>(h->offset + h->header_len), 0);
      if (!tiff) return parse_error("Canon metadata box " + fourcc_text(h->typ) + ": " + tiff.error().text());
      // The digit picks the slot: CMT1 goes to 0 and CMT4 to 3. A repeated box replaces the
      // earlier one.
      cmt[static_cast<std::size_t>(h->typ[3] - '1')] = std::move(*tiff);
    } else if (is(h->typ, "CCTP")) {
      auto c = read_cctp(cur, *h);
      if (!c) return Fail(c.error());
      cctp = std::move(*c);
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  for (const auto& c : cmt)
    if (!c) return parse_error("It's not a CR3 file: CMT boxes not found.");
  // The loop above has shown that all four are set, so they can be dereferenced.
  return std::array<TiffFile, 4>{std::move(*cmt[0]), std::move(*cmt[1]), std::move(*cmt[2]), std::move(*cmt[3])};
}

BmffResult<MoovBox> read_moov(EndianCursor& cur, const BoxHeader& moov) {
  MoovBox box;
  box.header = moov;
  while (cur.position() < moov.end()) {
    auto h = read_box_header(cur);
    if (!h) return Fail(h.error());
    if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
    if (h->end() > cur.data().size()) return eof();
    if (is(h->typ, "trak")) {
      Track track;
      // Each trak starts with a fresh Track at depth 0, so nothing carries over from the track
      // before it.
      if (auto r = read_track_boxes(cur, *h, track, 0); !r) return Fail(r.error());
      box.tracks.push_back(std::move(track));
    } else if (h->uuid && *h->uuid == kCanonUuid) {
      auto cmt = read_canon_uuid(cur, *h, box.cctp);
      // An error in this box is dropped: the metadata is not assigned and the walk goes on from
      // the box's end. A bad trak or mvhd, in contrast, fails the whole moov.
      if (cmt) box.canon_metadata = std::move(*cmt);
    } else if (is(h->typ, "mvhd")) {
      auto m = read_media_header(cur, *h, false);
      if (!m) return Fail(m.error());
      box.mvhd = std::move(*m);
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  return box;
}

}  // namespace

// Made for error messages: CMT1 becomes "CMT1 / 0x434D5431". Bytes outside printable ASCII show as
// a question mark, and the hex part still tells them apart.
std::string fourcc_text(const FourCC& f) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", (unsigned{f[0]} << 24) | (unsigned{f[1]} << 16) | (unsigned{f[2]} << 8) | f[3]);
  std::string text;
  for (auto c : f) text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return text + " / " + hex;
}

// Walks the top level, where ftyp, moov and mdat must turn up in any order. An XMP box is
// optional, and unknown boxes are listed by header.
BmffResult<Bmff> read_bmff(std::span<const std::uint8_t> file) {
  EndianCursor cur(file, Endian::Big);
  std::optional<FtypBox> ftyp;
  std::optional<MoovBox> moov;
  std::optional<BoxHeader> mdat;
  Bmff out;
  while (cur.position() < file.size()) {
    const std::size_t start = cur.position();
    auto h = read_box_header(cur);
    if (!h) return Fail(h.error());
    // The end is not compared with the file size yet. A moov must fit, but an mdat that runs past
    // the end is still recorded, so a cut-off file can be described.
    if (auto ok = check_extent(*h); !ok) return Fail(ok.error());
    if (is(h->typ, "ftyp")) {
      FtypBox f;
      f.header = *h;
      auto brand = cur.bytes(4);
      auto minor = cur.u32();
      if (!brand || !minor) return eof();
      std::copy(brand->begin(), brand->end(), f.major_brand.begin());
      f.minor_version = *minor;
      if (h->size % 4 != 0) return parse_error("invalid ftyp size");
      // The 16 bytes are a plain header, the major brand and the minor version; a size of 24
      // therefore leaves room for two brands.
      const std::uint64_t brands = h->size >= 16 ? (h->size - 16) / 4 : 0;
      // Tested before the loop, so each read in it is sure to succeed and its result is used
      // unchecked.
      if (brands * 4 > cur.remaining()) return eof();
      for (std::uint64_t i = 0; i < brands; ++i) {
        FourCC c{};
        auto b = cur.bytes(4);
        std::copy(b->begin(), b->end(), c.begin());
        f.compatible_brands.push_back(c);
      }
      ftyp = std::move(f);
    } else if (is(h->typ, "moov")) {
      if (h->end() > file.size()) return eof();
      auto m = read_moov(cur, *h);
      if (!m) return Fail(m.error());
      moov = std::move(*m);
    } else if (is(h->typ, "mdat")) {
      // Just the header is kept, and no sample data is read. If there are several, the last one
      // counts.
      mdat = *h;
    } else if (h->uuid && *h->uuid == kXmpUuid) {
      out.xmp = *h;
    } else {
      out.vendor_boxes.push_back(*h);
    }
    if (h->end() >= file.size()) break;  // the last box, or one that runs past the end
    cur.seek(static_cast<std::size_t>(h->end()));
    if (cur.position() == start) return parse_error("Unable to find valid BMFF box, corrupt file?");
  }
  if (!ftyp) return parse_error("ftyp box not found, corrupt file?");
  if (!moov) return parse_error("moov box not found, corrupt file?");
  if (!mdat) return parse_error("mdat box not found, corrupt file?");
  out.ftyp = std::move(*ftyp);
  out.moov = std::move(*moov);
  out.mdat = *mdat;
  return out;
}

// The fixed fields must be read in this order, as each read starts where the one before ended.
// Child boxes follow them up to the entry's end, each of them optional.
BmffResult<CrawBox> read_craw_box(EndianCursor& cur, const BoxHeader& header) {
  CrawBox box;
  box.header = header;
  FieldReader r(cur, header);
  r.raw(box.reserved);
  box.data_ref_index = r.u16();
  r.raw(box.unknown1);
  box.width = r.u16();
  box.height = r.u16();
  box.x_resolution.first = r.u16();
  box.x_resolution.second = r.u16();
  box.y_resolution.first = r.u16();
  box.y_resolution.second = r.u16();
  box.unknown2 = r.u32();
  box.unknown3 = r.u16();
  r.raw(box.compr_name);
  box.bit_depth = r.u16();
  box.unknown4 = r.u16();
  box.img_flags = r.u16();
  box.img_type = r.u16();
  if (!r.ok) return eof();
  cur.seek(r.cur.position());
  while (cur.position() < header.end()) {
    auto h = read_child_header(cur);
    if (!h) return Fail(h.error());
    if (is(h->typ, "CMP1")) {
      auto c = read_cmp1_box(cur, *h);
      if (!c) return Fail(c.error());
      box.cmp1 = std::move(*c);
    } else if (is(h->typ, "CDI1")) {
      auto c = read_cdi1_box(cur, *h);
      if (!c) return Fail(c.error());
      box.cdi1 = std::move(*c);
    } else if (is(h->typ, "JPEG")) {
      auto c = read_jpeg_box(cur, *h);
      if (!c) return Fail(c.error());
      box.jpeg = std::move(*c);
    } else if (is(h->typ, "HEVC")) {
      // No field of this box is read; its header gives the position and size.
      box.hevc = HevcBox{*h};
    } else if (!is(h->typ, "free")) {
      // A free box is padding and is passed over; any other unknown type stops the parse.
      return parse_error("Invalid box found in CRAW: " + fourcc_text(h->typ));
    }
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

// Reads the fixed fields, splits three packed bytes, and goes on into an extension only if the
// header announces one.
BmffResult<Cmp1Box> read_cmp1_box(EndianCursor& cur, const BoxHeader& header) {
  Cmp1Box box;
  box.header = header;
  FieldReader r(cur, header);
  box.unknown1 = r.u16();
  box.header_size = r.u16();
  box.version = r.u16();
  box.version_sub = r.u16();
  box.f_width = r.u32();
  box.f_height = r.u32();
  box.tile_width = r.u32();
  box.tile_height = r.u32();
  box.n_bits = r.u8();
  // Declarators are initialized left to right, so the three bytes are taken in file order.
  const std::uint8_t planes = r.u8(), coding = r.u8(), tiles = r.u8();
  // Two values share a byte: 0x41 means 4 planes with layout 1.
  box.n_planes = planes >> 4;
  box.cfa_layout = planes & 0x0F;
  box.enc_type = coding >> 4;
  box.image_levels = coding & 0x0F;
  // The top bit stands for tile columns and the lowest bit for tile rows; the bits between are
  // ignored.
  box.has_tile_cols = (tiles >> 7) & 1;
  box.has_tile_rows = tiles & 1;
  box.mdat_hdr_size = r.u32();
  box.ext_header = r.u32();
  // The default, which stands unless the extension below supplies its own value.
  box.median_bits = box.n_bits;
  // Three conditions open the extension: four planes, the top bit of ext_header and a large enough
  // box. Testing ok first keeps zeros from failed reads out of the decision.
  if (r.ok && box.n_planes == 4 && (box.ext_header >> 31) & 1 && header.size >= 56) {
    std::uint32_t sixth = 0;
    // Each turn overwrites the last, so the value left is that of the sixth word, whose bit 30
    // decides whether median_bits is stored.
    for (int i = 0; i < 6; ++i) sixth = r.u32();
    if (r.ok && header.size >= 85 && (sixth >> 30) & 1) {
      for (int i = 0; i < 6; ++i) (void)r.u32();
      box.median_bits = r.u8();
    }
  }
  if (!r.ok) return eof();
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

BmffResult<JpegBox> read_jpeg_box(EndianCursor& cur, const BoxHeader& header) {
  JpegBox box;
  box.header = header;
  FieldReader r(cur, header);
  r.version_flags(box.version, box.flags);
  if (!r.ok) return eof();
  // The rest of the body is not read, just stepped over.
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

BmffResult<Cdi1Box> read_cdi1_box(EndianCursor& cur, const BoxHeader& header) {
  Cdi1Box box;
  box.header = header;
  FieldReader r(cur, header);
  r.version_flags(box.version, box.flags);
  if (!r.ok) return eof();
  cur.seek(r.cur.position());
  // An empty box would never enter the loop and would return without an IAD1, so it is refused
  // first.
  if (cur.position() >= header.end()) return parse_error("IAD1 box not found, corrupt file?");
  while (cur.position() < header.end()) {
    auto h = read_child_header(cur);
    if (!h) return Fail(h.error());
    if (!is(h->typ, "IAD1")) return parse_error("Invalid box found in CDI1: " + fourcc_text(h->typ));
    auto iad1 = read_iad1_box(cur, *h);
    if (!iad1) return Fail(iad1.error());
    // If there are several, the last one is kept.
    box.iad1 = std::move(*iad1);
    cur.seek(static_cast<std::size_t>(h->end()));
  }
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

// The record count is given by the box, and two checks tie it to the box's size: the records must
// fit, and they must end exactly where the box does.
BmffResult<CtmdBox> read_ctmd_box(EndianCursor& cur, const BoxHeader& header) {
  CtmdBox box;
  box.header = header;
  FieldReader r(cur, header);
  r.raw(box.reserved);
  box.data_ref_index = r.u16();
  box.rec_count = r.u32();
  if (!r.ok) return eof();
  // Nothing is reserved for records the data cannot hold.
  if (std::uint64_t{box.rec_count} * 8 > r.cur.remaining()) return eof();
  // A record takes 1 + 1 + 2 + 4 = 8 bytes, the size used in the check above, which therefore
  // bounds this allocation by the data present.
  box.records.reserve(box.rec_count);
  for (std::uint32_t i = 0; i < box.rec_count; ++i) {
    CtmdRecord rec;
    rec.unknown1 = r.u8();
    rec.unknown2 = r.u8();
    rec.rec_type = r.u16();
    rec.rec_size = r.u32();
    box.records.push_back(rec);
  }
  if (!r.ok) return eof();
  // Other leaf readers step over trailing bytes; here leftovers mean that the count and the box
  // size disagree.
  if (r.cur.position() != header.end()) {
    return parse_error("CTMD box records end at " + std::to_string(r.cur.position()) + ", not at the box's end " +
                       std::to_string(header.end()) + ", corrupt file?");
  }
  cur.seek(static_cast<std::size_t>(header.end()));
  return box;
}

// Turns a sample number, counted from 1, into a file offset and a size. It finds the run of chunks
// the sample belongs to, then the chunk, then the bytes ahead of it in that chunk. The file's
// length is not known here, so the caller must check the range before reading.
std::optional<std::pair<std::uint64_t, std::uint64_t>> sample_location(const SampleTable& table, std::uint32_t sample) {
  if (!table.chunk_offsets || sample == 0) return std::nullopt;
  auto entry = stsc_entry_for_sample(table.stsc, sample);
  if (!entry || entry->samples_per_chunk == 0 || sample < entry->first_sample) return std::nullopt;
  // With a run from chunk 4 and sample 31 at 10 samples per chunk, sample 45 gives d = 14, chunk 4
  // + 1 = 5 and k = 4 samples ahead of it.
  const std::uint32_t d = sample - entry->first_sample;
  const std::uint64_t chunk = std::uint64_t{entry->first_chunk} + d / entry->samples_per_chunk;
  const std::uint32_t k = d % entry->samples_per_chunk;
  // Chunk numbers start at 1, so 0 has no offset and the lookup below subtracts 1.
  if (chunk == 0 || chunk > table.chunk_offsets->size()) return std::nullopt;
  const std::uint64_t chunk_at = (*table.chunk_offsets)[static_cast<std::size_t>(chunk - 1)];
  if (table.sample_size != 0) {
    return std::pair{chunk_at + std::uint64_t{k} * table.sample_size, std::uint64_t{table.sample_size}};
  }
  // Covers the loop as well, since it looks at lower sample numbers than this one.
  if (sample > table.sample_sizes.size()) return std::nullopt;
  std::uint64_t before = 0;
  // Adds up the samples that precede this one in its chunk: 41 to 44 for sample 45 with k = 4.
  for (std::uint32_t s = sample - k; s < sample; ++s) before += table.sample_sizes[s - 1];
  return std::pair{chunk_at + before, std::uint64_t{table.sample_sizes[sample - 1]}};
}

// Binary search for the last entry that starts at or before the sample. The entries must be sorted
// by first_sample, which read_stbl ensures by refusing falling chunk numbers.
std::optional<StscEntry> stsc_entry_for_sample(const std::vector<StscEntry>& entries, std::uint32_t sample) {
  if (entries.empty() || sample == 0) return std::nullopt;
  std::size_t lo = 0, hi = entries.size();
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    // Keeps hi at the end or on an entry that starts after the sample. With starts 1 and 31,
    // sample 30 stays in the first entry and 31 moves to the second.
    if (entries[mid].first_sample <= sample) lo = mid;
    else hi = mid;
  }
  // Entry 0 is returned even if it starts after the sample, which is why sample_location compares
  // first_sample itself.
  return entries[lo];
}

}  // namespace ambrisa::raw
