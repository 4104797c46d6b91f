// tessit: the worker. Claims jobs from the catalog (or a server) and runs them.
#include <cstdio>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view kModes[] = {"--drain", "--watch", "--catalog-watch", "--remote-watch"};

bool known_mode(std::string_view arg) {
  for (auto mode : kModes) {
    if (arg == mode) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv, static_cast<size_t>(argc));
  if (args.size() > 2 || (args.size() == 2 && !known_mode(args[1]))) {
    std::fprintf(stderr, "tessit usage: tessit [--drain|--watch|--catalog-watch|--remote-watch]\n");
    return 2;
  }
  const std::string_view mode = args.size() == 2 ? std::string_view(args[1]) : "--drain";
  std::fprintf(stderr, "tessit %.*s: the worker's job loops are not part of this build yet\n",
               static_cast<int>(mode.size()), mode.data());
  return 1;
}
