#pragma once

// The error value of every route handler and its one HTTP form: a status, the
// body {"error":{"code":...,"message":...}} and, for an unsatisfiable range,
// a content-range header.
#include <cstdint>
#include <string>
#include <variant>

#include "http_message.hpp"

namespace corbrin {

namespace server_errors {
struct Unauthorized {};
struct UnknownOperation { std::string operation; };
struct InvalidRequest { std::string message; };
struct NotFound { std::string message; };
struct Forbidden { std::string message; };
struct Conflict { std::string message; };
struct RangeNotSatisfiable { std::uint64_t total_length = 0; };
struct RangeRequired { std::string message; };
// A catalog or library failure: its detail goes to the log only.
struct Catalog { std::string detail; };
struct Library { std::string detail; };
}  // namespace server_errors

using ServerError = std::variant<server_errors::Unauthorized, server_errors::UnknownOperation,
                                 server_errors::InvalidRequest, server_errors::NotFound, server_errors::Forbidden,
                                 server_errors::Conflict, server_errors::RangeNotSatisfiable,
                                 server_errors::RangeRequired, server_errors::Catalog, server_errors::Library>;

// Cannot fail. Catalog and library errors write their detail to standard error
// ("corbrin catalog command failed: ..." / "corbrin library command failed: ...")
// and answer only the general message.
HttpResponse server_error_response(ServerError error);

}  // namespace corbrin
