/*
 * Exercises a copy that goes through a staging file and a receipt before it appears under its
 * target name. prepare_safe_copy locks the receipt and opens the staging file in the target's
 * folder, the caller writes through the staging descriptor, and publish_safe_copy verifies the
 * bytes and gives them the target name. The receipt stays behind as the proof of ownership that
 * rollback and restore rely on. Operation id, target path and expected hash tie these steps
 * together and must be the same from call to call. The fixture gives each test a fresh folder, and
 * its copy() runs the three steps in one go.
 */
#include "ambrisa/library/safe_copy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ambrisa/platform/sha256.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

namespace fs = std::filesystem;
using platform::Uuid;
using testing::TempDir;

// Members are initialised in the order they are declared, so dir must stay ahead of source and
// target, and content ahead of hash.
class SafeCopyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir.path() / "src" / "photo.jpg";
  fs::path target = dir.path() / "dst" / "photo.jpg";
  Uuid operation = Uuid::random_v4();
  // 200,003 bytes. The different ending makes a copy that lost its tail easy to tell from a whole
  // one.
  std::string content = std::string(200000, 'p') + "end";
  std::string hash = platform::sha256_hex(content);

  // The target's folder is created but the target is not, so names() starts out empty.
  void SetUp() override {
    fs::create_directories(source.parent_path());
    fs::create_directories(target.parent_path());
    write(source, content);
  }

  // Truncates and rewrites an existing file in place, so the path keeps its inode. Tests that need
  // a different file under the same name have to remove it first.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes at offset 0 and does not shorten the file. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  static void put(int fd, const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // The names in the target's folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Prepares, writes `bytes` and publishes.
  std::expected<void, LibraryError> copy(const std::string& bytes) {
    auto prepared = prepare_safe_copy(source, target, operation, hash);
    if (!prepared) return std::unexpected(prepared.error());
    put(prepared->staging.get(), bytes);
    return publish_safe_copy(std::move(*prepared));
  }
  fs::path receipt_path() const { return copy_receipt_path(target, operation).value(); }
  // Takes the staging name from the receipt, so it works only while the receipt exists and is not
  // locked by a prepared copy.
  fs::path staged_path() const { return target.parent_path() / read_copy_receipt_at(receipt_path())->staged; }
};

TEST_F(SafeCopyTest, PublishesTheCopyBesideItsReceiptAndResumesOnTheSameStagingFile) {
  auto first = prepare_safe_copy(source, target, operation, hash);
  ASSERT_TRUE(first) << first.error().message();
  // Leaves ten bytes in the staging file, so that the size of 0 checked after the second
  // preparation proves it was emptied.
  put(first->staging.get(), "half of it");
  const fs::path staged = first->staging_path;
  // A second preparation while the first holds the receipt fails at once.
  auto blocked = prepare_safe_copy(source, target, operation, hash);
  ASSERT_FALSE(blocked);
  // The lock is tried without waiting: a second worker gets an error at once instead of hanging.
  EXPECT_EQ(blocked.error().message(), "lock acquisition failed because the operation would block");
  // So does reading the locked receipt.
  EXPECT_FALSE(copy_target_is_owned(target, operation, hash));
  // Gives up the receipt's lock but keeps the receipt and the staging file, from which the next
  // preparation resumes.
  first->release();

  auto again = prepare_safe_copy(source, target, operation, hash);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->staging_path, staged);
  EXPECT_EQ(fs::file_size(staged), 0u);  // a resumed copy starts from the first byte
  put(again->staging.get(), content);
  ASSERT_TRUE(publish_safe_copy(std::move(*again)));
  EXPECT_EQ(read(target), content);
  EXPECT_FALSE(fs::exists(staged));
  // The staging name is gone and the receipt remains. Its name begins with a dot, which sorts
  // before photo.jpg.
  EXPECT_EQ(names(), (std::vector<std::string>{receipt_path().filename(), "photo.jpg"}));

  const std::string receipt = read(receipt_path());
  // Only the beginning is compared, because the staged name ends in a part the test does not know
  // in advance.
  EXPECT_TRUE(receipt.starts_with("{\"operation_id\":\"" + operation.to_string() + "\",\"source\":\"" +
                                  source.string() + "\",\"target\":\"" + target.string() + "\",\"expected_hash\":\"" +
                                  hash + "\",\"staged\":\".ambrisa-copy-" + operation.to_string() + "-"))
      << receipt;
  // The hash of the target path in the name gives one operation a separate receipt for each target
  // in the same folder.
  EXPECT_EQ(receipt_path().filename().string(),
            ".ambrisa-copy-" + operation.to_string() + "-" + platform::sha256_hex(target.string()) + ".json");
  EXPECT_TRUE(copy_target_is_owned(target, operation, hash).value());
}

TEST_F(SafeCopyTest, RefusesWhatItCannotCopySafely) {
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(source, dir.path() / "link.jpg");
  // The link leads to a perfectly good source, so it is refused for being a link, not for what it
  // points to.
  for (const fs::path& bad : {dir.path() / "folder", dir.path() / "link.jpg"}) {
    auto prepared = prepare_safe_copy(bad, target, operation, hash);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "copy path is not a regular file");
  }
  // The refusals come before anything is created beside the target.
  EXPECT_TRUE(names().empty());
  // The parent of / is / itself, and a bare file name has an empty parent. Neither gives a folder
  // to stage in.
  for (const fs::path& parentless : {fs::path("/"), fs::path("photo.jpg")}) {
    auto prepared = prepare_safe_copy(source, parentless, operation, hash);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "copy target has no parent");
  }

  // The prepared copy is a temporary that dies within this statement. That frees the lock, while
  // the receipt and the staging file stay on disk for the checks below.
  ASSERT_TRUE(prepare_safe_copy(source, target, operation, hash));
  write(dir.path() / "src" / "other.jpg", content);
  // Each pair changes one thing: another path with the same bytes, or the same path with another
  // hash. The receipt binds both.
  for (auto [other_source, other_hash] : {std::pair{dir.path() / "src" / "other.jpg", hash},
                                          std::pair{source, std::string(64, '0')}}) {
    auto prepared = prepare_safe_copy(other_source, target, operation, other_hash);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "copy receipt does not match operation");
  }
  // The same path written another way is the same path.
  ASSERT_TRUE(prepare_safe_copy(source.parent_path() / "." / "photo.jpg", target, operation, hash));
  EXPECT_EQ(names().size(), 2u);  // one receipt, one staging file
}

TEST_F(SafeCopyTest, ReceiptsAreReadWithinTheirLimits) {
  ASSERT_TRUE(prepare_safe_copy(source, target, operation, hash));
  const std::string compact = read(receipt_path());
  // Gives an empty string when the receipt is accepted and the error's message otherwise.
  auto rewrite = [&](const std::string& text) -> std::string {
    write(receipt_path(), text);
    auto receipt = read_copy_receipt_at(receipt_path());
    return receipt ? "" : receipt.error().message();
  };
  // Trailing spaces are valid in JSON, so length alone decides: exactly the limit is accepted and
  // one byte more is refused.
  EXPECT_EQ(rewrite(compact + std::string(kMaxCopyReceiptBytes - compact.size(), ' ')), "");
  EXPECT_EQ(rewrite(compact + std::string(kMaxCopyReceiptBytes + 1 - compact.size(), ' ')), "oversized copy receipt");
  // Changes the staged name in an otherwise good receipt, so that a refusal can only be due to the
  // name.
  auto with_staged = [&](const std::string& name) {
    auto receipt = json::read_text<CopyReceipt>(compact).value();
    receipt.staged = name;
    return rewrite(json::write_text(receipt));
  };
  // The third name starts with the right prefix and yet leads to photo.jpg as a path, so a check
  // of the prefix alone would let a receipt point at the user's file.
  for (const std::string& bad : {std::string("photo.jpg.partial"), std::string("sub/.ambrisa-copy-x.partial"),
                                 std::string(".ambrisa-copy-x/../photo.jpg"), std::string("sub\\.ambrisa-copy-x")}) {
    EXPECT_EQ(with_staged(bad), "invalid copy staging name") << bad;
  }
  EXPECT_NE(rewrite(compact + "x"), "");
  // Cutting before the identity field and closing the brace leaves well-formed JSON that lacks a
  // field, which is refused too.
  EXPECT_NE(rewrite(compact.substr(0, compact.find(",\"identity\"")) + "}"), "");
}

TEST_F(SafeCopyTest, PublicationChecksBytesIdentityAndNeverReplaces) {
  // Fewer bytes than the source, or an expected hash in capitals, never publish.
  EXPECT_EQ(copy(content.substr(1)).error().message(), "source or copied bytes changed");
  EXPECT_FALSE(fs::exists(target));
  {
    // Needs its own operation id: the receipt of the first operation holds the hash in small
    // letters, and preparing with another spelling would be refused there already.
    Uuid upper_op = Uuid::random_v4();
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto prepared = prepare_safe_copy(source, target, upper_op, upper);
    ASSERT_TRUE(prepared);
    put(prepared->staging.get(), content);
    EXPECT_EQ(publish_safe_copy(std::move(*prepared)).error().message(), "source or copied bytes changed");
  }
  // A source that changes during the copy.
  {
    auto prepared = prepare_safe_copy(source, target, operation, hash);
    ASSERT_TRUE(prepared);
    put(prepared->staging.get(), content);
    // The staged bytes still match the expected hash here, so the refusal comes from looking at
    // the source again at publication.
    write(source, content + "more");
    EXPECT_EQ(publish_safe_copy(std::move(*prepared)).error().message(), "source or copied bytes changed");
    write(source, content);
  }
  // The staging file replaced by another with the same bytes.
  {
    auto prepared = prepare_safe_copy(source, target, operation, hash);
    ASSERT_TRUE(prepared);
    const fs::path staged = prepared->staging_path;
    // The open descriptor still refers to the removed file while the name now leads to a new one.
    // Equal bytes do not help, since the identity is checked.
    fs::remove(staged);
    write(staged, content);
    EXPECT_EQ(publish_safe_copy(std::move(*prepared)).error().message(), "copy staging was replaced");
    EXPECT_EQ(prepare_safe_copy(source, target, operation, hash).error().message(), "copy staging identity changed");
  }
  // A target that appears before publication stays; so do stage and receipt.
  const Uuid second = Uuid::random_v4();
  auto prepared = prepare_safe_copy(source, target, second, hash);
  ASSERT_TRUE(prepared);
  const fs::path staged = prepared->staging_path;
  put(prepared->staging.get(), content);
  write(target, "the user's own file");
  auto published = publish_safe_copy(std::move(*prepared));
  ASSERT_FALSE(published);
  // Publication fails on an existing name instead of replacing it, which protects a file that
  // appeared after preparation.
  EXPECT_EQ(published.error().io_code, std::errc::file_exists);
  EXPECT_EQ(read(target), "the user's own file");
  EXPECT_EQ(read(staged), content);
  EXPECT_TRUE(fs::exists(copy_receipt_path(target, second).value()));
}

TEST_F(SafeCopyTest, OnlyTheCopyThisOperationPublishedIsTakenBack) {
  // A missing receipt is a plain false, unlike a locked one, which is an error.
  EXPECT_FALSE(copy_target_is_owned(target, operation, hash).value());  // no receipt yet
  ASSERT_TRUE(copy(content));
  EXPECT_FALSE(copy_target_is_owned(target, operation, std::string(64, 'a')).value());
  EXPECT_FALSE(copy_target_is_owned(target, Uuid::random_v4(), hash).value());

  ASSERT_TRUE(rollback_published_copy(target, operation, hash));
  EXPECT_FALSE(fs::exists(target));
  // Rollback puts the copy back under its staging name and deletes nothing, so it can be restored
  // later.
  EXPECT_EQ(read(staged_path()), content);
  write(target, "someone else's");
  // Restoring follows the same rule as publishing: a name taken in the meantime is left alone and
  // the stage is kept for another try.
  auto blocked = restore_staged_copy(target, operation);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().io_code, std::errc::file_exists);
  EXPECT_TRUE(fs::exists(staged_path()));
  fs::remove(target);
  ASSERT_TRUE(restore_staged_copy(target, operation));
  EXPECT_EQ(read(target), content);
  EXPECT_TRUE(copy_target_is_owned(target, operation, hash).value());

  // Edited in place after publication, or replaced by another file: not ours any more.
  const auto listing = names();
  write(target, "edited");
  EXPECT_FALSE(copy_target_is_owned(target, operation, hash).value());
  // (The replaced file stays linked elsewhere, so its inode number is not reused.)
  fs::create_hard_link(target, dir.path() / "kept");
  fs::remove(target);
  write(target, content);
  // The bytes and the name are right again but the file is a new one, so a matching hash alone
  // does not make it ours.
  EXPECT_FALSE(copy_target_is_owned(target, operation, hash).value());
  auto refused = rollback_published_copy(target, operation, hash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "copy rollback target is not owned by this operation");
  // The refused rollback moved nothing and left no extra name. The hard link is outside this
  // folder and does not show up here.
  EXPECT_EQ(names(), listing);
  EXPECT_EQ(read(target), content);
}

TEST_F(SafeCopyTest, AStageChangedAfterRollbackIsPreserved) {
  ASSERT_TRUE(copy(content));
  ASSERT_TRUE(rollback_published_copy(target, operation, hash));
  // Same name, other bytes: restoring has to check the stage again and not rely on the earlier
  // publication.
  write(staged_path(), "changed while staged");
  auto restored = restore_staged_copy(target, operation);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "rollback stage changed; preserved");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read(staged_path()), "changed while staged");
}

TEST_F(SafeCopyTest, LeftoversAreRemovedByKindAndOperation) {
  ASSERT_TRUE(copy(content));
  const Uuid other = Uuid::random_v4();
  ASSERT_TRUE(prepare_safe_copy(source, target.parent_path() / "second.jpg", other, hash));
  write(target.parent_path() / (".ambrisa-copy-" + operation.to_string() + "-orphan.partial"), "x");
  write(target.parent_path() / (".ambrisa-copy-" + operation.to_string() + "-aside.rollback"), "x");
  // Six names are present here. This removes only the operation's .partial file and leaves its
  // receipt, so the published copy can still be recognised.
  EXPECT_EQ(remove_copy_leftovers(target.parent_path(), operation, CopyLeftovers::unfinished), 1u);
  EXPECT_TRUE(fs::exists(receipt_path()));
  // Now the receipt goes as well. The .rollback file is kept even by this kind, as it may hold a
  // user's data.
  EXPECT_EQ(remove_copy_leftovers(target.parent_path(), operation, CopyLeftovers::all), 1u);
  EXPECT_FALSE(fs::exists(receipt_path()));
  EXPECT_EQ(names().size(), 4u);  // the copy, the rollback file, the other operation's receipt and stage
}

TEST(CaseRenames, IntermediateNameAndSameFile) {
  TempDir dir;
  const Uuid operation = Uuid::random_v4();
  const fs::path target = dir.path() / "Photo.JPG";
  const fs::path middle = case_rename_intermediate_path(target, operation);
  // The name depends on the operation and the target path alone, so it can be worked out again
  // after an interrupted rename.
  EXPECT_EQ(middle, dir.path() / (".ambrisa-case-" + operation.to_string() + "-" +
                                  platform::sha256_hex(target.string())));
  EXPECT_FALSE(case_rename_intermediate_exists(target, operation));
  std::ofstream(middle) << "x";
  EXPECT_TRUE(case_rename_intermediate_exists(target, operation));
  // A hard link is a second name for one file, while other has equal bytes in a file of its own.
  // The comparison is by identity, not content.
  fs::create_hard_link(middle, dir.path() / "alias");
  std::ofstream(dir.path() / "other") << "x";
  EXPECT_TRUE(same_file(middle, dir.path() / "alias").value());
  EXPECT_FALSE(same_file(middle, dir.path() / "other").value());
  // Without value(), this checks for an error: a path that does not exist is a failure, not a
  // plain false.
  EXPECT_FALSE(same_file(middle, dir.path() / "missing"));
}

}  // namespace
}  // namespace ambrisa::library
