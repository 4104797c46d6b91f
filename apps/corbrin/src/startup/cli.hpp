#pragma once

#include <string>
#include <vector>

namespace corbrin {

// The program entry: the three modes of the command line; answers the exit code.
int server_main(const std::vector<std::string>& arguments);

}  // namespace corbrin
