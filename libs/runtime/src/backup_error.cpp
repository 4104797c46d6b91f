/*
 * Builds readable text from the error and exit-status values that the backup code returns. The
 * error kind selects either a fixed sentence or one filled in from the error's fields, so whoever
 * creates an error must set the fields its kind prints. A failed command embeds the text of its
 * exit status, which is the one link between the two functions.
 */
#include "ambrisa/runtime/backup_error.hpp"

#include <cstdio>
#include <string>

namespace ambrisa::runtime {

std::string ExitStatus::text() const {
  switch (kind) {
    case Kind::code:
      // Values with the top bit set print as eight hex digits, because they are usually negative
      // codes stored as unsigned. An exit code of -1 arrives as 4294967295 and reads "exit code:
      // 0xffffffff", while 3 stays "exit code: 3".
      if ((value & 0x80000000u) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", value);
        return std::string("exit code: 0x") + hex;
      }
      return "exit code: " + std::to_string(value);
    case Kind::signal:
      return "signal: " + std::to_string(value);
    case Kind::timed_out:
      return "timed out";
    case Kind::canceled:
      return "canceled";
  }
  return {};
}

std::string DatabaseBackupError::message() const {
  using K = Kind;
  switch (kind) {
    // These kinds have no sentence of their own, so the detail recorded from the failing call is
    // the whole message.
    case K::runtime:
    case K::io:
    case K::json:
      return detail;
    case K::invalid_backup_path:
      return "database backup path must be absolute and outside the live database directory";
    case K::target_not_empty:
      return "database backup target state directory must be empty";
    case K::unsupported_manifest:
      return "database backup manifest format or dump file name is unsupported";
    case K::integrity_mismatch:
      return "database backup byte length or SHA-256 does not match its manifest";
    case K::migration_too_new:
      // The fields found and supported are shared between kinds: they hold migration versions here
      // and PostgreSQL major numbers in major_mismatch.
      return "database backup migration " + std::to_string(found) + " is newer than this application supports (" +
             std::to_string(supported) + ")";
    case K::archive_invalid:
      return "database backup archive failed structural validation";
    case K::major_mismatch:
      return "database backup PostgreSQL major " + std::to_string(found) + " is incompatible with bundled major " +
             std::to_string(supported);
    case K::migration_changed:
      return "database migration changed while the backup was being created";
    case K::directory_shape:
      return "database backup directory must contain exactly two regular non-link files";
    case K::invalid_sql_path:
      return "SQL backup must be an absolute regular .sql file outside the live database directory";
    case K::durability_flush:
      return "database backup durability flush failed for " + path.string() + ": " + detail;
    case K::command_failed:
      return "database backup command failed: " + program + " (" + status.text() + "): " + detail;
    case K::restored_migration_mismatch:
      return "restored database migration version does not match the backup manifest";
    case K::activation_failed_restored:
      return "database restore activation failed and the previous state was restored: " + detail;
    case K::activation_and_rollback_failed:
      return "database restore activation failed and rollback also failed: " + detail + "; " + second_detail;
  }
  return {};
}

}  // namespace ambrisa::runtime
