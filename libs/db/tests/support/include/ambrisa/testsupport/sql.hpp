#pragma once

#include <string>

#include "ambrisa/db/pool.hpp"

namespace ambrisa::testsupport {

// Runs one statement on a pooled connection and fails the calling test, with
// the statement and the server's message, when it is refused.
void run_sql(const ambrisa::db::Pool& pool, const std::string& text, const ambrisa::db::Params& params = {});

// The value of one SQL expression as text ("NULL" for a null), for checks on
// what a test's code stored.
std::string sql_text(const ambrisa::db::Pool& pool, const std::string& expression,
                     const ambrisa::db::Params& params = {});

}  // namespace ambrisa::testsupport
