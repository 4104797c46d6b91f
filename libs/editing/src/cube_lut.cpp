/*
 * Turns .cube text into a colour table with an optional shaper ahead of it, and writes such a LUT
 * back as text. read_lut_file checks the path, picks a reader by extension, and hands text to
 * parse_cube_lut while images go to read_hald_clut. The parser makes one pass over the lines:
 * keywords set sizes and ranges first, then samples gather in one list that is cut into shaper and
 * table at the end. The writer puts out its rows in that same order. Failures come back as
 * CubeLutError values, whose kind separates bad content from a failed read.
 */
#include "ambrisa/editing/cube_lut.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>

#include "ambrisa/editing/managed_assets.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "hald_clut.hpp"

namespace ambrisa::editing {

namespace {

using Failure = std::unexpected<CubeLutError>;

// The result converts to any std::expected whose error is CubeLutError, so the parser,
// numbers_after and read_lut_file can all return it directly.
Failure invalid(std::string detail) { return Failure(CubeLutError{CubeLutError::Kind::invalid, std::move(detail)}); }

std::string at_line(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The words of a line, split at white space.
std::vector<std::string_view> words_of(std::string_view line) {
  // The views point into the caller's text and copy nothing, so they are valid only while that
  // text lives.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

std::optional<float> number_of(std::string_view word) {
  // std::from_chars does not accept a leading plus sign, so "+0.5" has to lose it here to read as
  // 0.5.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  float value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end check refuses trailing characters such as "1.0x". from_chars also reads "nan" and
  // "inf", which only the isfinite test turns away.
  if (error != std::errc{} || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Takes plain decimal digits only: "33" reads as 33, while "33.0", "-2", "+2" and an empty word
// give nullopt.
std::optional<std::uint32_t> integer_of(std::string_view word) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// One flag per keyword, used to refuse repeats. size_3d also decides whether samples may begin and
// whether the finished text is complete.
struct Keywords {
  bool title = false, size_3d = false, size_1d = false, domain_min = false, domain_max = false, range_3d = false,
       range_1d = false;
};

// N numbers after a keyword.
template <std::size_t N>
std::expected<std::array<float, N>, CubeLutError> numbers_after(const std::vector<std::string_view>& words,
                                                                std::size_t line) {
  std::array<float, N> values{};
  // The keyword itself is words[0], hence N + 1. "DOMAIN_MIN 0 0" has three words where four are
  // needed and is refused.
  if (words.size() != N + 1) {
    return invalid(at_line(line, std::string(words[0]) + " needs " + std::to_string(N) + " numbers"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = number_of(words[i + 1]);
    if (!value) return invalid(at_line(line, "'" + std::string(words[i + 1]) + "' is not a finite number"));
    values[i] = *value;
  }
  return values;
}

}  // namespace

std::string CubeLutError::text() const {
  return (kind == Kind::invalid ? "invalid .cube LUT: " : ".cube LUT read failed: ") + detail;
}

std::expected<ParsedCubeLut, CubeLutError> parse_cube_lut(std::string_view text) {
  // A UTF-8 byte order mark would otherwise become part of the first word and hide its keyword.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ParsedCubeLut lut;
  Keywords seen;
  std::uint32_t shaper_size = 0;
  std::vector<Float3> samples;
  std::uint64_t expected = 0;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // text. start then moves one past the end, and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto words = words_of(line);
    const char first = words[0].front();
    // Only the first character tells a keyword from a sample row. A row that begins with "nan" is
    // therefore reported as an unknown keyword.
    const bool keyword = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (!keyword) {
      if (words.size() != 3) return invalid(at_line(line_number, "a sample needs three numbers"));
      Float3 sample{};
      for (std::size_t i = 0; i < 3; ++i) {
        const auto value = number_of(words[i]);
        if (!value) return invalid(at_line(line_number, "'" + std::string(words[i]) + "' is not a finite number"));
        sample[i] = *value;
      }
      if (!seen.size_3d) return invalid(at_line(line_number, "samples come before LUT_3D_SIZE"));
      // Tested before the push, so the list never grows past the declared count, at most 65^3 +
      // 65536 = 340161 samples.
      if (samples.size() >= expected) {
        return invalid("the table holds more than the " + std::to_string(expected) + " samples its sizes give");
      }
      samples.push_back(sample);
      continue;
    }
    // Once a sample is stored no keyword may follow, so the sizes and the expected count can no
    // longer change under the samples already counted.
    if (!samples.empty()) return invalid(at_line(line_number, std::string(words[0]) + " comes after the samples"));
    const std::string_view name = words[0];
    auto once = [&](bool& flag) {
      const bool first_time = !flag;
      flag = true;
      return first_time;
    };
    bool fresh = true;
    if (name == "TITLE") {
      fresh = once(seen.title);
      std::string_view title = trim(line.substr(5));
      // Only a matching outer pair of quotes is removed. The size test keeps a title that is a
      // single quote character from counting as its own pair.
      if (title.size() >= 2 && title.front() == '"' && title.back() == '"') title = title.substr(1, title.size() - 2);
      lut.title = std::string(title);
    } else if (name == "LUT_3D_SIZE" || name == "LUT_1D_SIZE") {
      const bool lattice = name == "LUT_3D_SIZE";
      fresh = once(lattice ? seen.size_3d : seen.size_1d);
      const auto size = words.size() == 2 ? integer_of(words[1]) : std::nullopt;
      const std::uint32_t most = lattice ? 65 : 65536;
      // An unreadable value, a missing one and extra words all arrive here as nullopt and share
      // this message with sizes out of range.
      if (!size || *size < 2 || *size > most) {
        return invalid(
            at_line(line_number, std::string(name) + " must be an integer from 2 to " + std::to_string(most)));
      }
      (lattice ? lut.size : shaper_size) = *size;
    } else if (name == "DOMAIN_MIN" || name == "DOMAIN_MAX") {
      const bool low = name == "DOMAIN_MIN";
      fresh = once(low ? seen.domain_min : seen.domain_max);
      auto values = numbers_after<3>(words, line_number);
      if (!values) return std::unexpected(std::move(values.error()));
      (low ? lut.domain_min : lut.domain_max) = *values;
    } else if (name == "LUT_3D_INPUT_RANGE" || name == "LUT_1D_INPUT_RANGE") {
      const bool lattice = name == "LUT_3D_INPUT_RANGE";
      fresh = once(lattice ? seen.range_3d : seen.range_1d);
      auto values = numbers_after<2>(words, line_number);
      if (!values) return std::unexpected(std::move(values.error()));
      // Equal bounds are refused too, so an accepted range has a width above zero.
      if (!((*values)[0] < (*values)[1])) {
        return invalid(at_line(line_number, std::string(name) + " needs its minimum below its maximum"));
      }
      (lattice ? lut.input_range : lut.shaper_input_range) = *values;
    } else {
      return invalid(at_line(line_number, "unknown keyword " + std::string(name)));
    }
    // Repeats are reported after the branch has read its values, so a malformed second line gives
    // its own error first. The overwritten fields do no harm, since the LUT is dropped on return.
    if (!fresh) return invalid(at_line(line_number, std::string(name) + " is given twice"));
    // Worked out again after every keyword because the two sizes may come in either order.
    // LUT_3D_SIZE 33 gives 35937 samples, and LUT_1D_SIZE 1024 before or after it makes that
    // 36961.
    if (seen.size_3d) {
      // 65^3 + 65536 cannot overflow; the check keeps the count honest if the bounds grow.
      const std::uint64_t lattice = std::uint64_t{lut.size} * lut.size * lut.size;
      if (lattice > std::numeric_limits<std::uint64_t>::max() - shaper_size) return invalid("LUT size overflow");
      expected = lattice + shaper_size;
    }
  }
  if (!seen.size_3d) return invalid("the text has no LUT_3D_SIZE");
  // The bounds come on separate lines in any order, and one may be left at its default, so they
  // can be compared only after the whole text is read.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(lut.domain_min[i] < lut.domain_max[i]))
      return invalid("DOMAIN_MIN must be below DOMAIN_MAX on every channel");
  }
  // Only a shortfall can reach this point, as a surplus sample already ended the loop.
  if (samples.size() != expected) {
    return invalid("the table holds " + std::to_string(samples.size()) + " samples where " + std::to_string(expected) +
                   " are expected");
  }
  // The shaper's rows come first in the text. Without LUT_1D_SIZE shaper_size is 0, so the shaper
  // stays empty and every sample goes to the table.
  lut.shaper.assign(samples.begin(), samples.begin() + shaper_size);
  lut.table.assign(samples.begin() + shaper_size, samples.end());
  return lut;
}

std::expected<ParsedCubeLut, CubeLutError> read_lut_file(const std::filesystem::path& path) {
  const auto read_failure = [](std::string detail) {
    return Failure(CubeLutError{CubeLutError::Kind::read_failure, std::move(detail)});
  };
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return read_failure(error.message());
  if (!std::filesystem::is_regular_file(status)) return read_failure("the LUT path is not a regular file");
  std::string extension = path.extension().string();
  // Makes the extension match in any letter case, so "LOOK.CUBE" is accepted. The unsigned char
  // parameter matters because tolower is undefined for negative values.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool image = extension == ".png" || extension == ".tif" || extension == ".tiff";
  if (!image && extension != ".cube") return invalid("LUT file must be .cube or a PNG/TIFF HaldCLUT");
  const auto size = std::filesystem::file_size(path, error);
  if (error) return read_failure(error.message());
  if (image) {
    if (size < 1 || size > haldclut_file_limit) {
      return invalid("HaldCLUT image is empty or exceeds the 128 MiB file limit");
    }
    return read_hald_clut(path);
  }
  // Checked before anything is read. The same limit goes to the read below, since the file's size
  // may have changed in between.
  if (size > cube_lut_file_limit) return invalid("cube LUT exceeds the 16 MiB text limit");
  auto text = platform::read_file_with_limit(path, cube_lut_file_limit, "cube LUT");
  if (!text) return read_failure(text.error());
  return parse_cube_lut(*text);
}

namespace {

// A size, domain or range value in its shortest plain form ("1", "0.5", "-0.25").
void append_plain(std::string& out, float value) {
  // Fixed notation writes small and large floats without an exponent. The longest results, tiny
  // values with many zeros after the point, stay below 50 characters and fit.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  out.append(buffer, end);
}

// A sample value with exactly eight decimals.
void append_sample(std::string& out, float value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 8).ptr;
  out.append(buffer, end);
}

void append_line(std::string& out, std::string_view keyword, std::initializer_list<float> values) {
  out += keyword;
  for (const float value : values) {
    out += ' ';
    append_plain(out, value);
  }
  out += '\n';
}

void append_rows(std::string& out, const std::vector<Float3>& rows) {
  for (const Float3& row : rows) {
    append_sample(out, row[0]);
    out += ' ';
    append_sample(out, row[1]);
    out += ' ';
    append_sample(out, row[2]);
    out += '\n';
  }
}

}  // namespace

// Expects lut.size cubed rows in the table, because the sizes written here are what parse_cube_lut
// counts the rows against.
std::string write_cube_lut(const ParsedCubeLut& lut) {
  std::string out;
  // A row of values from 0 up to 10 takes 33 bytes: three numbers of ten characters such as
  // "0.50000000", two spaces and a newline. The 128 covers the header, and longer rows just make
  // the string grow.
  out.reserve((lut.table.size() + lut.shaper.size()) * 33 + 128);
  const bool shaped = !lut.shaper.empty();
  if (shaped) out += "LUT_1D_SIZE " + std::to_string(lut.shaper.size()) + "\n";
  out += "LUT_3D_SIZE " + std::to_string(lut.size) + "\n";
  append_line(out, "DOMAIN_MIN", {lut.domain_min[0], lut.domain_min[1], lut.domain_min[2]});
  append_line(out, "DOMAIN_MAX", {lut.domain_max[0], lut.domain_max[1], lut.domain_max[2]});
  // The ranges are kept whenever they differ from 0..1, so the text reads
  // back to the same LUT with or without a shaper.
  if (lut.input_range != Float2{0, 1}) append_line(out, "LUT_3D_INPUT_RANGE", {lut.input_range[0], lut.input_range[1]});
  if (shaped && lut.shaper_input_range != Float2{0, 1}) {
    append_line(out, "LUT_1D_INPUT_RANGE", {lut.shaper_input_range[0], lut.shaper_input_range[1]});
  }
  // Shaper rows must precede table rows, because the parser splits the list by position alone.
  append_rows(out, lut.shaper);
  append_rows(out, lut.table);
  return out;
}

}  // namespace ambrisa::editing
