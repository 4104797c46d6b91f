/*
 * Checks the order in which default_data_root consults AMBRISA_DATA_ROOT, XDG_DATA_HOME and HOME.
 * Each table row sets or clears all three through ScopedEnv, which restores the earlier values
 * when the row ends.
 */
#include "ambrisa/platform/data_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copies the old value before the change, because setenv may invalidate the pointer from
    // getenv. Only the pointer to the name is kept, so the name must outlive the object.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  std::optional<std::string> data_root, xdg, home;
  std::string expected;  // a path, or "error: <message>"
};

TEST(DataRoot, ResolvesInOrderOfPrecedence) {
  // A relative override is an error, while a blank one counts as unset and a relative XDG value
  // gives way to HOME.
  const Case cases[] = {
      {"/srv/ambrisa", "/xdg", "/home/u", "/srv/ambrisa"},
      {"relative/root", "/xdg", "/home/u", "error: AMBRISA_DATA_ROOT must be absolute"},
      {"  ", "/xdg", "/home/u", "/xdg/ambrisa"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/ambrisa"},
      {std::nullopt, "relative", "/home/u", "/home/u/.local/share/ambrisa"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/ambrisa"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("AMBRISA_DATA_ROOT", c.data_root), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    auto root = ambrisa::platform::default_data_root();
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(root.has_value());
      // Skips the seven characters of "error: ".
      EXPECT_EQ(root.error(), c.expected.substr(7));
    } else {
      ASSERT_TRUE(root.has_value()) << root.error();
      EXPECT_EQ(root->string(), c.expected);
    }
  }
}

}  // namespace
