/*
 * Helps to carry edit operations from one image to another. copy_selected_operations picks the
 * operations, and rebind_manual_masks points their hand-made masks at the target's source. Both
 * mask functions go through each_mask, which alone knows where each kind keeps its masks. The two
 * key functions build texts by which semantic masks and names can be compared.
 */
#include "ambrisa/editing/copy_settings.hpp"

#include <cmath>
#include <cwctype>
#include <locale>

#include "ambrisa/platform/utf8.hpp"
#include "../codecs.hpp"
#include "../records_json.hpp"

namespace ambrisa::editing {
namespace {

using namespace operations;

// The label is compared exactly, so changing this text would stop operations that already carry it
// from being recognised.
constexpr std::string_view constraint_label = "Lightroom XMP depth-range constraint";

// The neutral text is built once, on the first call. A field added to the adjustment's codec joins
// the comparison by itself.
bool is_default_adjustment(const ZevirAdjustment& adjustment) {
  // Written text compares every field exactly; a NaN is written as null and never matches.
  static const std::string neutral = json::write_text(ZevirAdjustment{});
  return json::write_text(adjustment) == neutral;
}

// The label alone is not enough: the operation must also have no inversion, plain combining and
// blending, and a neutral adjustment. One that has the label but also edits the image is copied
// like any other.
bool is_depth_constraint(const ZevirOperation& op) {
  const auto* d = std::get_if<DepthRangeLocal>(&op);
  return d && d->label && *d->label == constraint_label && !d->invert && d->combine == ZevirMaskCombineMode::replace &&
         d->blend_mode == ZevirBlendMode::normal && std::fabs(d->restoration_protection) <= 0.0001f &&
         is_default_adjustment(d->adjustment);
}

template <class Range>
bool constrained(const Range& r) {
  return r.spatial_mask && r.combine == ZevirMaskCombineMode::intersect && r.blend_mode == ZevirBlendMode::normal;
}

bool is_constrained_operation(const ZevirOperation& op) {
  if (const auto* r = std::get_if<RangeLocal>(&op)) return constrained(*r);
  if (const auto* r = std::get_if<ColorRangeLocal>(&op)) return constrained(*r);
  return false;
}

// A selection shorter than the operation list counts as unselected beyond its end.
bool flag(const std::vector<bool>& selected, std::size_t i) { return i < selected.size() && selected[i]; }

// Visits the mask references of an operation in their fixed order.
template <class Op, class Visit>
void each_mask(Op& op, Visit&& visit) {
  // Op may be const or not, so the same walk serves reading and rewriting. Kinds not named below
  // visit nothing; a new kind with a mask needs a branch here, or its masks are neither listed nor
  // rebound.
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, RestorationProtection> || std::is_same_v<K, Local> ||
                      std::is_same_v<K, PortraitRetouch> || std::is_same_v<K, AtmosphereLocal> ||
                      std::is_same_v<K, SkyReplacement>) {
          visit(kind.mask);
        } else if constexpr (std::is_same_v<K, RangeLocal> || std::is_same_v<K, ColorRangeLocal>) {
          if (kind.spatial_mask) visit(*kind.spatial_mask);
        } else if constexpr (std::is_same_v<K, Retouch>) {
          if (kind.target_mask) visit(*kind.target_mask);
        } else if constexpr (std::is_same_v<K, DepthRelight>) {
          // A filled mask stack takes precedence; the single mask is visited only when the stack
          // is empty.
          if (!kind.mask_stack.empty()) {
            for (auto& layer : kind.mask_stack) visit(layer.mask);
          } else if (kind.mask) {
            visit(*kind.mask);
          }
        }
      },
      op);
}

}  // namespace

// Keeps the list order. A selected depth constraint is left out and counted when the range
// operation right after it exists but is not selected. With constraint, range, global and only the
// first and last selected, the result is global alone and one dropped constraint. A constraint
// followed by anything else is copied.
CopiedOperations copy_selected_operations(const std::vector<ZevirOperation>& operation_list,
                                          const std::vector<bool>& selected) {
  CopiedOperations out;
  for (std::size_t i = 0; i < operation_list.size(); ++i) {
    if (!flag(selected, i)) continue;
    if (is_depth_constraint(operation_list[i]) && i + 1 < operation_list.size() &&
        is_constrained_operation(operation_list[i + 1]) && !flag(selected, i + 1)) {
      ++out.dropped_constraints;
      continue;
    }
    out.copied.push_back(operation_list[i]);
  }
  return out;
}

// The pointers lead into the given operation, so they hold only while it lives and its masks are
// not replaced.
std::vector<const ZevirMaskRef*> operation_mask_refs(const ZevirOperation& operation) {
  std::vector<const ZevirMaskRef*> refs;
  each_mask(operation, [&](const ZevirMaskRef& mask) { refs.push_back(&mask); });
  return refs;
}

// Works on a copy and leaves the original unchanged. An empty result means that nothing was
// rebound, because the operation has no masks or only semantic ones, which keep their source blob.
std::optional<ZevirOperation> rebind_manual_masks(const ZevirOperation& operation, std::string_view target_source_blob) {
  ZevirOperation copy = operation;
  bool rebound = false;
  each_mask(copy, [&](ZevirMaskRef& mask) {
    if (mask.semantic_kind) return;
    mask.source_blob = target_source_blob;
    rebound = true;
  });
  if (!rebound) return std::nullopt;
  return copy;
}

// Builds a JSON array of ten values in fixed order. JSON quoting keeps the values apart, so a
// comma inside a prompt cannot shift into the next field. Reordering the elements changes every
// key.
std::expected<std::string, std::string> semantic_mask_source_key(const ZevirMaskRef& m) {
  std::string out = "[";
  const auto element = [&](const auto& value) {
    if (out.size() > 1) out += ',';
    json::append_text(out, value);
  };
  element(m.mask_blob);
  element(m.source_blob);
  element(m.width);
  element(m.height);
  element(m.input_stage);
  element(m.transform);
  element(m.semantic_kind);
  element(m.semantic_part);
  element(m.model_profile);
  element(m.prompt);
  out += ']';
  return out;
}

// Reduces a name to its lower-case letters and digits, so "Zoom 24-70 MM" and "zoom 24-70mm" both
// give "zoom2470mm". A missing name, or one without letters or digits, gives no key, so two such
// names do not match through an empty text.
std::optional<std::string> name_match_key(const std::optional<std::string_view>& name) {
  if (!name) return std::nullopt;
  // Letters and digits of every script, lower-cased through the UTF-8 C locale's tables.
  static const std::locale utf8 = [] {
    // The locale constructor throws where the system lacks C.UTF-8. The classic locale then stands
    // in, and letters beyond ASCII may be left out of the key.
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
  std::string key;
  for (std::size_t at = 0; at < name->size();) {
    const auto point = platform::decode_utf8(*name, at);
    if (!point) {
      // Skips a single byte that does not decode and tries again at the next, so the loop moves on
      // and the rest of the name still counts.
      ++at;
      continue;
    }
    at += point->length;
    const auto c = static_cast<wchar_t>(point->value);
    if (!ctype.is(std::ctype_base::alnum, c)) continue;
    platform::append_utf8(key, static_cast<char32_t>(ctype.tolower(c)));
  }
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace ambrisa::editing
