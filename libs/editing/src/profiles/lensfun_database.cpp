/*
 * Turns Lensfun XML into a LensfunDatabase and computes correction terms for one lens at a given
 * focal length, aperture and distance. Parsing first checks the form of the whole document, then
 * reads lenses, mounts and cameras, and the first error ends it with a message. Computing starts
 * from a parsed lens: its calibrations are flattened into lists of valid terms, distortion and TCA
 * are interpolated along focal length, and vignetting is blended over focal length, aperture and
 * distance. No state is kept between calls, and the parsed result owns its strings, so it outlives
 * the XML.
 */
#include "ambrisa/editing/lensfun_database.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include <pugixml.hpp>

#include "ambrisa/editing/profile_registry.hpp"
#include "ambrisa/json/source.hpp"

namespace ambrisa::editing {
namespace {

using Failure = std::unexpected<std::string>;

// The text as a quoted literal, quotes, backslashes and control characters
// escaped as the readers' messages show strings.
std::string quoted(std::string_view text) {
  // Cut off by length alone, so describe_string must keep starting its result with exactly this
  // prefix, or the quoted text loses its first characters.
  constexpr std::string_view kind = "string ";
  return json::describe_string(text).substr(kind.size());
}

// Lowers the case of a only, so b must already be lower case, as the literals passed by
// decimal_syntax are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The decimal float syntax: a sign, then "inf", "infinity", "nan" (any case)
// or digits with an optional fraction and exponent.
bool decimal_syntax(std::string_view t) {
  // One sign is taken off; in "+-1" the second sign is then no digit and the text is refused.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity") || ascii_iequals(t, "nan")) return true;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "e3" fail with a count of 0.
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  // Once an exponent letter is seen it needs at least one digit: "1e-3" passes, "1e" and "1e+" do
  // not.
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Refuses whatever is left over, such as a trailing space or the "x10" of "0x10", a hexadecimal
  // form that strtof would take.
  return i == t.size();
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Keeps an absent attribute (nullopt) apart from an empty one (an empty view). The view points
// into the document's memory, so it must not outlive the document.
std::optional<std::string_view> attribute(const pugi::xml_node& node, const char* name) {
  const auto a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

// An element without text still adds an empty string, so the list has one entry per matching
// child, in document order.
std::vector<std::string> texts(const pugi::xml_node& node, const char* name) {
  std::vector<std::string> out;
  for (const auto& child : node.children(name)) out.emplace_back(child.child_value());
  return out;
}

// A child element that may appear once.
std::expected<std::optional<pugi::xml_node>, std::string> single(const pugi::xml_node& node, const char* name) {
  const auto first = node.child(name);
  if (!first) return std::optional<pugi::xml_node>{};
  // Finds a later sibling of that name even when other elements stand between the two.
  if (first.next_sibling(name)) return Failure("duplicate field `" + std::string(name) + "`");
  return std::optional<pugi::xml_node>(first);
}

// Absent text is a valid empty result, while text that is present but empty or malformed is an
// error. Callers therefore test the outer value for failure and the inner one for absence.
std::expected<std::optional<float>, std::string> optional_number(const std::optional<std::string_view>& text) {
  if (!text) return std::optional<float>{};
  auto value = read_lensfun_number(*text);
  if (!value) return Failure(value.error());
  return std::optional<float>(*value);
}

std::expected<std::optional<float>, std::string> optional_text_number(const pugi::xml_node& node, const char* name) {
  auto child = single(node, name);
  if (!child) return Failure(child.error());
  // An absent element yields no number, but an empty one goes on as "" and fails in
  // read_lensfun_number.
  if (!*child) return std::optional<float>{};
  return optional_number(std::string_view((*child)->child_value()));
}

// An element without any of the three attributes still gives a range, with its members unset; an
// absent element gives no range.
std::expected<std::optional<LensfunRange>, std::string> range(const pugi::xml_node& lens, const char* name) {
  auto child = single(lens, name);
  if (!child) return Failure(child.error());
  if (!*child) return std::optional<LensfunRange>{};
  LensfunRange out;
  // Pairs each attribute name with the member it fills. The order also decides which bad number is
  // reported first.
  for (auto [key, member] : {std::pair{"min", &LensfunRange::min}, std::pair{"max", &LensfunRange::max},
                             std::pair{"value", &LensfunRange::value}}) {
    auto value = optional_number(attribute(**child, key));
    if (!value) return Failure(value.error());
    out.*member = *value;
  }
  return std::optional<LensfunRange>(out);
}

// The attributes an element must carry, checked before any number is read.
constexpr std::initializer_list<const char*> distortion_required = {"model", "focal"};
// check_form holds pointers to these lists, so they need static lifetime, which namespace scope
// gives them.
constexpr std::initializer_list<const char*> tca_required = {"model", "focal"};
constexpr std::initializer_list<const char*> vignetting_required = {"model",    "focal", "aperture", "distance",
                                                                    "k1",       "k2",    "k3"};

// The names offered in the error for an unknown element. A new term kind needs an entry here, a
// branch in check_form and a branch in split_calibration.
constexpr std::string_view calibration_terms[] = {"distortion", "tca", "vignetting"};

// Elements of a calibration that carry no correction term of ours: Lensfun
// writes the real focal length of some zoom lenses beside their terms.
bool term_free_calibration_element(std::string_view name) { return name == "real-focal-length"; }

// The whole document's form: required attributes and the kinds of calibration elements.
std::optional<std::string> check_form(const pugi::xml_node& root) {
  // Tests presence alone, so an empty version passes and is stored as an empty string.
  if (!root.attribute("version")) return missing("@version");
  for (const auto& lens : root.children("lens")) {
    for (const auto& calibration : lens.children("calibration")) {
      for (const auto& term : calibration.children()) {
        // Text between the elements is a child node too and has no attributes to check.
        if (term.type() != pugi::node_element) continue;
        const std::string_view name = term.name();
        const std::initializer_list<const char*>* required = nullptr;
        if (name == "distortion") required = &distortion_required;
        else if (name == "tca") required = &tca_required;
        else if (name == "vignetting") required = &vignetting_required;
        else if (term_free_calibration_element(name)) continue;
        else return json::unknown_variant(name, calibration_terms);
        for (const char* key : *required) {
          // An attribute with an empty value passes here. For a numeric one the failure comes
          // later, when the number is read; an empty model is accepted.
          if (!term.attribute(key)) return missing("@" + std::string(key));
        }
      }
    }
  }
  return std::nullopt;
}

// Coefficients of a term: a known model takes its own attributes (absent
// ones count as 0); any other model takes the present ones of `all`.
std::expected<std::vector<float>, std::string> coefficients(
    const pugi::xml_node& term, std::initializer_list<std::pair<std::string_view, std::vector<const char*>>> models,
    std::initializer_list<const char*> all) {
  const std::string_view model = term.attribute("model").value();
  std::vector<float> out;
  // The key order fixes the meaning of each position in the result. A poly5 term with just
  // k2="0.01" gives {0, 0.01}, so k2 stays in second place.
  for (const auto& [name, keys] : models) {
    if (model != name) continue;
    for (const char* key : keys) {
      auto value = optional_number(attribute(term, key));
      if (!value) return Failure(value.error());
      out.push_back(value->value_or(0.0f));
    }
    return out;
  }
  // No zeros are filled in for an unlisted model, so two terms of the same model can differ in
  // length; interpolate_by_focal compares the lengths for that reason.
  for (const char* key : all) {
    auto value = optional_number(attribute(term, key));
    if (!value) return Failure(value.error());
    if (*value) out.push_back(**value);
  }
  return out;
}

// Relies on check_form having passed: the required attributes are read without testing for them,
// and elements with other names are skipped in silence. Coefficients are read before the focal
// length, so a bad coefficient is the one reported when both are wrong.
std::expected<LensfunCalibration, std::string> split_calibration(const pugi::xml_node& calibration) {
  LensfunCalibration out;
  for (const auto& term : calibration.children()) {
    if (term.type() != pugi::node_element) continue;
    const std::string_view name = term.name();
    const std::string model = term.attribute("model").value();
    if (name == "distortion") {
      auto k = coefficients(term, {{"ptlens", {"a", "b", "c"}}, {"poly3", {"k1"}}, {"poly5", {"k1", "k2"}}},
                            {"k1", "k2", "a", "b", "c"});
      if (!k) return Failure(k.error());
      auto focal = read_lensfun_number(term.attribute("focal").value());
      if (!focal) return Failure(focal.error());
      out.distortion.push_back({model, *focal, std::move(*k)});
    } else if (name == "tca") {
      auto k = coefficients(term, {{"linear", {"kr", "kb"}}, {"poly3", {"vr", "vb", "cr", "cb", "br", "bb"}}},
                            {"kr", "kb", "vr", "vb", "cr", "cb", "br", "bb"});
      if (!k) return Failure(k.error());
      auto focal = read_lensfun_number(term.attribute("focal").value());
      if (!focal) return Failure(focal.error());
      out.tca.push_back({model, *focal, std::move(*k)});
    } else if (name == "vignetting") {
      // Filled in the order of the key list below, and the indexes in the push_back depend on that
      // order: 0 to 2 are focal, aperture and distance, 3 to 5 are k1 to k3.
      float values[6];
      int i = 0;
      for (const char* key : {"focal", "aperture", "distance", "k1", "k2", "k3"}) {
        auto value = read_lensfun_number(term.attribute(key).value());
        if (!value) return Failure(value.error());
        values[i++] = *value;
      }
      out.vignetting.push_back({model, values[0], values[1], values[2], {values[3], values[4], values[5]}});
    }
  }
  return out;
}

// Copies the terms that pass the check out of every calibration of the lens, with kind choosing
// which list to walk. Document order is kept, and the interpolation depends on it because the
// earlier term wins a tie.
template <class Term>
std::vector<Term> usable(const LensfunLens& lens, std::vector<Term> LensfunCalibration::*kind, bool (*valid)(const Term&)) {
  std::vector<Term> out;
  for (const auto& calibration : lens.calibrations) {
    for (const auto& term : calibration.*kind) {
      if (valid(term)) out.push_back(term);
    }
  }
  return out;
}

// Distortion and TCA for focal length f: an exact term, else the closest
// bracketing pair of one model and length interpolated, else the nearest term.
template <class Term>
std::optional<Term> interpolate_by_focal(const std::vector<Term>& terms, float f) {
  if (terms.empty()) return std::nullopt;
  for (const auto& term : terms) {
    // An exact hit skips the arithmetic and returns the stored coefficients unchanged; with
    // duplicates the first one wins.
    if (term.focal == f) return term;
  }
  const Term* lo = nullptr;
  const Term* hi = nullptr;
  // Has no meaning until lo is set, which is why the loop tests lo before comparing spans.
  float best = 0;
  for (const auto& a : terms) {
    if (!(a.focal < f)) continue;
    for (const auto& b : terms) {
      // Coefficients of different models or lengths do not correspond position by position, so
      // such a pair cannot be blended.
      if (!(f < b.focal) || a.model != b.model || a.coefficients.size() != b.coefficients.size()) continue;
      const float span = b.focal - a.focal;
      // Keeps the narrowest pair around f. With terms of one model at 24, 28, 50 and 70 and f =
      // 35, the pair is 28 and 50 with a span of 22.
      if (!lo || span < best) {
        lo = &a;
        hi = &b;
        best = span;
      }
    }
  }
  if (lo) {
    // The span is above zero because lo lies strictly below f and hi strictly above it. For 28, 50
    // and f = 35, t is 7/22, about 0.32, so the result leans towards the 28 term.
    const float t = std::clamp((f - lo->focal) / best, 0.0f, 1.0f);
    Term out{lo->model, f, {}};
    for (std::size_t i = 0; i < lo->coefficients.size(); ++i) {
      out.coefficients.push_back(lo->coefficients[i] + (hi->coefficients[i] - lo->coefficients[i]) * t);
    }
    return out;
  }
  // Reached when f lies outside the terms or no two matching terms surround it. The term is
  // returned with its own focal length, not f, and the earlier one wins a tie.
  const Term* nearest = &terms.front();
  for (const auto& term : terms) {
    if (std::fabs(term.focal - f) < std::fabs(nearest->focal - f)) nearest = &term;
  }
  return *nearest;
}

// The floor keeps zero and negative distances out of the logarithm, so the result for them is -2.
float log_distance(float distance) { return std::log10(std::max(distance, 0.01f)); }

// Weights each sample by the inverse square of its distance from the request, after scaling the
// three axes to comparable size. Nearby samples dominate, but every sample contributes.
std::optional<ZevirLensfunVignetting> interpolate_vignetting(const std::vector<ZevirLensfunVignetting>& terms, float f,
                                                             float a, float d) {
  if (terms.empty()) return std::nullopt;
  for (const auto& term : terms) {
    if (term.focal == f && term.aperture == a && term.distance == d) return term;
  }
  // Gives the spread of one axis over the samples, and never less than 1, so a narrow axis is not
  // stretched and a constant one does not divide by zero. Focal lengths 24 to 70 give 46;
  // apertures 2.8 to 3.5 give 1.
  const auto divisor = [&](auto value_of) {
    float lo = value_of(terms.front());
    float hi = lo;
    for (const auto& term : terms) {
      lo = std::min(lo, value_of(term));
      hi = std::max(hi, value_of(term));
    }
    const float span = hi - lo;
    return std::isfinite(span) && span > 1 ? span : 1.0f;
  };
  const float focal_div = divisor([](const ZevirLensfunVignetting& t) { return t.focal; });
  const float aperture_div = divisor([](const ZevirLensfunVignetting& t) { return t.aperture; });
  // Measured in powers of ten: distances from 1 to 1000 give a divisor of 3.
  const float distance_div = divisor([](const ZevirLensfunVignetting& t) { return log_distance(t.distance); });
  const float q = log_distance(d);
  double sums[3] = {0, 0, 0};
  double total = 0;
  for (const auto& term : terms) {
    const float dl = (log_distance(term.distance) - q) / distance_div;
    const float da = (term.aperture - a) / aperture_div;
    const float df = (term.focal - f) / focal_div;
    const double square = static_cast<double>(dl) * dl + static_cast<double>(da) * da + static_cast<double>(df) * df;
    // A sample practically at the requested point is returned as it is, which also keeps the
    // division below away from zero.
    if (square <= 2.220446049250313e-16) return term;
    const double weight = 1.0 / square;
    // Samples at squares 1 and 4 weigh 1 and 0.25; with k1 values 0.2 and 0.4 the sum is 0.3, and
    // dividing by 1.25 gives 0.24.
    for (int i = 0; i < 3; ++i) sums[i] += weight * term.coefficients[i];
    total += weight;
  }
  // If every square overflowed to infinity the weights are all 0, and there is nothing to divide
  // by.
  if (!std::isfinite(total) || !(total > 0)) return std::nullopt;
  // The blend carries the requested focal length, aperture and distance, unlike the early returns
  // above, which keep those of the sample.
  return ZevirLensfunVignetting{"pa", f, a, d,
                                {static_cast<float>(sums[0] / total), static_cast<float>(sums[1] / total),
                                 static_cast<float>(sums[2] / total)}};
}

}  // namespace

std::expected<float, std::string> read_lensfun_number(std::string_view text) {
  if (text.empty()) return Failure("invalid Lensfun numeric value \"\": cannot parse float from empty string");
  // The check comes before strtof because strtof stops quietly at the first character it cannot
  // use and also skips leading spaces.
  if (!decimal_syntax(text)) return Failure("invalid Lensfun numeric value " + quoted(text) + ": invalid float literal");
  // strtof rounds the decimal straight to the nearest float (infinity beyond its range).
  const std::string copy(text);
  const float value = std::strtof(copy.c_str(), nullptr);
  // "inf" and "nan" pass the syntax check and are refused here, as is "1e39", which is beyond the
  // range of float.
  if (!std::isfinite(value)) return Failure("non-finite Lensfun numeric value " + quoted(text));
  return value;
}

std::expected<LensfunDatabase, std::string> parse_lensfun_database(std::string_view xml) {
  pugi::xml_document document;
  const auto loaded = document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!loaded) {
    return Failure("Lensfun XML is not well-formed: " + std::string(loaded.description()) + " at offset " +
                   std::to_string(loaded.offset));
  }
  const pugi::xml_node root = document.document_element();
  if (!root) return Failure("Lensfun XML is not well-formed: no root element");
  // Must run before the loops below, which take the required attributes for granted. It also means
  // a missing attribute in the last lens is reported ahead of a bad number in the first.
  if (auto form = check_form(root)) return Failure(*form);

  LensfunDatabase db;
  db.version = root.attribute("version").value();
  for (const auto& node : root.children("lens")) {
    LensfunLens lens;
    lens.makers = texts(node, "maker");
    lens.models = texts(node, "model");
    auto crop = optional_text_number(node, "cropfactor");
    if (!crop) return Failure(crop.error());
    lens.crop_factor = *crop;
    auto focal = range(node, "focal");
    if (!focal) return Failure(focal.error());
    lens.focal = *focal;
    auto aperture = range(node, "aperture");
    if (!aperture) return Failure(aperture.error());
    lens.aperture = *aperture;
    for (const auto& calibration : node.children("calibration")) {
      auto split = split_calibration(calibration);
      if (!split) return Failure(split.error());
      lens.calibrations.push_back(std::move(*split));
    }
    db.lenses.push_back(std::move(lens));
  }
  for (const auto& node : root.children("mount")) {
    auto names = texts(node, "name");
    if (names.empty()) return Failure("Lensfun mount is missing a name");
    // The first name stands alone and the rest form a list: names A, B and C give A and {B, C}.
    // The emptiness check above is what makes front() and begin() + 1 valid.
    LensfunMount mount{names.front(), {names.begin() + 1, names.end()}, texts(node, "compat")};
    db.mounts.push_back(std::move(mount));
  }
  for (const auto& node : root.children("camera")) {
    LensfunCamera camera;
    auto crop = optional_text_number(node, "cropfactor");
    if (!crop) return Failure(crop.error());
    camera.crop_factor = *crop;
    camera.makers = texts(node, "maker");
    camera.models = texts(node, "model");
    auto mount = single(node, "mount");
    if (!mount) return Failure(mount.error());
    if (*mount) camera.mount = (*mount)->child_value();
    db.cameras.push_back(std::move(camera));
  }
  return db;
}

std::vector<ZevirLensfunDistortion> usable_lensfun_distortions(const LensfunLens& lens) {
  return usable(lens, &LensfunCalibration::distortion, &is_valid_lensfun_distortion);
}
std::vector<ZevirLensfunTca> usable_lensfun_tcas(const LensfunLens& lens) {
  return usable(lens, &LensfunCalibration::tca, &is_valid_lensfun_tca);
}
std::vector<ZevirLensfunVignetting> usable_lensfun_vignettings(const LensfunLens& lens) {
  return usable(lens, &LensfunCalibration::vignetting, &is_valid_lensfun_vignetting);
}

// Non-finite input gives no correction at all. Otherwise a correction is returned even if its
// three parts are all empty, so the caller must test them; crop factor and provenance are also
// left for the caller to fill in.
std::optional<ZevirLensfunCorrection> interpolate_lensfun_calibration(const LensfunLens& lens, float focal_mm,
                                                                      float aperture, float distance) {
  if (!std::isfinite(focal_mm) || !std::isfinite(aperture) || !std::isfinite(distance)) return std::nullopt;
  ZevirLensfunCorrection out;
  out.distortion = interpolate_by_focal(usable_lensfun_distortions(lens), focal_mm);
  out.tca = interpolate_by_focal(usable_lensfun_tcas(lens), focal_mm);
  out.vignetting = interpolate_vignetting(usable_lensfun_vignettings(lens), focal_mm, aperture, distance);
  return out;
}

}  // namespace ambrisa::editing
