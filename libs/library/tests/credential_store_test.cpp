/*
 * Tests the credential store against real files in a temporary folder. The cases cover a missing
 * file, a protected write and read back, the migration of a plain JSON file, the limits on
 * references, and the refusal of empty or altered files. Besides the returned values they check
 * the bytes and permission bits on disk, since those are part of what the store promises.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ambrisa/library/credential_store.hpp"
#include "test_servers.hpp"

namespace ambrisa::library {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions to compare with values such as
  // 0600.
  return st.st_mode & 0777;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, and each later one uses those before it: the paths need
  // dir, and the store needs both paths. The data and key folders are kept apart.
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "data" / "credentials.json";
  std::filesystem::path keys = dir.path() / "keys";
  CredentialStore store{file, keys};
};

TEST_F(CredentialStoreTest, WithoutAFile) {
  EXPECT_EQ(store.read_stored_credential(ProviderKind::Filesystem, "a").error().message(),
            "provider credentials are unavailable");
  EXPECT_EQ(testing::shown(store.remove_credential("a")), "false");
  EXPECT_EQ(testing::shown(store.migrate_credentials_file()), "false");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CredentialStoreTest, PutWritesAProtectedPrivateFile) {
  StoredCredential secret;
  secret.token = "tok-123";
  ASSERT_TRUE(store.put_credential("webdav/1", secret));
  std::string bytes = read_all(file);
  // The length of 29 is given explicitly so that the closing null byte is part of the compared
  // header; a plain literal would stop before it.
  ASSERT_TRUE(bytes.starts_with(std::string_view("ambrisa.credentials.dpapi.v1\0", 29)));
  // The token must not appear in readable form anywhere in the file.
  EXPECT_EQ(bytes.find("tok-123"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "credentials.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(keys / "credentials.key"), 32u);

  auto read = store.read_stored_credential(ProviderKind::WebDav, "webdav/1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->token, "tok-123");
  EXPECT_FALSE(read->username);

  // A second copy of the store, and a store of another program, read the same file.
  CredentialStore copy = store;
  EXPECT_TRUE(copy.read_stored_credential(ProviderKind::Filesystem, "webdav/1"));
  // A store built afresh from the same two paths has no state in memory, so this shows that the
  // file and the key folder are enough to read the secret.
  EXPECT_TRUE(CredentialStore(file, keys).read_stored_credential(ProviderKind::Filesystem, "webdav/1"));

  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  // The one entry is the credentials file itself; the key lies in another folder and is not
  // counted.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(testing::shown(store.remove_credential("webdav/1")), "true");
  EXPECT_FALSE(store.read_stored_credential(ProviderKind::Filesystem, "webdav/1"));
}

TEST_F(CredentialStoreTest, PlainFileIsReadAndMigrated) {
  testing::write_file(file,
                      R"({"s3/a":{"accessKeyId":"AK","secretAccessKey":null,"extra":1},)"
                      R"("s3/b":{"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":5},"other":[1,2]})");
  // Requirements of the kind.
  EXPECT_EQ(store.read_stored_credential(ProviderKind::S3Compatible, "s3/a").error().message(),
            "provider credentials are unavailable");
  // The same entry is refused as an S3 credential because its secret key is null, yet it reads
  // under the Filesystem kind, with the null value absent.
  auto as_plain = store.read_stored_credential(ProviderKind::Filesystem, "s3/a");
  ASSERT_TRUE(as_plain);
  EXPECT_FALSE(as_plain->secret_access_key);
  auto b = store.read_stored_credential(ProviderKind::S3Compatible, "s3/b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->session_token);  // a number reads as absent
  // The entry is an array, not an object, so it cannot be read as a credential under any such
  // kind.
  EXPECT_FALSE(store.read_stored_credential(ProviderKind::Filesystem, "other"));

  EXPECT_EQ(testing::shown(store.migrate_credentials_file()), "true");
  EXPECT_TRUE(read_all(file).starts_with(kCredentialsHeader));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(store.read_stored_credential(ProviderKind::S3Compatible, "s3/b"));
  EXPECT_TRUE(store.read_stored_credential(ProviderKind::Filesystem, "s3/a"));
  // The second run finds the protected header already in place and reports that nothing was
  // migrated.
  EXPECT_EQ(testing::shown(store.migrate_credentials_file()), "false");
}

TEST_F(CredentialStoreTest, ReferencesAreChecked) {
  StoredCredential secret;
  secret.token = "t";
  // One reference is a character over the limit and the other is only spaces. The 256-character
  // reference at the end of the test is accepted, which pins the limit exactly.
  for (const std::string& bad : {std::string(257, 'r'), std::string("   ")}) {
    auto refused = store.put_credential(bad, secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid Filesystem provider configuration: credential reference is invalid");
  }
  // A refused reference must fail before anything is written, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(store.put_credential(std::string(256, 'r'), secret));
}

TEST_F(CredentialStoreTest, EmptyFileAndTamperedBlobAreRefused) {
  testing::write_file(file, "");
  StoredCredential secret;
  secret.token = "t";
  // An existing empty file is treated differently from a missing one: the write is refused and the
  // file stays empty, whereas a missing file is simply created.
  EXPECT_EQ(store.put_credential("a", secret).error().message(), "provider credentials are unavailable");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  std::filesystem::remove(file);

  ASSERT_TRUE(store.put_credential("a", secret));
  std::string bytes = read_all(file);
  // A single flipped bit near the end must be enough for the whole file to be rejected, rather
  // than yielding a changed secret.
  bytes[bytes.size() - 20] ^= 0x01;
  testing::write_file(file, bytes);
  auto damaged = store.read_stored_credential(ProviderKind::Filesystem, "a");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ProviderError::Kind::Io);
  EXPECT_EQ(damaged.error().message(), "the protected credentials are damaged or were protected by another user");
  // Writing has to fail too, because replacing a file that cannot be read would lose the entries
  // it holds.
  EXPECT_FALSE(store.put_credential("b", secret));
  EXPECT_EQ(read_all(file), bytes);  // left untouched

  // A key folder that others may enter is refused.
  std::filesystem::permissions(keys, std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(store.read_stored_credential(ProviderKind::Filesystem, "a"));
}

}  // namespace
}  // namespace ambrisa::library
