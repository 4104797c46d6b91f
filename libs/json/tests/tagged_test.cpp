/*
 * Pins how a std::variant is read from and written to JSON as an object whose `type` member names
 * the alternative. Two small records, the variant and a record that holds it are described to the
 * library, then the tests send them through read_text and write_text or through the value-tree
 * pair. Expected results are whole strings, so wording, position and member order all count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "ambrisa/json/json.hpp"

namespace ambrisa::json::tagged_testing {

struct Filesystem {
  std::optional<std::string> volume_id;
};
inline const auto& describe(Tag<Filesystem>) {
  // lenient lets unknown members through: `other` in the second reading case is dropped and does
  // not come back on writing.
  static const auto d = record<Filesystem>("Filesystem", lenient, field("volume_id", &Filesystem::volume_id, omit_none));
  return d;
}

struct Sftp {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> root;
};
inline const auto& describe(Tag<Sftp>) {
  // Only root may be missing. The initializer of port is no default for reading, so
  // {"type":"sftp","host":"h"} fails with missing field `port`.
  static const auto d = record<Sftp>("Sftp", lenient, field("host", &Sftp::host), field("port", &Sftp::port),
                                     field("root", &Sftp::root, omit_none));
  return d;
}

using Provider = std::variant<Filesystem, Sftp>;
inline const auto& describe_tagged(Tag<Provider>) {
  // The names pair with the variant's alternatives by position, so reordering Provider without
  // this list would read sftp data as a Filesystem.
  static const auto d = tagged<Provider>("ProviderConfig", "type", {"filesystem", "sftp"});
  return d;
}

struct Source {
  std::string name;
  Provider config;
};
inline const auto& describe(Tag<Source>) {
  static const auto d = record<Source>("Source", lenient, field("name", &Source::name), field("config", &Source::config));
  return d;
}

namespace {

template <class T>
std::string outcome(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return r.error().kind == ErrorKind::syntax ? "400 " + r.error().text() : "422 " + r.error().with_path();
  return write_text(*r);
}

TEST(TaggedUnion, ReadsTheAlternativeNamedByTheTag) {
  // The tag may come after other members, so errors in the chosen alternative carry no member path
  // and point at the end of the object: 70000 ends at column 38, yet the error says 39. In the
  // array form the tag comes first and is not counted, so four values after "sftp" against three
  // fields give length 4.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"filesystem\"}", "{\"type\":\"filesystem\"}"},
      {"{\"volume_id\":\"v1\",\"type\":\"filesystem\",\"other\":[1]}", "{\"type\":\"filesystem\",\"volume_id\":\"v1\"}"},
      {"{\"type\":\"sftp\",\"host\":\"h\",\"port\":22}", "{\"type\":\"sftp\",\"host\":\"h\",\"port\":22}"},
      {"[\"sftp\",\"h\",22,null]", "{\"type\":\"sftp\",\"host\":\"h\",\"port\":22}"},
      {"{\"host\":\"h\"}", "422 missing field `type` at line 1 column 12"},
      {"{\"type\":\"sftp\",\"type\":\"sftp\"}", "422 duplicate field `type` at line 1 column 21"},
      {"{\"type\":\"nfs\"}", "422 type: unknown variant `nfs`, expected `filesystem` or `sftp` at line 1 column 13"},
      {"{\"type\":1}", "422 type: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"\"sftp\"", "422 invalid type: string \"sftp\", expected internally tagged enum ProviderConfig at line 1 column 6"},
      {"{\"type\":\"sftp\",\"host\":\"h\"}", "422 missing field `port` at line 1 column 26"},
      {"{\"type\":\"sftp\",\"host\":\"h\",\"port\":70000}", "422 invalid value: integer `70000`, expected u16 at line 1 column 39"},
      {"{\"type\":\"sftp\",\"host\":\"h\",\"port\":1,\"host\":\"g\"}", "422 duplicate field `host` at line 1 column 46"},
      {"[\"sftp\",\"h\",22,null,5]", "422 invalid length 4, expected 3 elements in sequence at line 1 column 22"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<Provider>(input), expected) << input;
  // The path stops at config, and column 46 is the outer closing brace; the inner one is at 45.
  EXPECT_EQ(outcome<Source>("{\"name\":\"n\",\"config\":{\"type\":\"sftp\",\"port\":1}}"),
            "422 config: missing field `host` at line 1 column 46");
}

TEST(TaggedUnion, WritesTheTagFirstAndLeavesOutNone) {
  Source s{"n", Sftp{"h", 22, std::nullopt}};
  EXPECT_EQ(write_text(s), "{\"name\":\"n\",\"config\":{\"type\":\"sftp\",\"host\":\"h\",\"port\":22}}");
  // nlohmann::json keeps object keys sorted, so here the tag lands after host and port.
  EXPECT_EQ(to_text(write_value(s)), "{\"config\":{\"host\":\"h\",\"port\":22,\"type\":\"sftp\"},\"name\":\"n\"}");
  auto back = read_value<Source>(write_value(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(write_text(*back), write_text(s));
  // Reading from a tree gives neither the `type: ` path nor a position, unlike the nfs case above.
  EXPECT_EQ(read_value<Provider>(nlohmann::json::parse("{\"type\":\"x\"}")).error().text(),
            "unknown variant `x`, expected `filesystem` or `sftp`");
}

}  // namespace
}  // namespace ambrisa::json::tagged_testing
