// The memories family: today's look-backs, the assets of one, and hiding or
// bringing one back. Today is the local calendar date when the call starts.
#include <ctime>

#include "ambrisa/db/catalog/memories.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// The page size when the caller names no limit; a limit that is given goes to the catalog
// unchanged.
constexpr std::uint16_t kDefaultMemoryPage = 240;

// Reads the clock anew at each call and gives the local date as text. localtime_r fills the struct
// on this stack rather than shared storage, so commands running at the same time cannot overwrite
// each other's date.
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Four digits of year, two of month, two of day and two hyphens make 10 characters; the
  // terminating zero is the eleventh.
  char text[11];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The desktop shows a memory without a dismissal as not permanently hidden;
// the server leaves the flag null.
nlohmann::json memory_value(const MemoryRecord& m, Program program) {
  // A flag present in the record is passed on for either program. The program matters only when
  // the flag is absent.
  nlohmann::json permanently = m.permanently_hidden ? nlohmann::json(*m.permanently_hidden)
                               : program == Program::desktop ? nlohmann::json(false)
                                                             : nlohmann::json(nullptr);
  return nlohmann::json{{"memoryKey", m.memory_key},
                        {"kind", m.kind},
                        {"title", m.title},
                        {"assetCount", m.asset_count},
                        {"coverAssetId", m.cover_asset_id.to_string()},
                        {"startAt", ambrisa::json::write_value(m.start_at)},
                        {"endAt", ambrisa::json::write_value(m.end_at)},
                        {"hidden", m.hidden},
                        {"permanentlyHidden", permanently},
                        {"hiddenUntil", m.hidden_until ? nlohmann::json(*m.hidden_until) : nlohmann::json(nullptr)}};
}

CommandResult memories_command(const CommandCall& call) {
  COMMAND_TRY(include_hidden, optional_bool_arg(call, "includeHidden"));
  COMMAND_TRY(pool, command_pool(call.context));
  // A left-out includeHidden counts as false, so hidden memories have to be asked for.
  auto listed = list_memories(**pool, call.context.space, local_today(), include_hidden->value_or(false));
  if (!listed) return std::unexpected(catalog_failure(listed.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const MemoryRecord& memory : *listed) out.push_back(memory_value(memory, call.program));
  return out;
}

// The server reads after, memoryKey, limit; the desktop's IPC layer checks the
// key and the limit before the handler parses after.
CommandResult memory_assets_command(const CommandCall& call) {
  std::optional<Uuid> after;
  // The two places where after is read decide which fault is reported when several arguments are
  // bad. With a malformed after and no memoryKey, the server answers about after and the desktop
  // about memoryKey. Merging the two reads would change one program's answers.
  if (call.program == Program::server) {
    COMMAND_TRY(cursor, optional_uuid_arg(call, "after"));
    after = *cursor;
  }
  COMMAND_TRY(key, required_string_arg(call, "memoryKey"));
  COMMAND_TRY(limit, optional_u16_arg(call, "limit"));
  if (call.program == Program::desktop) {
    COMMAND_TRY(cursor, optional_uuid_arg(call, "after"));
    after = *cursor;
  }
  COMMAND_TRY(pool, command_pool(call.context));
  // The date goes along with the key and the cursor, so a page is looked up as of the day of this
  // call, not the day the memory was listed.
  auto page = list_memory_assets(**pool, call.context.space, *key, after, limit->value_or(kDefaultMemoryPage),
                                 local_today());
  if (!page) return std::unexpected(catalog_failure(page.error()));
  return asset_summaries_value(*page, call.context.space);
}

// Passes the action's text to the catalog without interpreting it, so an unknown action is not
// caught here. Success carries no data and answers null.
CommandResult set_memory_visibility_command(const CommandCall& call) {
  COMMAND_TRY(key, required_string_arg(call, "memoryKey"));
  COMMAND_TRY(action, required_string_arg(call, "action"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto done = set_memory_dismissal(**pool, call.context.space, *key, *action, local_today());
  if (!done) return std::unexpected(catalog_failure(done.error()));
  return nlohmann::json(nullptr);
}

constexpr Operation kMemoryOperations[] = {
    {"memories", kEveryProgram, memories_command},
    {"memory_assets", kEveryProgram, memory_assets_command},
    {"set_memory_visibility", kEveryProgram, set_memory_visibility_command},
};

}  // namespace

Family memories_family() { return {"memories", kMemoryOperations}; }

}  // namespace ambrisa::commands
