/*
 * Gives typed, checked access to the value of a TIFF entry, which is a variant of lists, one per
 * field type. The numeric getters all run through convert_element, which answers nullopt instead
 * of a wrapped or invented number. The text getters build on first_string and the trimming
 * helpers, and get_data hands out bytes. Errors are made by small factories and become text when
 * they are passed on to a decoder.
 */
#include <cmath>
#include <limits>
#include <type_traits>

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

std::string TiffError::text() const {
  switch (kind) {
    case Kind::Overflow: return "Overflow error: " + message;
    case Kind::General: return "General error: " + message;
    case Kind::FormatMismatch: return "Format mismatch: " + message;
    case Kind::Io: return "I/O error: " + message;
  }
  // Reached only when no case matches the kind; the message then goes out without a prefix.
  return message;
}

TiffError tiff_general(std::string message) { return {TiffError::Kind::General, std::move(message)}; }
TiffError tiff_io(std::string message) { return {TiffError::Kind::Io, std::move(message)}; }
TiffError tiff_eof() { return tiff_io("failed to fill whole buffer"); }
RawDecodeError tiff_error_to_decoder_error(const TiffError& error) { return RawDecodeError::failed(error.text()); }

std::uint16_t TiffValue::type_code() const {
  if (const auto* u = std::get_if<TiffUnknown>(&v)) return u->type;
  // TIFF numbers its types from 1 (BYTE) to 12 (DOUBLE), so the variant must list its alternatives
  // in that order: SHORT has index 2 and gives 3. An unknown type carries its own code and must be
  // handled first.
  return static_cast<std::uint16_t>(v.index() + 1);
}

std::string TiffValue::type_name() const {
  // Indexed by the variant's index, so its order must follow the variant too. It has no name for
  // TiffUnknown, which has to return before the lookup.
  static constexpr const char* kNames[] = {"BYTE",  "ASCII",     "SHORT",     "LONG",  "RATIONAL", "SBYTE",
                                           "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
  if (const auto* u = std::get_if<TiffUnknown>(&v)) return "UNKNOWN (" + std::to_string(u->type) + ")";
  return kNames[v.index()];
}

std::size_t TiffValue::count() const {
  return std::visit(
      [](const auto& list) -> std::size_t {
        using T = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<T, TiffAscii>) {
          std::size_t n = 0;
          // TIFF counts the NUL that ends each string, so "ab" and "c" give 3 + 2 = 5.
          for (const auto& s : list.strings) n += s.size() + 1;
          return n;
        } else if constexpr (std::is_same_v<T, TiffUnknown>) {
          return list.bytes.size();
        } else {
          return list.size();
        }
      },
      v);
}

namespace {

// One element as a double when it is numeric, for the checked conversions below.
template <class Out>
std::optional<Out> convert_element(const TiffValue& value, std::size_t index) {
  // The visitor is compiled once per list type, and if constexpr keeps just the branch that fits
  // the element and the wanted result. Text and unknown types have no numeric reading and give
  // nullopt, as does an index past the end.
  return std::visit(
      [index](const auto& list) -> std::optional<Out> {
        using T = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<T, TiffAscii> || std::is_same_v<T, TiffUnknown>) {
          return std::nullopt;
        } else {
          if (index >= list.size()) return std::nullopt;
          using E = typename T::value_type;
          const E& e = list[index];
          if constexpr (std::is_same_v<E, Rational> || std::is_same_v<E, SRational>) {
            if constexpr (std::is_floating_point_v<Out>) {
              if (e.d == 0) return std::nullopt;
              return static_cast<Out>(static_cast<double>(e.n) / static_cast<double>(e.d));
            } else {
              // A zero denominator has no value, so it gives nullopt and not infinity.
              if (e.d == 0) return std::nullopt;
              double q = static_cast<double>(e.n) / static_cast<double>(e.d);
              // The range is tested before the fraction is cut off. For a 16-bit result 7/2 gives
              // 3, while 131071/2 is 65535.5 and gives nullopt, as does -1/2.
              if (!(q >= 0) || q > static_cast<double>(std::numeric_limits<Out>::max())) return std::nullopt;
              return static_cast<Out>(q);
            }
          } else if constexpr (std::is_same_v<E, std::byte>) {
            return static_cast<Out>(std::to_integer<std::uint8_t>(e));
          } else if constexpr (std::is_floating_point_v<E>) {
            if constexpr (std::is_floating_point_v<Out>) {
              return static_cast<Out>(e);
            } else {
              if (!std::isfinite(e) || e < 0 || e > static_cast<E>(std::numeric_limits<Out>::max())) return std::nullopt;
              return static_cast<Out>(e);
            }
          } else {
            if constexpr (std::is_floating_point_v<Out>) {
              return static_cast<Out>(e);
            } else {
              if constexpr (std::is_signed_v<E>) {
                // The sign must be tested before the cast below: -1 would become the largest
                // 64-bit number and pass the limit for a 64-bit result.
                if (e < 0) return std::nullopt;
              }
              // A LONG of 70000 asked for as 16 bits gives nullopt here, where a bare cast would
              // give 4464.
              if (static_cast<std::uint64_t>(e) > std::numeric_limits<Out>::max()) return std::nullopt;
              return static_cast<Out>(e);
            }
          }
        }
      },
      value.v);
}

}  // namespace

std::optional<std::uint64_t> TiffValue::get_u64(std::size_t index) const { return convert_element<std::uint64_t>(*this, index); }
std::optional<std::uint32_t> TiffValue::get_u32(std::size_t index) const { return convert_element<std::uint32_t>(*this, index); }
std::optional<std::uint16_t> TiffValue::get_u16(std::size_t index) const { return convert_element<std::uint16_t>(*this, index); }
std::optional<float> TiffValue::get_f32(std::size_t index) const { return convert_element<float>(*this, index); }

// Further strings of the entry are ignored, and the text is returned untrimmed; as_str is the
// variant that drops white space at the end.
std::optional<std::string> TiffValue::first_string() const {
  const auto* ascii = std::get_if<TiffAscii>(&v);
  if (!ascii || ascii->strings.empty()) return std::nullopt;
  return ascii->strings.front();
}

std::optional<std::string> TiffValue::as_str() const {
  auto s = first_string();
  if (!s) return std::nullopt;
  return trim_end_unicode(*s);
}

// Copies the bytes of BYTE, UNDEFINED, unknown and ASCII values. ASCII uses the plain field and
// not the split strings. Other types give an error, not a byte view of their numbers.
TiffResult<std::vector<std::uint8_t>> TiffValue::get_data() const {
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) return *b;
  if (const auto* u = std::get_if<std::vector<std::byte>>(&v)) {
    std::vector<std::uint8_t> out(u->size());
    for (std::size_t i = 0; i < u->size(); ++i) out[i] = std::to_integer<std::uint8_t>((*u)[i]);
    return out;
  }
  if (const auto* k = std::get_if<TiffUnknown>(&v)) return k->bytes;
  if (const auto* a = std::get_if<TiffAscii>(&v)) return a->plain;
  return std::unexpected(tiff_general("Unable to call get_data() on this value type"));
}

namespace {

// The white space of Unicode (ASCII tab to carriage return and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// as its UTF-8 forms.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The byte length of the white space the text ends (or starts) with, 0 when none.
std::size_t space_at(std::string_view text, bool at_end) {
  // No form in the table is the ending or beginning of another, so at most one can match and the
  // table's order does not matter.
  for (const auto space : kUnicodeSpaces) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Removes one whole space character per turn, never part of a UTF-8 sequence: "AB", a space and
// U+00A0 lose 2 bytes, then 1. A NUL is not in the table and stops the trimming.
std::string trim_end_unicode(std::string_view text) {
  while (const std::size_t n = space_at(text, true)) text.remove_suffix(n);
  return std::string(text);
}

// Text made of white space alone is used up by the first loop and comes back empty.
std::string trim_unicode(std::string_view text) {
  while (const std::size_t n = space_at(text, false)) text.remove_prefix(n);
  return trim_end_unicode(text);
}

}  // namespace ambrisa::raw
