/*
 * Turns a CommandError into text in two forms by visiting its alternatives. describe_command_error
 * gives a code, a message and, for catalog and library failures, a separate detail;
 * command_error_diagnostic gives one string that names the alternative and carries its payload.
 * The two functions share no state and do not call each other, so a new alternative needs a branch
 * in both.
 */
#include "ambrisa/commands/error.hpp"

#include "ambrisa/platform/diagnostic_text.hpp"

namespace ambrisa::commands {
namespace {

// Merges the lambdas into one callable: the using declaration puts their call operators into one
// overload set, from which std::visit picks by the type of the alternative. An alternative that no
// lambda accepts is a compile error, not a silent fallthrough at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

CommandErrorText describe_command_error(const CommandError& error) {
  using namespace command_errors;
  // Catalog and library failures have a fixed message and put their specific text in the detail,
  // so the two can be handled apart.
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
            // For a length of 1000 the message ends in "total length is 1000", while the
            // diagnostic form passes on the bare, unquoted number.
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

std::string command_error_diagnostic(const CommandError& error) {
  using namespace command_errors;
  using platform::diagnostic_quoted;
  using platform::diagnostic_unnamed;
  // A layer's failure shows its error's own form; one that carries only a text shows the text.
  const auto carried = [](const std::string& diagnostic, const std::string& detail) {
    return diagnostic.empty() ? diagnostic_quoted(detail) : diagnostic;
  };
  return std::visit(
      Overloaded{
          [](const UnknownOperation& e) { return diagnostic_unnamed("UnknownOperation", diagnostic_quoted(e.operation)); },
          [](const InvalidRequest& e) { return diagnostic_unnamed("InvalidRequest", diagnostic_quoted(e.message)); },
          [](const NotFound& e) { return diagnostic_unnamed("NotFound", diagnostic_quoted(e.message)); },
          [](const Forbidden& e) { return diagnostic_unnamed("Forbidden", diagnostic_quoted(e.message)); },
          [](const Conflict& e) { return diagnostic_unnamed("Conflict", diagnostic_quoted(e.message)); },
          [](const RangeNotSatisfiable& e) {
            return diagnostic_unnamed("RangeNotSatisfiable", std::to_string(e.total_length));
          },
          [](const RangeRequired& e) { return diagnostic_unnamed("RangeRequired", diagnostic_quoted(e.message)); },
          [&](const Catalog& e) { return diagnostic_unnamed("Catalog", carried(e.diagnostic, e.detail)); },
          [&](const Library& e) { return diagnostic_unnamed("Library", carried(e.diagnostic, e.detail)); },
      },
      error);
}

}  // namespace ambrisa::commands
