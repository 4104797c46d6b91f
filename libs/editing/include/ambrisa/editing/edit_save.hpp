#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/editing/document.hpp"
#include "ambrisa/editing/error.hpp"
#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/write.hpp"

// Saving an edit document: every operation passes its range checks before
// anything is written, so a saved document always reads back and renders.
namespace ambrisa::editing {

// The full sentence for an operation that breaks its ranges, naming its
// position (from 1) and kind.
std::string operation_check_message(const ZevirOperation& operation, std::size_t index, OperationFault fault);

// The operations of the document against its own source; the first failure
// in the words of operation_check_message.
std::expected<void, EditingError> check_edit_document(const ZevirEditDocument& document);

// The stored text of a document whose operations pass their checks.
std::expected<std::string, EditingError> save_edit_document_text(const ZevirEditDocument& document,
                                                                 TextLayout layout = TextLayout::compact);

// An edit made on an older revision than the document's.
struct RevisionConflict {
  std::uint64_t current = 0;
  std::uint64_t expected = 0;
  std::string message() const;
};
using EditApplyError = std::variant<RevisionConflict, EditingError>;

// Applies an edit made at `expected_revision`: checks the new operations
// against the document's source, replaces the operations, moves the revision
// on by one (it stays at the largest value), stamps the save time in whole
// seconds since 1970 (0 before it) and returns the recipe hash of the result.
// On any failure the document is left unchanged.
std::expected<std::string, EditApplyError> apply_edit_at_revision(ZevirEditDocument& document,
                                                                  std::uint64_t expected_revision,
                                                                  std::vector<ZevirOperation> operations,
                                                                  std::chrono::system_clock::time_point now);

}  // namespace ambrisa::editing
