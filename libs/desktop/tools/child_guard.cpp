// halvane-child-guard: the first program of every child the desktop starts.
//   halvane-child-guard <desktop pid> <report fd> <program> [args...]
// It asks the kernel to kill it (and so the program it becomes) when the
// desktop dies, closes every descriptor above the report pipe, then replaces
// itself with the program. A failed exec is reported as errno on the pipe;
// a successful one closes the pipe (close-on-exec) without a byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) return 126;
  const long desktop = std::strtol(argv[1], nullptr, 10);
  const int report = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 126;
  // The desktop may have died before the request took effect.
  if (::getppid() != static_cast<pid_t>(desktop)) return 126;
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  ::execv(argv[3], argv + 3);
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  return 127;
}
