#pragma once

// Builds one statement from fixed SQL fragments. Every value goes in through
// bind(), which writes the next placeholder ($1, $2, ... in order of
// appearance) and keeps the value as a bound parameter; no value is ever
// formatted into the SQL text.

#include "ambrisa/db/value.hpp"

#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

class QueryBuilder {
 public:
  QueryBuilder() = default;
  explicit QueryBuilder(std::string_view sql) : sql_(sql) {}

  // Appends a fixed SQL fragment of the program.
  QueryBuilder& push(std::string_view fragment) {
    sql_.append(fragment);
    return *this;
  }
  // Appends the next placeholder and binds the value to it.
  QueryBuilder& bind(Param value) {
    params_.push_back(std::move(value));
    sql_.push_back('$');
    sql_.append(std::to_string(params_.size()));
    return *this;
  }

  const std::string& sql() const { return sql_; }
  const Params& params() const { return params_; }

 private:
  std::string sql_;
  Params params_;
};

}  // namespace ambrisa::db::catalog
