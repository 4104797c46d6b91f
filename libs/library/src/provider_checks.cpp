/*
 * Checks a provider's configuration and writes it as JSON text. validate_provider_config compares
 * the kind first, then the members through one visitor overload per configuration type, then the
 * credential reference, and returns the first failure with its own error code. Optional members
 * pass when absent but must be well formed when present. Length limits count bytes, not
 * characters. provider_config_text does no checking itself.
 */
#include "ambrisa/library/provider_checks.hpp"

#include "ambrisa/library/provider_config_json.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::library {
namespace {

using db::DbError;
using db::DbErrorCode;

constexpr std::size_t kMaxMember = 2048;

bool blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

bool has_white_space(std::string_view text) {
  // Any character the trim would remove, anywhere in the text.
  for (std::size_t i = 0; i < text.size();) {
    // Takes a lead byte together with its continuation bytes (10xxxxxx), so a multi-byte space
    // such as C2 A0 reaches the trim whole.
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    std::string_view one = text.substr(i, next - i);
    if (platform::trim_unicode_whitespace(one).empty()) return true;
    i = next;
  }
  return false;
}

// Unlike text_ok, this also refuses white space inside the value, and it lets an absent value
// pass.
bool identifier_ok(const std::optional<std::string>& value) {
  return !value || (value->size() <= kMaxMember && !blank(*value) && !has_white_space(*value));
}

bool text_ok(const std::string& value) { return value.size() <= kMaxMember && !blank(value); }

// A folder below the provider's root: no NUL, no "\", no ".." segment, so a
// stored value cannot lead out of the tree it names.
bool path_ok(const std::optional<std::string>& value, bool leading_slash_allowed) {
  if (!value) return true;
  const std::string& path = *value;
  if (path.size() > kMaxMember || blank(path)) return false;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  // front() is valid here because the blank test has already refused an empty path.
  if (!leading_slash_allowed && path.front() == '/') return false;
  std::size_t start = 0;
  // Only whole segments count: a/../b is refused, a..b passes. After a trailing slash start equals
  // path.size() and the last part is empty, which is accepted.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool members_ok(const ProviderConfig& config) {
  using namespace provider_config;
  // std::visit needs an overload for each alternative, so a new configuration type does not
  // compile until its rule is added here.
  struct Visitor {
    bool operator()(const Filesystem& c) const { return identifier_ok(c.volume_id); }
    bool operator()(const S3Compatible& c) const {
      return text_ok(c.endpoint) && text_ok(c.bucket) && identifier_ok(c.region) && path_ok(c.prefix, false);
    }
    bool operator()(const Webdav& c) const { return text_ok(c.endpoint) && path_ok(c.root, true); }
    bool operator()(const Sftp& c) const {
      return text_ok(c.host) && c.port != 0 && path_ok(c.root, true) && identifier_ok(c.known_hosts_mode);
    }
    bool operator()(const Gdrive& c) const { return identifier_ok(c.drive_id) && identifier_ok(c.root_id); }
    bool operator()(const Dropbox& c) const {
      return identifier_ok(c.root_namespace_id) && path_ok(c.path, true);
    }
    bool operator()(const Onedrive& c) const { return identifier_ok(c.drive_id) && identifier_ok(c.item_id); }
  };
  return std::visit(Visitor{}, config);
}

bool credential_ref_ok(const std::string& ref) {
  if (ref.empty() || ref.size() > 256 || has_white_space(ref)) return false;
  std::string lower = ref;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Matches anywhere in the lower-cased copy, so My-Token-1 is refused. Only A to Z are lowered,
  // and the caller's text keeps its case.
  for (std::string_view word : {"token", "secret", "password", "bearer"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<void, DbError> validate_provider_config(ProviderKind kind, const ProviderConfig& config,
                                                      const std::optional<std::string>& credential_ref) {
  if (provider_config_kind(config) != kind) return std::unexpected(DbError(DbErrorCode::ProviderKindConfigMismatch));
  if (!members_ok(config)) return std::unexpected(DbError(DbErrorCode::InvalidProviderConfig));
  if (credential_ref && !credential_ref_ok(*credential_ref)) {
    return std::unexpected(DbError(DbErrorCode::InvalidCredentialReference));
  }
  return {};
}

std::string provider_config_text(const ProviderConfig& config) { return json::write_text(config); }

}  // namespace ambrisa::library
