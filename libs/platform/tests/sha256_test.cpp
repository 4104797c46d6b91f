#include "ambrisa/platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(Sha256File, DigestsAndCountsKnownFiles) {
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
  for (std::size_t i = 0; i < (std::size_t{3} << 20) + 5; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  Sha256 streamed;
  for (std::size_t at = 0; at < bytes.size(); at += 7777) streamed.update(std::string_view(bytes).substr(at, 7777));
  const auto digest = sha256_file(write("big", bytes));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, bytes.size());
  EXPECT_EQ(digest->sha256, streamed.hex());
}

TEST_F(Sha256File, MissingFileIsTheSystemError) {
  const auto digest = sha256_file(dir_ / "absent");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ambrisa::platform
