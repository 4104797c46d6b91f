/*
 * Stores two tokens in a credential store on disk and reads them back by key, then looks at the
 * raw file to see that neither appears in it and that only the owner may read or write it. Last,
 * it removes the key folder and checks how the read fails.
 */
#include "ambrisa/desktop/credential_keys.hpp"

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

using desktop_test::read_file;
using desktop_test::TempFolder;

TEST(DesktopCredentials, TokensAreStoredSealedUnderTheirKeys) {
  TempFolder temp;
  library::CredentialStore store(temp.path / "data" / "credentials.json", temp.path / "keys");
  EXPECT_EQ(backend_credential_key("studio"), "backend/studio");
  // Before anything is stored a read is an error, not an empty token.
  EXPECT_EQ(read_token(store, kServerApiTokenKey).error(), "provider credentials are unavailable");
  const std::string token(64, 'f');
  ASSERT_TRUE(store_token(store, kServerApiTokenKey, token));
  ASSERT_TRUE(store_token(store, backend_credential_key("studio"), "remote-token-0123456789abcdef0123456789"));
  EXPECT_EQ(read_token(store, kServerApiTokenKey), token);
  EXPECT_EQ(read_token(store, "backend/studio"), "remote-token-0123456789abcdef0123456789");
  const std::string bytes = read_file(temp.path / "data" / "credentials.json");
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("remote-token"), std::string::npos);
  EXPECT_EQ(desktop_test::mode_of(temp.path / "data" / "credentials.json"), 0600u);
  // A store whose key is gone cannot be read, and says so without the token.
  std::filesystem::remove_all(temp.path / "keys");
  // The same store object is used again, so this fails as expected only if the key is not kept in
  // memory.
  auto lost = read_token(store, kServerApiTokenKey);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().find(token), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::desktop
