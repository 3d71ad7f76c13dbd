/*
 * Calls the huge-page restart and the process preparation first, then passes every argv entry, the
 * program name included, to cli::run.
 */
#include <string>
#include <vector>

#include "cli/main.hpp"

int main(int argc, char** argv) {
  cli::restart_large_build_on_huge_pages(argc, argv);
  cli::prepare_process();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return cli::run(args);
}
