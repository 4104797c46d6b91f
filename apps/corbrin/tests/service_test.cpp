// The service layers without a socket: routing, tokens, cross-origin rules,
// compression, the JSON body step and the error form.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "http/compression.hpp"
#include "http/handlers.hpp"
#include "http/json_body.hpp"
#include "http/server_error.hpp"
#include "http/service.hpp"
#include "test_client.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;
using testing::kApiToken;
using testing::kOrigin;
using testing::kWorkerToken;

// Feeds hand-made requests to the service and compares status, headers and body with exact
// expectations. `call` runs the handler's coroutine to its end on an io_context of its own and
// returns the answer, or rethrows what the handler threw; `request` fills in the parts a test
// leaves out. Tests on ServiceTest each get a new service, and guarded_routes supplies both the
// check of the route table and the check of the tokens. The compression and error tests skip the
// service and call the helper functions directly.
HttpResponse call(const Service& service, HttpRequest request) {
  asio::io_context io;
  auto future = asio::co_spawn(io, service.handle(std::move(request)), asio::use_future);
  io.run();
  return future.get();
}

// The last member, body_too_large, starts as false; tests of the size limit set it on the returned
// request.
HttpRequest request(std::string method, std::string target, HeaderList headers = {}, std::string body = "") {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body), false};
}

// Allows two origins, which the cross-origin test relies on. Nothing here runs `blocking`, so a
// request whose handler waits for work posted to it would get no answer; the tests use requests
// that are settled before that.
struct ServiceTest : ::testing::Test {
  // Declared before `service`, which receives its executor, so that it is built first and
  // destroyed last.
  asio::io_context blocking;
  Service service{{kOrigin, "http://localhost:5173"}, testing::test_state(), blocking.get_executor()};
};

// Pins the whole table, so adding, renaming or moving a route means changing this list as well.
TEST_F(ServiceTest, RouteTableInRegistrationOrder) {
  std::vector<std::string> names;
  for (const auto& route : service.router().routes()) names.push_back(route.method + " " + route.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "GET healthz", "GET readyz", "GET system_capabilities", "POST execute_command",
                       "GET media_thumbnail", "GET media_original", "POST worker_register", "POST worker_heartbeat",
                       "POST worker_claim", "POST worker_pet_claim", "POST worker_curation_claim",
                       "GET worker_job_preview", "POST worker_semantic_result", "POST worker_pet_result",
                       "POST worker_curation_result"}));
}

TEST_F(ServiceTest, UnknownPathsAndMethods) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::optional<std::string> allow;
  };
  // A query string does not affect matching, but a trailing slash or a different case does. HEAD
  // is served wherever GET is, so both appear in Allow. The register row carries no token and
  // still gets 405 instead of 401: the method is judged before the token.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, std::nullopt},
      {"GET", "/healthz?probe=1", 200, std::nullopt},
      {"HEAD", "/healthz", 200, std::nullopt},
      {"GET", "/healthz/", 404, std::nullopt},
      {"GET", "/HEALTHZ", 404, std::nullopt},
      {"POST", "/healthz", 405, "GET,HEAD"},
      {"PUT", "/readyz", 405, "GET,HEAD"},
      {"GET", "/tessit/v1/register", 405, "POST"},
      {"GET", "/ambrisa-api/v1/commands/", 404, std::nullopt},
      {"GET", "/ambrisa-api/v1/media/thumbnail/a", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    auto response = call(service, request(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    // Compared as an optional, so answers without an expected value must not have the header at
    // all.
    EXPECT_EQ(response.header("allow") ? std::optional<std::string>(std::string(*response.header("allow"))) : std::nullopt,
              c.allow)
        << c.method << " " << c.target;
    // An unmatched path gets an empty body, unlike the NotFound error further down, which carries
    // a JSON error.
    if (c.status == 404) {
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST_F(ServiceTest, ProbesAndCapabilities) {
  // A wrong token does not matter to a probe; it is answered as if none had been sent.
  const auto health = call(service, request("GET", "/healthz", {{"authorization", "Bearer wrong"}}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"corbrin","schemaVersion":103})");
  EXPECT_EQ(health.header("content-type"), std::optional<std::string_view>("application/json"));

  // The header name is capitalised here and in lower case elsewhere, and both must be found.
  const auto capabilities =
      call(service, request("GET", "/ambrisa-api/v1/system/capabilities", {{"Authorization", "Bearer " + kApiToken}}));
  EXPECT_EQ(capabilities.status, 200);
  EXPECT_EQ(capabilities.body,
            R"({"manifestVersion":"ambrisa-api.capabilities.v1","backendId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
            R"("pcAiAuthoritative":true,"rawVectorsExposed":false,"backgroundExecutor":"tessit",)"
            R"("frontendTransport":"result-command-api","spaceId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f",)"
            R"("catalogAuthority":"server","computePlacement":"workstation","remoteWorkerTransport":"semantic_pet_jobs_v1",)"
            R"("clientFileImport":false,"localModelManagement":false,"clientCatalogBackup":false,"mobilePairing":false,)"
            R"("backendSourceAdministration":true,"backendCatalogBackup":false,"backendCatalogRestore":false,"sftpSource":false})");

  // Changes two settings and expects just the matching members to follow: backendCatalogBackup
  // turns from false to true with a backup root, and computePlacement from workstation to
  // disabled.
  ServerState with_backup = testing::test_state();
  with_backup.backup_root = "/backups";
  with_backup.compute_placement = ComputePlacement::disabled;
  const auto document = nlohmann::json::parse(system_capabilities_json(with_backup));
  EXPECT_EQ(document["backendCatalogBackup"], true);
  EXPECT_EQ(document["computePlacement"], "disabled");
}

// Every route of the table, with a path that matches it and the token it asks for.
struct GuardedRoute {
  std::string method, target, token;
};

// Targets contain sample values for the path parameters. The command route appears twice, with two
// operation names, which the size check in the next test takes into account.
std::vector<GuardedRoute> guarded_routes() {
  const std::string id = "0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";
  return {
      {"GET", "/ambrisa-api/v1/system/capabilities", kApiToken},
      {"POST", "/ambrisa-api/v1/commands/list_albums", kApiToken},
      {"POST", "/ambrisa-api/v1/commands/no_such_op", kApiToken},
      {"GET", "/ambrisa-api/v1/media/thumbnail/" + id + "/grid", kApiToken},
      {"GET", "/ambrisa-api/v1/media/original/" + id, kApiToken},
      {"POST", "/tessit/v1/register", kWorkerToken},
      {"POST", "/tessit/v1/heartbeat", kWorkerToken},
      {"POST", "/tessit/v1/jobs/claim", kWorkerToken},
      {"POST", "/tessit/v1/jobs/pet/claim", kWorkerToken},
      {"POST", "/tessit/v1/jobs/curation/claim", kWorkerToken},
      {"GET", "/tessit/v1/jobs/a/preview/b", kWorkerToken},
      {"POST", "/tessit/v1/jobs/semantic-result", kWorkerToken},
      {"POST", "/tessit/v1/jobs/pet-result", kWorkerToken},
      {"POST", "/tessit/v1/jobs/curation-result", kWorkerToken},
  };
}

// Makes sure a newly added route cannot go unnoticed: it has to carry the guard its path calls for
// and an entry in guarded_routes.
TEST_F(ServiceTest, TheTableGuardsEveryRouteButTheProbes) {
  std::set<std::string> guarded;
  for (const auto& route : guarded_routes()) guarded.insert(route.method + " " + route.target);
  std::size_t open = 0;
  for (const Route& route : service.router().routes()) {
    if (route.guard == RouteGuard::open) {
      ++open;
      EXPECT_TRUE(route.path == "/healthz" || route.path == "/readyz") << route.path;
    } else {
      // The path prefix decides which token is required: /tessit/ means the worker token, anything
      // else that is guarded the API token.
      EXPECT_EQ(route.guard, route.path.starts_with("/tessit/") ? RouteGuard::worker_token : RouteGuard::api_token)
          << route.path;
    }
  }
  // With two open routes, 13 of the 15 in the table are guarded. One is added below for the
  // command route's second entry, which gives the 14 entries of guarded_routes.
  EXPECT_EQ(open, 2U);
  // The table below covers every guarded route.
  EXPECT_EQ(service.router().routes().size() - open + 1, guarded_routes().size());
}

// The token is checked before the body is read, on every route: without the
// right token the answer is 401 whatever the body, the content type or the
// size; with it, the body's own refusals follow.
TEST_F(ServiceTest, TokenIsCheckedBeforeTheBodyOnEveryRoute) {
  const std::string unauthorized = R"({"error":{"code":"unauthorized","message":"valid Bearer token required"}})";
  struct Body {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    bool too_large;
    unsigned status_with_token;  // for POST routes
  };
  // Each row breaks one thing, so its status shows which check refused it. The oversized body is
  // represented by its flag alone, so no large text is needed.
  const Body bodies[] = {
      {"wrong content type", "text/plain", "{}", false, 415},
      {"no content type", std::nullopt, "{}", false, 415},
      {"too large", "application/json", "", true, 413},
      {"not JSON", "application/json", "{", false, 400},
      {"empty", "application/json", "", false, 400},
  };
  for (const auto& route : guarded_routes()) {
    // The token that is valid for the other group of routes; it must be refused here just like a
    // made-up one.
    const std::string other = route.token == kApiToken ? kWorkerToken : kApiToken;
    for (const Body& b : bodies) {
      // Three ways of lacking the right token: none sent, the other group's, and an unknown one.
      for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>(other),
                                                      std::optional<std::string>("wrong")}) {
        HeaderList headers;
        if (token) headers.emplace_back("authorization", "Bearer " + *token);
        if (b.content_type) headers.emplace_back("content-type", *b.content_type);
        auto r = request(route.method, route.target, headers, b.body);
        r.body_too_large = b.too_large;
        const auto response = call(service, r);
        EXPECT_EQ(response.status, 401U) << route.target << " " << b.name << " token " << token.value_or("none");
        EXPECT_EQ(response.body, unauthorized) << route.target;
      }
      // GET requests are only tested for refusal; the expected statuses below concern reading a
      // body.
      if (route.method != "POST") continue;
      // Both command entries expect the same statuses, even with a made-up operation name, so the
      // body is checked before the operation is looked up.
      HeaderList headers{{"authorization", "Bearer " + route.token}};
      if (b.content_type) headers.emplace_back("content-type", *b.content_type);
      auto r = request(route.method, route.target, headers, b.body);
      r.body_too_large = b.too_large;
      EXPECT_EQ(call(service, r).status, b.status_with_token) << route.target << " " << b.name;
    }
  }
  // With token and body both in order, the request gets as far as the operation lookup, which then
  // names the operation it does not know.
  const auto unknown = call(service, request("POST", "/ambrisa-api/v1/commands/list_albums",
                                             {{"content-type", "application/json"}, {"authorization", "Bearer " + kApiToken}}, "{}"));
  EXPECT_EQ(unknown.body, R"({"error":{"code":"unknown_operation","message":"unsupported operation: list_albums"}})");
}

TEST_F(ServiceTest, BodyRefusalsOfAnAuthorisedCaller) {
  // A complete and valid body, so a case using it can only be refused for its content type, its
  // size or the text appended to it.
  const std::string heartbeat = R"({"workerId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"})";
  struct Case {
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    bool too_large;
    unsigned status;
    std::string text;
  };
  // The two prefixes separate the two kinds of refusal: text that is not JSON gives 400, while
  // JSON that does not fit the record gives 422.
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string record = "Failed to deserialize the JSON body into the target type: ";
  // Left without its closing brace so that a case can append one more member and then close the
  // object.
  const std::string registration =
      R"({"workerId":"0F4D2C9E6A1B4C3D9E8F7A6B5C4D3E2F","displayName":"w","platform":"linux",)"
      R"("architecture":"x86_64","capabilities":[],"modelProfileIds":[])";
  // Trailing text after a complete value is a syntax error, hence 400. A leaseSeconds of 70000 is
  // refused as too large, and 60.0 because it is written as a fraction although its value is
  // whole. A record may also arrive as an array of its members in order, so one element where two
  // are due is reported as a wrong length.
  const std::vector<Case> cases = {
      {"/tessit/v1/heartbeat", "text/plain", heartbeat, false, 415, "Expected request with `Content-Type: application/json`"},
      {"/tessit/v1/heartbeat", std::nullopt, heartbeat, false, 415, "Expected request with `Content-Type: application/json`"},
      {"/tessit/v1/heartbeat", "application/json", "", true, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/tessit/v1/heartbeat", "application/json", "{", false, 400, parse},
      {"/tessit/v1/heartbeat", "application/json", "", false, 400, parse},
      {"/tessit/v1/heartbeat", "application/json", heartbeat + " x", false, 400, parse},
      {"/tessit/v1/heartbeat", "application/json", "{}", false, 422, record + "missing field `workerId`"},
      {"/tessit/v1/heartbeat", "application/json", R"({"workerId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","leaseSeconds":70000})",
       false, 422, record + "leaseSeconds: "},
      {"/tessit/v1/heartbeat", "application/json", R"({"workerId":"0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f","leaseSeconds":60.0})",
       false, 422, record + "leaseSeconds: "},
      {"/tessit/v1/jobs/claim", "application/json", R"(["0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f"])", false, 422,
       record + "invalid length 1, expected struct WorkerClaimRequest with 2 elements"},
      {"/tessit/v1/register", "application/json", registration + R"(,"token":"x"})", false, 422, record + "unknown field `token`"},
      {"/tessit/v1/jobs/pet-result", "application/json", "[1,", false, 400, parse},
      {"/tessit/v1/jobs/pet-result", "application/json", "{}", false, 422, record + "missing field `workerId`"},
  };
  for (const auto& c : cases) {
    HeaderList headers{{"authorization", "Bearer " + kWorkerToken}};
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto r = request("POST", c.target, headers, c.body);
    r.body_too_large = c.too_large;
    const auto response = call(service, r);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.body << ": " << response.body;
    // Only the beginning is compared, because the details after it, such as the position, depend
    // on the parser.
    EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
    if (c.status == 400 || c.status == 422) {
      // All the bodies are a single line, so the line is always 1; the column is left open.
      EXPECT_NE(response.body.find(" at line 1 column "), std::string::npos) << response.body;
    }
  }
  // The command route reads its body by the same rules: "nul" is a cut-off null and so a syntax
  // error.
  HeaderList api{{"authorization", "Bearer " + kApiToken}, {"content-type", "application/json"}};
  EXPECT_EQ(call(service, request("POST", "/ambrisa-api/v1/commands/list_albums", api, "nul")).status, 400U);
}

TEST_F(ServiceTest, CrossOriginPreflightAndSimpleRequests) {
  // Sent without a token to a guarded route, and still answered with 200. Browsers send no
  // credentials with a preflight, so asking for a token here would block every cross-origin call.
  const auto preflight = call(service, request("OPTIONS", "/tessit/v1/register",
                                               {{"Origin", kOrigin}, {"Access-Control-Request-Method", "PUT"}}));
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), std::optional<std::string_view>(kOrigin));
  // The preflight asked for PUT, but the answer is the fixed list of methods and not an echo of
  // the request.
  EXPECT_EQ(preflight.header("access-control-allow-methods"), std::optional<std::string_view>("GET,POST"));
  EXPECT_EQ(preflight.header("access-control-allow-headers"),
            std::optional<std::string_view>("authorization,content-type,if-none-match,range"));
  EXPECT_EQ(preflight.header("vary"),
            std::optional<std::string_view>("origin, access-control-request-method, access-control-request-headers"));
  EXPECT_FALSE(preflight.header("access-control-allow-credentials"));
  EXPECT_FALSE(preflight.header("access-control-max-age"));

  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // Origins are compared as exact text: kOrigin with a slash after it is already a different
  // origin. A request without an Origin header is served but gets no allow header.
  for (const auto& c : std::vector<Case>{{kOrigin, true}, {"http://localhost:5173", true}, {"https://APP.example", false},
                                         {kOrigin + "/", false}, {"https://evil.example", false}, {std::nullopt, false}}) {
    HeaderList headers;
    if (c.origin) headers.emplace_back("origin", *c.origin);
    const auto response = call(service, request("GET", "/healthz", headers));
    EXPECT_EQ(response.status, 200);  // answered either way; only the allow header differs
    EXPECT_EQ(response.header("access-control-allow-origin").has_value(), c.allowed) << c.origin.value_or("none");
    EXPECT_EQ(response.header("access-control-expose-headers"),
              std::optional<std::string_view>("accept-ranges,content-length,content-range,etag"));
    // Present even when no origin was sent, so that a cache does not reuse this answer for a
    // request from another origin.
    EXPECT_TRUE(response.header("vary"));
  }
  // A refused preflight also has status 200. What stops the browser is the missing allow header.
  const auto not_allowed = call(service, request("OPTIONS", "/healthz", {{"Origin", "https://evil.example"}}));
  EXPECT_EQ(not_allowed.status, 200);
  EXPECT_FALSE(not_allowed.header("access-control-allow-origin"));
}

TEST(Compression, Negotiation) {
  // No value means the body is sent as it is. Among equal weights zstd comes first and br goes
  // before gzip and deflate, but a higher q wins: deflate at 0.8 beats gzip at 0.5. A q of 0 rules
  // an encoding out, and q=2 is outside the permitted range, so that entry is ignored. The star
  // covers encodings not named: at 0.1 it offers zstd, which loses to gzip at 0.9.
  const std::vector<std::pair<std::optional<std::string>, std::optional<ContentEncoding>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"gzip", ContentEncoding::gzip},
      {"GZIP", ContentEncoding::gzip},
      {"deflate", ContentEncoding::deflate},
      {"br", ContentEncoding::br},
      {"zstd", ContentEncoding::zstd},
      {"gzip, deflate, br, zstd", ContentEncoding::zstd},
      {"gzip, deflate, br", ContentEncoding::br},
      {"gzip;q=0.5, deflate;q=0.8", ContentEncoding::deflate},
      {"br;q=0, gzip", ContentEncoding::gzip},
      {"*", ContentEncoding::zstd},
      {"*;q=0.1, gzip;q=0.9", ContentEncoding::gzip},
      {"gzip;q=0", std::nullopt},
      {"compress, unknown", std::nullopt},
      {"gzip;q=2", std::nullopt},
  };
  for (const auto& [accept, expected] : cases) {
    // The view points into the string held by `cases`, which outlives the call.
    const auto view = accept ? std::optional<std::string_view>(*accept) : std::nullopt;
    EXPECT_EQ(negotiate_encoding(view), expected) << accept.value_or("none");
  }
}

TEST(Compression, ExemptResponses) {
  const std::string large(4096, 'x');
  struct Case {
    unsigned status;
    std::string type;
    std::string body;
    bool compressible;
    // The default lets the rows that have no range leave this member out.
    std::optional<std::string> content_range = std::nullopt;
  };
  // The size limit lies between 31 and 32 bytes. Images are exempt because they are already
  // compressed, except SVG, which is text. Partial content is exempt by its status or by its
  // Content-Range header, either being enough, since the byte positions refer to the unencoded
  // body.
  const std::vector<Case> cases = {
      {200, "application/json", large, true},
      {200, "application/json", std::string(31, 'x'), false},
      {200, "application/json", std::string(32, 'x'), true},
      {200, "image/jpeg", large, false},
      {200, "image/svg+xml", large, true},
      {200, "application/grpc+proto", large, false},
      {200, "text/event-stream", large, false},
      {206, "application/octet-stream", large, false},
      {200, "application/octet-stream", large, false, "bytes 0-4095/9000"},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.set_header("content-type", c.type);
    if (c.content_range) response.set_header("content-range", *c.content_range);
    response.body = c.body;
    EXPECT_EQ(is_compressible(response), c.compressible) << c.status << " " << c.type << " " << c.body.size();
  }
}

TEST(Compression, EveryEncodingRoundTrips) {
  // Gives 14390 bytes of very repetitive text: 500 times 26 fixed characters plus 1390 digits. A
  // quarter of that is 3597, a bound each encoding must stay below.
  std::string body;
  for (int i = 0; i < 500; ++i) body += R"({"assetId":")" + std::to_string(i) + R"(","rating":3},)";
  for (auto encoding : {ContentEncoding::gzip, ContentEncoding::deflate, ContentEncoding::br, ContentEncoding::zstd}) {
    // Offers just one encoding per round, so negotiation has no choice to make.
    HttpRequest req{"GET", "/", {{"accept-encoding", std::string(encoding_name(encoding))}}, "", false};
    HttpResponse response = json_response(200, body);
    // Replaces the body and sets the encoding header on the response in place, which is why the
    // original stays in `body` for comparison.
    compress_response(req, response);
    EXPECT_EQ(response.header("content-encoding"), std::optional<std::string_view>(encoding_name(encoding)));
    EXPECT_LT(response.body.size(), body.size() / 4);
    // decompress returns an optional, so a failed decode shows up as a mismatch.
    EXPECT_EQ(decompress(encoding, response.body), std::optional<std::string>(body)) << encoding_name(encoding);
  }
}

TEST(ServerErrorResponse, StatusCodeAndMessagePerKind) {
  using namespace server_errors;
  struct Case {
    ServerError error;
    unsigned status;
    std::string body;
  };
  // Most kinds pass their own text on to the caller. Catalog and Library answer with a fixed
  // message instead, because their detail can name tables or paths. The Conflict row checks the
  // escaping of a quote, a backslash and a tab.
  const std::vector<Case> cases = {
      {Unauthorized{}, 401, R"({"error":{"code":"unauthorized","message":"valid Bearer token required"}})"},
      {UnknownOperation{"frobnicate"}, 404, R"({"error":{"code":"unknown_operation","message":"unsupported operation: frobnicate"}})"},
      {InvalidRequest{""}, 400, R"({"error":{"code":"invalid_request","message":""}})"},
      {NotFound{"compute worker is not registered"}, 404, R"({"error":{"code":"not_found","message":"compute worker is not registered"}})"},
      {Forbidden{"no"}, 403, R"({"error":{"code":"forbidden","message":"no"}})"},
      {Conflict{"quote \" back \\ tab \t"}, 409, R"({"error":{"code":"conflict","message":"quote \" back \\ tab \t"}})"},
      {RangeNotSatisfiable{1048576}, 416, R"({"error":{"code":"range_not_satisfiable","message":"valid byte range required; total length is 1048576"}})"},
      {RangeNotSatisfiable{0}, 416, R"({"error":{"code":"range_not_satisfiable","message":"valid byte range required; total length is 0"}})"},
      {RangeRequired{"byte range required above 64 MiB"}, 413, R"({"error":{"code":"range_required","message":"byte range required above 64 MiB"}})"},
      {server_errors::Catalog{"relation \"jobs\" violates constraint jobs_pkey"}, 500, R"({"error":{"code":"catalog_error","message":"catalog operation failed"}})"},
      {server_errors::Library{"/secret/path missing"}, 500, R"({"error":{"code":"library_error","message":"library operation failed"}})"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto response = server_error_response(c.error);
    // Ends the capture straight after the one call, so `log` holds what that call wrote and
    // nothing from the checks below.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), std::optional<std::string_view>("application/json"));
    if (const auto* range = std::get_if<RangeNotSatisfiable>(&c.error)) {
      EXPECT_EQ(response.header("content-range"), std::optional<std::string_view>("bytes */" + std::to_string(range->total_length)));
    } else {
      EXPECT_FALSE(response.header("content-range"));
    }
    // The detail withheld from the body must appear in the log, on one line with the prefix for
    // its kind. Every other kind must log nothing.
    if (const auto* catalog = std::get_if<server_errors::Catalog>(&c.error)) {
      EXPECT_EQ(log, "corbrin catalog command failed: " + catalog->detail + "\n");
    } else if (const auto* library = std::get_if<server_errors::Library>(&c.error)) {
      EXPECT_EQ(log, "corbrin library command failed: " + library->detail + "\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace corbrin
