// The media routes over real sockets on 127.0.0.1 against a migrated catalog,
// real files in a library folder, and thumbnails rendered by the worker's job body.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/tessit/catalog_thumbnail_services.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/commands/media/byte_range.hpp"
#include "ambrisa/commands/media/media_answers.hpp"
#include "media/media_routes.hpp"
#include "test_client.hpp"

namespace corbrin {
namespace {

using ambrisa::commands::ByteSpan;
using ambrisa::commands::RangeUnsatisfiable;
using ambrisa::commands::parse_byte_range;
using ambrisa::commands::thumbnail_content_type;
using ambrisa::commands::thumbnail_entity_tag;

namespace fs = std::filesystem;
using namespace corbrin::testing;
using ambrisa::platform::Uuid;

// Each byte becomes two lower-case digits, the high half first: 0xba gives 11 and 10, so "ba". The
// result is 64 characters long.
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reads in binary mode so that image bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole seconds and the nanosecond part are joined into one count: 5 s and 7 ns give 5000000007.
// This is the form the catalog column observed_modified_unix_nanos is filled with here. The struct
// starts zeroed, so a failed stat yields 0.
std::int64_t mtime_nanos(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Known bytes: position i holds i mod 251.
std::string pattern(std::size_t length, std::size_t from = 0) {
  // 251 is prime, so a body read from the wrong offset matches only when the shift is a multiple
  // of 251. A slip by a usual block size such as 4096 therefore shows up. With from = 7 the first
  // byte is 7.
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

TEST(ByteRange, ParserTable) {
  // A row has three possible outcomes: absent is set when there is no header to honour, span holds
  // the inclusive first and last positions, and neither means the range is refused.
  struct Case {
    std::optional<std::string> header;
    std::uint64_t total, maximum;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // none: unsatisfiable
    bool absent = false;
  };
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // 16 MiB, that is 16777216 bytes, so a span cut at this limit and starting at 0 ends at
  // 16777215.
  const std::uint64_t kMax = 16ull << 20;
  // An answer is bounded by both the total and the maximum: "bytes=5-" with a maximum of 10 gives
  // 5 to 14, and "bytes=990-5000" of 1000 ends at 999. A suffix longer than the file starts at 0.
  // In the two rows near the top of 64 bits, first plus maximum would wrap around, so the end must
  // come from the total: position 18446744073709551614 is the last one, and the next is already
  // unsatisfiable.
  const std::vector<Case> cases = {
      {std::nullopt, 10, kMax, std::nullopt, true},
      {"bytes=0-", 100ull << 20, kMax, P{0, kMax - 1}},
      {"bytes=-500", 1000, kMax, P{500, 999}},
      {"bytes=-5000", 1000, kMax, P{0, 999}},
      {"bytes=10-19", 1000, kMax, P{10, 19}},
      {"bytes=+10-+19", 1000, kMax, P{10, 19}},
      {"bytes=990-5000", 1000, kMax, P{990, 999}},
      {"bytes=999-999", 1000, kMax, P{999, 999}},
      {"bytes=5-", 1000, 10, P{5, 14}},
      {"bytes=18446744073709551615-", 18446744073709551615ull, 10, std::nullopt},
      {"bytes=18446744073709551614-", 18446744073709551615ull, 10, P{18446744073709551614ull, 18446744073709551614ull}},
      {"bytes=1000-", 1000, kMax, std::nullopt},
      {"bytes=20-10", 1000, kMax, std::nullopt},
      {"bytes=0-1,5-9", 1000, kMax, std::nullopt},
      {"items=0-1", 1000, kMax, std::nullopt},
      {"bytes=", 1000, kMax, std::nullopt},
      {"bytes=-", 1000, kMax, std::nullopt},
      {"bytes=-0", 1000, kMax, std::nullopt},
      {"bytes=5", 1000, kMax, std::nullopt},
      {"bytes=+-5", 1000, kMax, std::nullopt},
      {"bytes=a-5", 1000, kMax, std::nullopt},
      {"bytes=0-x", 1000, kMax, std::nullopt},
      {"bytes= 0-5", 1000, kMax, std::nullopt},
      {"bytes=0-99999999999999999999", 1000, kMax, std::nullopt},
      {"bytes=0-", 0, kMax, std::nullopt},
      {"bytes=0-", 1000, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both arms of the conditional need the same type, hence the spelled-out optional. The view
    // points into the case's own string, which outlives the call.
    const auto got = parse_byte_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.total,
                                      c.maximum);
    const std::string label = c.header.value_or("(none)");
    // No header and a bad header are different answers: the first means the whole file is wanted,
    // the second is a refusal.
    if (c.absent) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(got)) << label;
    } else if (!c.span) {
      EXPECT_TRUE(std::holds_alternative<RangeUnsatisfiable>(got)) << label;
    } else {
      const auto* span = std::get_if<ByteSpan>(&got);
      // An assertion rather than an expectation, because the next two lines read through the
      // pointer.
      ASSERT_NE(span, nullptr) << label;
      EXPECT_EQ(span->first, c.span->first) << label;
      EXPECT_EQ(span->last, c.span->second) << label;
    }
  }
}

TEST(ThumbnailTag, ContentTypeFollowsTheBytes) {
  // The length 16 is given because the bytes contain zeros; built from the bare literal, the
  // string would end after "RIFF\x10" and never reach "WEBP".
  EXPECT_EQ(thumbnail_content_type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(thumbnail_content_type("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(thumbnail_content_type("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(thumbnail_content_type("hello"), "application/octet-stream");
  // The tag is the SHA-256 of the bytes in hex between double quotes, here the well-known digest
  // of "abc".
  const std::string tag = thumbnail_entity_tag("abc");
  EXPECT_EQ(tag, "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

// Gives each test a migrated database, a temporary folder with a library and a cache, and a
// running server over them. The helpers write catalog rows and files directly, and
// run_queued_thumbnail_job plays the worker, so a test can move from a request to a rendered
// thumbnail without a second process.
class MediaRoutesTest : public ::testing::Test {
 public:
  // Declared first, so it is built before the context that uses its pool and destroyed after it.
  ambrisa::testsupport::MigratedDatabase database;
  fs::path dir;
  fs::path root;
  Uuid space;
  Uuid library = Uuid::random_v4();
  // Shared by the server and by run_queued_thumbnail_job, so that what the job renders lands in
  // the cache the server reads.
  std::shared_ptr<ambrisa::library::LibraryContext> context;
  std::unique_ptr<TestServer> server;

  // The assertions end this function only; a test whose statement failed is marked as failed but
  // runs on. They also require the return type to stay void.
  void sql(const std::string& text, const ambrisa::db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The query must name its result n. A failed query or a missing row returns -1, which no real
  // count can equal.
  std::int64_t count(const std::string& text, const ambrisa::db::Params& params) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_optional(text, params);
    EXPECT_TRUE(row && *row);
    return row && *row ? *(*row)->get<std::int64_t>("n") : -1;
  }

  // The folder and the library row are in place before the server starts. The server gets the same
  // context the fixture keeps.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char templ[] = "/tmp/corbrin-media-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    // Resolved because /tmp may itself be a link. Later tests compare this path with resolved
    // places, as in the log text of an escaped thumbnail.
    dir = fs::canonical(templ);
    root = dir / "library";
    fs::create_directories(root);
    ServerState state = test_state();
    // Rows must be written for the space the server answers for; under another one the assets
    // would be answered with 404.
    space = state.space;
    context = std::make_shared<ambrisa::library::LibraryContext>(database.pool(), dir / "cache");
    state.library_context = context;
    add_space_library(space, library, root);
    server = std::make_unique<TestServer>(state);
  }
  // The server goes first so that nothing is serving from the folder while it is deleted. The
  // error_code form keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void add_space_library(const Uuid& space_id, const Uuid& library_id, const fs::path& library_root) {
    // The space may already have a row, so a second library for the same space can be added with
    // this call too.
    sql("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_id});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library_id, space_id, library_root.string()});
  }

  // Catalogues the file at root/relative (already written) as a new asset.
  Uuid add_asset(const std::string& relative, const std::string& mime = "application/octet-stream",
                 const std::string& kind = "image", const Uuid* in_space = nullptr, const Uuid* in_library = nullptr,
                 const fs::path* in_root = nullptr) {
    // The three pointers replace the fixture's space, library and root. They should be given
    // together, since the file is looked up under one root and catalogued under one library.
    const fs::path file = (in_root ? *in_root : root) / relative;
    // Not the hash of the content: the path, the size and a random id are hashed instead. Two
    // files with equal bytes thus get different blobs, and each asset gets its own folder in the
    // thumbnail cache.
    const std::string hash = hex_sha256(relative + std::to_string(fs::file_size(file)) + Uuid::random_v4().to_string());
    const Uuid asset = Uuid::random_v4();
    // The rows go from the blob to the asset, then to its metadata, the library file and at last
    // the source that ties file and asset together.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, in_space ? *in_space : space, hash, kind});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)", {asset, mime});
    const Uuid lib = in_library ? *in_library : library;
    // The length and modification time are taken from the file as it is now. A test that changes
    // the file afterwards must update this row, or the original is answered with 409.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {lib, relative, static_cast<std::int64_t>(fs::file_size(file)), mtime_nanos(file)});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)", {lib, relative, asset});
    return asset;
  }

  Uuid add_file_asset(const std::string& relative, const std::string& bytes, const std::string& mime) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // add_asset reads the size and time.
    std::ofstream(root / relative, std::ios::binary) << bytes;
    return add_asset(relative, mime);
  }

  // A sparse file of this length: cheap on disk, zeros when read.
  Uuid add_sparse_asset(const std::string& relative, std::uint64_t length) {
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(root / relative, std::ios::binary).close();
    fs::resize_file(root / relative, length);
    return add_asset(relative, "video/mp4", "video");
  }

  void make_image(const fs::path& path) {
    // Makes a 96 by 64 noise picture with the vips program, which must be installed. The bracketed
    // suffix is a vips save option for the quality, not part of the file name.
    auto made = ambrisa::platform::run_process(
        {.program = "vips", .args = {"gaussnoise", path.string() + "[Q=90]", "96", "64"}});
    ASSERT_TRUE(made && made->exit_code == 0) << path;
  }

  // The headers are taken by value so that the token can be added without changing the caller's
  // list. Requests that must go without a token call send directly.
  ClientResponse get(const std::string& path, std::vector<std::string> headers = {}, const std::string& method = "GET") {
    headers.push_back("Authorization: Bearer " + kApiToken);
    return send({.method = method, .url = server->url(path), .headers = std::move(headers)});
  }

  // The worker's part: claim the queued thumbnail job, render it, finish it.
  // False when no thumbnail job was queued.
  bool run_queued_thumbnail_job() {
    auto conn = database.pool().acquire();
    EXPECT_TRUE(conn);
    // The claim is limited to this test's space, and the random lease owner makes each call a
    // worker of its own.
    ambrisa::db::ClaimOptions options{.lease_owner = Uuid::random_v4(), .space_id = space, .catalog_lane = true};
    auto job = ambrisa::db::claim_next_job(**conn, options);
    EXPECT_TRUE(job) << job.error().message();
    // An empty queue is a normal result and adds no failure here; callers that need a job wrap the
    // call in ASSERT_TRUE.
    if (!job || !*job) return false;
    ambrisa::tessit::CatalogThumbnailServices services(*context);
    ambrisa::media::CancellationToken token;
    // The claimed job is handed over as "running" with its payload text unchanged, and rendered in
    // this thread, so the thumbnail exists when the call returns.
    auto rendered = ambrisa::media::run_thumbnail_job(
        services, {(*job)->job_id, "generate_thumbnail", "running", (*job)->payload.text},
        ambrisa::media::MediaEngine{"exiftool", "vips", std::nullopt}, token);
    EXPECT_TRUE(rendered) << rendered.error().message;
    // Finishing takes the job out of its running state, so later steps of a test can ask for the
    // same tier again and see a new queued job.
    auto finished = ambrisa::db::finish_job(**conn, **job);
    EXPECT_TRUE(finished && *finished);
    return rendered.has_value();
  }

  // Returns an empty string when the asset has no row.
  std::string hex_of_asset(const Uuid& asset) {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_optional("SELECT original_blob_hash FROM assets WHERE asset_id = $1", {asset});
    return row && *row ? *(*row)->get<std::string>("original_blob_hash") : std::string();
  }

  // Counts jobs still waiting under the key of one asset and tier. A result of 1 shows both that
  // the request was recorded and that it was not recorded twice; a job already claimed or finished
  // is left out.
  std::int64_t queued_thumbnail_jobs(const Uuid& asset, const std::string& tier) {
    return count("SELECT count(*)::bigint AS n FROM jobs WHERE kind = 'generate_thumbnail' AND state = 'queued' "
                 "AND deduplication_key = $1",
                 {"asset:" + asset.to_string() + ":thumbnail:" + tier});
  }
};

std::string original_path(const Uuid& asset) { return "/ambrisa-api/v1/media/original/" + asset.to_string(); }
std::string thumbnail_path(const Uuid& asset, const std::string& tier) {
  return "/ambrisa-api/v1/media/thumbnail/" + asset.to_string() + "/" + tier;
}

// Runs the range rules through the whole route: status, Content-Range, body and headers for one
// file of 1000 known bytes.
TEST_F(MediaRoutesTest, OriginalRangeTable) {
  const std::string bytes = pattern(1000);
  const Uuid asset = add_file_asset("clip.bin", bytes, "video/mp4");
  // For HEAD rows length is 0, because the status and range are answered but no body follows.
  struct Case {
    std::string method;
    std::optional<std::string> range;
    long status;
    std::optional<std::string> content_range;
    std::uint64_t start, length;  // of the expected body
  };
  const std::string unsatisfiable = "bytes */1000";
  // A range that is readable as text but not valid gives 416, while the one with bytes outside
  // ASCII is treated as if no Range had been sent and gives the whole file with 200.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 200, std::nullopt, 0, 1000},
      {"GET", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"GET", "bytes=-500", 206, "bytes 500-999/1000", 500, 500},
      {"GET", "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"GET", "bytes=1000-", 416, unsatisfiable, 0, 0},
      {"GET", "bytes=0-1,5-9", 416, unsatisfiable, 0, 0},
      {"GET", "items=0-1", 416, unsatisfiable, 0, 0},
      {"GET", "bytes=\xC3\xA9-", 200, std::nullopt, 0, 1000},
      {"HEAD", "bytes=0-99", 206, "bytes 0-99/1000", 0, 0},
      {"HEAD", std::nullopt, 200, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.range) headers.push_back("Range: " + *c.range);
    const auto response = get(original_path(asset), headers, c.method);
    const std::string label = c.method + " " + c.range.value_or("(none)");
    ASSERT_EQ(response.status, c.status) << label << " " << response.body;
    EXPECT_EQ(response.header("content-range"), c.content_range) << label;
    if (c.status == 416) {
      EXPECT_EQ(response.body,
                R"({"error":{"code":"range_not_satisfiable","message":"valid byte range required; total length is 1000"}})");
      // A refusal carries an error body, so the checks of the media headers below do not apply to
      // it.
      continue;
    }
    EXPECT_EQ(response.body, bytes.substr(c.start, c.length)) << label;
    EXPECT_EQ(response.header("content-type"), "video/mp4") << label;
    EXPECT_EQ(response.header("accept-ranges"), "bytes") << label;
    EXPECT_EQ(response.header("cache-control"), "private, max-age=31536000, immutable") << label;
    // 64 hex digits and two quotes make 66. The value itself is not compared, since add_asset
    // hashes a random id.
    EXPECT_EQ(response.header("etag")->size(), 66u) << label;
  }
  // HEAD names the length of what GET would send.
  EXPECT_EQ(get(original_path(asset), {"Range: bytes=0-99"}, "HEAD").header("content-length"), "100");
  // Without a range the length is that of the whole file, although no byte of it is sent.
  EXPECT_EQ(get(original_path(asset), {}, "HEAD").header("content-length"), "1000");
}

// An open-ended range on a large file is cut to 16 MiB, and a file just over 256 MiB is refused
// without a range. Sparse files keep the sizes real and the disk use small.
TEST_F(MediaRoutesTest, LargeOriginalsAreCutOrNeedARange) {
  // 100 MiB is 104857600 bytes. The cut answer covers 16777216 of them, positions 0 to 16777215,
  // and still names the full total.
  const Uuid hundred = add_sparse_asset("hundred.mp4", 100ull << 20);
  const auto first = get(original_path(hundred), {"Range: bytes=0-"});
  ASSERT_EQ(first.status, 206);
  EXPECT_EQ(first.body.size(), 16u << 20);
  EXPECT_EQ(first.header("content-range"), "bytes 0-16777215/104857600");

  // Starts at 7 so that the tail's first bytes are not zero and cannot be taken for the sparse
  // part before it.
  const std::string tail = pattern(4096, 7);
  // The sparse part is 4096 bytes short of 256 MiB plus one. Appending the tail brings the file to
  // 268435457 bytes, a single byte over 256 MiB.
  const Uuid big = add_sparse_asset("big.mp4", (256ull << 20) + 1 - tail.size());
  {
    // Append mode keeps the sparse part; opening without it would truncate the file. The inner
    // scope closes the stream, so the size and time read next are final.
    std::ofstream out(root / "big.mp4", std::ios::binary | std::ios::app);
    out << tail;
  }
  // The append changed length and time, so the row is brought up to date. Otherwise the requests
  // would be answered as a changed source, not by the size rule.
  sql("UPDATE library_files SET observed_byte_length = $1, observed_modified_unix_nanos = $2 WHERE relative_path = 'big.mp4'",
      {static_cast<std::int64_t>(fs::file_size(root / "big.mp4")), mtime_nanos(root / "big.mp4")});
  const auto whole = get(original_path(big));
  EXPECT_EQ(whole.status, 413);
  EXPECT_EQ(whole.body, R"({"error":{"code":"range_required","message":"original requires a byte range"}})");
  // The range works where the whole file is refused, and a suffix of 4096 is exactly the appended
  // tail.
  const auto last = get(original_path(big), {"Range: bytes=-4096"});
  ASSERT_EQ(last.status, 206);
  EXPECT_EQ(last.body, tail);

  // Below the limit no range is needed: 10 MiB arrive whole with 200.
  const Uuid ten = add_sparse_asset("ten.mp4", 10ull << 20);
  const auto ten_whole = get(original_path(ten));
  EXPECT_EQ(ten_whole.status, 200);
  EXPECT_EQ(ten_whole.body.size(), 10u << 20);
}

// Each asset is broken in one way, so the status and message show which check answered.
TEST_F(MediaRoutesTest, OriginalRefusals) {
  const Uuid plain = add_file_asset("a.bin", "hello", "text/plain");
  const Uuid empty = add_file_asset("empty.bin", "", "application/octet-stream");
  const Uuid trashed = add_file_asset("trashed.bin", "gone", "text/plain");
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed});
  const Uuid edited = add_file_asset("edited.bin", "before", "text/plain");
  // The file grows from 6 to 16 bytes after it was catalogued, so it no longer fits its row.
  std::ofstream(root / "edited.bin", std::ios::binary | std::ios::app) << " and after";
  // A control character cannot stand in a header value, so this stored type is answered as
  // application/octet-stream.
  const Uuid odd_type = add_file_asset("odd.bin", "xyz", "text/plain\x01");

  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret.txt") << "secret";
  // The link lies in the library but its target does not. Both file_size and stat follow links, so
  // the row matches the target and the refusal comes from where the file is, not from a change.
  fs::create_symlink(dir / "outside" / "secret.txt", root / "link.txt");
  const Uuid escaped = add_asset("link.txt", "text/plain");

  const Uuid other_space = Uuid::random_v4();
  const Uuid other_library = Uuid::random_v4();
  fs::create_directories(dir / "other");
  std::ofstream(dir / "other" / "b.bin") << "theirs";
  add_space_library(other_space, other_library, dir / "other");
  const fs::path other_root = dir / "other";
  // An asset that is complete and readable, but in another space. It is answered with the same 404
  // as an id that does not exist.
  const Uuid foreign = add_asset("b.bin", "text/plain", "image", &other_space, &other_library, &other_root);

  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  // The rows also fix the order of the checks: an unknown asset with an invalid range is 404, not
  // 416. An empty file has no byte to select, so even "bytes=0-" is 416, while a request without a
  // range is a plain 200. For "hello", position 5 is already one past the end.
  const std::vector<Case> cases = {
      {original_path(trashed), {}, 404, R"({"error":{"code":"not_found","message":"original not found"}})"},
      {original_path(foreign), {}, 404, R"({"error":{"code":"not_found","message":"original not found"}})"},
      {original_path(Uuid::random_v4()), {"Range: items=0-1"}, 404,
       R"({"error":{"code":"not_found","message":"original not found"}})"},
      {"/ambrisa-api/v1/media/original/not-a-uuid", {}, 400,
       R"({"error":{"code":"invalid_request","message":"assetId must be a UUID"}})"},
      {original_path(edited), {}, 409, R"({"error":{"code":"conflict","message":"source changed; rescan required"}})"},
      {original_path(escaped), {}, 403,
       R"({"error":{"code":"forbidden","message":"source escaped its library root"}})"},
      {original_path(empty), {"Range: bytes=0-"}, 416,
       R"({"error":{"code":"range_not_satisfiable","message":"valid byte range required; total length is 0"}})"},
      {original_path(empty), {}, 200, ""},
      {original_path(plain), {"Range: bytes=5-"}, 416,
       R"({"error":{"code":"range_not_satisfiable","message":"valid byte range required; total length is 5"}})"},
      {original_path(plain), {}, 200, "hello"},
  };
  for (const auto& c : cases) {
    const auto response = get(c.path, c.headers);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
  EXPECT_EQ(get(original_path(empty)).header("content-length"), "0");
  EXPECT_EQ(get(original_path(odd_type)).header("content-type"), "application/octet-stream");
  // The id is malformed too, yet the answer is 401 and not 400: the token is checked before the
  // path is read.
  const auto no_token = send({.url = server->url("/ambrisa-api/v1/media/original/not-a-uuid")});
  EXPECT_EQ(no_token.status, 401);
}

// Follows one thumbnail from the first request to revalidation. A request for a missing one
// answers 404 and queues the job; after the job has run, the same address serves the picture.
TEST_F(MediaRoutesTest, ThumbnailRequestedServedTaggedAndRevalidated) {
  make_image(root / "photo.jpg");
  const Uuid asset = add_asset("photo.jpg", "image/jpeg");

  const auto missing = get(thumbnail_path(asset, "grid"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"thumbnail not found"}})");
  EXPECT_EQ(queued_thumbnail_jobs(asset, "grid"), 1);
  ASSERT_TRUE(run_queued_thumbnail_job());

  const auto served = get(thumbnail_path(asset, "grid"));
  ASSERT_EQ(served.status, 200) << served.body;
  // Computed from the body received, so the tag must belong to the bytes sent and not to the
  // original.
  const std::string tag = "\"" + hex_sha256(served.body) + "\"";
  EXPECT_EQ(served.header("etag"), tag);
  EXPECT_EQ(served.header("content-type"), "image/webp");
  EXPECT_EQ(served.header("cache-control"), "private, max-age=300, must-revalidate");
  EXPECT_EQ(served.header("content-length"), std::to_string(served.body.size()));
  // Only the grid job has run, yet tiny is answered with the same bytes and tag: both names lead
  // to one picture.
  const auto tiny = get(thumbnail_path(asset, "tiny"));
  EXPECT_EQ(tiny.header("etag"), tag);
  EXPECT_EQ(tiny.body, served.body);
  EXPECT_EQ(get(thumbnail_path(asset, "grid"), {}, "HEAD").header("content-length"),
            std::to_string(served.body.size()));

  struct Case {
    std::string if_none_match;
    long status;
  };
  // Just the exact tag with its quotes gives 304. The substring drops the quotes, and a weak tag,
  // a list or "*" is not matched either; these are answered with the full picture.
  const std::vector<Case> revalidations = {
      {tag, 304},
      {tag.substr(1, 64), 200},
      {"W/" + tag, 200},
      {tag + ", \"other\"", 200},
      {"*", 200},
  };
  for (const auto& c : revalidations) {
    const auto response = get(thumbnail_path(asset, "grid"), {"If-None-Match: " + c.if_none_match});
    EXPECT_EQ(response.status, c.status) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_EQ(response.body, "");
      // The 304 answer carries neither a body nor the tag.
      EXPECT_FALSE(response.header("etag"));
    } else {
      EXPECT_EQ(response.body, served.body) << c.if_none_match;
    }
  }

  // Serving touches the row at most once an hour, and the file every time.
  sql("UPDATE thumbnail_artifacts SET last_accessed_at = now() - interval '2 hours' WHERE asset_id = $1", {asset});
  // Gives 1 when the row was accessed within the given age and 0 when not. The grid row is the
  // asset's sole thumbnail row at this point, so no tier is needed in the query.
  const auto touched_since = [&](const std::string& age) {
    return count("SELECT count(*)::bigint AS n FROM thumbnail_artifacts WHERE asset_id = $1 AND last_accessed_at > now() - $2::interval",
                 {asset, age});
  };
  // The path is worked out from the layout rather than read from the row, so this also relies on
  // the job having written where the layout says.
  const fs::path file = ambrisa::library::thumbnail_cache_path(dir / "cache", hex_of_asset(asset), ambrisa::library::ThumbnailTier::Grid);
  // The file time is set far back, so that a time within the last minute can only come from the
  // request that follows.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(get(thumbnail_path(asset, "grid")).status, 200);
  EXPECT_EQ(touched_since("1 minute"), 1);
  EXPECT_GT(fs::last_write_time(file), fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // 30 minutes is under the hour, so this time the row must keep its old access time while the
  // file time moves again.
  sql("UPDATE thumbnail_artifacts SET last_accessed_at = now() - interval '30 minutes' WHERE asset_id = $1", {asset});
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(get(thumbnail_path(asset, "grid")).status, 200);
  EXPECT_EQ(touched_since("1 minute"), 0);
  EXPECT_GT(fs::last_write_time(file), fs::file_time_type::clock::now() - std::chrono::minutes(1));

  // A preview is interactive: its request is promoted for the worker.
  EXPECT_EQ(get(thumbnail_path(asset, "preview")).status, 404);
  // The 404 alone would not show the priority, so the payload of the queued job is checked for the
  // interactive mark.
  EXPECT_EQ(count("SELECT count(*)::bigint AS n FROM jobs WHERE deduplication_key = $1 AND state = 'queued' "
                  "AND payload->>'interactive' = 'true'",
                  {"asset:" + asset.to_string() + ":thumbnail:preview"}),
            1);
  // A video's preview is its grid image, asked for interactively.
  std::ofstream(root / "clip.mp4", std::ios::binary) << pattern(64);
  // A few pattern bytes are enough, since the video is never rendered here; only the queued job is
  // looked at.
  const Uuid video = add_asset("clip.mp4", "video/mp4", "video");
  EXPECT_EQ(get(thumbnail_path(video, "preview")).status, 404);
  // The key ends in grid although preview was requested, and the payload names the grid tier as
  // well.
  EXPECT_EQ(count("SELECT count(*)::bigint AS n FROM jobs WHERE deduplication_key = $1 AND state = 'queued' "
                  "AND payload->>'interactive' = 'true' AND payload->>'tier' = 'grid'",
                  {"asset:" + video.to_string() + ":thumbnail:grid"}),
            1);
}

// Spoils the stored thumbnail in one way after another. Each stage builds on the state the one
// before left, including its queued job, so their order matters.
TEST_F(MediaRoutesTest, StaleThumbnailsAreRegenerated) {
  make_image(root / "photo.jpg");
  const Uuid asset = add_asset("photo.jpg", "image/jpeg");
  EXPECT_EQ(get(thumbnail_path(asset, "grid")).status, 404);
  ASSERT_TRUE(run_queued_thumbnail_job());
  const auto first = get(thumbnail_path(asset, "grid"));
  ASSERT_EQ(first.status, 200);
  // The path the catalog holds for the grid thumbnail, or nothing once the row has been dropped.
  const auto row_path = [&] {
    auto conn = database.pool().acquire();
    auto row = (*conn)->query_optional("SELECT cache_path FROM thumbnail_artifacts WHERE asset_id = $1 AND tier = 'grid'",
                                       {asset});
    return row && *row ? std::optional<std::string>(*(*row)->get<std::string>("cache_path")) : std::nullopt;
  };
  // Kept as a value because the row is dropped and rewritten below. The later stages rely on the
  // new file being at this same path.
  const auto stored = row_path();
  ASSERT_TRUE(stored);

  // Truncated on disk: not served, the row is dropped and the job queued again.
  fs::resize_file(*stored, 3);
  const auto truncated = get(thumbnail_path(asset, "grid"));
  EXPECT_EQ(truncated.status, 404);
  EXPECT_FALSE(row_path());
  EXPECT_EQ(queued_thumbnail_jobs(asset, "grid"), 1);
  ASSERT_TRUE(run_queued_thumbnail_job());
  const auto again = get(thumbnail_path(asset, "grid"));
  ASSERT_EQ(again.status, 200);
  // Rendering the same source again gives the same bytes, so a client's old tag stays good.
  EXPECT_EQ(again.header("etag"), first.header("etag"));

  // A row in another asset's folder is stale too.
  const fs::path elsewhere = fs::path(*stored).parent_path().parent_path() / "elsewhere" / "grid.webp";
  fs::create_directories(elsewhere.parent_path());
  // A true copy, so the bytes are right and the place is the one thing wrong with the row.
  fs::copy_file(*stored, elsewhere);
  sql("UPDATE thumbnail_artifacts SET cache_path = $1 WHERE asset_id = $2", {elsewhere.string(), asset});
  EXPECT_EQ(get(thumbnail_path(asset, "grid")).status, 404);
  EXPECT_FALSE(row_path());

  // A row for an older original counts as missing.
  ASSERT_TRUE(run_queued_thumbnail_job());
  // Adds a blob with a made-up hash of the right length, which the thumbnail row is then pointed
  // at.
  sql("INSERT INTO blobs (blob_hash) VALUES (repeat('e', 64))");
  sql("UPDATE thumbnail_artifacts SET source_blob_hash = repeat('e', 64) WHERE asset_id = $1", {asset});
  EXPECT_EQ(get(thumbnail_path(asset, "grid")).status, 404);
  // The job queued by the previous stage has been run, so this one comes from the request just
  // made.
  EXPECT_EQ(queued_thumbnail_jobs(asset, "grid"), 1);

  // A row outside the cache is a failure, not a regeneration.
  std::ofstream(dir / "outside.webp") << read_file(elsewhere);
  // The hash is set back to the asset's current original, so the path is all that is wrong. The
  // row is still there after the 404 above, and this update depends on that.
  sql("UPDATE thumbnail_artifacts SET cache_path = $1, source_blob_hash = (SELECT original_blob_hash FROM assets "
      "WHERE asset_id = $2) WHERE asset_id = $2",
      {(dir / "outside.webp").string(), asset});
  ::testing::internal::CaptureStderr();
  // The client gets a general message; the reason goes to stderr, which is captured around this
  // single request.
  const auto escaped = get(thumbnail_path(asset, "grid"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(escaped.status, 500);
  EXPECT_EQ(escaped.body, R"({"error":{"code":"library_error","message":"library operation failed"}})");
  EXPECT_NE(log.find("thumbnail catalog path escaped the managed cache"), std::string::npos) << log;
  // Unlike a stale row, a row that leads out of the cache is kept.
  EXPECT_TRUE(row_path());
}

// Wherever the row's path leads, through links or spelled another way, the
// answer is the one its resolved place gives: served when it is the layout's
// file inside the cache, a failure when it leaves the cache, a regeneration
// when nothing is there. The same table runs with the cache root reached
// through a link.
TEST_F(MediaRoutesTest, ThumbnailPathsAnswerByTheirResolvedPlace) {
  // Made outside the library and never catalogued: its bytes serve as the thumbnail in every
  // layout, so a single tag fits all served cases.
  make_image(dir / "image.jpg");
  const std::string image = read_file(dir / "image.jpg");
  const std::string tag = "\"" + hex_sha256(image) + "\"";
  const fs::path cache = dir / "cache";
  fs::create_directories(dir / "outside" / "folder");
  // The same picture outside the cache, once as a file and once in a folder, so an escaped case
  // cannot fail for want of a readable image.
  std::ofstream(dir / "outside" / "grid.webp", std::ios::binary) << image;
  std::ofstream(dir / "outside" / "folder" / "grid.webp", std::ios::binary) << image;
  // A second name for the same cache folder, used as the cache root in the second round.
  fs::create_directory_symlink(cache, dir / "cache-link");

  // served is 200 and keeps the row; escaped is 500 with the place in the log and keeps the row;
  // not_found is 404, drops the row and queues a job; failed is 500 without the word "escaped" and
  // keeps the row.
  enum class Answer { served, escaped, not_found, failed };
  struct Case {
    std::string name;
    // Lays out the files for the layout's place `place` (in the real cache)
    // and answers the row's path, spelled from `from`.
    std::function<std::string(const fs::path& place, const fs::path& from, const fs::path& relative)> lay_out;
    Answer answer;
  };
  // Creates the folders on the way, so it must run before a link is put anywhere a folder is
  // expected.
  const auto write_image = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << image;
  };
  const auto spelled = [](const fs::path& from, const fs::path& relative) { return (from / relative).string(); };
  const std::vector<Case> cases = {
      {"plain file", [&](auto& place, auto& from, auto& rel) { write_image(place); return spelled(from, rel); },
       Answer::served},
      {"hash folder linked inside the cache",
       [&](auto& place, auto& from, auto& rel) {
         // The real folder keeps the hash as its name but sits under "moved", so the resolved path
         // differs from the layout's and still lies inside the cache.
         const fs::path real = cache / "thumbnails" / "moved" / place.parent_path().filename();
         write_image(real / "grid.webp");
         // Goes up two levels and leaves the hash folder itself uncreated, because the link takes
         // its place and cannot replace an existing folder.
         fs::create_directories(place.parent_path().parent_path());
         fs::create_directory_symlink(real, place.parent_path());
         return spelled(from, rel);
       },
       Answer::served},
      {"file linked inside the cache",
       [&](auto& place, auto& from, auto& rel) {
         // The hash is part of the copy's name, so the two rounds do not share a file.
         const fs::path real = cache / "thumbnails" / ("copy-" + place.parent_path().filename().string() + ".webp");
         write_image(real);
         fs::create_directories(place.parent_path());
         fs::create_symlink(real, place);
         return spelled(from, rel);
       },
       Answer::served},
      {"path spelled with a dot-dot",
       [&](auto& place, auto& from, auto&) {
         // The picture is in its normal place and only the row's spelling is odd: the path goes
         // into a folder, back out and in again, as in v3/ab/../ab.
         write_image(place);
         const fs::path two = place.parent_path().parent_path().filename();
         return (from / "thumbnails" / "v3" / two / ".." / two / place.parent_path().filename() / "grid.webp").string();
       },
       Answer::served},
      {"file linked outside the cache",
       [&](auto& place, auto& from, auto& rel) {
         fs::create_directories(place.parent_path());
         // The row's path looks like the layout's own, and only following the link shows that it
         // leaves the cache.
         fs::create_symlink(dir / "outside" / "grid.webp", place);
         return spelled(from, rel);
       },
       Answer::escaped},
      {"hash folder linked outside the cache",
       [&](auto& place, auto& from, auto& rel) {
         fs::create_directories(place.parent_path().parent_path());
         // Here the link is one level up, so checking the last part of the path alone would miss
         // it.
         fs::create_directory_symlink(dir / "outside" / "folder", place.parent_path());
         return spelled(from, rel);
       },
       Answer::escaped},
      {"dangling link",
       [&](auto& place, auto& from, auto& rel) {
         fs::create_directories(place.parent_path());
         // The target would be outside the cache but does not exist. Nothing is there to serve, so
         // this counts as missing and not as escaped.
         fs::create_symlink(dir / "nowhere.webp", place);
         return spelled(from, rel);
       },
       Answer::not_found},
      {"missing file", [&](auto&, auto& from, auto& rel) { return spelled(from, rel); }, Answer::not_found},
      {"folder in the file's place",
       [&](auto& place, auto& from, auto& rel) {
         // Something exists at the path, but it is a folder. It cannot be read as a picture and is
         // not missing either, so the answer is a failure and no job.
         fs::create_directories(place);
         return spelled(from, rel);
       },
       Answer::failed},
  };

  // Each layout is tried with the cache root named directly and through the link. The files always
  // go to the real cache; only the server's root and the row's path change their spelling.
  for (const fs::path& spelling : {cache, dir / "cache-link"}) {
    auto linked_context = std::make_shared<ambrisa::library::LibraryContext>(database.pool(), spelling);
    ServerState state = test_state();
    // Set to the fixture's space, because the assets below are catalogued there.
    state.space = space;
    state.library_context = linked_context;
    TestServer linked(state);
    for (const auto& c : cases) {
      const std::string label = c.name + " from " + spelling.string();
      // The second round adds " linked" to the name, so "plain file.jpg" becomes "plain file
      // linked.jpg" and the library does not get two entries for one path.
      const std::string source = c.name + (spelling == cache ? "" : " linked") + ".jpg";
      // The source is not a picture. That does no harm, as the thumbnail is laid out by hand and
      // no job is run in this test.
      std::ofstream(root / source) << c.name;
      const Uuid asset = add_asset(source, "image/jpeg");
      // Every asset has a hash of its own, so the layouts do not meet in one cache folder.
      const std::string hash = hex_of_asset(asset);
      const fs::path place =
          ambrisa::library::thumbnail_cache_path(cache, hash, ambrisa::library::ThumbnailTier::Grid);
      // Taken against the real cache, then joined to the spelling by the layout, which gives the
      // row a path that begins with the server's own root.
      const fs::path relative = fs::relative(place, cache);
      const std::string row = c.lay_out(place, spelling, relative);
      // The row carries the right length and the current hash, so nothing but the path can decide
      // the answer.
      sql("INSERT INTO thumbnail_artifacts (asset_id, tier, cache_path, byte_length, source_blob_hash) "
          "VALUES ($1, 'grid', $2, $3, $4)",
          {asset, row, static_cast<std::int64_t>(image.size()), hash});

      ::testing::internal::CaptureStderr();
      const auto response =
          send({.url = linked.url(thumbnail_path(asset, "grid")), .headers = {"Authorization: Bearer " + kApiToken}});
      const std::string log = ::testing::internal::GetCapturedStderr();
      // Read after the answer, to tell a row that was dropped from one that was kept.
      const std::int64_t rows = count("SELECT count(*)::bigint AS n FROM thumbnail_artifacts WHERE asset_id = $1", {asset});
      switch (c.answer) {
        case Answer::served:
          EXPECT_EQ(response.status, 200) << label << " " << response.body;
          EXPECT_EQ(response.body, image) << label;
          EXPECT_EQ(response.header("etag"), tag) << label;
          EXPECT_EQ(rows, 1) << label;
          break;
        case Answer::escaped:
          EXPECT_EQ(response.status, 500) << label;
          EXPECT_EQ(response.body, R"({"error":{"code":"library_error","message":"library operation failed"}})") << label;
          // The log names the resolved place, not the row's spelling. The comparison works because
          // dir was made canonical in SetUp.
          EXPECT_NE(log.find("thumbnail catalog path escaped the managed cache: " + (dir / "outside").string()),
                    std::string::npos)
              << label << ": " << log;
          EXPECT_EQ(rows, 1) << label;
          break;
        case Answer::not_found:
          EXPECT_EQ(response.status, 404) << label;
          EXPECT_EQ(response.body, R"({"error":{"code":"not_found","message":"thumbnail not found"}})") << label;
          EXPECT_EQ(rows, 0) << label;
          // The missing thumbnail is asked for again, and just once, although its row was there
          // when the request came.
          EXPECT_EQ(queued_thumbnail_jobs(asset, "grid"), 1) << label;
          break;
        case Answer::failed:
          EXPECT_EQ(response.status, 500) << label;
          EXPECT_EQ(response.body, R"({"error":{"code":"library_error","message":"library operation failed"}})") << label;
          // Both failures look alike to the client, so the log is what separates an unreadable
          // place from an escaped one.
          EXPECT_EQ(log.find("escaped"), std::string::npos) << label << ": " << log;
          EXPECT_EQ(rows, 1) << label;
          break;
      }
    }
  }
}

// Refusals by space, tier, id and token. The checks run in a fixed order, shown by the requests
// that are wrong in more than one way.
TEST_F(MediaRoutesTest, ThumbnailRefusals) {
  const Uuid other_space = Uuid::random_v4();
  const Uuid other_library = Uuid::random_v4();
  const fs::path other_root = dir / "other";
  fs::create_directories(other_root);
  // A real picture in both spaces, so that a refusal cannot be put down to a source that could not
  // be rendered.
  make_image(other_root / "theirs.jpg");
  add_space_library(other_space, other_library, other_root);
  const Uuid foreign = add_asset("theirs.jpg", "image/jpeg", "image", &other_space, &other_library, &other_root);
  make_image(root / "mine.jpg");
  const Uuid mine = add_asset("mine.jpg", "image/jpeg");

  struct Case {
    std::string path;
    bool token;
    long status;
    std::string body;
  };
  const std::string not_found = R"({"error":{"code":"not_found","message":"thumbnail not found"}})";
  const std::string bad_tier = R"({"error":{"code":"invalid_request","message":"invalid thumbnail tier"}})";
  // Tier names are case-sensitive, so "Grid" is refused. With both id and tier wrong the tier is
  // reported, and without a token the same address gives 401 before either is looked at.
  const std::vector<Case> cases = {
      {thumbnail_path(foreign, "grid"), true, 404, not_found},
      {thumbnail_path(Uuid::random_v4(), "grid"), true, 404, not_found},
      {thumbnail_path(mine, "Grid"), true, 400, bad_tier},
      {thumbnail_path(mine, "thumb"), true, 400, bad_tier},
      {"/ambrisa-api/v1/media/thumbnail/not-a-uuid/thumb", true, 400, bad_tier},
      {"/ambrisa-api/v1/media/thumbnail/not-a-uuid/grid", true, 400,
       R"({"error":{"code":"invalid_request","message":"assetId must be a UUID"}})"},
      {"/ambrisa-api/v1/media/thumbnail/not-a-uuid/thumb", false, 401,
       R"({"error":{"code":"unauthorized","message":"valid Bearer token required"}})"},
  };
  for (const auto& c : cases) {
    const auto response = c.token ? get(c.path) : send({.url = server->url(c.path)});
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
  }
  // Nothing was asked of the worker for the other space's asset.
  EXPECT_EQ(count("SELECT count(*)::bigint AS n FROM jobs WHERE space_id = $1", {other_space}), 0);
}

}  // namespace
}  // namespace corbrin
