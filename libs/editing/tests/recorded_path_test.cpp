/*
 * Checks that a path recorded in an edit document is opened just when it is absolute, exists, lies
 * inside a managed folder and holds the content named by its hash. The fixture puts equal files
 * inside and outside the single root, so a refusal of the outer file must come from its location.
 * The resolve helper turns the result into one string, either "ok" and the file name or the error
 * message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ambrisa/editing/recorded_path.hpp"

namespace ambrisa::editing {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "depth".
constexpr std::string_view depth_blob = "ded32129b05bfc16ce501e654a169960583352cbc974824ed16ce94855904386";

// A new folder tree is made for the test and removed afterwards, whether or not its checks passed.
class RecordedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/editing-paths-XXXXXX";
    base_ = mkdtemp(pattern);
    fs::create_directories(base_ / "library");
    fs::create_directories(base_ / "elsewhere");
    write(base_ / "library" / "depth.png", "depth");
    write(base_ / "elsewhere" / "depth.png", "depth");
    // The link target has the right content, so the hash alone would let it through.
    fs::create_symlink(base_ / "elsewhere" / "depth.png", base_ / "library" / "link.png");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string resolve(const std::string& text, std::string_view blob) {
    const fs::path roots[] = {base_ / "library"};
    auto resolved = resolve_recorded_path(RecordedPath{text}, roots, blob);
    return resolved ? "ok " + resolved->filename().string() : resolved.error().message;
  }
  fs::path base_;
};

TEST_F(RecordedPaths, OpensOnlyManagedFilesWithTheNamedContent) {
  const std::string library = (base_ / "library").string();
  std::string upper(depth_blob);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resolve(library + "/depth.png", depth_blob), "ok depth.png");
  // The hash is compared without regard to case.
  EXPECT_EQ(resolve(library + "/depth.png", upper), "ok depth.png");
  EXPECT_EQ(resolve(library + "/depth.png", std::string(64, '0')),
            "The file \"" + library + "/depth.png\" does not hold the content the edit document names for it.");
  // The path begins with the root's own text but leads out through "..", so comparing the
  // unresolved text would not be enough. The message quotes the path as it was recorded.
  EXPECT_EQ(resolve(library + "/../elsewhere/depth.png", depth_blob),
            "The file \"" + library + "/../elsewhere/depth.png\" named by the edit document lies outside the "
            "library's managed folders.");
  // A link inside the root to a file outside it is outside.
  EXPECT_EQ(resolve(library + "/link.png", depth_blob).substr(0, 10), "The file \"");
  EXPECT_NE(resolve(library + "/link.png", depth_blob).find("outside"), std::string::npos);
  EXPECT_EQ(resolve("depth.png", depth_blob), "The edit document's path \"depth.png\" is not absolute.");
  EXPECT_EQ(resolve(library + "/missing.png", depth_blob),
            "The file \"" + library + "/missing.png\" named by the edit document does not exist.");
  // A root that is a prefix of another folder's name does not contain it.
  fs::create_directories(base_ / "library2");
  // The content matches the hash again, so the neighbouring folder is refused for its location.
  // Comparing plain string prefixes would accept it.
  write(base_ / "library2" / "depth.png", "depth");
  EXPECT_NE(resolve((base_ / "library2" / "depth.png").string(), depth_blob).find("outside"), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::editing
