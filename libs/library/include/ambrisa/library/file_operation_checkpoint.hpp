#pragma once

// A hook called after each durable disk step of a file operation (a rename,
// a created staging file or receipt, a written chunk, a publication). Nothing
// is set in the programs; the crash tests use it to stop a child process at
// every step in turn.

namespace ambrisa::library {

using FileOperationCheckpoint = void (*)();

void set_file_operation_checkpoint(FileOperationCheckpoint hook);
void file_operation_checkpoint();

}  // namespace ambrisa::library
