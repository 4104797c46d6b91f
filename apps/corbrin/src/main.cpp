// corbrin: the server. Serves the catalog over HTTP(S) to desktops, phones and remote workers.
#include <cstdio>

int main() {
  std::fprintf(stderr, "corbrin: the server is not part of this build yet\n");
  return 1;
}
