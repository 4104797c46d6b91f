#pragma once

// The typed failure of a command operation. Each program maps it to its own
// transport (the server to an HTTP status and error body, the desktop to its
// IPC error); the code and the user-facing message are the same everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ambrisa/db/error.hpp"
#include "ambrisa/library/errors.hpp"

namespace ambrisa::commands {

namespace command_errors {
struct UnknownOperation { std::string operation; };
struct InvalidRequest { std::string message; };
struct NotFound { std::string message; };
struct Forbidden { std::string message; };
struct Conflict { std::string message; };
// A media answer whose byte range cannot be served; total_length is the whole size.
struct RangeNotSatisfiable { std::uint64_t total_length = 0; };
struct RangeRequired { std::string message; };
// A catalog or library failure: its detail is for the log only, never for the
// caller; diagnostic is the carried error's developer form (empty when the
// failure carries only a text).
struct Catalog { std::string detail; std::string diagnostic = {}; };
struct Library { std::string detail; std::string diagnostic = {}; };
}  // namespace command_errors

using CommandError =
    std::variant<command_errors::UnknownOperation, command_errors::InvalidRequest, command_errors::NotFound,
                 command_errors::Forbidden, command_errors::Conflict, command_errors::RangeNotSatisfiable,
                 command_errors::RangeRequired, command_errors::Catalog, command_errors::Library>;

// What a caller is told: the stable code ("invalid_request", "catalog_error",
// ...) and the message; log_detail holds the text that goes to the program's
// log only (catalog and library failures).
struct CommandErrorText {
  std::string_view code;
  std::string message;
  std::optional<std::string> log_detail;
};
CommandErrorText describe_command_error(const CommandError& error);

// The developer's form on one line: the case's name with the carried error in
// parentheses, as in Conflict("catalog backup manifest is missing") or, for a
// storage-provider failure of the library layer, Library(Cloud(NotConfigured)).
std::string command_error_diagnostic(const CommandError& error);

// The mapping of the layers' failures: the detail goes to the log only.
inline CommandError catalog_failure(const db::DbError& error) {
  return command_errors::Catalog{error.message(), error.diagnostic()};
}
inline CommandError library_failure(const library::LibraryError& error) {
  return command_errors::Library{library::format_library_error(error), error.diagnostic()};
}

}  // namespace ambrisa::commands
