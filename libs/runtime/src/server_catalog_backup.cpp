/*
 * Creates a PostgreSQL catalog backup folder by running pg_dump, and decides which target
 * directories and database URLs it will accept. A directory goes through resolve_backup_directory,
 * which applies defaults and hands over to validate_backup_directory for the containment check.
 * create_server_catalog_backup then splits the password from the URL, dumps to a partial name,
 * renames, hashes, and writes the manifest last. It does not check its destination against the
 * backup root, so a caller must validate that beforehand. Failures come back as BackupCheckError
 * values whose kind separates bad requests, forbidden paths and conflicts.
 */
#include "ambrisa/runtime/server_catalog_backup.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/private_file.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/runtime/catalog_backup.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"

namespace ambrisa::runtime {

namespace fs = std::filesystem;

namespace {

using Kind = BackupCheckError::Kind;

std::unexpected<BackupCheckError> refuse(Kind kind, std::string message) {
  return std::unexpected(BackupCheckError{kind, std::move(message)});
}
std::unexpected<BackupCheckError> conflict(std::string message) { return refuse(Kind::conflict, std::move(message)); }

constexpr const char* kUnsafeUrl = "catalog database URL cannot be passed safely to pg_dump";

// Returns -1 for a character that is no hex digit, which tells percent_decoded to leave the escape
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; an escape that is not one stays as written. Query keys
// are form-encoded, where "+" stands for a space.
std::string percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign, so a trailing "%4" is copied as it stands. For
    // "%70", hi is 7 and lo is 0, giving 7 * 16 + 0 = 112, the letter "p".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

// The first character must be a letter, later ones may also be digits, "+", "-" or ".". The casts
// to unsigned char matter because isalpha and isalnum are undefined for negative char values.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::ranges::all_of(scheme, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Touches A to Z alone, so the result does not depend on the process locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Finds query parameters that would carry a credential, or the path of a password file, on the
// command line. Keys are decoded and lower-cased before the comparison: "sslPass%77ord=x" becomes
// "sslpassword" and matches. Values are not looked at, so a database named "secret" passes.
bool unsafe_query_key(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string key = ascii_lower(percent_decoded(pair.substr(0, pair.find('=')), true));
    if (key.find("password") != std::string::npos || key.find("secret") != std::string::npos || key == "passfile") {
      return true;
    }
    // Without another "&" this was the last pair; amp + 1 would wrap to zero here and the loop
    // would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// The environment may name another program; a value that is not valid UTF-8 is ignored in favour
// of the default name.
std::string dump_program() {
  const char* program = std::getenv("AMBRISA_PG_DUMP");
  if (program != nullptr && platform::is_valid_utf8(program)) return program;
  return "pg_dump";
}

std::string system_text(const std::error_code& error) { return error.message(); }

}  // namespace

std::expected<PgDumpConnection, BackupCheckError> sanitize_pg_dump_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) {
    return refuse(Kind::invalid_request, "catalog database URL is invalid");
  }
  const std::string scheme = ascii_lower(std::string(url.substr(0, colon)));
  if (scheme != "postgresql" && scheme != "postgres") return refuse(Kind::invalid_request, kUnsafeUrl);
  const std::string_view rest = url.substr(colon + 1);
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    // The query stops at a following "#". If there is none, the count computed from npos is far
    // too large and substr cuts it to the end of the text.
    const std::string_view query = rest.substr(question + 1, rest.find('#', question) - question - 1);
    if (unsafe_query_key(query)) return refuse(Kind::invalid_request, kUnsafeUrl);
  }
  // Without "//" there is no authority part, and so no user information to strip.
  if (!rest.starts_with("//")) return PgDumpConnection{std::string(url), std::nullopt};
  const std::string_view after = rest.substr(2);
  const std::size_t authority_end = std::min(after.find_first_of("/?#"), after.size());
  const std::string_view authority = after.substr(0, authority_end);
  // The last "@" separates the host, so an unescaped "@" inside a password stays with the
  // password: "u:p@w@db" splits into "u:p@w" and "db".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return PgDumpConnection{std::string(url), std::nullopt};
  const std::string_view userinfo = authority.substr(0, at);
  const std::string_view host = authority.substr(at + 1);
  // The first colon ends the user name; further colons belong to the password.
  const std::size_t password_colon = userinfo.find(':');
  if (password_colon == std::string_view::npos) return PgDumpConnection{std::string(url), std::nullopt};
  std::string password = percent_decoded(userinfo.substr(password_colon + 1), false);
  if (!platform::is_valid_utf8(password)) return refuse(Kind::invalid_request, "catalog database password is invalid");
  // A URL whose host is empty has nowhere to keep the user name on its own.
  if (host.empty() || host.front() == ':') return refuse(Kind::invalid_request, "catalog database URL cannot be sanitized");
  const std::string_view user = userinfo.substr(0, password_colon);
  // Keeps the scheme and "://", which is why three characters from the colon on are included. The
  // user name is copied still percent-encoded, because the result is again a URL.
  std::string sanitized = std::string(url.substr(0, colon + 3));
  if (!user.empty()) sanitized.append(user).push_back('@');
  sanitized.append(host);
  sanitized.append(after.substr(authority_end));
  return PgDumpConnection{std::move(sanitized), std::move(password)};
}

// Resolves links and ".." in both paths before comparing them, and returns the canonical directory
// so that callers go on with the path that was checked.
std::expected<fs::path, BackupCheckError> validate_backup_directory(const fs::path& root, const fs::path& directory) {
  if (!directory.is_absolute()) return refuse(Kind::invalid_request, "backup directory must be absolute");
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return conflict(system_text(error));
  const fs::path canonical = fs::canonical(directory, error);
  if (error) return conflict(system_text(error));
  // The comparison goes by path component, not by character: with root "/srv/backups",
  // "/srv/backups/a" passes and "/srv/backups-old" does not. The root itself is accepted too.
  const auto [root_end, ignored] =
      std::mismatch(canonical_root.begin(), canonical_root.end(), canonical.begin(), canonical.end());
  if (root_end != canonical_root.end()) return refuse(Kind::forbidden, "backup path is outside AMBRISA_BACKUP_ROOT");
  const auto status = fs::status(canonical, error);
  if (error) return conflict(system_text(error));
  if (!fs::is_directory(status)) return refuse(Kind::invalid_request, "backup path must be an existing directory");
  return canonical;
}

// Without a requested directory the backup root itself is used. The absolute-path check is made
// here as well so that its message can name the request member at fault.
std::expected<fs::path, BackupCheckError> resolve_backup_directory(const std::optional<fs::path>& backup_root,
                                                                   const std::optional<std::string>& member_text,
                                                                   std::string_view member) {
  if (!backup_root) return refuse(Kind::forbidden, "backend catalog backup is not configured");
  const fs::path directory = member_text ? fs::path(*member_text) : *backup_root;
  if (!directory.is_absolute()) return refuse(Kind::invalid_request, std::string(member) + " must be absolute");
  return validate_backup_directory(*backup_root, directory);
}

std::string encode_server_backup_manifest(const ServerCatalogBackupManifest& manifest) {
  return json::indent_text(json::write_text(manifest));
}

std::expected<ServerCatalogBackupReport, BackupCheckError> create_server_catalog_backup(
    const fs::path& destination, std::string_view database_url) {
  const fs::path folder = destination / ("ambrisa-catalog-backup-" + platform::Uuid::random_v4().to_string());
  std::error_code error;
  // create_directory returns false without an error when the folder already exists. That case is
  // turned into file_exists, so a backup never mixes with older content.
  if (!fs::create_directory(folder, error)) {
    return conflict(error ? system_text(error) : system_text(std::make_error_code(std::errc::file_exists)));
  }
  const fs::path dump = folder / kCatalogDumpFile;
  // pg_dump writes under this hidden name, and the final name appears only after the tool has
  // exited with code 0.
  const fs::path partial = folder / (std::string(".") + kCatalogDumpFile + ".partial");
  auto connection = sanitize_pg_dump_url(database_url);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // The password goes to the command apart from its arguments, and the URL in the arguments no
  // longer contains it.
  platform::ProcessRequest command =
      new_postgres_tool_command(dump_program(), connection->password.value_or(std::string()));
  command.args = {"--format=custom", "--no-owner", "--no-privileges", "--file", partial.string(),
                  "--dbname", connection->url};
  // Whatever the tool prints is not kept: it may quote the connection.
  command.stdout_cap = 0;
  command.stderr_cap = 0;
  auto ran = platform::run_process(command);
  if (!ran) return conflict("catalog backup command failed: " + ran.error().message);
  // Ending in some way other than a normal exit counts as failure too, whatever exit_code holds.
  // The folder goes with its partial dump.
  if (ran->end != platform::ProcessEnd::exited || ran->exit_code != 0) {
    fs::remove_all(folder, error);
    return conflict("catalog backup failed with status " + exit_status_of(*ran).text());
  }
  fs::rename(partial, dump, error);
  if (error) return conflict(system_text(error));
  // Length and digest are read back from the renamed file, so the manifest describes what is on
  // disk.
  auto digest = hash_catalog_dump(dump);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (digest->byte_length == 0) return conflict("catalog backup dump is empty");
  ServerCatalogBackupManifest manifest{
      .format = kCatalogBackupFormat,
      .created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .dump_file = kCatalogDumpFile,
      .dump_byte_length = digest->byte_length,
      .dump_sha256 = std::move(digest->sha256),
  };
  const fs::path manifest_path = folder / kCatalogManifestFile;
  // The manifest comes last, so its presence implies that a non-empty dump was already in place
  // and hashed. The error is a system error number, hence the system category.
  if (auto written = platform::replace_private_file(manifest_path, folder / ".manifest.json.partial",
                                                    encode_server_backup_manifest(manifest));
      !written) {
    return conflict(system_text(std::error_code(written.error(), std::system_category())));
  }
  return ServerCatalogBackupReport{folder, std::move(manifest)};
}

}  // namespace ambrisa::runtime
