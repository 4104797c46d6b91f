// corbrin: the server. Serves the catalog over HTTP(S) to desktops, phones and remote workers.
#include <string>
#include <vector>

#include "startup/cli.hpp"

int main(int argc, char** argv) { return corbrin::server_main(std::vector<std::string>(argv, argv + argc)); }
