#pragma once

// The catalog records of the worker's file work live in the catalog library;
// the handlers use them by these names.

#include "ambrisa/db/catalog/file_records.hpp"

namespace ambrisa::tessit::handlers {

using db::catalog::mark_library_file_hashed;
using db::catalog::record_thumbnail_artifact;

}  // namespace ambrisa::tessit::handlers
