#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ambrisa::runtime {

// How a PostgreSQL tool ended, rendered as "exit code: N" (or, for a code whose
// highest bit is set, "exit code: 0x" and eight hexadecimal digits).
struct ExitStatus {
  enum class Kind { code, signal, timed_out, canceled };
  Kind kind = Kind::code;
  std::uint32_t value = 0;  // the exit code, or the signal number

  std::string text() const;
};

// One failure of a catalog backup, verification or restore. `message()` gives
// the user-facing text of each kind.
struct DatabaseBackupError {
  enum class Kind {
    runtime,
    io,
    json,
    invalid_backup_path,
    target_not_empty,
    unsupported_manifest,
    integrity_mismatch,
    migration_too_new,
    archive_invalid,
    major_mismatch,
    migration_changed,
    directory_shape,
    invalid_sql_path,
    durability_flush,
    command_failed,
    restored_migration_mismatch,
    activation_failed_restored,
    activation_and_rollback_failed,
  };

  Kind kind = Kind::io;
  // runtime, io, json: the wrapped error's text; durability_flush: the I/O
  // error; command_failed: the tool's diagnostic; activation_*: the first text.
  std::string detail;
  std::string second_detail;     // activation_and_rollback_failed
  std::filesystem::path path;    // durability_flush
  std::string program;           // command_failed
  ExitStatus status;             // command_failed
  std::int64_t found = 0;        // migration_too_new, major_mismatch
  std::int64_t supported = 0;    // migration_too_new, major_mismatch

  std::string message() const;

  static DatabaseBackupError of(Kind kind) {
    DatabaseBackupError error;
    error.kind = kind;
    return error;
  }
  static DatabaseBackupError with_detail(Kind kind, std::string text) {
    DatabaseBackupError error = of(kind);
    error.detail = std::move(text);
    return error;
  }
  static DatabaseBackupError io_error(std::string text) { return with_detail(Kind::io, std::move(text)); }
  static DatabaseBackupError json_error(std::string text) { return with_detail(Kind::json, std::move(text)); }
  static DatabaseBackupError flush_failed(std::filesystem::path file, std::string text) {
    DatabaseBackupError error = with_detail(Kind::durability_flush, std::move(text));
    error.path = std::move(file);
    return error;
  }
  static DatabaseBackupError command_failed(std::string program_text, ExitStatus exit, std::string diagnostic) {
    DatabaseBackupError error = with_detail(Kind::command_failed, std::move(diagnostic));
    error.program = std::move(program_text);
    error.status = exit;
    return error;
  }
  static DatabaseBackupError migration_too_new(std::int64_t found_version, std::int64_t supported_version) {
    DatabaseBackupError error = of(Kind::migration_too_new);
    error.found = found_version;
    error.supported = supported_version;
    return error;
  }
  static DatabaseBackupError major_mismatch(std::uint16_t backup, std::uint16_t bundled) {
    DatabaseBackupError error = of(Kind::major_mismatch);
    error.found = backup;
    error.supported = bundled;
    return error;
  }
};

}  // namespace ambrisa::runtime
