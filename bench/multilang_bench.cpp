// Times the seven language passes over one repository, each on the graph the
// passes before it left, starting from the graph build without them; prints
// the best of several runs, one "key seconds" per line.
// Usage: multilang_bench <repo> [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graph/build.hpp"
#include "graph/multilang.hpp"

namespace {

using Pass = uint64_t (*)(graph::CodeGraph&, const std::filesystem::path&);

struct Timed {
  const char* name;
  Pass pass;
  double best = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: multilang_bench <repo> [--runs N]\n");
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  int runs = 5;
  if (argc >= 4 && std::strcmp(argv[2], "--runs") == 0) runs = std::max(1, std::atoi(argv[3]));
  std::vector<Timed> passes = {
      {"cython", multilang::extract_cython}, {"native", multilang::extract_c_cpp},  {"go", multilang::extract_go},
      {"js_ts", multilang::extract_js_ts},   {"docs", multilang::extract_docs},     {"configures", multilang::extract_config},
      {"shell", multilang::extract_shell},
  };
  double best_total = 1e30;
  size_t nodes = 0;
  size_t added = 0;
  build::BuildGraphOptions python_only;
  python_only.run_multilang = false;
  const std::string python_part = graph::serialize_graph(build::build_graph(repo, python_only));
  for (int run = 0; run < runs; ++run) {
    graph::CodeGraph g = std::move(graph::parse_serialized_graph(python_part)).value();
    const size_t before = g.node_count();
    double total = 0;
    for (Timed& t : passes) {
      const auto start = std::chrono::steady_clock::now();
      t.pass(g, repo);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t.best = std::min(t.best, s);
      total += s;
    }
    best_total = std::min(best_total, total);
    nodes = g.node_count();
    added = nodes - before;
  }
  for (const Timed& t : passes) std::printf("%s_seconds %.4f\n", t.name, t.best);
  std::printf("passes_seconds %.4f\nnodes %zu\nadded_nodes %zu\n", best_total, nodes, added);
  return 0;
}
