/*
 * Keeps provider credentials as one JSON object in a file, keyed by reference and sealed with
 * AES-256-GCM under a key file in a private folder. Operations on the file run inside
 * Shared::locked; a change reads the whole object, edits it in memory and writes all of it back
 * through a temporary file and a rename. Reading also accepts plain JSON without the header, so
 * such a file stays usable until a write or migrate_credentials_file seals it. Writing may create
 * the key, while reading a sealed file requires the key to exist already.
 */
#include "ambrisa/library/credential_store.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/unique_fd.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

namespace {

using Json = nlohmann::json;
constexpr std::size_t kKeySize = 32;
// The nonce and tag sizes fix the sealed layout of nonce, cipher text, tag. Twelve bytes is also
// OpenSSL's default nonce length for GCM, so seal and unseal never set a length; another value
// would need an extra control call in both.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint64_t kMaxPayload = 4'294'967'295ULL;
constexpr const char* kKeyFileName = "credentials.key";

// The members of an entry, in the order of StoredCredential.
constexpr std::array<const char*, 11> kMembers{"accessKeyId", "secretAccessKey", "sessionToken", "username",
                                               "password",    "token",           "key",          "accessToken",
                                               "refreshToken", "clientId",       "clientSecret"};

// Position i here pairs with kMembers[i]. All the pointers have the same type, so a swapped pair
// would still compile and store one secret under another's name. The pointers lead into c and are
// valid only while it lives.
std::array<std::optional<std::string>*, 11> fields_of(StoredCredential& c) {
  return {&c.access_key_id, &c.secret_access_key, &c.session_token, &c.username,      &c.password,    &c.token,
          &c.key,           &c.access_token,      &c.refresh_token, &c.client_id,     &c.client_secret};
}

ProviderError io_errno(int err) { return ProviderError::io(IoError::from_errno(err)); }

using Fd = platform::UniqueFd;

// Reads a whole file; ENOENT is reported as none.
std::expected<std::optional<std::string>, ProviderError> read_file(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(io_errno(bytes.error()));
  return std::move(*bytes);
}

// Creates a new 0600 file (never an existing one, never through a link),
// writes the bytes and forces them to disk.
std::expected<void, ProviderError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_new_private_file(path, bytes); !written) return std::unexpected(io_errno(written.error()));
  return {};
}

// A rename or a new name is durable only once its folder is flushed.
std::expected<void, ProviderError> sync_folder(const std::filesystem::path& dir) {
  if (auto synced = platform::sync_folder(dir); !synced) return std::unexpected(io_errno(synced.error()));
  return {};
}

// The key folder must be ours alone: a real folder owned by this user with no
// access for group or others.
std::expected<void, ProviderError> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An error here needs no check of its own, because the mkdir below fails when the parent is
  // missing.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted at this point and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_errno(errno));
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a folder fails the S_ISDIR test even if
  // its target is private.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_errno(errno));
  // The mask 077 covers the group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050
  // and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        ProviderError::io(IoError::other("credential key folder is not a private folder of this user: " + dir.string())));
  }
  return {};
}

// Returns the key, always kKeySize bytes long. With create false a missing key is an error, since
// a fresh key could not open data sealed under the lost one. With create true a new key is written
// under a temporary name and then linked to its final name, so other programs never see a
// half-written key file.
std::expected<std::string, ProviderError> load_or_create_key(const std::filesystem::path& dir, bool create) {
  std::filesystem::path file = dir / kKeyFileName;
  // Empty result means that no key file exists; a key file that is present but unusable is an
  // error, so it is never replaced by a new one. The lambda is used twice, before creation and
  // after losing a race to create.
  auto existing = [&]() -> std::expected<std::optional<std::string>, ProviderError> {
    // O_NOFOLLOW makes the open fail when the key file is a symbolic link.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::optional<std::string>{};
      return std::unexpected(io_errno(errno));
    }
    struct stat st {};
    // Checking the open descriptor rather than the path ensures that the file examined is the very
    // one read below.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return std::unexpected(ProviderError::io(IoError::other("credential key file is not private: " + file.string())));
    }
    std::string key(kKeySize, '\0');
    ssize_t n = ::read(fd.get(), key.data(), key.size());
    if (n != static_cast<ssize_t>(kKeySize)) {
      return std::unexpected(ProviderError::io(IoError::other("credential key file is damaged: " + file.string())));
    }
    return std::optional<std::string>(std::move(key));
  };
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  auto found = existing();
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  if (!create) {
    return std::unexpected(ProviderError::io(IoError::other("credential key file is missing: " + file.string())));
  }
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return std::unexpected(ProviderError::io(IoError::other("no random bytes for the credential key")));
  }
  std::filesystem::path temp = dir / ("credentials.key." + platform::Uuid::random_v4().to_string() + ".tmp");
  if (auto ok = write_new_private_file(temp, key); !ok) return std::unexpected(ok.error());
  // link() never replaces: when another program made the key meanwhile, use that one.
  int linked = ::link(temp.c_str(), file.c_str());
  // Saved at once, because the unlink that follows may overwrite errno.
  int link_err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_err != EEXIST) return std::unexpected(io_errno(link_err));
    auto again = existing();
    if (!again) return std::unexpected(again.error());
    if (!*again) return std::unexpected(io_errno(ENOENT));
    return std::move(**again);
  }
  // The key's name must be on disk before anything is sealed with the key; otherwise a crash could
  // leave sealed credentials with no key to open them.
  if (auto synced = sync_folder(dir); !synced) return std::unexpected(synced.error());
  return key;
}

// Owns one OpenSSL cipher context, so every return path of seal and unseal frees it. Copying is
// deleted because two owners would free the same context twice.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns nonce, cipher text and tag in one string. GCM does not change the length, so 100 bytes
// of plain text give 12 + 100 + 16 = 128. The key must hold 32 bytes, as OpenSSL reads it through
// a bare pointer and cannot check its length.
std::expected<std::string, ProviderError> seal(std::string_view key, std::string_view plain) {
  // Every call draws a new nonce, because GCM loses its protection when a nonce is repeated under
  // the same key.
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected(ProviderError::io(IoError::other("no random bytes for the credential payload")));
  }
  CipherCtx c;
  std::string out = nonce;
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  // The update with a null output feeds the file header in as authenticated data: it is not
  // encrypted, but unseal fails if it differs. That data must go in before the plain text.
  bool ok = EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(kCredentialsHeader),
                              static_cast<int>(kCredentialsHeader.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, dst, &len, bytes(plain), static_cast<int>(plain.size())) == 1;
  // len now holds the count from the plain text update, which overwrote the one from the header.
  int total = len;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, dst + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + total) == 1;
  if (!ok) return std::unexpected(ProviderError::io(IoError::other("credential payload could not be protected")));
  return out;
}

// Reverses seal. A wrong key, a changed header and altered bytes all end in the same error,
// because the tag check cannot tell them apart.
std::expected<std::string, ProviderError> unseal(std::string_view key, std::string_view blob) {
  auto damaged = [] {
    return std::unexpected(ProviderError::io(
        IoError{std::make_error_code(std::errc::invalid_argument),
                "the protected credentials are damaged or were protected by another user"}));
  };
  // Keeps the size subtraction below from wrapping around. A blob of 128 bytes splits into nonce 0
  // to 11, cipher text 12 to 111 and tag 112 to 127.
  if (blob.size() < kNonceSize + kTagSize) return damaged();
  std::string_view nonce = blob.substr(0, kNonceSize);
  std::string_view cipher = blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize);
  // Copied into a string because the control call takes a pointer to non-const data.
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherCtx c;
  std::string out(cipher.size(), '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(kCredentialsHeader),
                              static_cast<int>(kCredentialsHeader.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, dst, &len, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  int total = len;
  // This call compares the tag. Until it succeeds the bytes in out are unverified, so they must
  // not be used or returned earlier.
  ok = ok && EVP_DecryptFinal_ex(c.ctx, dst + total, &len) == 1;
  if (!ok) return damaged();
  return out;
}

// Accepts up to 256 bytes with at least one character that is not white space, so empty and blank
// references are refused.
bool valid_reference(std::string_view reference) {
  if (reference.size() > 256) return false;
  return reference.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

// Builds a unique name beside the target, since a rename can replace a file in one step only
// within one file system. For credentials.json and the infix "json." the result is
// credentials.json.<uuid>.tmp.
std::filesystem::path temp_name(const std::filesystem::path& file, std::string_view infix) {
  std::filesystem::path name = file.filename();
  std::string stem = name.has_extension() ? name.stem().string() : name.string();
  return file.parent_path() /
         (stem + "." + std::string(infix) + platform::Uuid::random_v4().to_string() + ".tmp");
}

}  // namespace

// The first variable that is set and not empty wins. AMBRISA_CREDENTIALS_KEY_DIR is used as it is,
// whereas XDG_DATA_HOME and HOME get subfolders: /data becomes /data/ambrisa/credential-key.
// Without HOME the path starts at the root folder.
std::filesystem::path default_credentials_key_dir() {
  if (const char* dir = std::getenv("AMBRISA_CREDENTIALS_KEY_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "ambrisa" / "credential-key";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "ambrisa" / "credential-key";
}

// The file and key_dir paths are set in the constructor, and path() hands out a reference to file
// without the lock, so changing file later would race with its readers. The mutex covers broken
// and the whole read, edit and write sequence.
struct CredentialStore::Shared {
  std::filesystem::path file;
  std::filesystem::path key_dir;
  std::mutex mutex;
  bool broken = false;

  // Reads the file as a JSON object; a missing file is the empty object.
  std::expected<Json, ProviderError> read_object() {
    auto raw = read_file(file);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return Json::object();
    std::string text = std::move(**raw);
    if (std::string_view(text).starts_with(kCredentialsHeader)) {
      std::string_view payload = std::string_view(text).substr(kCredentialsHeader.size());
      if (payload.size() > kMaxPayload) return std::unexpected(ProviderError::credential_unavailable());
      // Passing false matters for writers too: put and remove read first, so a sealed file whose
      // key is gone fails here before write_object can make a new key.
      auto key = load_or_create_key(key_dir, false);
      if (!key) return std::unexpected(key.error());
      auto plain = unseal(*key, payload);
      if (!plain) return std::unexpected(plain.error());
      text = std::move(*plain);
    }
    // The false argument makes a syntax error come back as a discarded value instead of an
    // exception, which inside locked would disable the store.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(ProviderError::credential_unavailable());
    return parsed;
  }

  // Replaces the file in one step: readers see either the old content or the new. An error from
  // the final folder flush comes after the rename, so the new content is already in place then.
  std::expected<void, ProviderError> write_object(const Json& object, std::string_view infix) {
    std::string text = object.dump();
    if (text.size() > kMaxPayload) return std::unexpected(ProviderError::credential_unavailable());
    auto key = load_or_create_key(key_dir, true);
    if (!key) return std::unexpected(key.error());
    auto sealed = seal(*key, text);
    if (!sealed) return std::unexpected(sealed.error());
    std::string bytes(kCredentialsHeader);
    bytes += *sealed;
    std::filesystem::path temp = temp_name(file, infix);
    if (auto ok = write_new_private_file(temp, bytes); !ok) {
      ::unlink(temp.c_str());
      return ok;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      // Taken before the cleanup, which may change errno.
      int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(io_errno(err));
    }
    return sync_folder(file.parent_path());
  }

  // Runs one operation under the lock; an unexpected fault breaks the lock for good.
  template <typename F>
  auto locked(F&& body) -> decltype(body()) {
    std::lock_guard lock(mutex);
    if (broken) return std::unexpected(ProviderError::io(IoError::other("credential store lock poisoned")));
    try {
      return body();
    } catch (const std::exception& e) {
      broken = true;
      return std::unexpected(ProviderError::io(IoError::other(e.what())));
    }
  }
};

CredentialStore::CredentialStore(std::filesystem::path file, std::filesystem::path key_dir)
    : shared_(std::make_shared<Shared>()) {
  shared_->file = std::move(file);
  shared_->key_dir = std::move(key_dir);
}

const std::filesystem::path& CredentialStore::path() const { return shared_->file; }

std::expected<StoredCredential, ProviderError> CredentialStore::read_stored_credential(
    ProviderKind kind, std::string_view reference) const {
  return shared_->locked([&]() -> std::expected<StoredCredential, ProviderError> {
    auto object = shared_->read_object();
    if (!object) return std::unexpected(object.error());
    auto it = object->find(std::string(reference));
    // An unknown reference and an entry that is not an object give the same error.
    if (it == object->end() || !it->is_object()) return std::unexpected(ProviderError::credential_unavailable());
    StoredCredential out;
    auto fields = fields_of(out);
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto member = it->find(kMembers[i]);
      // A null or a value of another type leaves the field unset, which matches the nulls that
      // put_credential writes.
      if (member != it->end() && member->is_string()) *fields[i] = member->get<std::string>();
    }
    // S3 needs both the key id and the secret. WebDAV is met by a username or a password, and only
    // without either does it need a token. Other kinds accept any entry, even one with no fields
    // set.
    bool met = true;
    if (kind == ProviderKind::S3Compatible) met = out.access_key_id && out.secret_access_key;
    if (kind == ProviderKind::WebDav && !out.username && !out.password) met = out.token.has_value();
    if (!met) return std::unexpected(ProviderError::credential_unavailable());
    return out;
  });
}

// Replaces the entry as a whole: a field unset in credential becomes null even if the stored entry
// had a value. Entries under other references are written back unchanged.
std::expected<void, ProviderError> CredentialStore::put_credential(std::string_view reference,
                                                                   const StoredCredential& credential) {
  return shared_->locked([&]() -> std::expected<void, ProviderError> {
    if (!valid_reference(reference)) {
      return std::unexpected(
          ProviderError::invalid_configuration(ProviderKind::Filesystem, "credential reference is invalid"));
    }
    auto object = shared_->read_object();
    if (!object) return std::unexpected(object.error());
    StoredCredential copy = credential;
    auto fields = fields_of(copy);
    Json entry = Json::object();
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      entry[kMembers[i]] = *fields[i] ? Json(**fields[i]) : Json(nullptr);
    }
    (*object)[std::string(reference)] = std::move(entry);
    std::error_code ec;
    // A bare file name has an empty parent path and needs no folder.
    if (!shared_->file.parent_path().empty()) {
      std::filesystem::create_directories(shared_->file.parent_path(), ec);
      if (ec) return std::unexpected(ProviderError::io(IoError{ec, ec.message()}));
    }
    return shared_->write_object(*object, "json.");
  });
}

std::expected<bool, ProviderError> CredentialStore::remove_credential(std::string_view reference) {
  return shared_->locked([&]() -> std::expected<bool, ProviderError> {
    if (!valid_reference(reference)) {
      return std::unexpected(
          ProviderError::invalid_configuration(ProviderKind::Filesystem, "credential reference is invalid"));
    }
    auto object = shared_->read_object();
    if (!object) return std::unexpected(object.error());
    // Nothing was erased, so the file is left untouched and false tells the caller that the
    // reference was unknown.
    if (object->erase(std::string(reference)) == 0) return false;
    if (auto ok = shared_->write_object(*object, "json."); !ok) return std::unexpected(ok.error());
    return true;
  });
}

// True means that a plain file was sealed. A missing or already sealed file gives false, so
// repeated calls do no work.
std::expected<bool, ProviderError> CredentialStore::migrate_credentials_file() {
  return shared_->locked([&]() -> std::expected<bool, ProviderError> {
    auto raw = read_file(shared_->file);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw || std::string_view(**raw).starts_with(kCredentialsHeader)) return false;
    Json parsed = Json::parse(**raw, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(ProviderError::credential_unavailable());
    if (auto ok = shared_->write_object(parsed, "json.migrate-"); !ok) return std::unexpected(ok.error());
    return true;
  });
}

}  // namespace ambrisa::library
