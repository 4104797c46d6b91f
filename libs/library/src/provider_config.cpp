/*
 * Turns a library's stored provider into the resolved configuration for the storage layer, and
 * checks such configurations and source paths. build_resolved_provider_config matches the two rows
 * and copies fields by provider type; it does not run check_resolved_provider_config, which is a
 * separate step. The setting checks share next_code_point, so white space and control characters
 * are judged by code point while length limits count bytes. validate_source_relative_path works on
 * its own and covers paths inside a source.
 */
#include "ambrisa/library/provider_config.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <cctype>

namespace ambrisa::library {

namespace {

// Decodes one UTF-8 code point at text[i]; an invalid byte is taken as itself.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  // The lead byte tells how many continuation bytes should follow. On every path i moves on by at
  // least one byte, which is what ends the callers' loops.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // Also taken when the text ends inside a sequence; then only the lead byte is consumed.
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return c;
  }
  // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1F, leaving 3, and the loop
  // makes (3 << 6) | 0x29, which is 0xE9.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Covers 0 to 31, DEL and 128 to 159. A stray byte 0x85 comes out of next_code_point as 133 and so
// counts as a control character.
bool is_control(char32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(next_code_point(text, i))) return true;
  }
  return false;
}

// Empty text counts as blank, which is how is_valid_setting_text comes to refuse it.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!ambrisa::platform::is_unicode_whitespace(next_code_point(text, i))) return false;
  }
  return true;
}

// Empty text passes here, unlike in is_valid_setting_text, so a root may be empty.
bool is_path_text(std::string_view text) { return text.size() <= 2048 && !has_control(text); }

// A reference has 1 to 256 bytes and no white space, and the words listed below may not occur in
// it in any letter case.
bool is_opaque_reference(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size();) {
    if (ambrisa::platform::is_unicode_whitespace(next_code_point(text, i))) return false;
  }
  std::string lower(text);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view word : {"token", "secret", "password", "bearer"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

bool optional_setting(const std::optional<std::string>& value) { return !value || is_valid_setting_text(*value); }

// Returns a pointer into config, valid only while config lives, or null for a type without that
// member. A non-null pointer may still lead to an empty optional, so both must be tested.
const std::optional<std::string>* credential_ref_of(const ResolvedProviderConfig& config) {
  return std::visit(
      [](const auto& c) -> const std::optional<std::string>* {
        if constexpr (requires { c.credential_ref; }) {
          return &c.credential_ref;
        } else {
          return nullptr;
        }
      },
      config);
}

bool settings_well_formed(const ResolvedProviderConfig& config) {
  struct Visitor {
    bool operator()(const resolved::Filesystem& c) const { return !c.root.empty(); }
    bool operator()(const resolved::S3Compatible& c) const {
      return is_valid_setting_text(c.bucket) && is_path_text(c.root) && optional_setting(c.endpoint) &&
             optional_setting(c.region);
    }
    bool operator()(const resolved::WebDav& c) const { return is_valid_setting_text(c.endpoint) && is_path_text(c.root); }
    bool operator()(const resolved::Sftp& c) const {
      return is_valid_setting_text(c.endpoint) && is_path_text(c.root) && optional_setting(c.user) &&
             optional_setting(c.known_hosts_strategy);
    }
    bool operator()(const resolved::CloudDrive& c) const { return is_path_text(c.root); }
  };
  return std::visit(Visitor{}, config);
}

}  // namespace

// One resolved type serves several cloud drives and carries its kind as a field; for the others
// the type itself decides.
ProviderKind resolved_config_kind(const ResolvedProviderConfig& config) {
  struct Visitor {
    ProviderKind operator()(const resolved::Filesystem&) const { return ProviderKind::Filesystem; }
    ProviderKind operator()(const resolved::S3Compatible&) const { return ProviderKind::S3Compatible; }
    ProviderKind operator()(const resolved::WebDav&) const { return ProviderKind::WebDav; }
    ProviderKind operator()(const resolved::Sftp&) const { return ProviderKind::Sftp; }
    ProviderKind operator()(const resolved::CloudDrive& c) const { return c.kind; }
  };
  return std::visit(Visitor{}, config);
}

bool is_valid_setting_text(std::string_view text) {
  return text.size() <= 2048 && !is_blank(text) && !has_control(text);
}

std::expected<void, ProviderError> check_resolved_provider_config(const ResolvedProviderConfig& config) {
  const ProviderKind kind = resolved_config_kind(config);
  if (kind != ProviderKind::Filesystem) {
    // The reference is examined before the settings, so a configuration wrong in both reports the
    // reference.
    const auto* ref = credential_ref_of(config);
    if (ref && *ref && !is_opaque_reference(**ref)) {
      return std::unexpected(
          ProviderError::invalid_configuration(kind, "credential reference is not an opaque reference"));
    }
  }
  if (!settings_well_formed(config)) {
    return std::unexpected(ProviderError::invalid_configuration(kind, "provider configuration is malformed"));
  }
  return {};
}

std::expected<ResolvedProviderConfig, LibraryError> build_resolved_provider_config(const ManagedLibraryRow& library,
                                                                                   const LibraryProvider& provider) {
  // Refuses a provider row of another library, or one whose recorded kind disagrees with the type
  // its configuration holds, before any field is copied.
  if (provider.library_id != library.library_id ||
      provider.provider_kind != provider_config_kind(provider.provider_config)) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::ProviderSourceMismatch));
  }
  const auto& ref = provider.credential_ref;
  // An absent root or prefix is the top of the store: "/" for the storage layer.
  auto or_empty = [](const std::optional<std::string>& v) { return v.value_or(std::string{"/"}); };
  // A local class cannot capture the function's variables, so they come in as reference members;
  // the visitor lives only for the std::visit call below.
  struct Visitor {
    const ManagedLibraryRow& library;
    const std::optional<std::string>& ref;
    decltype(or_empty)& empty;
    ResolvedProviderConfig operator()(const provider_config::Filesystem&) const {
      // The local root comes from the library row, not from the provider's configuration.
      return resolved::Filesystem{library.root_path};
    }
    ResolvedProviderConfig operator()(const provider_config::S3Compatible& c) const {
      resolved::S3Compatible r;
      r.bucket = c.bucket;
      r.root = empty(c.prefix);
      r.endpoint = c.endpoint;
      r.region = c.region;
      r.credential_ref = ref;
      return r;
    }
    ResolvedProviderConfig operator()(const provider_config::Webdav& c) const {
      resolved::WebDav r;
      r.endpoint = c.endpoint;
      r.root = empty(c.root);
      r.credential_ref = ref;
      return r;
    }
    ResolvedProviderConfig operator()(const provider_config::Sftp& c) const {
      resolved::Sftp r;
      // Host nas with port 22 gives nas:22.
      r.endpoint = c.host + ":" + std::to_string(c.port);
      r.root = empty(c.root);
      r.credential_ref = ref;
      r.known_hosts_strategy = c.known_hosts_mode;
      return r;
    }
    ResolvedProviderConfig operator()(const provider_config::Gdrive& c) const {
      return resolved::CloudDrive{ProviderKind::GoogleDrive, empty(c.root_id), ref, {}, {}, {}, {}};
    }
    ResolvedProviderConfig operator()(const provider_config::Dropbox& c) const {
      return resolved::CloudDrive{ProviderKind::Dropbox, empty(c.path), ref, {}, {}, {}, {}};
    }
    ResolvedProviderConfig operator()(const provider_config::Onedrive& c) const {
      return resolved::CloudDrive{ProviderKind::OneDrive, empty(c.item_id), ref, {}, {}, {}, {}};
    }
  };
  return std::visit(Visitor{library, ref, or_empty}, provider.provider_config);
}

std::expected<void, ProviderError> validate_source_relative_path(std::string_view path) {
  auto refuse = [&] { return std::unexpected(ProviderError::invalid_source_path(std::string(path))); };
  if (path.empty() || path.front() == '/' || path.front() == '\\') return refuse();
  if (path.find('\\') != std::string_view::npos) return refuse();
  // A NUL byte would cut the path short at the operating system and name another file.
  if (path.find('\0') != std::string_view::npos) return refuse();
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part arises from a//b and from a trailing slash, as in a/. Names that merely
    // contain dots, such as a..b, pass.
    if (part.empty() || part == "." || part == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace ambrisa::library
