/*
 * Checks stat, listing, ranged reads, refusal of an unknown key and the download cache against an
 * S3 test server shared by the whole suite. Objects are stored under the prefix library/, and
 * operators are opened with that root by default, so the paths in the tests leave the prefix out.
 * open_s3 goes through the library's own configuration call, while open_counted builds the
 * operator by hand to put a counting service between the handle and the real one. Because the
 * server outlives the single test, tests that write objects use keys of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/source_operator.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

using testing::S3Server;

using testing::shown;

// Passes every call to a real service and counts the ranged reads.
class CountingService final : public storage::Service {
 public:
  // Takes ownership of the inner service, which must not be null because the calls are forwarded
  // without a check.
  explicit CountingService(std::unique_ptr<storage::Service> inner) : inner_(std::move(inner)) {}
  std::expected<storage::ObjectMetadata, storage::StorageError> stat(std::string_view path) override {
    return inner_->stat(path);
  }
  std::expected<storage::ListPage, storage::StorageError> list_page(
      std::string_view folder, const std::optional<std::string>& continuation) override {
    return inner_->list_page(folder, continuation);
  }
  std::expected<std::string, storage::StorageError> read(std::string_view path, std::uint64_t offset,
                                                         std::uint64_t length) override {
    // Recorded before the call and as requested, so a read that fails or comes back short still
    // counts with its full length.
    reads.push_back(length);
    return inner_->read(path, offset, length);
  }
  // The requested lengths in call order. Tests compare and clear the list directly.
  std::vector<std::uint64_t> reads;

 private:
  std::unique_ptr<storage::Service> inner_;
};

// Only the key id and the root vary. The secret stays the same, so a test with another key id
// differs from the working setup in that one value.
storage::Settings s3_settings(const S3Server& server, std::string key_id = S3Server::kAccessKey,
                              std::string root = "library") {
  return {{"bucket", server.bucket()},
          {"root", std::move(root)},
          {"access_key_id", std::move(key_id)},
          {"secret_access_key", S3Server::kSecretKey},
          {"endpoint", server.endpoint()},
          {"region", "us-east-1"}};
}

// A small page_size forces a listing to take several pages. The first retry delay is set to 10 ms
// so that a retried call does not hold up the test.
SourceOperator open_s3(const S3Server& server, std::string key_id = S3Server::kAccessKey,
                       std::size_t page_size = 1000, std::string root = "library") {
  storage::Layers layers = default_layers(ProviderKind::S3Compatible);
  layers.list_page_size = page_size;
  layers.retry->first_delay = std::chrono::milliseconds(10);
  auto op = configure_remote_service(ProviderKind::S3Compatible, "s3", s3_settings(server, std::move(key_id), std::move(root)),
                                     std::nullopt, layers);
  // ASSERT cannot be used in a function that returns a value, hence an EXPECT that prints the
  // error text.
  EXPECT_TRUE(op) << (op ? "" : op.error().message());
  return std::move(*op);
}

// counter points at the service that was handed to op's storage handle, so it must not be used
// after that service is gone. Keep the two together.
struct CountedOperator {
  SourceOperator op;
  CountingService* counter;
};

// Assembles by hand what open_s3 leaves to configure_remote_service, since the wrapper has to go
// in before the handle is made.
CountedOperator open_counted(const S3Server& server) {
  storage::Layers layers = default_layers(ProviderKind::S3Compatible);
  auto inner = storage::make_service("s3", s3_settings(server), layers);
  EXPECT_TRUE(inner);
  auto counting = std::make_unique<CountingService>(std::move(*inner));
  // The pointer must be taken before the move below, which leaves counting null.
  CountingService* raw = counting.get();
  return {SourceOperator{"s3", std::nullopt, storage::Handle(std::move(counting), layers), ProviderKind::S3Compatible},
          raw};
}

// The server starts once for the suite, so an object written by one test is still there for those
// that run later. New objects must stay out of library/2024, whose exact listing is checked.
class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new S3Server();
    // Twenty bytes with a different character at each offset, so the text of a ranged read shows
    // where it began: offset 3 gives 3 and offset 18 gives i.
    server_->put_bytes("library/a.jpg", "0123456789abcdefghij");
    for (int i = 0; i < 5; ++i) server_->put_bytes("library/2024/img" + std::to_string(i) + ".jpg", "x");
    // Makes 05 a folder inside 2024 that exists only as part of a key. A listing of 2024 has to
    // show the folder but not the file below it.
    server_->put_bytes("library/2024/05/deep.jpg", "deep");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static S3Server* server_;
};
S3Server* S3Test::server_ = nullptr;

TEST_F(S3Test, StatOfObjectFolderRootAndMissing) {
  auto op = open_s3(*server_);
  auto file = stat_remote_file(op, "a.jpg");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->content_length, 20u);
  EXPECT_FALSE(file->is_directory);
  EXPECT_TRUE(file->last_modified.has_value());

  // No object is stored under the key library/2024 itself; the folder follows from the keys below
  // it.
  auto folder = stat_remote_file(op, "2024");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->is_directory);

  auto root = op.storage.stat("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_directory);
  // The flag is true for an offline source, so false is the answer for one that can be reached.
  EXPECT_EQ(shown(check_source_reachable(op)), "false");

  auto missing = stat_remote_file(op, "nope/b.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "source object is missing from s3: nope/b.jpg");

  // A prefix with nothing below it is an offline source, not an error.
  auto empty_root = open_s3(*server_, S3Server::kAccessKey, 1000, "no-such-prefix");
  EXPECT_EQ(shown(check_source_reachable(empty_root)), "true");
}

TEST_F(S3Test, ListFollowsContinuations) {
  // With two entries a page, the six entries of 2024 (five images and the folder 05) cannot fit in
  // one answer.
  auto op = open_s3(*server_, S3Server::kAccessKey, 2);
  auto first = op.storage.list_page("2024", std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_LT(first->entries.size(), 6u);  // a short page, with more to come
  EXPECT_TRUE(first->continuation.has_value());
  // list follows the continuations itself and returns the joined pages.
  auto all = op.storage.list("2024");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  // The slash added to folders lets the comparison below check the kind of an entry along with its
  // path. Paths are relative to the operator's root, not to the listed folder.
  for (const auto& e : *all) names.push_back(e.path + (e.metadata.is_directory ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"2024/05/", "2024/img0.jpg", "2024/img1.jpg", "2024/img2.jpg",
                                             "2024/img3.jpg", "2024/img4.jpg"}));
}

TEST_F(S3Test, RangedReadsAndTheirLimits) {
  auto op = open_s3(*server_);
  EXPECT_EQ(shown(read_source_range(op, "a.jpg", 3, 4)), "3456");
  // A range that starts inside the object is cut at its end: of the 100 bytes asked for from
  // offset 18, only bytes 18 and 19 exist.
  EXPECT_EQ(shown(read_source_range(op, "a.jpg", 18, 100)), "ij");
  // An offset equal to the size, 20, is an empty read. One further, 21, is an error.
  EXPECT_EQ(shown(read_source_range(op, "a.jpg", 20, 5)), "");
  EXPECT_EQ(read_source_range(op, "a.jpg", 21, 5).error().message(),
            "requested range is not satisfiable at offset 21 for 0 bytes");
  // The limit applies to the length asked for, not to the bytes available: the object has 20 bytes
  // and the request is still refused.
  EXPECT_EQ(read_source_range(op, "a.jpg", 0, kMaxRangeBytes + 1).error().message(),
            "requested range is too large; maximum is 8388608 bytes");
  EXPECT_EQ(read_source_range(op, "2024", 0, 1).error().message(), "provider operation is unsupported: s3 read directory");
  EXPECT_EQ(read_source_range(op, "a/../b", 0, 1).error().message(), "source-relative path is invalid");
}

// s3rver checks the access key but not version 4 signatures; the signatures
// themselves are held to the documented example and to botocore.
TEST_F(S3Test, UnknownAccessKeyIsRefused) {
  auto op = open_s3(*server_, "NOT-A-KNOWN-KEY");
  auto refused = stat_remote_file(op, "a.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud operation failed: s3 stat failed at a.jpg");
  // The library's message names the operation and path but not the cause, so the storage layer is
  // asked directly for the category.
  auto raw = op.storage.stat("a.jpg");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().category, storage::StorageError::Category::PermissionDenied);
  // Error text may end up in logs, so the secret key must not appear in it.
  EXPECT_EQ(raw.error().message.find(S3Server::kSecretKey), std::string::npos);
}

TEST_F(S3Test, DownloadCacheCopiesInRangesReusesAndRefetches) {
  testing::TempDir cache;
  LibraryContext context(cache.path());
  // A fixed id lets the expected cache path be written out below.
  const auto library_id = *platform::Uuid::parse("7d0c2a1e-5a4b-4f7e-9a51-0c3d2b1a9e88");
  const std::string v1 = testing::pattern_bytes(20 * 1024 * 1024, 1);
  server_->put_bytes("library/big/video.mov", v1);

  auto counted = open_counted(*server_);
  auto path = cache_remote_original(context, library_id, "big/video.mov", v1.size(), testing::sha256_hex(v1), counted.op);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, cache.path() / "remote-sources" / "7d0c2a1e-5a4b-4f7e-9a51-0c3d2b1a9e88" / "big" / "video.mov");
  // The copy is read in ranges of at most 8 MiB, the last one cut to what is left: 20 - 8 - 8 = 4
  // MiB.
  EXPECT_EQ(counted.counter->reads, (std::vector<std::uint64_t>{8u << 20, 8u << 20, 4u << 20}));
  EXPECT_EQ(std::filesystem::file_size(*path), v1.size());

  // Reused while the hash matches: no remote read at all.
  counted.counter->reads.clear();
  ASSERT_TRUE(cache_remote_original(context, library_id, "big/video.mov", v1.size(), testing::sha256_hex(v1), counted.op));
  EXPECT_TRUE(counted.counter->reads.empty());

  // The object changed (same size): the catalog's old hash no longer matches
  // and the old copy stays as it was.
  const std::string v2 = testing::pattern_bytes(v1.size(), 2);
  server_->put_bytes("library/big/video.mov", v2);
  std::filesystem::resize_file(*path, 10);  // damage the copy so that reuse fails
  // The 10-byte copy cannot be reused, so the object is fetched; its bytes are now v2 and do not
  // match the hash of v1, which refuses the copy although the size is right.
  auto changed = cache_remote_original(context, library_id, "big/video.mov", v2.size(), testing::sha256_hex(v1), counted.op);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "file changed after discovery and must be scanned again: big/video.mov");
  EXPECT_EQ(std::filesystem::file_size(*path), 10u);

  // With the new hash the copy is fetched again and replaces the old one.
  auto refreshed = cache_remote_original(context, library_id, "big/video.mov", v2.size(), testing::sha256_hex(v2), counted.op);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  // Comparing hashes keeps a failure readable, where comparing the contents would print 20 MiB.
  EXPECT_EQ(testing::sha256_hex([&] {
              std::ifstream in(*refreshed, std::ios::binary);
              return std::string(std::istreambuf_iterator<char>(in), {});
            }()),
            testing::sha256_hex(v2));

  // No staging file is left behind by the refused copy.
  for (const auto& entry : std::filesystem::directory_iterator(refreshed->parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("stage-")) << entry.path();
  }
}

TEST_F(S3Test, DownloadCacheRefusesAnObjectThatShrankAndEmptyObjects) {
  testing::TempDir cache;
  LibraryContext context(cache.path());
  const auto library_id = platform::Uuid::random_v4();
  server_->put_bytes("library/small.jpg", std::string(100, 's'));
  auto op = open_s3(*server_);
  // The status said 9 MiB, but only 100 bytes are there now.
  auto shrank = cache_remote_original(context, library_id, "small.jpg", 9u << 20, std::string(64, '0'), op);
  ASSERT_FALSE(shrank);
  EXPECT_EQ(shrank.error().message(), "provider returned an incomplete read; expected 8388608 bytes, got 100");

  // No object was ever stored at this path, so success shows that a size of 0 yields an empty file
  // without needing the object.
  auto empty = cache_remote_original(context, library_id, "never/read.jpg", 0, testing::sha256_hex(""), op);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(std::filesystem::file_size(*empty), 0u);

  auto bad = cache_remote_original(context, library_id, "a/../b.jpg", 1, "x", op);
  EXPECT_EQ(bad.error().message(), "source-relative path is invalid");
  // The path is refused before any folder is made for its first part.
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "remote-sources" / library_id.to_string() / "a"));
}

}  // namespace
}  // namespace ambrisa::library
