/*
 * Turns an error value into an HTTP response in two steps: a visit picks status, code and message
 * for the alternative held, then the message is wrapped in JSON. Catalog and library details are
 * logged during the visit and replaced by a general text, so clients don't see them.
 */
#include "server_error.hpp"

#include <nlohmann/json.hpp>

#include "log.hpp"

namespace corbrin {
namespace {

// The code points at a string literal, so it needs no owner; the message is owned because some
// texts are built or moved in.
struct ErrorForm {
  unsigned status;
  const char* code;
  std::string message;
};

// Merges the lambdas into one callable whose overloads std::visit chooses from. An alternative
// without a matching lambda fails to compile, so a new error type must get its form here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Takes a mutable reference because messages are moved out of the error. The variant still holds
// the same alternative afterwards.
ErrorForm form_of(ServerError& error) {
  using namespace server_errors;
  return std::visit(
      Overloaded{
          [](Unauthorized&) { return ErrorForm{401, "unauthorized", "valid Bearer token required"}; },
          [](UnknownOperation& e) { return ErrorForm{404, "unknown_operation", "unsupported operation: " + e.operation}; },
          [](InvalidRequest& e) { return ErrorForm{400, "invalid_request", std::move(e.message)}; },
          [](NotFound& e) { return ErrorForm{404, "not_found", std::move(e.message)}; },
          [](Forbidden& e) { return ErrorForm{403, "forbidden", std::move(e.message)}; },
          [](Conflict& e) { return ErrorForm{409, "conflict", std::move(e.message)}; },
          [](RangeNotSatisfiable& e) {
            return ErrorForm{416, "range_not_satisfiable",
                             "valid byte range required; total length is " + std::to_string(e.total_length)};
          },
          [](RangeRequired& e) { return ErrorForm{413, "range_required", std::move(e.message)}; },
          [](Catalog& e) {
            log_line("corbrin catalog command failed: " + e.detail);
            return ErrorForm{500, "catalog_error", "catalog operation failed"};
          },
          [](Library& e) {
            log_line("corbrin library command failed: " + e.detail);
            return ErrorForm{500, "library_error", "library operation failed"};
          },
      },
      error);
}

}  // namespace

HttpResponse server_error_response(ServerError error) {
  ErrorForm form = form_of(error);
  // An in-memory object keeps its members sorted by name: code, then message.
  nlohmann::json body = {{"error", {{"code", form.code}, {"message", std::move(form.message)}}}};
  // The replace handler substitutes invalid UTF-8 in a message; the default strict handler would
  // throw while the error is being reported.
  HttpResponse response = json_response(form.status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (const auto* range = std::get_if<server_errors::RangeNotSatisfiable>(&error)) {
    response.set_header("content-range", "bytes */" + std::to_string(range->total_length));
  }
  return response;
}

}  // namespace corbrin
