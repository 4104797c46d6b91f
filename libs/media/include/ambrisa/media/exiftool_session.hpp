#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/media/error.hpp"
#include "ambrisa/media/tool_command.hpp"
#include "ambrisa/platform/child_process.hpp"

namespace ambrisa::media {

// One long-lived `exiftool -stay_open True -@ -`: the arguments of one
// command after another go to its standard input, each answered with the
// output the one-process form would print for the same arguments. The
// environment is the one new_media_tool_command gives every tool.
class ExiftoolSession {
 public:
  static std::expected<ExiftoolSession, MediaIoError> start(const std::filesystem::path& program);

  // Runs one command. Standard output and error are the command's own (with
  // the caps of run_media_command), the status its exit status. A deadline
  // or a cancelled token kills the process (the session is then no longer
  // alive) and fails with the runner's interrupt texts. A process that
  // stopped on its own, or arguments no argument-file line can carry, fail
  // with Kind::other.
  std::expected<MediaCommandOutput, MediaIoError> run(const std::vector<std::string>& args,
                                                      std::optional<Deadline> deadline,
                                                      std::optional<CancellationToken> token);
  bool alive() const { return child_.running(); }

 private:
  platform::ChildProcess child_;
  std::uint64_t next_command_ = 1;
};

// One exiftool command through a long-lived process of that program: each
// caller at a time (each worker lane) holds one of the processes kept for
// it, started on first use and started again after a deadline or a cancel
// killed it. When no process can serve the command (it cannot be started or
// stopped on its own, or an argument no line can carry), the command runs as a process of its own instead,
// so the output is the one-process form's in every case.
std::expected<MediaCommandOutput, MediaIoError> run_exiftool_command(const std::filesystem::path& program,
                                                                     const std::vector<std::string>& args,
                                                                     std::optional<Deadline> deadline,
                                                                     std::optional<CancellationToken> token);

// Starts `count` long-lived processes of the program beside the caller and
// keeps them for the commands to come, each ready once exiftool has loaded
// itself. A worker starts those of its lanes when it starts, so that its first
// files do not wait for (or compete with) exiftool's own start.
void start_exiftool_sessions(const std::filesystem::path& program, std::size_t count);

// How many processes of the program wait for a command now.
std::size_t idle_exiftool_sessions(const std::filesystem::path& program);

// One argument as a line of exiftool's argument file that exiftool reads back
// as exactly these bytes: the plain line when exiftool keeps it as it stands,
// else a C-string line ("#[CSTR]", backslash, CR and LF escaped); nothing
// when neither form keeps it (a C-string line changes "$" and "@"), and the
// command then runs as a process of its own.
std::optional<std::string> exiftool_argument_line(std::string_view argument);

}  // namespace ambrisa::media
