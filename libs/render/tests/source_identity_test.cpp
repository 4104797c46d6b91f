/*
 * Checks how a source file is identified and how keys and errors are written as text. The text
 * tests compare whole strings, so a change in spacing, field order or escaping fails them. The
 * file tests write small files into a folder of their own and set modification times by hand to
 * cover the metadata stamp, the remembered hashes and the check of a document against its original
 * or its smart preview.
 */
#include "ambrisa/render/source_identity.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::render {
namespace {

namespace fs = std::filesystem;

class SourceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("render-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers first, since an interrupted run that had the same process id could have
    // left files behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    // The temporary stream closes within this statement. The tests depend on that: the bytes must
    // be on disk before a hash is taken, and a later flush would change a modification time set in
    // between.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST(SourceIdentityText, KeyWithoutProxyAndStampWithoutMetadata) {
  SourceValidationKey key;
  key.source_blob = std::string(64, 'a');
  // The two backslashes in this path come out doubled in the text, and absent metadata is written
  // as None rather than left out.
  key.source = SourceFileStamp{"C:\\a\\b.raw", std::nullopt, std::nullopt};
  EXPECT_EQ(source_validation_key_text(key),
            "SourceValidationKey { source_blob: BlobHash(\"" + std::string(64, 'a') +
                "\"), source: SourceFileStamp { path: \"C:\\\\a\\\\b.raw\", byte_length: None, modified: None }, "
                "proxy_blob: None, proxy: None }");
  key.proxy_blob = "b";
  key.proxy = SourceFileStamp{"/p.jpg", 12, 133000000000000000ull};
  EXPECT_TRUE(source_validation_key_text(key).ends_with(
      ", proxy_blob: Some(BlobHash(\"b\")), proxy: Some(SourceFileStamp { path: \"/p.jpg\", byte_length: Some(12), "
      "modified: Some(SystemTime { intervals: 133000000000000000 }) }) }"));
}

TEST(SourceIdentityText, QuotedTextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\rlf\n", "\"cr\\rlf\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\u{ff}\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_text(text), quoted);
}

TEST(SourceIdentityText, ErrorForms) {
  // The two numbers after the message get names that depend on the kind; a kind without details is
  // written as its bare name.
  EXPECT_EQ(rapid_error_text_form({RapidErrorKind::StaleRevision, {}, 4, 5}), "StaleRevision { expected: 4, actual: 5 }");
  EXPECT_EQ(rapid_error_text_form({RapidErrorKind::WorkerQueueClosed, {}}), "WorkerQueueClosed");
  EXPECT_EQ(rapid_error_text_form(RapidError::preview("no \"file\"")), "Preview(\"no \\\"file\\\"\")");
  EXPECT_EQ(rapid_error_text_form({RapidErrorKind::PreviewResourceBudgetExceeded, {}, 7, 6}),
            "PreviewResourceBudgetExceeded { estimated_bytes: 7, max_bytes: 6 }");
}

TEST_F(SourceIdentityTest, StampFollowsTheFilesMetadata) {
  fs::path path = write("a.jpg", "12345");
  timespec times[2] = {{1'700'000'000, 500}, {1'700'000'000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  SourceFileStamp stamp = source_file_stamp(path);
  EXPECT_EQ(stamp.byte_length, 5u);
  // The stamp counts steps of 100 ns: each second adds 10'000'000, the 500 ns add 5, and the large
  // constant is the count at the Unix epoch.
  EXPECT_EQ(stamp.modified, 116'444'736'000'000'000ull + 1'700'000'000ull * 10'000'000ull + 5);
  SourceFileStamp missing = source_file_stamp(dir_ / "none");
  EXPECT_FALSE(missing.byte_length.has_value());
  EXPECT_FALSE(missing.modified.has_value());
}

TEST_F(SourceIdentityTest, HashMemorySeesAFileReplacedWithTheSameLengthAndTime) {
  fs::path path = write("photo.jpg", "first content");
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto first = cached_file_blob_hash(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, platform::sha256_hex("first content"));
  // Another file of the same length and modification time moved over it.
  fs::path other = write("other", "other content");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  // Both texts are 13 bytes long and both files carry the same time, so length and modification
  // time can't tell them apart. The rename keeps the time that was set on the other file.
  fs::rename(other, path);
  auto second = cached_file_blob_hash(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, platform::sha256_hex("other content"));
  EXPECT_FALSE(cached_file_blob_hash(dir_ / "missing").has_value());
}

TEST_F(SourceIdentityTest, SnapshotVerification) {
  fs::path original = write("o.png", "original");
  fs::path proxy = write("p.jpg", "proxy");
  editing::ZevirEditDocument document;
  document.source.path.text = original.string();
  document.source.source_blob = platform::sha256_hex("original");
  document.source.width = 10, document.source.height = 10;
  EXPECT_TRUE(verify_source_snapshot(document).has_value());
  document.source.source_blob = platform::sha256_hex("changed");
  // While the original exists, its content must match the recorded hash.
  EXPECT_FALSE(verify_source_snapshot(document).has_value());
  // A missing original falls back to a matching smart preview.
  document.source.path.text = (dir_ / "gone.png").string();
  EXPECT_FALSE(verify_source_snapshot(document).has_value());
  document.source.proxy_path = editing::RecordedPath{proxy.string()};
  document.source.proxy_blob = platform::sha256_hex("proxy");
  EXPECT_TRUE(verify_source_snapshot(document).has_value());
  // A zero width is refused even though the smart preview's hash still matches.
  document.source.resource_dimensions = std::pair<std::uint32_t, std::uint32_t>{0, 5};
  EXPECT_FALSE(verify_source_snapshot(document).has_value());
  // A folder at the path counts as missing.
  document.source.resource_dimensions.reset();
  document.source.path.text = dir_.string();
  document.source.proxy_blob = platform::sha256_hex("other");
  EXPECT_FALSE(verify_source_snapshot(document).has_value());
}

}  // namespace
}  // namespace ambrisa::render
