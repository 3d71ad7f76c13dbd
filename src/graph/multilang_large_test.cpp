// The passes over large trees of this machine (system headers, programs,
// documentation, a Python library): they must finish and give the same
// graph every time. Slow, so only run with QUORVEL_LARGE_TREES=1.
#include <gtest/gtest.h>

#include "graph/build.hpp"
#include "graph/multilang.hpp"
#include "support/env.hpp"

namespace multilang {
namespace {

// The graph a build would start the passes with.
graph::CodeGraph python_part(const fs::path& root) {
  build::BuildGraphOptions python_only;
  python_only.run_multilang = false;
  return build::build_graph(root, python_only);
}

TEST(MultilangLargeTrees, FinishAndAreDeterministic) {
  if (!env::is_on("QUORVEL_LARGE_TREES")) GTEST_SKIP() << "set QUORVEL_LARGE_TREES=1 to run";
  for (const char* tree : {"/usr/include", "/usr/bin", "/usr/share/doc", "/usr/lib/python3"}) {
    if (!fs::is_directory(tree)) continue;
    SCOPED_TRACE(tree);
    graph::CodeGraph first = python_part(tree);
    const MultilangStats a = add_multilang_edges(first, tree, MultilangPasses{});
    graph::CodeGraph second = python_part(tree);
    const MultilangStats b = add_multilang_edges(second, tree, MultilangPasses{});
    EXPECT_EQ(graph::serialize_graph(first), graph::serialize_graph(second));
    EXPECT_EQ(a.nodes, b.nodes);
    std::printf("%s: cython %lu, native %lu, go %lu, js_ts %lu, docs %lu, configures %lu, shell %lu, tested_by %lu; "
                "%lu nodes, %lu edges\n",
                tree, a.cython, a.native, a.go, a.js_ts, a.docs, a.configures, a.shell, a.tested_by, a.nodes, a.edges);
  }
}

}  // namespace
}  // namespace multilang
