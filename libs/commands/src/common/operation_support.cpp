/*
 * Gives operations checked access to the optional parts of a CommandContext, turning an absent
 * catalog or library into an error that COMMAND_TRY can pass on, and adds small helpers for time
 * text and logging.
 */
#include "common/operation_support.hpp"

#include "ambrisa/json/format.hpp"

namespace ambrisa::commands {

std::expected<const db::Pool*, CommandError> command_pool(const CommandContext& context) {
  if (!context.catalog) return std::unexpected(command_errors::Catalog{"the catalog is not open"});
  return context.catalog;
}

std::expected<const library::LibraryContext*, CommandError> command_library(const CommandContext& context) {
  if (!context.library_context) {
    return std::unexpected(library_failure(library::LibraryError::catalog("the library service is not configured")));
  }
  // The pointer is borrowed, so it must not be used once the context's library is gone.
  return context.library_context.get();
}

std::string timestamp_text(db::Timestamp at) {
  return json::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

void command_log(const CommandContext& context, const std::string& line) {
  if (context.log_line) context.log_line(line);
}

}  // namespace ambrisa::commands
