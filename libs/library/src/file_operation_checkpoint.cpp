/*
 * Keeps one process-wide hook in an atomic; a checkpoint loads it once and calls that value, or
 * does nothing for null.
 */
#include "ambrisa/library/file_operation_checkpoint.hpp"

#include <atomic>

namespace ambrisa::library {
namespace {
std::atomic<FileOperationCheckpoint> checkpoint_hook{nullptr};
}  // namespace

void set_file_operation_checkpoint(FileOperationCheckpoint hook) { checkpoint_hook.store(hook); }

void file_operation_checkpoint() {
  if (auto hook = checkpoint_hook.load()) hook();
}

}  // namespace ambrisa::library
