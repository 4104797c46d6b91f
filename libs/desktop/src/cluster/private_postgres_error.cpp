/*
 * Builds private database errors and turns them into one-line messages. The kind decides which
 * other field carries the detail, be it path, program with status, or text, so a message is
 * complete only if the field its kind reads was filled in.
 */
#include "ambrisa/desktop/private_postgres.hpp"

namespace ambrisa::desktop {

std::string PrivatePostgresError::message() const {
  switch (kind) {
    case Kind::runtime_incomplete:
      return "private PostgreSQL runtime is incomplete: " + path.string();
    case Kind::state_incomplete:
      return "private database state is incomplete: " + path.string();
    case Kind::unexpected_state_path:
      return "private database state path is a symbolic link or has an unexpected type: " + path.string();
    case Kind::command_failed:
      return "private database command failed: " + program + " (" + status.text() + ")";
    case Kind::not_ready:
      return "private database did not become ready; see " + path.string();
    case Kind::exited_during_startup:
      return "private PostgreSQL process exited during startup (" + status.text() + ")";
    case Kind::lock_not_owned:
      return "private PostgreSQL process does not own the data-directory lock";
    case Kind::health_check_failed:
      return "private database health check failed: " + text;
    case Kind::io:
      return text;
  }
  // A kind with no case above gives an empty message.
  return {};
}

PrivatePostgresError PrivatePostgresError::with_path(Kind kind, std::filesystem::path path) {
  PrivatePostgresError error;
  error.kind = kind;
  error.path = std::move(path);
  return error;
}

// The text becomes the whole message with no prefix added, so it has to make sense on its own.
PrivatePostgresError PrivatePostgresError::io(std::string text) {
  PrivatePostgresError error;
  error.kind = Kind::io;
  error.text = std::move(text);
  return error;
}

}  // namespace ambrisa::desktop
