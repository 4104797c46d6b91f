/*
 * Frees a libpq result when its owner ends; copying is deleted so that PQclear runs once.
 */
#pragma once

#include <libpq-fe.h>

namespace ambrisa::db::detail {

// Owns one libpq result.
struct ResultHandle {
  explicit ResultHandle(PGresult* r) : result(r) {}
  ~ResultHandle() { PQclear(result); }
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
  PGresult* result;
};

}  // namespace ambrisa::db::detail
