/*
 * Turns a failed command or a refused token into the HTTP answer. The error is first reduced to a
 * status, a code and a message, with any private detail sent to the log on the way, and the JSON
 * body is then built from that form. The command variant and the server variant share their
 * alternatives, so conversion between them is a visit that moves the held value across.
 */
#include "http/server_error.hpp"

#include <nlohmann/json.hpp>

#include "startup/log.hpp"

namespace corbrin {
namespace {

struct ErrorForm {
  unsigned status;
  // Borrowed and read as a C string, so it must point at null-terminated text that outlives the
  // form.
  const char* code;
  std::string message;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The HTTP status of each command failure.
unsigned status_of(const ambrisa::commands::CommandError& error) {
  using namespace server_errors;
  // There is no catch-all lambda, so a new command error does not compile until it is given a
  // status here.
  return std::visit(Overloaded{[](const UnknownOperation&) { return 404U; }, [](const InvalidRequest&) { return 400U; },
                               [](const NotFound&) { return 404U; }, [](const Forbidden&) { return 403U; },
                               [](const Conflict&) { return 409U; }, [](const RangeNotSatisfiable&) { return 416U; },
                               [](const RangeRequired&) { return 413U; }, [](const Catalog&) { return 500U; },
                               [](const Library&) { return 500U; }},
                    error);
}

ErrorForm form_of(ServerError& error) {
  // Handled first because this alternative has no command error to convert to; the matching lambda
  // below only makes the visit complete.
  if (std::holds_alternative<server_errors::Unauthorized>(error)) {
    return ErrorForm{401, "unauthorized", "valid Bearer token required"};
  }
  // Every other alternative is a command error of the same type.
  const ambrisa::commands::CommandError command = std::visit(
      Overloaded{[](server_errors::Unauthorized&) -> ambrisa::commands::CommandError { return {}; },
                 [](auto& e) -> ambrisa::commands::CommandError { return std::move(e); }},
      error);
  ambrisa::commands::CommandErrorText text = ambrisa::commands::describe_command_error(command);
  // The detail goes to the log alone; the answer carries just the code and the message.
  if (text.log_detail) {
    const char* what = std::holds_alternative<server_errors::Catalog>(command) ? "catalog" : "library";
    log_line(std::string("corbrin ") + what + " command failed: " + *text.log_detail);
  }
  return ErrorForm{status_of(command), text.code.data(), std::move(text.message)};
}

}  // namespace

ServerError server_error_of(ambrisa::commands::CommandError error) {
  return std::visit([](auto& e) -> ServerError { return std::move(e); }, error);
}

HttpResponse server_error_response(ServerError error) {
  ErrorForm form = form_of(error);
  // An in-memory object keeps its members sorted by name: code, then message.
  nlohmann::json body = {{"error", {{"code", form.code}, {"message", std::move(form.message)}}}};
  // Invalid UTF-8 in a message is replaced while dumping; the default handler would throw instead.
  HttpResponse response = json_response(form.status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (const auto* range = std::get_if<server_errors::RangeNotSatisfiable>(&error)) {
    response.set_header("content-range", "bytes */" + std::to_string(range->total_length));
  }
  return response;
}

}  // namespace corbrin
