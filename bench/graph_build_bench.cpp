// Builds one repository's code graph and prints how long it took, the peak
// memory of the process and the graph's size, one "key value" per line.
// Usage: graph_build_bench <repo> [--threads N] [--tree-sitter] [--write <kg.graph.json>]
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "graph/build.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: graph_build_bench <repo> [--threads N] [--tree-sitter] [--write <file>]\n");
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  // Defaults to TBB's default concurrency; --threads N replaces it, and the value is printed
  // exactly as given.
  int threads = tbb::info::default_concurrency();
  build::BuildGraphOptions options;
  const char* write_to = nullptr;
  // Unknown arguments are skipped, and --threads or --write given last, with no value after it, is
  // ignored.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--tree-sitter") == 0) {
      options.tree_sitter_only = true;
    } else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      write_to = argv[++i];
    }
  }
  // Caps TBB's parallelism while this object lives, which is to the end of main, so it must exist
  // before build_graph starts its tasks.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  // The build is the only thing inside this timing; writing and reading the graph are timed
  // separately below.
  const graph::CodeGraph g = build::build_graph(repo, options);
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("threads %d\nbuild_seconds %.3f\nnodes %zu\nedges %zu\n", threads, build_s, g.node_count(),
              g.edge_count());
  if (write_to != nullptr) {
    const auto w = std::chrono::steady_clock::now();
    // The graph read back is only checked for success, not compared with g. Either failure exits
    // with status 1 before peak memory is printed.
    if (auto s = graph::write_serialized_graph(write_to, g); !s) {
      std::fprintf(stderr, "write failed: %s\n", s.error().chain().c_str());
      return 1;
    }
    std::printf("write_seconds %.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - w).count());
    const auto r = std::chrono::steady_clock::now();
    auto back = graph::read_serialized_graph(write_to);
    if (!back) {
      std::fprintf(stderr, "read failed: %s\n", back.error().chain().c_str());
      return 1;
    }
    std::printf("read_seconds %.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - r).count());
  }
  // ru_maxrss is the process's peak over the build and any write and read, in kilobytes on Linux,
  // hence the division by 1024.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_rss_mb %.1f\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
