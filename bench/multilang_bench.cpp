// Times the seven language passes over one repository, each on the graph the
// passes before it left, starting from the graph build without them, after
// the walk and the look at the file nodes that they share ("shared"); prints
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

using Pass = uint64_t (*)(graph::CodeGraph&, const std::filesystem::path&, const multilang::Paths&,
                          multilang::FileIds&);

struct Timed {
  const char* name;
  Pass pass;
  multilang::Paths multilang::PassFiles::*files;
  double best = 1e30;
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: multilang_bench <repo> [--runs N]\n");
    return 2;
  }
  const std::filesystem::path repo = argv[1];
  int runs = 5;
  if (argc >= 4 && std::strcmp(argv[2], "--runs") == 0) runs = std::max(1, std::atoi(argv[3]));
  using multilang::PassFiles;
  std::vector<Timed> passes = {
      {"cython", multilang::extract_cython_files, &PassFiles::cython},
      {"native", multilang::extract_c_cpp_files, &PassFiles::native},
      {"go", multilang::extract_go_files, &PassFiles::go},
      {"js_ts", multilang::extract_js_ts_files, &PassFiles::js_ts},
      {"docs", multilang::extract_docs_files, &PassFiles::docs},
      {"configures", multilang::extract_config_files, &PassFiles::config},
      {"shell", multilang::extract_shell_files, &PassFiles::shell},
  };
  double best_total = 1e30;
  double best_shared = 1e30;
  size_t nodes = 0;
  size_t added = 0;
  build::BuildGraphOptions python_only;
  python_only.run_multilang = false;
  const std::string python_part = graph::serialize_graph(build::build_graph(repo, python_only));
  for (int run = 0; run < runs; ++run) {
    graph::CodeGraph g = std::move(graph::parse_serialized_graph(python_part)).value();
    const size_t before = g.node_count();
    // As add_multilang_edges runs them: one walk and one look at the graph's
    // file nodes, shared by the passes.
    const auto start = std::chrono::steady_clock::now();
    const PassFiles files = multilang::collect_pass_files(repo);
    multilang::FileIds ids(g);
    const double shared = since(start);
    best_shared = std::min(best_shared, shared);
    double total = shared;
    for (Timed& t : passes) {
      const auto pass_start = std::chrono::steady_clock::now();
      t.pass(g, repo, files.*t.files, ids);
      const double s = since(pass_start);
      t.best = std::min(t.best, s);
      total += s;
    }
    best_total = std::min(best_total, total);
    nodes = g.node_count();
    added = nodes - before;
  }
  std::printf("shared_seconds %.4f\n", best_shared);
  for (const Timed& t : passes) std::printf("%s_seconds %.4f\n", t.name, t.best);
  std::printf("passes_seconds %.4f\nnodes %zu\nadded_nodes %zu\n", best_total, nodes, added);
  return 0;
}
