// halvane: the desktop program. Owns the private catalog cluster and starts the server and the worker.
#include <cstdio>

int main() {
  std::fprintf(stderr, "halvane: the desktop shell is not part of this build yet\n");
  return 1;
}
