// Whether a path lies in a folder goes by whole components.
#include "ambrisa/platform/path_within.hpp"

#include <gtest/gtest.h>

namespace ambrisa::platform {
namespace {

TEST(PathWithin, WholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // A shared beginning is not enough: /photos2 starts with /photos but is another component. A
  // trailing slash on either side changes nothing, letter case counts, and a relative path does
  // not match an absolute folder of the same name.
  const Case cases[] = {
      {"/photos", "/photos", true},          {"/photos/2024/a", "/photos", true},
      {"/photos2", "/photos", false},        {"/photos", "/photos/2024", false},
      {"/photos/", "/photos", true},         {"/photos", "/photos/", true},
      {"/", "/", true},                      {"/anything", "/", true},
      {"/Photos/a", "/photos", false},       {"photos/a", "photos", true},
      {"photos/a", "/photos", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
  // Overlap holds when either path contains the other, so the order of the arguments does not
  // matter.
  EXPECT_TRUE(paths_overlap("/photos", "/photos/2024"));
  EXPECT_TRUE(paths_overlap("/photos/2024", "/photos"));
  EXPECT_FALSE(paths_overlap("/photos2", "/photos"));
}

}  // namespace
}  // namespace ambrisa::platform
