#pragma once

// The edit commands' first catalog steps: the asset's current original
// ("Asset no longer exists" when the space has no such asset) and its saved
// edit document, when it has one.
#include <expected>
#include <optional>
#include <string>

#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::ipc {

struct AssetEditDocument {
  db::catalog::AssetOriginal original;
  std::optional<db::catalog::EditDocumentRow> document;
};

inline std::expected<AssetEditDocument, std::string> asset_edit_document(const shell::AppState& app,
                                                                         const platform::Uuid& asset) {
  if (!app.catalog) return std::unexpected(std::string("the catalog is not open"));
  auto original = db::catalog::fetch_asset_original(*app.catalog, app.space_id, asset);
  if (!original) return std::unexpected(original.error().message());
  if (!*original) return std::unexpected(std::string("Asset no longer exists"));
  auto document = db::catalog::fetch_edit_document(*app.catalog, app.space_id, asset);
  if (!document) return std::unexpected(document.error().message());
  return AssetEditDocument{std::move(**original), std::move(*document)};
}

}  // namespace ambrisa::desktop::ipc
