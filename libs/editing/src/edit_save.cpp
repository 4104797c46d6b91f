/*
 * Guards the saving and changing of edit documents. check_edit_document runs the operation checks
 * and turns a failure into a readable message; both saving to text and applying an edit pass
 * through it first. apply_edit_at_revision works on a copy and replaces the caller's document only
 * when every step has succeeded.
 */
#include "ambrisa/editing/edit_save.hpp"

#include <limits>

#include "ambrisa/editing/recipe_hash.hpp"

namespace ambrisa::editing {

namespace {

const char* fault_words(OperationFault fault) {
  switch (fault) {
    case OperationFault::curve:
      return "its tone curve is outside the supported shape";
    case OperationFault::mask:
      return "its mask reference is invalid for this image";
    case OperationFault::parameter:
      // Leaves the switch for the general text below, which also answers any value without a case
      // of its own.
      break;
  }
  return "a value is outside its supported range";
}

}  // namespace

std::string operation_check_message(const ZevirOperation& operation, std::size_t index, OperationFault fault) {
  // Operations are counted from zero in code but from one in the message, so index 0 reads "Edit
  // operation 1".
  return "Edit operation " + std::to_string(index + 1) + " (\"" + std::string(operation_tag(operation)) +
         "\") cannot be used: " + fault_words(fault) + ".";
}

std::expected<void, EditingError> check_edit_document(const ZevirEditDocument& document) {
  auto checked = check_operations(document.operations, document);
  if (!checked) {
    const auto& failure = checked.error();
    // failure.index must be a position in this same operations list, as it is used here to fetch
    // the operation the message names.
    return editing_failure(
        operation_check_message(document.operations[failure.index], failure.index, failure.error.fault));
  }
  return {};
}

std::expected<std::string, EditingError> save_edit_document_text(const ZevirEditDocument& document, TextLayout layout) {
  if (auto checked = check_edit_document(document); !checked) return std::unexpected(std::move(checked.error()));
  return write_edit_document(document, layout);
}

std::string RevisionConflict::message() const {
  return "The edit was made on revision " + std::to_string(expected) + " but the document is at revision " +
         std::to_string(current) + "; reload the document and apply the edit again.";
}

std::expected<std::string, EditApplyError> apply_edit_at_revision(ZevirEditDocument& document,
                                                                  std::uint64_t expected_revision,
                                                                  std::vector<ZevirOperation> operations,
                                                                  std::chrono::system_clock::time_point now) {
  // An edit made against revision 5 is refused when the document has reached 7, so it cannot
  // overwrite changes its maker never saw.
  if (expected_revision != document.revision) {
    return std::unexpected(RevisionConflict{document.revision, expected_revision});
  }
  ZevirEditDocument updated = document;
  updated.operations = std::move(operations);
  if (auto checked = check_edit_document(updated); !checked) return std::unexpected(std::move(checked.error()));
  // At the highest 64-bit value the number stays put instead of wrapping round to 0.
  if (updated.revision != std::numeric_limits<std::uint64_t>::max()) ++updated.revision;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned,
  // so it is stored as 0.
  updated.saved_at_unix_seconds = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  // The hash writes every operation: a value that cannot be stored fails here,
  // before the document changes.
  auto hash = edit_recipe_hash(updated);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // Nothing after this line can refuse the edit, so an error returned above means the document is
  // unchanged.
  document = std::move(updated);
  return std::move(*hash);
}

}  // namespace ambrisa::editing
