/*
 * Declares one converter for each record type, taking the record by const reference and returning
 * the JSON that a command sends back. array_value lifts such a converter over a vector, so a
 * handler with a list to return passes the function itself, as library_sources does with
 * managed_library_value and import_libraries with queued_scan_value.
 */
#pragma once

// The reply values of the sources family: sources, receipts, folders,
// libraries and their edges, members, workspaces and grants.
#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/db/catalog/source_views.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/library/readiness.hpp"
#include "ambrisa/library/scans.hpp"

namespace ambrisa::commands::sources {

nlohmann::json timestamp_value(const db::Timestamp& at);
nlohmann::json managed_library_value(const db::catalog::ManagedLibrary& source);
nlohmann::json scan_receipt_value(const db::catalog::LibraryScanReceipt& receipt);
nlohmann::json scan_item_value(const db::catalog::LibraryScanItem& item);
nlohmann::json folder_entry_value(const db::catalog::FolderEntry& entry);
nlohmann::json folder_summary_value(const db::catalog::FolderSummary& summary);
nlohmann::json zevir_library_value(const db::catalog::ZevirLibrarySummary& library);
nlohmann::json connection_edge_value(const db::catalog::ConnectionEdge& edge);
nlohmann::json connections_value(const db::catalog::LibraryConnections& connections);
nlohmann::json member_value(const db::catalog::MemberDirectoryEntry& member);
nlohmann::json workspace_value(const db::catalog::WorkspaceSummary& workspace);
nlohmann::json queued_scan_value(const library::ImportScanQueued& queued);
nlohmann::json readiness_value(const library::SourceReadiness& readiness);

template <class T, class F>
nlohmann::json array_value(const std::vector<T>& items, F one) {
  // Starting from an explicit array matters for empty input: a default-constructed nlohmann value
  // is null, so without this an empty vector would reply null, not []. Items keep the order of the
  // vector.
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(one(item));
  return out;
}

}  // namespace ambrisa::commands::sources
