/*
 * Holds the JSON bodies of worker requests to exact results: which are read, which are refused,
 * and with what words, path and position. Claim and heartbeat texts go through outcome, which
 * turns a read into one string; registration requests have more fields and nested lists, so their
 * path and message are compared separately. Further tests cover stored value trees, a round trip
 * and cut-off bodies. Expected columns depend on the length of the fixed UUID, so a change to it
 * moves them.
 */
#include "ambrisa/json/worker_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambrisa::json {
namespace {

// Lower case with hyphens is the form to_string gives back, so this serves both as input and as
// expected output. Its 36 characters are counted in the columns below.
const std::string U = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// "ok <lease>" or the error as the body of a failed request shows it, with
// "400 " or "422 " in front for syntax and data errors.
template <class R>
std::string outcome(std::string_view text) {
  // Only data errors are shown with their member path. An absent lease and an explicit null both
  // come out as unset.
  auto r = read_text<R>(text);
  if (!r) return r.error().kind == ErrorKind::syntax ? "400 " + r.error().text() : "422 " + r.error().with_path();
  return "ok " + r->worker_id.to_string() + " " +
         (r->lease_seconds ? std::to_string(*r->lease_seconds) : std::string("unset"));
}

// One table row. The expected string is compared whole, with the 400 or 422 prefix for text bodies
// and without it for stored values.
struct Case {
  std::string input;
  std::string expected;
};

TEST(WorkerClaimRequestText, ReadsOrRefusesWithExactWords) {
  // An object left open after the UUID, 50 characters long: 13 up to and including the opening
  // quote, 36 for the UUID and 1 to close it. The leaseSeconds key with its comma and colon adds
  // 16, so the value 70000 ends at column 71.
  const std::string w = "{\"workerId\":\"" + U + "\"";
  const Case cases[] = {
      {w + "}", "ok " + U + " unset"},
      {w + ",\"leaseSeconds\":null}", "ok " + U + " unset"},
      {w + ",\"leaseSeconds\":120}", "ok " + U + " 120"},
      {"{\"leaseSeconds\":15,\"workerId\":\"" + U + "\"}", "ok " + U + " 15"},
      {w + ",\"leaseSeconds\":65535} \r\n\t", "ok " + U + " 65535"},
      {w + ",\"leaseSeconds\":70000}", "422 leaseSeconds: invalid value: integer `70000`, expected u16 at line 1 column 71"},
      {w + ",\"leaseSeconds\":60.0}", "422 leaseSeconds: invalid type: floating point `60.0`, expected u16 at line 1 column 70"},
      {w + ",\"leaseSeconds\":1e2}", "422 leaseSeconds: invalid type: floating point `100.0`, expected u16 at line 1 column 69"},
      {w + ",\"leaseSeconds\":-1}", "422 leaseSeconds: invalid value: integer `-1`, expected u16 at line 1 column 68"},
      {w + ",\"leaseSeconds\":\"60\"}", "422 leaseSeconds: invalid type: string \"60\", expected u16 at line 1 column 70"},
      {w + ",\"workerId\":\"" + U + "\"}", "422 duplicate field `workerId` at line 1 column 61"},
      {w + ",\"token\":\"x\"}", "422 unknown field `token`, expected `workerId` or `leaseSeconds` at line 1 column 58"},
      {"{\"token\" : 1}", "422 unknown field `token`, expected `workerId` or `leaseSeconds` at line 1 column 9"},
      {"{\"WorkerId\":\"" + U + "\"}", "422 unknown field `WorkerId`, expected `workerId` or `leaseSeconds` at line 1 column 11"},
      {"{\"leaseSeconds\":5}", "422 missing field `workerId` at line 1 column 18"},
      {"{\"work\\u0065rId\":\"" + U + "\"}", "ok " + U + " unset"},
      {"{\"workerId\":5}", "422 workerId: invalid type: integer `5`, expected a formatted UUID string at line 1 column 13"},
      {"{\"workerId\":\"nope\"}",
       "422 workerId: UUID parsing failed: invalid length: expected 32 hexadecimal digits or a hyphenated UUID, found 4 "
       "characters at line 1 column 18"},
      // Array form: every field in declared order, the optional one included.
      {"[\"" + U + "\",120]", "ok " + U + " 120"},
      {"[\"" + U + "\",null]", "ok " + U + " unset"},
      {"[\"" + U + "\"]", "422 invalid length 1, expected struct WorkerClaimRequest with 2 elements at line 1 column 40"},
      {"[]", "422 invalid length 0, expected struct WorkerClaimRequest with 2 elements at line 1 column 2"},
      {"[\"" + U + "\",1,2]", "400 trailing characters at line 1 column 43"},
      {"[\"nope\",1]",
       "422 [0]: UUID parsing failed: invalid length: expected 32 hexadecimal digits or a hyphenated UUID, found 4 "
       "characters at line 1 column 7"},
      // Other top-level values.
      {"5", "422 invalid type: integer `5`, expected struct WorkerClaimRequest at line 1 column 1"},
      {"null", "422 invalid type: null, expected struct WorkerClaimRequest at line 1 column 4"},
      {"\"x\"", "422 invalid type: string \"x\", expected struct WorkerClaimRequest at line 1 column 3"},
      // Malformed text.
      {"", "400 EOF while parsing a value at line 1 column 0"},
      {"  \n", "400 EOF while parsing a value at line 2 column 0"},
      {w + "} x", "400 trailing characters at line 1 column 53"},
      {w + "}{}", "400 trailing characters at line 1 column 52"},
      {"{\"workerId\":}", "400 expected value at line 1 column 13"},
      {"{\"workerId\"}", "400 expected `:` at line 1 column 12"},
      {"{\"workerId\":\"" + U + "\",}", "400 trailing comma at line 1 column 52"},
      {"{\"workerId\":\"" + U + "\" \"x\"}", "400 expected `,` or `}` at line 1 column 52"},
      {"{workerId:1}", "400 key must be a string at line 1 column 2"},
      {"{\"workerId\":\"" + U, "400 EOF while parsing a string at line 1 column 49"},
      {w, "400 EOF while parsing an object at line 1 column 50"},
      {"{\"leaseSeconds\":01}", "400 invalid number at line 1 column 18"},
      {"{\"leaseSeconds\":nul}", "400 expected ident at line 1 column 20"},
      {"{\n  \"workerId\": \"" + U + "\",\n  \"leaseSeconds\": true\n}",
       "422 leaseSeconds: invalid type: boolean `true`, expected u16 at line 3 column 22"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the streamed input tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(outcome<WorkerClaimRequest>(c.input), c.expected) << c.input;
}

TEST(WorkerClaimRequestText, AcceptsEveryUuidForm) {
  // Five spellings of one UUID: hyphenated in either case, in braces, with the urn:uuid: prefix
  // and as 32 bare digits. Each must yield the same value, printed in the form of U.
  const std::string forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const auto& form : forms) {
    EXPECT_EQ(outcome<WorkerClaimRequest>("{\"workerId\":\"" + form + "\"}"), "ok " + U + " unset") << form;
  }
  // The loop variable is a std::string rather than the const char* of the list, because the +
  // below needs a string on one side. The rows have a non-hex last digit, round brackets for
  // braces, a letter in place of a hyphen, and no text at all.
  for (const std::string bad : {"67e55044-10b1-426f-9247-bb680e5fe0cz", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                                "67e55044x10b1-426f-9247-bb680e5fe0c8", ""}) {
    // Just the start is compared, so the reason after the prefix may differ from row to row.
    EXPECT_TRUE(outcome<WorkerClaimRequest>("{\"workerId\":\"" + bad + "\"}").starts_with("422 workerId: UUID parsing failed: "))
        << bad;
  }
}

// The object form may leave the lease out, but the array form counts both fields, so a single
// element is one too few.
TEST(WorkerHeartbeatRequestText, OnlyTheWorkerIsRequired) {
  EXPECT_EQ(outcome<WorkerHeartbeatRequest>("{\"workerId\":\"" + U + "\"}"), "ok " + U + " unset");
  EXPECT_EQ(outcome<WorkerHeartbeatRequest>("[\"" + U + "\"]"),
            "422 invalid length 1, expected struct WorkerHeartbeatRequest with 2 elements at line 1 column 40");
  EXPECT_EQ(outcome<WorkerHeartbeatRequest>("[]"),
            "422 invalid length 0, expected struct WorkerHeartbeatRequest with 2 elements at line 1 column 2");
}

// Registration refusals: the member path and the message (positions are covered above).
TEST(WorkerRegistrationRequestText, ReadsOrRefuses) {
  // Four members and no closing brace, so a row built on it can add the lists and whatever it is
  // meant to break.
  const std::string head = "{\"workerId\":\"" + U + "\",\"displayName\":\"Studio PC\",\"platform\":\"linux\",\"architecture\":\"x86_64\"";
  // An empty message marks a row that must be read; an empty path with a message means the error
  // belongs to the whole request.
  struct RegCase {
    std::string input;
    std::string path;
    std::string message;
  };
  // A bad value is reported before absent members: the row with a null displayName also lacks
  // platform. Absent members are named in declared order, so a body with only capabilities is told
  // about workerId. List paths count from zero, so the 3 in fourth place is capabilities[3]. The
  // lease may be missing from an object, but an array needs a null in its place: six elements
  // fail, seven pass.
  const RegCase cases[] = {
      {head + ",\"capabilities\":[],\"modelProfileIds\":[]}", "", ""},
      {head + ",\"capabilities\":[\"a\"],\"modelProfileIds\":[],\"token\":\"t\"}", "",
       "unknown field `token`, expected one of `workerId`, `displayName`, `platform`, `architecture`, `capabilities`, "
       "`modelProfileIds`, `leaseSeconds`"},
      {head + ",\"capabilities\":[]}", "", "missing field `modelProfileIds`"},
      {"{\"capabilities\":[]}", "", "missing field `workerId`"},
      {head + ",\"capabilities\":[\"a\",\"b\",\"c\",3],\"modelProfileIds\":[]}", "capabilities[3]",
       "invalid type: integer `3`, expected a string"},
      {head + ",\"capabilities\":null,\"modelProfileIds\":[]}", "capabilities", "invalid type: null, expected a sequence"},
      {head + ",\"capabilities\":[],\"modelProfileIds\":[\"" + U + "\",\"x\"]}", "modelProfileIds[1]",
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits or a hyphenated UUID, found 1 characters"},
      {head + ",\"capabilities\":[],\"modelProfileIds\":[],\"leaseSeconds\":70000}", "leaseSeconds",
       "invalid value: integer `70000`, expected u16"},
      {"{\"workerId\":\"" + U + "\",\"displayName\":null}", "displayName", "invalid type: null, expected a string"},
      {"[\"" + U + "\",\"n\",\"linux\",\"x86_64\",[],[]]", "",
       "invalid length 6, expected struct WorkerRegistrationRequest with 7 elements"},
      {"[\"" + U + "\",\"n\",\"linux\",\"x86_64\",[],[],null]", "", ""},
  };
  for (const auto& c : cases) {
    auto r = read_text<WorkerRegistrationRequest>(c.input);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on a read
      // that worked.
      EXPECT_TRUE(r) << c.input << " -> " << r.error().with_path();
      continue;
    }
    // ASSERT ends the test if the body was read, since the checks below need an error to look at.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind, ErrorKind::data) << c.input;
    EXPECT_EQ(r.error().path, c.path) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

TEST(WorkerRegistrationRequestText, KeepsEveryField) {
  // Reading keeps the spaces around the name and decodes its escaped quotes. The upper-case UUID
  // in braces is held as a value, so it is written back in the form of U.
  const std::string body = "{\"workerId\":\"" + U +
                           "\",\"displayName\":\" Studio \\\"PC\\\" \",\"platform\":\"linux\",\"architecture\":\"aarch64\","
                           "\"capabilities\":[\"pet_detection\",\"semantic_embedding\"],"
                           "\"modelProfileIds\":[\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"],\"leaseSeconds\":300}";
  auto r = read_text<WorkerRegistrationRequest>(body);
  ASSERT_TRUE(r) << r.error().with_path();
  EXPECT_EQ(r->display_name, " Studio \"PC\" ");
  EXPECT_EQ(r->architecture, "aarch64");
  EXPECT_EQ(r->capabilities, (std::vector<std::string>{"pet_detection", "semantic_embedding"}));
  // The size is asserted first because the next line indexes element 0.
  ASSERT_EQ(r->model_profile_ids.size(), 1u);
  EXPECT_EQ(r->model_profile_ids[0].to_string(), U);
  EXPECT_EQ(write_text(*r), "{\"workerId\":\"" + U +
                                "\",\"displayName\":\" Studio \\\"PC\\\" \",\"platform\":\"linux\",\"architecture\":\"aarch64\","
                                "\"capabilities\":[\"pet_detection\",\"semantic_embedding\"],"
                                "\"modelProfileIds\":[\"" + U + "\"],\"leaseSeconds\":300}");
  // The stored form lists members in ascending byte order.
  EXPECT_EQ(to_text(write_value(*r)), "{\"architecture\":\"aarch64\",\"capabilities\":[\"pet_detection\",\"semantic_embedding\"],"
                                      "\"displayName\":\" Studio \\\"PC\\\" \",\"leaseSeconds\":300,\"modelProfileIds\":[\"" +
                                          U + "\"],\"platform\":\"linux\",\"workerId\":\"" + U + "\"}");
  // The tree must read back to the same request. The two are compared by their written text, which
  // shows all seven members because this body sets each of them.
  auto again = read_value<WorkerRegistrationRequest>(write_value(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(write_text(*again), write_text(*r));
}

// Stored values: the same words, no position and no path.
TEST(WorkerClaimRequestValue, ReadsOrRefusesWithTheSameWords) {
  // A surplus array element is a data error here and has its own words, where the text reader
  // speaks of trailing characters. Length 3 counts the whole array.
  const Case cases[] = {
      {"{\"workerId\":\"" + U + "\",\"leaseSeconds\":120}", "ok " + U + " 120"},
      {"[\"" + U + "\",null]", "ok " + U + " unset"},
      {"{\"workerId\":\"" + U + "\",\"leaseSeconds\":70000}", "invalid value: integer `70000`, expected u16"},
      {"{\"workerId\":\"" + U + "\",\"leaseSeconds\":-3}", "invalid value: integer `-3`, expected u16"},
      {"{\"workerId\":\"" + U + "\",\"leaseSeconds\":6.5}", "invalid type: floating point `6.5`, expected u16"},
      {"{\"workerId\":\"" + U + "\",\"token\":1}", "unknown field `token`, expected `workerId` or `leaseSeconds`"},
      {"{}", "missing field `workerId`"},
      {"[\"" + U + "\"]", "invalid length 1, expected struct WorkerClaimRequest with 2 elements"},
      {"[\"" + U + "\",1,2]", "invalid length 3, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct WorkerClaimRequest"},
      {"{\"workerId\":[]}", "invalid type: sequence, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    // nlohmann::json::parse throws on malformed text, so these rows must be well-formed JSON and
    // can only test data errors.
    auto r = read_value<WorkerClaimRequest>(nlohmann::json::parse(c.input));
    const std::string got = r ? "ok " + r->worker_id.to_string() + " " +
                                    (r->lease_seconds ? std::to_string(*r->lease_seconds) : std::string("unset"))
                              : r.error().text();
    EXPECT_EQ(got, c.expected) << c.input;
    if (!r) {
      EXPECT_EQ(r.error().line, 0u);
      EXPECT_EQ(r.error().path, "");
    }
  }
}

}  // namespace
}  // namespace ambrisa::json

namespace ambrisa::json {
namespace {

// Every cut of a valid body is refused as malformed, never read or crashed on.
TEST(WorkerRegistrationRequestText, EveryTruncatedBodyIsMalformed) {
  // The body ends with its closing brace, so any shorter piece is incomplete. Escapes, a surrogate
  // pair, lists and a number are all cut somewhere: after the 12 of 120 the number looks whole,
  // but the object is still open.
  const std::string body = "{\"workerId\":\"" + U +
                           "\", \"displayName\":\"A \\u00e9\\ud83d\\ude00\\n\",\"platform\":\"linux\",\"architecture\":\"x86_64\","
                           "\"capabilities\":[\"a\",\"b\"],\"modelProfileIds\":[],\"leaseSeconds\":120}";
  // Without this check the loop would also pass for a body that is malformed as a whole.
  ASSERT_TRUE(read_text<WorkerRegistrationRequest>(body));
  // Runs from the empty text at n = 0 to the body without its last character.
  for (std::size_t n = 0; n < body.size(); ++n) {
    auto r = read_text<WorkerRegistrationRequest>(std::string_view(body).substr(0, n));
    ASSERT_FALSE(r) << n;
    // Malformed text must win over data errors: a cut after displayName also lacks required
    // members, and a cut inside the UUID leaves a string unfinished, yet neither may be reported
    // as a missing field or a bad UUID.
    EXPECT_EQ(r.error().kind, ErrorKind::syntax) << n << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace ambrisa::json
