#pragma once

// What the operations of every family share: the table entry types, the
// catalog and library parts of the context, and the early return of a failed
// argument or part.
#include <expected>

#include "ambrisa/commands/args.hpp"
#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/library/context.hpp"

namespace ambrisa::commands {

namespace catalog = ambrisa::db::catalog;
using namespace ambrisa::db::catalog;
using ambrisa::platform::Uuid;

// The catalog pool of the context, or the catalog failure of a program without one.
std::expected<const db::Pool*, CommandError> command_pool(const CommandContext& context);

// The library layer of the context, or the library failure of a program without one.
std::expected<const library::LibraryContext*, CommandError> command_library(const CommandContext& context);

// A catalog time as the replies write it: RFC 3339 in UTC.
std::string timestamp_text(db::Timestamp at);

// Writes a line to the context's log, when it has one.
void command_log(const CommandContext& context, const std::string& line);

}  // namespace ambrisa::commands

// Declares `name` from a std::expected expression and returns its error from
// the calling operation when it holds one.
#define COMMAND_TRY(name, expr) \
  auto name = (expr);           \
  if (!name) return std::unexpected(std::move(name.error()))
