#pragma once

// The failure of analysis work that reads models and writes the catalog
// (registering profiles, queueing analysis jobs, running a curation or
// semantic job): either the model layer's error or the catalog's, shown
// exactly as the wrapped one.
#include <string>
#include <variant>

#include "ambrisa/db/error.hpp"
#include "ambrisa/ml/error.hpp"

namespace ambrisa::tessit {

class AnalysisError {
 public:
  AnalysisError(ml::MlError error) : error_(std::move(error)) {}  // NOLINT: a model failure is an analysis failure
  AnalysisError(db::DbError error) : error_(std::move(error)) {}  // NOLINT: so is a catalog failure

  std::string message() const;
  // The wrapped error of either side; nullptr for the other.
  const ml::MlError* ml_error() const { return std::get_if<ml::MlError>(&error_); }
  const db::DbError* db_error() const { return std::get_if<db::DbError>(&error_); }

 private:
  std::variant<ml::MlError, db::DbError> error_;
};

}  // namespace ambrisa::tessit
