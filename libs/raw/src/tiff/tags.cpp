/*
 * Turns the tag lists of tags.hpp into constant tables that map a number to its name. The compiler
 * checks the order of each table, which lets find use a binary search at run time. Both tag_name
 * and exif_tag_from_number go through find, so they agree on which numbers exist.
 */
#include "tags.hpp"

#include <algorithm>
#include <array>

namespace ambrisa::raw {

namespace {

struct TagName {
  std::uint16_t number;
  std::string_view name;
};

// The # operator makes the text from the identifier itself, so the printed name is the
// enumerator's spelling.
#define AMBRISA_RAW_TAG_ROW(name, number) TagName{number, #name},
constexpr TagName kCommon[] = {AMBRISA_RAW_TIFF_COMMON_TAGS(AMBRISA_RAW_TAG_ROW)};
constexpr TagName kExif[] = {AMBRISA_RAW_EXIF_TAGS(AMBRISA_RAW_TAG_ROW)};
constexpr TagName kOrf[] = {AMBRISA_RAW_ORF_MAKERNOTE_TAGS(AMBRISA_RAW_TAG_ROW)};
#undef AMBRISA_RAW_TAG_ROW

// The lists are by number and without repeats, so a lookup is a binary search.
template <std::size_t N>
constexpr bool strictly_by_number(const TagName (&table)[N]) {
  // Using >= refuses equal neighbours as well as falling ones, so a number listed twice stops the
  // build.
  for (std::size_t i = 1; i < N; ++i)
    if (table[i - 1].number >= table[i].number) return false;
  return true;
}
static_assert(strictly_by_number(kCommon) && strictly_by_number(kExif) && strictly_by_number(kOrf));

template <std::size_t N>
const TagName* find(const TagName (&table)[N], std::uint16_t number) {
  const TagName* end = table + N;
  // lower_bound gives the first row that is not smaller, which need not be a match: 260 in kCommon
  // lands on 262, and the equality test then turns it into null.
  const TagName* it = std::lower_bound(table, end, number, [](const TagName& t, std::uint16_t n) { return t.number < n; });
  return it != end && it->number == number ? it : nullptr;
}

// Every variant is in its table, so the search always succeeds.
template <std::size_t N, class Tag>
std::string_view name_of(const TagName (&table)[N], Tag tag) {
  const TagName* row = find(table, static_cast<std::uint16_t>(tag));
  return row ? row->name : std::string_view{};
}

}  // namespace

std::string_view tag_name(TiffCommonTag tag) { return name_of(kCommon, tag); }
std::string_view tag_name(ExifTag tag) { return name_of(kExif, tag); }
std::string_view tag_name(OrfMakernote tag) { return name_of(kOrf, tag); }

// The cast is made only once a row is found, so the result is a listed variant. Number 3, for
// example, has no row and gives nullopt.
std::optional<ExifTag> exif_tag_from_number(std::uint16_t number) {
  if (!find(kExif, number)) return std::nullopt;
  return static_cast<ExifTag>(number);
}

std::size_t tiff_common_tag_count() { return std::size(kCommon); }
std::size_t exif_tag_count() { return std::size(kExif); }
std::size_t orf_makernote_count() { return std::size(kOrf); }

RawDecodeError missing_tag_error(std::string_view vocabulary, std::string_view name) {
  return RawDecodeError::failed("Couldn't find tag " + std::string(vocabulary) + "::" + std::string(name));
}

}  // namespace ambrisa::raw
