/*
 * Builds the JSON text of edit history and branch gallery replies. Rows become editing records
 * whose own writers supply the objects, and the arrays, commas and outer keys are joined by hand
 * around them.
 */
#include "ambrisa/commands/edit_replies.hpp"

#include "ambrisa/json/format.hpp"
#include "common/asset_json.hpp"

namespace ambrisa::commands {

editing::EditHistoryEntry edit_history_entry_of(const db::catalog::EditHistoryRow& row) {
  // Filled by position, in the field order of EditHistoryEntry.
  return {row.branch_id, row.branch_name, row.revision, row.operations, row.saved_at};
}

editing::EditBranchRecord edit_branch_record_of(const db::catalog::EditBranchRow& row) {
  return {row.branch_id,     row.name,      row.head_revision, row.parent_branch_id,
          row.fork_revision, row.is_active, row.created_at};
}

std::string edit_history_text(const std::vector<db::catalog::EditHistoryRow>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += editing::write_edit_history_entry(edit_history_entry_of(rows[i]));
  }
  out.push_back(']');
  return out;
}

std::string edit_branch_gallery_page_text(const db::catalog::EditBranchGalleryPage& page,
                                          const platform::Uuid& space_id) {
  // With no items and no cursor the result is {"items":[],"next":null}.
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"asset\":";
    // Uses the shared asset summary, so the rating clamp and the dropping of negative sizes apply
    // here too.
    out += json::to_text(asset_summary_value(page.items[i].asset, space_id));
    out += ",\"branch\":";
    out += editing::write_edit_branch_record(edit_branch_record_of(page.items[i].branch));
    out.push_back('}');
  }
  out += "],\"next\":";
  // The cursor pairs the creation time with the branch id, both taken from the page's own next
  // position.
  out += page.next ? editing::write_edit_branch_gallery_cursor({page.next->created_at, page.next->branch_id})
                   : std::string("null");
  out.push_back('}');
  return out;
}

}  // namespace ambrisa::commands
