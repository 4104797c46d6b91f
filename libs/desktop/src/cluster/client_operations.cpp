#include "ambrisa/db/catalog/cluster_statements.hpp"
#include "cluster/cluster_internal.hpp"
#include "cluster/os_error.hpp"

namespace ambrisa::desktop {

namespace {

// The connection options go in first and callers append their own. The password is passed to
// cluster_tool and so stays out of the argument list.
ClusterTool client_tool(const ClusterAddress& address, std::string_view program) {
  ClusterTool tool = cluster_tool(cluster_program(address.bin_folder, program), address.password);
  for (std::string argument : {std::string("-h"), std::string("127.0.0.1"), std::string("-p"),
                               std::to_string(address.port), std::string("-U"), std::string(kSuperuser)}) {
    tool.request.args.push_back(std::move(argument));
  }
  return tool;
}

std::string trimmed_output(const platform::ProcessResult& result) {
  return runtime::trim_unicode_space(runtime::decode_utf8_lossy(result.stdout_bytes));
}

}  // namespace

std::expected<bool, PrivatePostgresError> private_database_exists(const ClusterAddress& address,
                                                                  std::string_view database) {
  ClusterTool tool = client_tool(address, "psql");
  // Here -X skips the user's psqlrc, and -A with -t drops alignment, headers and row counts, so
  // the output is the bare value that is compared below.
  for (const char* argument : {"-d", "postgres", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c"}) {
    tool.request.args.emplace_back(argument);
  }
  tool.request.args.push_back(db::catalog::database_exists_statement(database));
  auto result = run_cluster_tool(tool);
  if (!result) return std::unexpected(std::move(result.error()));
  // Output with no row is empty after trimming and means the database is absent, which is an
  // answer and not an error.
  return trimmed_output(*result) == "1";
}

std::expected<void, PrivatePostgresError> create_private_database(const ClusterAddress& address,
                                                                  std::string_view database) {
  ClusterTool tool = client_tool(address, "createdb");
  // createdb must connect to an existing database to issue its statement, and this names the one
  // to use.
  tool.request.args.emplace_back("--maintenance-db=postgres");
  tool.request.args.emplace_back(database);
  tool.request.stdout_cap = 0;
  auto result = run_cluster_tool(tool);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, PrivatePostgresError> enable_vector_extension(const ClusterAddress& address) {
  auto exists = private_database_exists(address, kCatalogDatabase);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    if (auto created = create_private_database(address, kCatalogDatabase); !created) {
      // Another process may have created it meanwhile.
      auto again = private_database_exists(address, kCatalogDatabase);
      if (!again) return std::unexpected(std::move(again.error()));
      // Still absent after the second look, so the error from the creation is the one worth
      // reporting.
      if (!*again) return created;
    }
  }
  ClusterTool tool = client_tool(address, "psql");
  for (std::string_view argument : {std::string_view("-d"), std::string_view(kCatalogDatabase), std::string_view("-v"),
                                    std::string_view("ON_ERROR_STOP=1"), std::string_view("-c"),
                                    db::catalog::kCreateVectorExtensionSql}) {
    tool.request.args.emplace_back(argument);
  }
  tool.request.stdout_cap = 0;
  tool.request.stderr_cap = 0;
  auto result = run_cluster_tool(tool);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, PrivatePostgresError> check_private_postgres_health(const ClusterAddress& address) {
  ClusterTool tool = client_tool(address, "psql");
  for (std::string_view argument : {std::string_view("-d"), std::string_view(kCatalogDatabase), std::string_view("-X"),
                                    std::string_view("-A"), std::string_view("-t"), std::string_view("-v"),
                                    std::string_view("ON_ERROR_STOP=1"), std::string_view("-c"),
                                    db::catalog::kHealthCheckSql}) {
    tool.request.args.emplace_back(argument);
  }
  tool.request.stderr_cap = 0;
  // Run directly and not through run_cluster_tool, which would print diagnostics and report
  // command_failed. Here a bad end becomes health_check_failed, and only a failure to start is io.
  auto result = platform::run_process(tool.request);
  if (!result) return std::unexpected(PrivatePostgresError::io(os_error_text(result.error().sys_errno, result.error().message)));
  PrivatePostgresError failed;
  failed.kind = PrivatePostgresError::Kind::health_check_failed;
  if (result->end != platform::ProcessEnd::exited || result->exit_code != 0) {
    failed.text = std::string(db::catalog::kHealthCheckSql) + " did not succeed";
    return std::unexpected(std::move(failed));
  }
  // A successful exit is not enough: the trimmed output must be exactly "1".
  if (trimmed_output(*result) != "1") {
    failed.text = std::string(db::catalog::kHealthCheckSql) + " returned an unexpected result";
    return std::unexpected(std::move(failed));
  }
  return {};
}

}  // namespace ambrisa::desktop
