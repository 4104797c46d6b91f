#include "ambrisa/db/catalog/edit_history.hpp"

#include "json_columns.hpp"

namespace ambrisa::db::catalog {

namespace {

std::expected<EditHistoryRow, DbError> decode_edit_history_row(const Row& row) {
  RowReader r(row);
  EditHistoryRow entry{
      .branch_id = r.get<std::optional<platform::Uuid>>("branch_id"),
      .branch_name = r.get<std::optional<std::string>>("branch_name"),
      .revision = r.get<std::int64_t>("revision"),
      .operations = {},
      .saved_at = {},
  };
  const auto operations = r.get<Json>("operations");
  entry.saved_at = r.get<Timestamp>("saved_at");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = json_columns::parse(operations, "operations");
  if (!parsed) return std::unexpected(parsed.error());
  entry.operations = std::move(*parsed);
  return entry;
}

}  // namespace

std::expected<std::vector<EditHistoryRow>, DbError> decode_edit_history_rows(const QueryResult& rows) {
  return read_rows<EditHistoryRow>(rows, decode_edit_history_row);
}

std::expected<std::vector<EditHistoryRow>, DbError> fetch_edit_history(const Pool& pool, const platform::Uuid& space_id,
                                                                       const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows =
      (*connection)
          ->query(
              "SELECT revisions.revision, revisions.operations, revisions.saved_at, revisions.branch_id, branches.name "
              "AS "
              "branch_name FROM zevir_edit_revisions revisions JOIN zevir_edit_documents documents ON "
              "documents.document_id = "
              "revisions.document_id LEFT JOIN zevir_edit_branches branches ON branches.branch_id = "
              "revisions.branch_id "
              "WHERE documents.space_id = $1 AND documents.asset_id = $2 AND documents.engine = 'rezederu' ORDER BY "
              "revisions.revision",
              {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return decode_edit_history_rows(*rows);
}

}  // namespace ambrisa::db::catalog
