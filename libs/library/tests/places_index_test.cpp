// The places dataset: loading rules, the tree's shape and nearest-place queries.
#include "ambrisa/library/places_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "ambrisa/platform/sha256.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

// Supplies the matching digest, so a failure seen through this helper comes from the content and
// not from the digest check.
std::expected<PlaceIndex, std::string> load(const std::string& json) {
  return load_place_index(json, platform::sha256_hex(json));
}

// The defaults form a valid record, which lets each case spoil one field at a time. Coordinates
// are written with six decimals, so 90.000001 stays out of range, while a smaller excess would be
// rounded to 90 and load.
std::string place(std::uint64_t id, double latitude, double longitude, const std::string& name = "Town",
                  const std::string& country = "FR", const std::string& admin1 = "Region") {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"countryCode\":\"" + country +
         "\",\"admin1\":\"" + admin1 + "\",\"latitude\":" + std::to_string(latitude) +
         ",\"longitude\":" + std::to_string(longitude) + "}";
}

TEST(PlacesIndex, LoadingRules) {
  const std::string good = "[" + place(1, 48.85, 2.35) + "]";
  // The same digest in capitals must be refused, so the comparison is exact and expects lowercase
  // hex.
  std::string upper = platform::sha256_hex(good);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(load_place_index(good, upper).error(), "place dataset SHA-256 mismatch");
  EXPECT_EQ(load_place_index(good, std::string(64, '0')).error(), "place dataset SHA-256 mismatch");

  struct Case {
    std::string json, error;
  };
  // Taken together, the country cases demand exactly two capital letters: lowercase, a third
  // letter and a digit are each refused. Id 0 and a name of blanks are refused as well. A repeated
  // id fails even when the coordinates differ.
  for (const Case& c : {
           Case{"[]", "empty place dataset"},
           Case{"[" + place(1, 1, 1) + "," + place(1, 2, 2) + "]", "invalid or duplicate place record"},
           Case{"[" + place(0, 1, 1) + "]", "invalid or duplicate place record"},
           Case{"[" + place(1, 1, 1, "   ") + "]", "invalid or duplicate place record"},
           Case{"[" + place(1, 1, 1, "Town", "us") + "]", "invalid or duplicate place record"},
           Case{"[" + place(1, 1, 1, "Town", "USA") + "]", "invalid or duplicate place record"},
           Case{"[" + place(1, 1, 1, "Town", "U1") + "]", "invalid or duplicate place record"},
           Case{"[" + place(1, 90.000001, 0) + "]", "invalid place coordinates"},
           Case{"[" + place(1, 0, -180.5) + "]", "invalid place coordinates"},
       }) {
    SCOPED_TRACE(c.json);
    auto loaded = load(c.json);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
  // The JSON reader's own words for what is not a dataset.
  for (const std::string& bad : std::vector<std::string>{"not json", "{}", "[[1,\"A\",\"FR\",\"\",1]]", "[" + place(1, 1, 1) + "] x",
                                "[{\"id\":-1,\"name\":\"A\",\"countryCode\":\"FR\",\"admin1\":\"\",\"latitude\":1,"
                                "\"longitude\":1}]"}) {
    auto loaded = load(bad);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_FALSE(loaded.error().empty());
    // These inputs must fail while being parsed, before the record rules run. The id of -1 belongs
    // here because ids are unsigned, so it is not reported as a bad record.
    EXPECT_NE(loaded.error(), "invalid or duplicate place record") << bad;
  }
  // A record may also be written as an array, but it then needs all six values; this one has five.
  EXPECT_NE(load("[[1,\"A\",\"FR\",\"\",1]]").error().find("struct Place with 6 elements"), std::string::npos);

  // Edges that load: the poles and the date line, an empty admin1, the array form.
  auto edges = load("[" + place(1, 90, -180, "Pole", "AQ", "") + ",[2,\" Spaced \",\"NZ\",\"\",-41.3,174.8]]");
  // Exactly 90 and -180 are accepted, so the coordinate limits are inclusive.
  ASSERT_TRUE(edges) << edges.error();
  EXPECT_EQ(edges->dataset_sha256.size(), 64u);
  auto spaced = nearest_place(*edges, -41, 175);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->place.name, " Spaced ");  // stored as written
}

TEST(PlacesIndex, TreeShape) {
  std::vector<PlaceEntry> on_one_x;
  // All three points have x = 0.5, so the first split cannot order them by position. They are
  // added as 7, 3, 5 to show that input order has no influence.
  for (std::uint64_t id : {7, 3, 5}) on_one_x.push_back({Place{id, "P", "FR", "", 0, 0}, 0.5, 0.1 * id, 0.2});
  auto root = build_place_tree(on_one_x, 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entry.place.id, 5u);  // equal x: ordered by id, the middle one
  EXPECT_EQ(root->axis, 0);
  // The ids sort to 3, 5, 7. The middle one becomes the root and the others its children, which
  // split on the next axis.
  EXPECT_EQ(root->left->entry.place.id, 3u);
  EXPECT_EQ(root->left->axis, 1);
  EXPECT_EQ(root->right->entry.place.id, 7u);

  auto single = load("[" + place(9, 10, 10) + "]");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->root->axis, 0);
  EXPECT_FALSE(single->root->left || single->root->right);
  // With one place in the index, every valid query returns it, however far away; there is no
  // distance limit.
  for (auto [lat, lon] : {std::pair{-90.0, 180.0}, std::pair{0.0, 0.0}, std::pair{45.0, -100.0}}) {
    EXPECT_EQ(nearest_place(*single, lat, lon)->place.id, 9u);
  }
  // No entries give an empty tree rather than an error. Refusing an empty dataset is left to the
  // loader.
  EXPECT_FALSE(build_place_tree({}, 0));
}

TEST(PlacesIndex, NearestPlaceMatchesAFullScan) {
  std::string json = "[";
  std::vector<Place> places;
  // A grid of places every 7 degrees, and two at the same spot.
  std::uint64_t id = 100;
  // 25 latitudes times 51 longitudes give 1275 places. The grid is regular, so queries can be
  // equally near to several of them.
  for (int lat = -84; lat <= 84; lat += 7) {
    for (int lon = -175; lon <= 175; lon += 7) {
      places.push_back({id++, "P", "FR", "", static_cast<double>(lat), static_cast<double>(lon)});
    }
  }
  // The larger id is added first, so the tie checked at the end cannot be won by position in the
  // list.
  places.push_back({2, "Twin", "FR", "", 10.5, 20.5});
  places.push_back({1, "Twin", "FR", "", 10.5, 20.5});
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i) json += ",";
    json += place(places[i].id, places[i].latitude, places[i].longitude);
  }
  json += "]";
  auto index = load(json);
  ASSERT_TRUE(index) << index.error();
  auto great_circle = [](double la1, double lo1, double la2, double lo2) {
    const double r = 0.017453292519943295;
    // The factor converts degrees to radians. The clamp matters when both points coincide:
    // rounding can push the cosine slightly above 1, and acos would then return NaN.
    return std::acos(std::clamp(std::sin(la1 * r) * std::sin(la2 * r) +
                                    std::cos(la1 * r) * std::cos(la2 * r) * std::cos((lo1 - lo2) * r),
                                -1.0, 1.0));
  };
  for (int q = 0; q < 400; ++q) {
    // Spreads the queries over the globe without random numbers, so a failure can be repeated. For
    // q = 5 the product 188.85 leaves 9.85 after 179 is taken off, which gives latitude -79.65.
    const double lat = -89.5 + std::fmod(q * 37.77, 179.0);
    const double lon = -179.5 + std::fmod(q * 91.31, 359.0);
    auto found = nearest_place(*index, lat, lon);
    ASSERT_TRUE(found);
    // Any start value above pi works, since no angle between two points on a sphere is larger.
    double best = 10;
    for (const Place& p : places) best = std::min(best, great_circle(lat, lon, p.latitude, p.longitude));
    // Distances are compared instead of ids, because another place may be equally near and just as
    // correct. The tolerance allows for rounding in the two ways of computing.
    EXPECT_NEAR(great_circle(lat, lon, found->place.latitude, found->place.longitude), best, 1e-9) << lat << "," << lon;
  }
  EXPECT_EQ(nearest_place(*index, 10.5, 20.5)->place.id, 1u);  // equally near: the smaller id

  // Across the date line.
  auto line = load("[" + place(1, 30, -179.9) + "," + place(2, 30, 170) + "]");
  ASSERT_TRUE(line);
  // From 179.9 to -179.9 is only 0.2 degrees across the date line, against 9.9 degrees to place 2.
  // Subtracting longitudes directly would give 359.8 and pick the wrong one.
  EXPECT_EQ(nearest_place(*line, 30, 179.9)->place.id, 1u);
  // Unusable queries find nothing.
  for (auto [lat, lon] : {std::pair{91.0, 0.0}, std::pair{0.0, std::nan("")}, std::pair{0.0, 180.5},
                          std::pair{std::numeric_limits<double>::infinity(), 0.0}}) {
    // NaN makes every ordered comparison false, so a range check that only looks for values
    // outside the limits would let it through.
    EXPECT_FALSE(nearest_place(*line, lat, lon));
  }
}

TEST(PlacesIndex, ConfiguredByTheEnvironment) {
  testing::TempDir dir;
  const std::string json = "[" + place(1, 1, 1) + "]";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(dir.path() / "places.json") << json;
  // Stands in for the real environment. The returned function keeps its own copy of the map, so it
  // stays valid after the argument is gone, and a name that is not in the map reads as unset.
  auto env_of = [](std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // With neither variable set, places are simply off: the call succeeds and holds no index.
  // Setting only one of the two is an error.
  EXPECT_FALSE(load_configured_place_index(env_of({})).value());
  EXPECT_EQ(load_configured_place_index(env_of({{"AMBRISA_PLACES_PATH", "x"}})).error(),
            "Set both AMBRISA_PLACES_PATH and AMBRISA_PLACES_SHA256 for local places");
  auto loaded = load_configured_place_index(env_of(
      {{"AMBRISA_PLACES_PATH", (dir.path() / "places.json").string()}, {"AMBRISA_PLACES_SHA256", platform::sha256_hex(json)}}));
  // Two levels are checked: the call must not have failed, and it must hold an index. The message
  // tells which of them was missing.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->dataset_sha256, platform::sha256_hex(json));
  auto missing = load_configured_place_index(env_of(
      {{"AMBRISA_PLACES_PATH", (dir.path() / "gone.json").string()}, {"AMBRISA_PLACES_SHA256", platform::sha256_hex(json)}}));
  ASSERT_FALSE(missing);
  // The digest is well formed, so the failure comes from opening the file and carries the system's
  // own text.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace ambrisa::library
