// The media routes of the scheme against a migrated catalog and real files.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/protocol/media_routes.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

namespace ambrisa::desktop::protocol {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;

// Bytes repeat every 251 positions, so a window read from a wrong offset differs from the expected
// one unless the shift is a multiple of 251.
std::string pattern(std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// SHA-256 as lower-case hex, high half of each byte first, 64 characters in all.
std::string hash_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 15]);
  }
  return out;
}

// Gives each test its own migrated database, a temporary folder with a library root and a cache,
// and one space with one library. Tests add files with their catalog rows through add_asset and
// then call the routes through get, with no network between. The context is declared after the
// database, so it is destroyed first and lets go of the pool while the database still exists.
class MediaProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/ambrisa-media-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // Resolves links in the temporary path, so that the root stored in the catalog is the real
    // location.
    dir = fs::canonical(folder);
    root = dir / "library";
    fs::create_directories(root);
    context.library = std::make_shared<library::LibraryContext>(database.pool(), dir / "cache");
    context.space_id = space;
    context.cache_root = dir / "cache";
    // Comes after the root folder and the context are ready; the assets added later refer to these
    // rows.
    add_space(space, library, root);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A failed assertion leaves only this helper, not the calling test, which goes on with the
  // failure recorded. The same holds for add_space.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = (*conn)->execute(text, params);
    ASSERT_TRUE(done) << done.error().message() << "\n" << text;
  }

  void add_space(const Uuid& space_id, const Uuid& library_id, const fs::path& library_root) {
    // The conflict clause lets a second library be added to a space that is already there.
    sql("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_id});
    sql("INSERT INTO managed_libraries (library_id, space_id, root_path, provider_kind, provider_config) "
        "VALUES ($1, $2, $3, 'filesystem', '{\"type\":\"filesystem\"}'::jsonb)",
        {library_id, space_id, library_root.string()});
  }

  // The file (written here) catalogued as a new asset of the space.
  Uuid add_asset(const std::string& relative, const std::string& bytes, const std::string& mime,
                 const std::string& kind = "image", std::optional<Uuid> in_space = std::nullopt,
                 std::optional<Uuid> in_library = std::nullopt, std::optional<fs::path> in_root = std::nullopt) {
    const fs::path file = in_root.value_or(root) / relative;
    // The temporary stream closes at the end of this statement, so the stat below sees the full
    // size and the final time.
    std::ofstream(file, std::ios::binary) << bytes;
    struct stat st {};
    ::stat(file.c_str(), &st);
    // Whole nanoseconds since the epoch, matching the column. Size and time are recorded as
    // observed, so the row agrees with the file on disk.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Not the hash of the content: a random id is mixed in, so two assets with equal bytes and
    // names still get separate blobs. Tests must take the value from the hashes map and not
    // compute it.
    const std::string hash = hash_of(relative + bytes + Uuid::random_v4().to_string());
    const Uuid asset = Uuid::random_v4();
    // The blob goes in first, then the asset that refers to it, then the rows that refer to the
    // asset.
    sql("INSERT INTO blobs (blob_hash) VALUES ($1)", {hash});
    sql("INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) VALUES ($1, $2, $3, $4)",
        {asset, in_space.value_or(space), hash, kind});
    sql("INSERT INTO asset_metadata (asset_id, mime_type) VALUES ($1, $2)", {asset, mime});
    // The row starts as discovered and without a blob hash, as for a file that was seen but not
    // read yet. The motion test depends on this.
    sql("INSERT INTO library_files (library_id, relative_path, observed_byte_length, observed_modified_unix_nanos, "
        "state) VALUES ($1, $2, $3, $4, 'discovered')",
        {in_library.value_or(library), relative, static_cast<std::int64_t>(bytes.size()), mtime});
    sql("INSERT INTO asset_sources (library_id, relative_path, asset_id) VALUES ($1, $2, $3)",
        {in_library.value_or(library), relative, asset});
    hashes[asset] = hash;
    return asset;
  }

  ProtocolResponse get(const std::string& path, std::optional<std::string> range = std::nullopt,
                       std::string method = "GET") {
    // Calls the dispatcher directly; the range is passed as raw header text, and nullopt means the
    // header is absent.
    return serve_media_protocol(context, ProtocolRequest{std::move(method), path, std::move(range)});
  }

  testsupport::MigratedDatabase database;
  fs::path dir, root;
  Uuid space = Uuid::random_v4();
  Uuid library = Uuid::random_v4();
  MediaContext context;
  // The blob hash of each asset, from which tests build expected ETags and the names of playback
  // copies.
  std::map<Uuid, std::string> hashes;
};

TEST_F(MediaProtocol, DispatchAnswers) {
  const std::string id = Uuid::random_v4().to_string();
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
    std::string body;
  };
  // The order of the checks shows in the answers. The method comes before the path, so POST to a
  // nonsense path is 405, and the thumbnail tier comes before the id, so "not-an-id/huge"
  // complains about the tier. Extra leading slashes, braces and the urn form are accepted: those
  // reach the catalog and give 404, because the random id has no asset.
  const Case cases[] = {
      {"POST", "/nonsense", 405, "method not allowed"},
      {"DELETE", "/original/" + id, 405, "method not allowed"},
      {"GET", "/original/" + id + "/", 400, "invalid ambrisa resource path"},
      {"GET", "/Original/" + id, 400, "invalid ambrisa resource path"},
      {"GET", "/original", 400, "invalid ambrisa resource path"},
      {"GET", "/original/not-an-id", 400, "invalid asset id"},
      {"GET", "/thumbnail/not-an-id/huge", 400, "invalid thumbnail tier"},
      {"GET", "/thumbnail/not-an-id/grid", 400, "invalid asset id"},
      {"GET", "/thumbnail/grid/" + id, 400, "invalid thumbnail tier"},
      {"GET", "/thumbnail/" + id, 400, "invalid ambrisa resource path"},
      {"GET", "///original/" + id, 404, "original not found"},
      {"GET", "/original/{" + id + "}", 404, "original not found"},
      {"GET", "/original/urn:uuid:" + id, 404, "original not found"},
      {"GET", "/motion/" + id, 404, "motion component not found"},
      {"GET", "/derived/" + id, 404, "derived video not found"},
      {"GET", "/thumbnail/" + id + "/tiny", 404, "thumbnail not found"},
  };
  for (const Case& c : cases) {
    ProtocolResponse response = get(c.path, std::nullopt, c.method);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
    // A refusal must not be cached, since the same address can start to work once the asset
    // exists.
    EXPECT_EQ(*response.header("Cache-Control"), "no-store");
  }
}

TEST_F(MediaProtocol, OriginalByRange) {
  const std::string bytes = pattern(1000);
  const Uuid asset = add_asset("clip.mp4", bytes, "video/mp4", "video");
  const std::string path = "/original/" + asset.to_string();
  struct Case {
    std::optional<std::string> range;
    std::uint16_t status;
    std::size_t first, length;
    std::optional<std::string> content_range;
  };
  // "-100" means the last 100 bytes, 1000 - 100 = 900 up to 999. An end past the file is cut to
  // the last byte, so 990-5000 yields 10 bytes. Plus signs before the numbers are accepted.
  const Case cases[] = {
      {std::nullopt, 200, 0, 1000, std::nullopt},
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=+3-+5", 206, 3, 3, "bytes 3-5/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=0-\x7f", 200, 0, 1000, std::nullopt},  // unusable text: as if absent
  };
  for (const Case& c : cases) {
    ProtocolResponse response = get(path, c.range);
    EXPECT_EQ(response.status, c.status) << c.range.value_or("-");
    EXPECT_EQ(response.body, bytes.substr(c.first, c.length)) << c.range.value_or("-");
    EXPECT_EQ(*response.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(*response.header("Content-Type"), "video/mp4");
    // The tag names the whole blob, so it is the same for full and partial answers.
    EXPECT_EQ(*response.header("ETag"), "\"" + hashes[asset] + "\"");
    EXPECT_EQ(*response.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(*response.header("Cache-Control"), "private, max-age=31536000, immutable");
    // A null pointer means the header is missing; the whole-file answers must not carry it.
    const std::string* range = response.header("Content-Range");
    EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, c.content_range);
  }
  // Readable text that fits no single range gets 416, unlike the unusable text above: a start at
  // the size, an end before the start, two ranges, a capital in the unit, and a suffix of zero
  // bytes.
  for (std::string bad : {"bytes=1000-", "bytes=5-2", "bytes=0-1,5-6", "Bytes=0-1", "bytes=-0"}) {
    ProtocolResponse refused = get(path, bad);
    EXPECT_EQ(refused.status, 416) << bad;
    // Compares the entire list in order, so an added Content-Type or ETag would fail too.
    EXPECT_EQ(refused.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Range", "bytes */1000"},
                                                                {"Cache-Control", "no-store"}}));
    EXPECT_TRUE(refused.body.empty());
  }
  // HEAD is answered like the matching GET, with the range's status and its length of 100, and
  // only the body is left out.
  ProtocolResponse head = get(path, "bytes=0-99", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(*head.header("Content-Length"), "100");
}

TEST_F(MediaProtocol, AnotherSpacesAssetIsNotFound) {
  const Uuid other_space = Uuid::random_v4();
  const Uuid other_library = Uuid::random_v4();
  fs::path other_root = dir / "other";
  fs::create_directories(other_root);
  add_space(other_space, other_library, other_root);
  const Uuid video = add_asset("theirs.mp4", pattern(100), "video/mp4", "video", other_space, other_library, other_root);
  fs::create_directories(context.cache_root / "video-transcodes");
  // The cache names copies by blob hash alone, with no space in the path. With this file in place,
  // the 404 for the derived route must come from the check of the asset's space and not from a
  // missing copy.
  std::ofstream(context.cache_root / "video-transcodes" / (hashes[video] + ".webm")) << "webm";
  EXPECT_EQ(get("/original/" + video.to_string()).body, "original not found");
  EXPECT_EQ(get("/thumbnail/" + video.to_string() + "/grid").body, "thumbnail not found");
  EXPECT_EQ(get("/derived/" + video.to_string()).body, "derived video not found");
}

TEST_F(MediaProtocol, ControlCharacterMimeIsServedAsOctetStream) {
  // A control character must not get into a response header, so the stored type is replaced while
  // the file is still served.
  const Uuid asset = add_asset("odd.bin", "abc", "text/plain\x01");
  ProtocolResponse response = get("/original/" + asset.to_string());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(*response.header("Content-Type"), "application/octet-stream");
}

TEST_F(MediaProtocol, DerivedPlaybackCopy) {
  const Uuid photo = add_asset("photo.jpg", "jpeg", "image/jpeg");
  const Uuid video = add_asset("movie.mov", pattern(50), "video/quicktime", "video");
  EXPECT_EQ(get("/derived/" + photo.to_string()).status, 404);
  // A video without a copy in the cache is not found; the route does not fall back to the
  // original.
  EXPECT_EQ(get("/derived/" + video.to_string()).body, "derived video not found");
  const fs::path transcodes = context.cache_root / "video-transcodes";
  fs::create_directories(transcodes);
  // Creates a file of zero bytes, which must count as no copy.
  std::ofstream(transcodes / (hashes[video] + ".webm")).close();
  EXPECT_EQ(get("/derived/" + video.to_string()).body, "derived video not found");  // empty
  const std::string webm = pattern(300);
  // Opening the stream again truncates the empty file, and the next request sees the new content
  // without any reset.
  std::ofstream(transcodes / (hashes[video] + ".webm"), std::ios::binary) << webm;
  ProtocolResponse whole = get("/derived/" + video.to_string());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, webm);
  EXPECT_EQ(*whole.header("Content-Type"), "video/webm");
  // The prefix keeps this tag apart from the original's, which is built from the same hash but
  // stands for other bytes.
  EXPECT_EQ(*whole.header("ETag"), "\"derived-" + hashes[video] + "\"");
  ProtocolResponse part = get("/derived/" + video.to_string(), "bytes=100-199");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, webm.substr(100, 100));
  // The copy has 300 bytes, so 299 is the last valid start. This route refuses with a text body
  // and no Content-Range, unlike the original route.
  ProtocolResponse refused = get("/derived/" + video.to_string(), "bytes=300-");
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.body, "invalid video range");
  EXPECT_EQ(refused.header("Content-Range"), nullptr);
}

TEST_F(MediaProtocol, MotionComponentWindow) {
  const std::string bytes = pattern(2000);
  const Uuid asset = add_asset("live.jpg", bytes, "image/jpeg", "live_zevir");
  auto add_component = [&](const std::string& source_hash, std::int64_t offset, std::int64_t length) {
    // The old row is deleted first, so each call replaces the window and the asset has one
    // component at a time.
    sql("DELETE FROM motion_zevir_components WHERE asset_id = $1", {asset});
    sql("INSERT INTO motion_zevir_components (component_id, asset_id, space_id, source_blob_hash, parser_version, "
        "evidence_digest, evidence, primary_mime_type, video_mime_type, video_codec, video_offset, video_length) "
        "VALUES ($1, $2, $3, $4, 'v1', $5, '{}'::jsonb, 'image/jpeg', 'video/mp4', 'h264', $6, $7)",
        {Uuid::random_v4(), asset, space, source_hash, hash_of("evidence"), offset, length});
  };
  const std::string path = "/motion/" + asset.to_string();
  add_component(hashes[asset], 1500, 400);
  EXPECT_EQ(get(path).body, "motion source unavailable");  // the file is not hashed yet
  // Ties the file to the blob the component was taken from; only then does the route accept it as
  // the source.
  sql("UPDATE library_files SET blob_hash = $1, state = 'hashed' WHERE relative_path = 'live.jpg'", {hashes[asset]});
  ProtocolResponse part = get(path, "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  // The range counts from the start of the window: 1500 + 10 = 1510. The total in Content-Range is
  // the window's 400, not the file's 2000.
  EXPECT_EQ(part.body, bytes.substr(1510, 10));
  EXPECT_EQ(*part.header("Content-Range"), "bytes 10-19/400");
  // Offset and length are part of the tag, so a different window of the same blob gets a different
  // one.
  EXPECT_EQ(*part.header("ETag"), "\"" + hashes[asset] + "-1500-400\"");
  EXPECT_EQ(get(path).body, bytes.substr(1500, 400));
  // 400 is the window's length and so one past its end, although the file itself has bytes there.
  EXPECT_EQ(get(path, "bytes=400-").status, 416);
  // 1800 + 400 = 2200 runs past the 2000 bytes of the file; the request is refused as a whole and
  // not shortened.
  add_component(hashes[asset], 1800, 400);
  EXPECT_EQ(get(path).body, "motion range exceeds source");
}

}  // namespace
}  // namespace ambrisa::desktop::protocol
