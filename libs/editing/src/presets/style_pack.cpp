/*
 * Turns a JSON manifest built into the program into the list of styles it names, each an id with
 * the .cube file that goes with it. The text is a compile-time constant; the first call of
 * read_style_pack_manifest parses it, and later calls return the same list. The parser is a
 * separate function that takes any text, so it also works on a manifest other than the built-in
 * one. The two describe functions tell the JSON reader which keys go to which members.
 */
#include "ambrisa/editing/style_pack.hpp"

#include "ambrisa/json/json.hpp"

namespace ambrisa::editing {

// Only id and cubeFile are taken from a style entry. The entries also carry a name, a collection,
// tags and a default strength, which have no member listed here, so the record has to be lenient
// about them. Changing those values in the manifest does not change the list this code returns.
// Neither listed field has a default, so a new entry should give both.
inline const auto& describe(json::Tag<BuiltInStyle>) {
  using R = BuiltInStyle;
  // Created on the first call and shared afterwards. The return type is deduced from this object,
  // so the function has to be defined before the code that uses it.
  static const auto d =
      json::record<R>("BuiltInStyle", json::lenient, json::field("id", &R::id), json::field("cubeFile", &R::cube_file));
  // The reference stays valid after the call because d is static; a plain local would leave it
  // dangling.
  return d;
}

namespace {

// Exists only as the target of the parse: it mirrors the outer object of the manifest, and
// parse_style_pack_manifest moves the list out of it, so no caller sees this type.
struct StylePack {
  std::vector<BuiltInStyle> styles;
};
// Sits in the same unnamed namespace as StylePack so that argument-dependent lookup through
// json::Tag<StylePack> can find it; moved to another namespace, it would no longer be found that
// way. The outer keys schemaVersion and engineBuild are not listed, so they have no effect on the
// result.
inline const auto& describe(json::Tag<StylePack>) {
  static const auto d = json::record<StylePack>("StylePack", json::lenient, json::field("styles", &StylePack::styles));
  return d;
}

// The manifest of the pack. Display names, collections, tags and default
// strengths are the pack's; the LUT digests and upstream provenance come with
// the converted .cube resources.
constexpr std::string_view style_pack_manifest = R"json({
  "schemaVersion": 1,
  "engineBuild": "ambrisa-style-pack-20260923",
  "styles": [
    {"id": "fuji-astia-100f", "name": "Fuji Astia 100f", "collectionName": "Slide", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-astia-100f.cube"},
    {"id": "fuji-provia-100f", "name": "Fuji Provia 100f", "collectionName": "Slide", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-provia-100f.cube"},
    {"id": "fuji-velvia-50", "name": "Fuji Velvia 50", "collectionName": "Slide", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-velvia-50.cube"},
    {"id": "kodak-kodachrome-64", "name": "Kodak Kodachrome 64", "collectionName": "Slide", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-kodachrome-64.cube"},
    {"id": "kodak-portra-400", "name": "Kodak Portra 400", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-400.cube"},
    {"id": "kodak-tri-x-400", "name": "Kodak Tri X 400", "collectionName": "Black-and-white negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-tri-x-400.cube"},
    {"id": "ilford-hp5-plus-400", "name": "Ilford HP5 Plus 400", "collectionName": "Black-and-white negative", "tags": ["ilford"], "defaultStrength": 0.8, "cubeFile": "ilford-hp5-plus-400.cube"},
    {"id": "polaroid-664", "name": "Polaroid 664", "collectionName": "Instant", "tags": ["polaroid"], "defaultStrength": 0.8, "cubeFile": "polaroid-664.cube"},
    {"id": "agfa-ultra-color-100", "name": "Agfa Ultra Color 100", "collectionName": "Colour negative", "tags": ["agfa"], "defaultStrength": 0.8, "cubeFile": "agfa-ultra-color-100.cube"},
    {"id": "agfa-vista-200", "name": "Agfa Vista 200", "collectionName": "Colour negative", "tags": ["agfa"], "defaultStrength": 0.8, "cubeFile": "agfa-vista-200.cube"},
    {"id": "fuji-superia-200", "name": "Fuji Superia 200", "collectionName": "Colour negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-superia-200.cube"},
    {"id": "fuji-superia-800", "name": "Fuji Superia 800", "collectionName": "Colour negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-superia-800.cube"},
    {"id": "fuji-superia-reala-100", "name": "Fuji Superia Reala 100", "collectionName": "Colour negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-superia-reala-100.cube"},
    {"id": "fuji-400h", "name": "Fuji 400H", "collectionName": "Colour negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-400h.cube"},
    {"id": "kodak-portra-160-nc", "name": "Kodak Portra 160 NC", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-160-nc.cube"},
    {"id": "kodak-portra-160-vc", "name": "Kodak Portra 160 VC", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-160-vc.cube"},
    {"id": "kodak-portra-400-nc", "name": "Kodak Portra 400 NC", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-400-nc.cube"},
    {"id": "kodak-portra-400-vc", "name": "Kodak Portra 400 VC", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-400-vc.cube"},
    {"id": "kodak-portra-800", "name": "Kodak Portra 800", "collectionName": "Colour negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-portra-800.cube"},
    {"id": "lomo-redscale-100", "name": "Lomo Redscale 100", "collectionName": "Creative film", "tags": ["lomo"], "defaultStrength": 0.8, "cubeFile": "lomo-redscale-100.cube"},
    {"id": "fuji-provia-400f", "name": "Fuji Provia 400f", "collectionName": "Slide", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-provia-400f.cube"},
    {"id": "fuji-sensia-100", "name": "Fuji Sensia 100", "collectionName": "Slide", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-sensia-100.cube"},
    {"id": "kodak-ektachrome-e100-vs", "name": "Kodak Ektachrome E100 VS", "collectionName": "Slide", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-ektachrome-e100-vs.cube"},
    {"id": "kodak-elite-chrome-200", "name": "Kodak Elite Chrome 200", "collectionName": "Slide", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-elite-chrome-200.cube"},
    {"id": "kodak-kodachrome-25", "name": "Kodak Kodachrome 25", "collectionName": "Slide", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-kodachrome-25.cube"},
    {"id": "kodak-kodachrome-200", "name": "Kodak Kodachrome 200", "collectionName": "Slide", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-kodachrome-200.cube"},
    {"id": "fuji-neopan-acros-100", "name": "Fuji Neopan Acros 100", "collectionName": "Black-and-white negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-neopan-acros-100.cube"},
    {"id": "fuji-neopan-1600", "name": "Fuji Neopan 1600", "collectionName": "Black-and-white negative", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-neopan-1600.cube"},
    {"id": "ilford-delta-3200", "name": "Ilford Delta 3200", "collectionName": "Black-and-white negative", "tags": ["ilford"], "defaultStrength": 0.8, "cubeFile": "ilford-delta-3200.cube"},
    {"id": "kodak-tmax-100", "name": "Kodak TMAX 100", "collectionName": "Black-and-white negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-tmax-100.cube"},
    {"id": "kodak-tmax-3200", "name": "Kodak TMAX 3200", "collectionName": "Black-and-white negative", "tags": ["kodak"], "defaultStrength": 0.8, "cubeFile": "kodak-tmax-3200.cube"},
    {"id": "fuji-fp-100c", "name": "Fuji FP 100c", "collectionName": "Instant", "tags": ["fuji"], "defaultStrength": 0.8, "cubeFile": "fuji-fp-100c.cube"},
    {"id": "polaroid-669", "name": "Polaroid 669", "collectionName": "Instant", "tags": ["polaroid"], "defaultStrength": 0.8, "cubeFile": "polaroid-669.cube"},
    {"id": "polaroid-690", "name": "Polaroid 690", "collectionName": "Instant", "tags": ["polaroid"], "defaultStrength": 0.8, "cubeFile": "polaroid-690.cube"}
  ]
}
)json";

}  // namespace

// Returns the styles in manifest order. The ids are not compared with one another, so two entries
// with the same id both stay in the list.
std::vector<BuiltInStyle> parse_style_pack_manifest(std::string_view text) {
  auto pack = json::read_text<StylePack>(text);
  // The read error is dropped: text that cannot be read gives an empty list, the same answer as a
  // manifest whose styles array is empty. A caller that must tell the two apart cannot do so from
  // this result.
  if (!pack) return {};
  // pack is local and ends here, so its list is moved out instead of copied.
  return std::move(pack->styles);
}

// Hands out a reference to one shared list that lives until the program ends, so callers may keep
// it without copying. The list is const, since every caller sees the same object.
const std::vector<BuiltInStyle>& read_style_pack_manifest() {
  // The language runs this initialisation once, even when several threads make the first call
  // together. The outcome is kept either way: if the built-in text did not parse, the list would
  // stay empty for the rest of the run. An edit that breaks the JSON therefore shows up as no
  // styles, not as an error.
  static const std::vector<BuiltInStyle> styles = parse_style_pack_manifest(style_pack_manifest);
  return styles;
}

}  // namespace ambrisa::editing
