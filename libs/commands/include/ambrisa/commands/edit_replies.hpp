#pragma once

// The replies of the edit-history and branch-gallery commands, written from
// the catalog's rows in the editing library's reply forms.
#include <string>
#include <vector>

#include "ambrisa/db/catalog/edit_history.hpp"
#include "ambrisa/editing/reply_records.hpp"

namespace ambrisa::commands {

editing::EditHistoryEntry edit_history_entry_of(const db::catalog::EditHistoryRow& row);
editing::EditBranchRecord edit_branch_record_of(const db::catalog::EditBranchRow& row);

// An array of EditHistoryEntry objects, in the rows' order.
std::string edit_history_text(const std::vector<db::catalog::EditHistoryRow>& rows);

// {"items":[{"asset":<AssetSummary>,"branch":<EditBranchRecord>},...],"next":<cursor or null>}
std::string edit_branch_gallery_page_text(const db::catalog::EditBranchGalleryPage& page,
                                          const platform::Uuid& space_id);

}  // namespace ambrisa::commands
