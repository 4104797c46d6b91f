// Starts a private cluster, prints its process id and port, and then dies by
// SIGKILL as a desktop that crashes would, leaving the server running.
#include <signal.h>

#include <cstdio>

#include "ambrisa/desktop/private_postgres.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: desktop_cluster_starter RUNTIME_ROOT CLUSTER_ROOT\n");
    return 2;
  }
  auto started = ambrisa::desktop::start_private_postgres(argv[1], argv[2]);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("%u %u\n", started->process_id(), started->port());
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 3;
}
