#pragma once

// The error value of every route handler and its one HTTP form: a status, the
// body {"error":{"code":...,"message":...}} and, for an unsatisfiable range,
// a content-range header.
#include <cstdint>
#include <string>
#include <variant>

#include "ambrisa/commands/error.hpp"
#include "http/http_message.hpp"

namespace corbrin {

// The failures of the command operations, and the server's own refusal of a
// request without the right token.
namespace server_errors {
using namespace ambrisa::commands::command_errors;
struct Unauthorized {};
}  // namespace server_errors

using ServerError = std::variant<server_errors::Unauthorized, server_errors::UnknownOperation,
                                 server_errors::InvalidRequest, server_errors::NotFound, server_errors::Forbidden,
                                 server_errors::Conflict, server_errors::RangeNotSatisfiable,
                                 server_errors::RangeRequired, server_errors::Catalog, server_errors::Library>;

// The server error of a command operation's failure.
ServerError server_error_of(ambrisa::commands::CommandError error);

// Cannot fail. Catalog and library errors write their detail to standard error
// ("corbrin catalog command failed: ..." / "corbrin library command failed: ...")
// and answer only the general message.
HttpResponse server_error_response(ServerError error);

}  // namespace corbrin
