/*
 * Checks the steps that turn stored source settings into a storage operator, using values built in
 * place without a database or a server. A library row and its provider row are combined into one
 * of the resolved configurations, and that form is what both the checking and the opening
 * functions accept. The remaining cases cover the rules for relative paths and setting texts, and
 * the translation of storage failures into library messages. Many expectations compare exact
 * wording, so changing a message means changing it here too.
 */
#include <gtest/gtest.h>

#include "ambrisa/library/provider_config.hpp"
#include "ambrisa/library/source_operator.hpp"

namespace ambrisa::library {
namespace {

TEST(SourceRelativePath, RefusesUnsafeFormsAndKeepsThePath) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The path is judged piece by piece between slashes: an empty piece, "." or ".." is refused,
  // while "..." and ".hidden" are ordinary names. A backslash is refused anywhere. The NUL case
  // needs its explicit length of 7, because a plain literal would end at the NUL and leave the
  // valid path "a".
  const std::vector<Case> cases{
      {"", false},          {"/a.jpg", false},   {"\\a.jpg", false}, {"a\\b.jpg", false},
      {"a//b.jpg", false},  {"a/./b.jpg", false}, {"a/../b.jpg", false}, {"a/b/", false},
      {".", false},         {"..", false},       {std::string("a\0b.jpg", 7), false},
      {"a/.../b.jpg", true}, {"a.jpg", true},    {"2024/05/img.jpg", true}, {".hidden/x", true},
  };
  for (const auto& c : cases) {
    auto result = validate_source_relative_path(c.path);
    EXPECT_EQ(result.has_value(), c.ok) << c.path;
    if (!result) {
      EXPECT_EQ(result.error().message(), "source-relative path is invalid");
      // The refused path is kept in the error's text field, while the message stays general and
      // does not repeat it.
      EXPECT_EQ(result.error().text, c.path);
    }
  }
}

TEST(SettingText, LengthBlankAndControlCharacters) {
  EXPECT_TRUE(is_valid_setting_text("bucket"));
  // The limit of 2048 is inclusive.
  EXPECT_TRUE(is_valid_setting_text(std::string(2048, 'a')));
  EXPECT_FALSE(is_valid_setting_text(std::string(2049, 'a')));
  EXPECT_FALSE(is_valid_setting_text("   "));
  // The two bytes are one UTF-8 character, and so are the two in the U+0085 case. Blank and
  // control checks that knew only ASCII would accept both.
  EXPECT_FALSE(is_valid_setting_text("\xC2\xA0"));  // no-break space only
  EXPECT_FALSE(is_valid_setting_text("a\nb"));
  EXPECT_FALSE(is_valid_setting_text("a\x7F"));
  EXPECT_FALSE(is_valid_setting_text("a\xC2\x85"));  // U+0085
}

// The root is left empty on purpose. That passes the check of resolved settings but is refused
// when the storage is opened, and the opening test below relies on it.
resolved::S3Compatible s3_with_ref(std::optional<std::string> ref) {
  resolved::S3Compatible c;
  c.bucket = "photos";
  c.root = "";
  c.credential_ref = std::move(ref);
  return c;
}

TEST(CheckResolvedConfig, CredentialReferencesAndMalformedSettings) {
  const std::string reference_reason = "credential reference is not an opaque reference";
  const std::string malformed = "provider configuration is malformed";
  struct Case {
    ResolvedProviderConfig config;
    std::string reason;  // empty: passes
  };
  resolved::WebDav dav_newline;
  dav_newline.endpoint = "https://dav.example/\n";
  resolved::WebDav dav_long;
  // Exactly at the length limit, so it must pass, while the next one is a single character longer.
  dav_long.endpoint = std::string(2048, 'e');
  resolved::WebDav dav_too_long;
  dav_too_long.endpoint = std::string(2049, 'e');
  resolved::S3Compatible blank_bucket = s3_with_ref(std::nullopt);
  blank_bucket.bucket = " ";
  // "src/MyToKen1" contains no blank and is short, so it is the word inside it that is refused,
  // whatever its case. "source/passwd-1" passes, and so does having no reference at all, but an
  // empty reference does not.
  const std::vector<Case> cases{
      {s3_with_ref("src/MyToKen1"), reference_reason},
      {s3_with_ref("has space"), reference_reason},
      {s3_with_ref("has\ttab"), reference_reason},
      {s3_with_ref("nb\xC2\xA0space"), reference_reason},
      {s3_with_ref(""), reference_reason},
      {s3_with_ref(std::string(257, 'r')), reference_reason},
      {s3_with_ref("bearer-1"), reference_reason},
      {s3_with_ref("source/passwd-1"), ""},
      {s3_with_ref(std::string(256, 'r')), ""},
      {s3_with_ref(std::nullopt), ""},
      {resolved::Filesystem{""}, malformed},
      {resolved::Filesystem{"/photos"}, ""},
      {blank_bucket, malformed},
      {dav_newline, malformed},
      {dav_long, ""},
      {dav_too_long, malformed},
  };
  // The index is printed with each failure, since the cases have no names of their own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = check_resolved_provider_config(cases[i].config);
    if (cases[i].reason.empty()) {
      EXPECT_TRUE(result.has_value()) << i << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result.has_value()) << i;
      EXPECT_EQ(result.error().kind, ProviderError::Kind::InvalidConfiguration);
      // The text field holds the bare reason. The full message, checked after the loop, puts the
      // provider kind in front of it.
      EXPECT_EQ(result.error().text, cases[i].reason) << i;
    }
  }
  auto refused = check_resolved_provider_config(s3_with_ref("Token"));
  EXPECT_EQ(refused.error().message(),
            "invalid S3Compatible provider configuration: credential reference is not an opaque reference");
}

TEST(BuildResolvedConfig, FillsEachKindAndRefusesMismatches) {
  ManagedLibraryRow row{platform::Uuid::random_v4(), "/srv/photos"};
  LibraryProvider s3{row.library_id, ProviderKind::S3Compatible,
                     provider_config::S3Compatible{"http://127.0.0.1:1", "b", std::nullopt, "pre/fix"}, "ref-1"};
  auto built = build_resolved_provider_config(row, s3);
  ASSERT_TRUE(built);
  const auto& r = std::get<resolved::S3Compatible>(*built);
  // The stored prefix becomes the root of the resolved form.
  EXPECT_EQ(r.root, "pre/fix");
  EXPECT_EQ(r.endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(r.credential_ref, "ref-1");
  // Only the reference is carried over at this step. The keys behind it are not looked up here and
  // stay unset.
  EXPECT_FALSE(r.access_key_id);

  LibraryProvider sftp{row.library_id, ProviderKind::Sftp, provider_config::Sftp{"host", 2222, std::nullopt, "strict"},
                       std::nullopt};
  // Host and port are stored apart and joined into one endpoint, here "host" and 2222.
  EXPECT_EQ(std::get<resolved::Sftp>(*build_resolved_provider_config(row, sftp)).endpoint, "host:2222");

  LibraryProvider fs{row.library_id, ProviderKind::Filesystem, provider_config::Filesystem{}, std::nullopt};
  // A filesystem provider row has no settings of its own, so the root comes from the library row.
  EXPECT_EQ(std::get<resolved::Filesystem>(*build_resolved_provider_config(row, fs)).root, "/srv/photos");

  // The kind now says WebDav while the settings are still those of S3. Kind and settings have to
  // agree, because the settings are read according to the kind.
  LibraryProvider mismatch = s3;
  mismatch.provider_kind = ProviderKind::WebDav;
  LibraryProvider other_library = s3;
  // Here the provider row is consistent in itself but belongs to another library than the row it
  // is combined with.
  other_library.library_id = platform::Uuid::random_v4();
  for (const auto& bad : {mismatch, other_library}) {
    auto failed = build_resolved_provider_config(row, bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "source provider metadata does not match its source");
  }
}

TEST(OpenSourceStorage, SftpDisabledEmptyRootAndRefusedSettings) {
  resolved::Sftp sftp;
  sftp.endpoint = "host:22";
  sftp.root = "/x";
  sftp.key = "KEY";
  // Endpoint, root and key are all filled in, so the refusal is about the feature being disabled
  // and not about a missing setting.
  EXPECT_EQ(open_source_storage(sftp).error().message(), "provider feature is disabled: Sftp");

  resolved::S3Compatible s3 = s3_with_ref(std::nullopt);
  EXPECT_EQ(open_source_storage(s3).error().message(), "invalid S3Compatible provider configuration: root cannot be empty");

  resolved::WebDav dav;
  // The scheme is not one that WebDAV uses, which makes the provider reject the settings.
  dav.endpoint = "ftp://example";
  dav.root = "photos";
  dav.password = "hunter2-secret";
  auto refused = open_source_storage(dav);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "invalid WebDav provider configuration: provider rejected the configuration: "))
      << refused.error().message();
  // The message includes wording from the provider, which has been given the password. This makes
  // sure that no part of the secret ends up in the error.
  EXPECT_EQ(refused.error().message().find("hunter2"), std::string::npos);

  resolved::CloudDrive drive{ProviderKind::GoogleDrive, "root-id", std::nullopt, "at", std::nullopt, std::nullopt,
                             std::nullopt};
  EXPECT_TRUE(open_source_storage(drive).error().message().starts_with(
      "invalid GoogleDrive provider configuration: provider rejected the configuration: "));
  // Absent values leave no entry at all instead of an empty one, so five arguments with two unset
  // give three settings.
  EXPECT_EQ(oauth_token_fields("r", "a", std::nullopt, "c", std::nullopt),
            (storage::Settings{{"root", "r"}, {"access_token", "a"}, {"client_id", "c"}}));
}

TEST(MapRemoteStorageError, CategoryChoosesTheMessage) {
  using C = storage::StorageError::Category;
  struct Case {
    C category;
    std::string message;
  };
  // Two categories share the collision message, and rate limiting and range errors fall back to
  // the same general failure as a refused permission. The operation and path appear only where the
  // message has room for them: "unsupported" names the operation, "missing" names the path.
  const std::vector<Case> cases{
      {C::NotFound, "source object is missing from s3: a/b.jpg"},
      {C::PermissionDenied, "cloud operation failed: s3 stat failed at a/b.jpg"},
      {C::Unsupported, "provider operation is unsupported: s3 stat"},
      {C::ConfigInvalid, "invalid provider s3 configuration: remote endpoint rejected the WebDAV response or configuration"},
      {C::AlreadyExists, "replica collision at a/b.jpg"},
      {C::ConditionNotMatch, "replica collision at a/b.jpg"},
      {C::RateLimited, "cloud operation failed: s3 stat failed at a/b.jpg"},
      {C::RangeNotSatisfied, "cloud operation failed: s3 stat failed at a/b.jpg"},
  };
  for (const auto& c : cases) {
    storage::StorageError e{c.category, false, "details that are dropped"};
    EXPECT_EQ(map_remote_storage_error("s3", "stat", "a/b.jpg", e).message(), c.message);
  }
}

}  // namespace
}  // namespace ambrisa::library
