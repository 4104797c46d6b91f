#include "ambrisa/commands/error.hpp"

namespace ambrisa::commands {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

CommandErrorText describe_command_error(const CommandError& error) {
  using namespace command_errors;
  return std::visit(
      Overloaded{
          [](const UnknownOperation& e) {
            return CommandErrorText{"unknown_operation", "unsupported operation: " + e.operation, std::nullopt};
          },
          [](const InvalidRequest& e) { return CommandErrorText{"invalid_request", e.message, std::nullopt}; },
          [](const NotFound& e) { return CommandErrorText{"not_found", e.message, std::nullopt}; },
          [](const Forbidden& e) { return CommandErrorText{"forbidden", e.message, std::nullopt}; },
          [](const Conflict& e) { return CommandErrorText{"conflict", e.message, std::nullopt}; },
          [](const RangeNotSatisfiable& e) {
            return CommandErrorText{"range_not_satisfiable",
                                    "valid byte range required; total length is " + std::to_string(e.total_length),
                                    std::nullopt};
          },
          [](const RangeRequired& e) { return CommandErrorText{"range_required", e.message, std::nullopt}; },
          [](const Catalog& e) { return CommandErrorText{"catalog_error", "catalog operation failed", e.detail}; },
          [](const Library& e) { return CommandErrorText{"library_error", "library operation failed", e.detail}; },
      },
      error);
}

}  // namespace ambrisa::commands
