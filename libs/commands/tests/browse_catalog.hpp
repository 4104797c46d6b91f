#pragma once

// A small catalog for the browse and review operations: one space with a
// source, assets made to order (capture times, review state, files), media
// groups, and calls through the operation table as either program.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/commands.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

namespace ambrisa::commands::testing {

struct AssetSpec {
  std::string timeline_at = "2024-05-01 12:00:00+00";
  std::string media_kind = "image";
  std::optional<std::string> local_time{};  // capture evidence of the original
  std::string folder = "photos";
  std::string file_state = "discovered";
  bool favorite = false;
  bool archived = false;
  bool trashed = false;
  int rating = 0;
  std::string pick_state = "unflagged";
  std::string color_label{};
  std::optional<std::int64_t> byte_length{};
};

class BrowseCatalog {
 public:
  BrowseCatalog();

  const platform::Uuid& space() const { return space_; }
  const platform::Uuid& source() const { return source_; }
  CommandContext context() const;

  platform::Uuid make_asset(const AssetSpec& spec = {});
  // A confirmed pairing; the companion leaves the presented views.
  void pair(const platform::Uuid& primary, const platform::Uuid& companion, const std::string& kind = "live_zevir");
  // An asset of a second space, for the foreign-id cases.
  platform::Uuid foreign_asset();

  db::QueryResult sql(std::string_view text, const db::Params& params = {});
  // One value of the first row, as text ("" for NULL).
  std::string value(std::string_view text, const db::Params& params = {});

  // The reply, or "error: <message>" (the log detail of catalog failures).
  nlohmann::json call(std::string_view operation, const nlohmann::json& input,
                      Program program = Program::desktop) const;

  // The local AI context the calls see; none by default.
  LocalCurationProvider local_curation;
  // The place dataset the calls see; none by default.
  std::shared_ptr<const library::PlaceIndex> places;

 private:
  testsupport::MigratedDatabase db_;
  platform::Uuid space_ = platform::Uuid::random_v4();
  platform::Uuid source_ = platform::Uuid::random_v4();
  std::optional<platform::Uuid> foreign_space_;
  int next_file_ = 0;
};

// The asset ids of a page reply, in order.
std::vector<std::string> ids_of(const nlohmann::json& page);

}  // namespace ambrisa::commands::testing
