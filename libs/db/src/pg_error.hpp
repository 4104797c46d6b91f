#pragma once

// Turning libpq's failures into the client's error kinds.
#include "ambrisa/db/error.hpp"

#include <libpq-fe.h>

#include <string>

namespace ambrisa::db::detail {

// A statement's failure: a server error (with SQLSTATE) or a broken connection.
ClientError error_from_result(const PGresult* result, PGconn* conn);

// A failed connection attempt, from libpq's message written with verbose error
// fields (so server errors carry their SQLSTATE).
struct ConnectFailure {
  ClientError error;
  bool retryable = false;  // refused, 53300 or 57P03
};
ConnectFailure classify_connect_failure(const std::string& message);

// The message with every occurrence of the URL's password masked.
std::string redact_password(std::string message, const std::string& url);

std::string trim_message(std::string text);

}  // namespace ambrisa::db::detail
