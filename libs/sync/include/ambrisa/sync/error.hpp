#pragma once

// The error of the phone sync host's own operations (route handlers answer
// phones with their own API errors instead).
#include <optional>
#include <string>
#include <system_error>

#include "ambrisa/db/error.hpp"

namespace ambrisa::sync {

enum class SyncErrorKind {
  catalog,        // a catalog error, shown as its own text
  io,             // an operating-system error, shown as its own text
  message,        // a text of the host's own
  secure_random,  // "secure random generation failed: <cause>"
  serialization,  // "serialization failed: <cause>"
};

class SyncError {
 public:
  SyncError(db::DbError error) : kind_(SyncErrorKind::catalog), catalog_(std::move(error)) {}  // NOLINT
  static SyncError io(std::error_code error);
  static SyncError message(std::string text);
  static SyncError secure_random(std::string cause);
  static SyncError serialization(std::string cause);

  SyncErrorKind kind() const { return kind_; }
  // The catalog error of the catalog kind.
  const db::DbError* catalog() const { return catalog_ ? &*catalog_ : nullptr; }
  // The system's error of the I/O kind (so callers can tell "address in use").
  std::error_code io_error() const { return io_; }
  std::string text() const;

 private:
  SyncError(SyncErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  SyncErrorKind kind_;
  std::optional<db::DbError> catalog_;
  std::error_code io_;
  std::string detail_;
};

inline std::string format_sync_error(const SyncError& error) { return error.text(); }

}  // namespace ambrisa::sync
