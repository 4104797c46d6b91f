/*
 * Computes SHA-256 over whole files, whole strings and pieces fed in one by one, and checks that
 * the three routes agree with each other and with known digests. The fixture supplies real files
 * in a scratch folder. The string test needs none and runs on several threads instead, since those
 * functions keep a context per thread.
 */
#include "ambrisa/platform/sha256.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

namespace ambrisa::platform {
namespace {

namespace fs = std::filesystem;

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sha256-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes in binary mode and hands back the path, so a test can create and digest a file in one
  // expression.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(Sha256File, DigestsAndCountsKnownFiles) {
  // The sizes are zero, three and one million bytes. An empty file is not an error: it has a
  // digest of its own and size 0.
  const std::tuple<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int n = 0;
  for (const auto& [bytes, hex] : cases) {
    const auto digest = sha256_file(write("f" + std::to_string(n++), bytes));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->sha256, hex);
    EXPECT_EQ(digest->size, bytes.size());
    EXPECT_EQ(sha256_hex(bytes), hex);
  }
}

TEST_F(Sha256File, FilesLongerThanOneBlockMatchTheStreamedDigest) {
  std::string bytes;
  // This makes 3,145,733 bytes, five past 3 MiB, so the last block is a short one. The pattern
  // repeats every 251 bytes, which does not line up with power-of-two blocks, so a skipped or
  // swapped block would change the digest.
  for (std::size_t i = 0; i < (std::size_t{3} << 20) + 5; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  Sha256 streamed;
  // The pieces are cut at places unrelated to any block size. substr shortens the last one to the
  // 3825 bytes that remain.
  for (std::size_t at = 0; at < bytes.size(); at += 7777) streamed.update(std::string_view(bytes).substr(at, 7777));
  const auto digest = sha256_file(write("big", bytes));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, bytes.size());
  EXPECT_EQ(digest->sha256, streamed.hex());
}

// Whole strings reuse one digest context per thread: answers in any order,
// on several threads at once, are each string's own.
TEST(Sha256Strings, RepeatedDigestsOnSeveralThreadsKeepNoState) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each thread steps through the cases from its own start: in round 0, thread 1 takes case
        // 1 while thread 2 takes case 2.
        const auto& [bytes, hex] = cases[(round + t) % 3];
        if (sha256_hex(bytes) != hex) ++wrong;
        const std::string raw = sha256_bytes(bytes);
        Sha256 streamed;
        streamed.update(raw);
        // The raw digest is 32 arbitrary bytes, zero bytes included, so hashing it again checks
        // that input is measured by length and not cut at a NUL.
        if (raw.size() != 32 || sha256_hex(raw) != streamed.hex()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Sha256File, MissingFileIsTheSystemError) {
  const auto digest = sha256_file(dir_ / "absent");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ambrisa::platform
