// `tessit --remote-watch` as a program: a configuration it refuses ends it
// with status 1 and one line that names the variable, never the token.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Ended {
  int status = -1;
  std::string err;
};

Ended run_tessit(const std::vector<std::string>& environment) {
  const auto err_file = std::filesystem::temp_directory_path() / ("tessit-remote-err-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {AMBRISA_TESSIT_BINARY, "--remote-watch"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  Ended ended;
  if (posix_spawn(&pid, AMBRISA_TESSIT_BINARY, &actions, nullptr, argv.data(), env.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err_file);
  std::stringstream text;
  text << in.rdbuf();
  ended.err = text.str();
  std::filesystem::remove(err_file);
  return ended;
}

TEST(RemoteProgram, RefusedConfigurationEndsWithOneLine) {
  const std::string token = "secret-token-0123456789abcdefghijklmnopqrs";
  struct Case {
    std::string url;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"http://server.example:8080",
       "tessit: invalid remote worker configuration: AMBRISA_REMOTE_API_URL must use HTTPS outside loopback\n"},
      {"http://localhost:1@server.example",
       "tessit: invalid remote worker configuration: AMBRISA_REMOTE_API_URL must use HTTPS outside loopback\n"},
  };
  for (const Case& c : cases) {
    const Ended ended = run_tessit({"AMBRISA_REMOTE_API_URL=" + c.url, "TESSIT_TOKEN=" + token,
                                    "TESSIT_ID=6a1f4f0e-2b5c-4f63-8d2a-6f0c1b7e9a11", "TESSIT_NAME=box",
                                    "AMBRISA_RUNTIME_ROOT=/opt/runtime", "PATH=/usr/bin:/bin"});
    EXPECT_EQ(ended.status, 1) << c.url;
    EXPECT_EQ(ended.err, c.line) << c.url;
    EXPECT_EQ(ended.err.find(token), std::string::npos);
  }
}

}  // namespace
