#include "startup/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ambrisa/commands/backup_errors.hpp"
#include "ambrisa/runtime/server_backup_check.hpp"
#include "ambrisa/runtime/server_catalog_backup.hpp"
#include "startup/catalog.hpp"
#include "startup/run_server.hpp"

namespace corbrin {
namespace {

// Prints one line: line breaks inside a message (a database client's hint) become spaces.
void print_error_line(std::string text) {
  for (std::size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at)) {
    std::size_t end = at;
    while (end < text.size() && (text[end] == '\r' || text[end] == '\n' || text[end] == '\t')) ++end;
    text.replace(at, end - at, " ");
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::cerr << text << '\n';
  std::cerr.flush();
}

// The failure of the backup check in its developer form, as in
// Conflict("catalog backup manifest is missing"): the line names the case.
void print_verification_failure(ambrisa::runtime::BackupCheckError error) {
  print_error_line("catalog backup verification failed: " +
                   ambrisa::commands::command_error_diagnostic(ambrisa::commands::backup_failure(std::move(error))));
}

int verify_catalog_backup_mode(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4) {
    print_error_line("usage: corbrin --verify-catalog-backup ABSOLUTE_ROOT ABSOLUTE_DIRECTORY");
    return 1;
  }
  auto directory = ambrisa::runtime::validate_backup_directory(arguments[2], arguments[3]);
  if (!directory) {
    print_verification_failure(std::move(directory.error()));
    return 1;
  }
  if (auto verified = ambrisa::runtime::verify_server_catalog_backup(*directory); !verified) {
    print_verification_failure(std::move(verified.error()));
    return 1;
  }
  std::cout << "catalog backup verified\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int server_main(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1 && arguments[1] == "--catalog-schema-version") {
    if (arguments.size() != 2) {
      print_error_line("usage: corbrin --catalog-schema-version");
      return 1;
    }
    std::cout << catalog_schema_version() << '\n';
    std::cout.flush();
    return 0;
  }
  auto runtime = Runtime::create();
  if (!runtime) {
    print_error_line("corbrin: could not start runtime: " + runtime.error());
    return 1;
  }
  int code = 0;
  if (arguments.size() > 1 && arguments[1] == "--verify-catalog-backup") {
    code = verify_catalog_backup_mode(arguments);
    (*runtime)->shutdown();
    return code;
  }
  if (auto served = run_server(process_environment(), **runtime); !served) {
    print_error_line("corbrin: " + served.error().text());
    code = 1;
  }
  // Serving has ended: connections, background loops and blocking work still
  // running are dropped with the process, without waiting for them.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

}  // namespace corbrin
