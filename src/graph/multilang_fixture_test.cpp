// All passes over one repository that holds a few files of every kind.
#include <gtest/gtest.h>

#include <algorithm>

#include "graph/build.hpp"
#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

// Python files present before the passes run. With their directories pkg, native, app and
// app/core, they make up the ten nodes that the node count starts from.
const testrepo::Files kPython = {
    {"pkg/__init__.py", ""},  {"pkg/fast.py", ""},   {"pkg/mod.py", ""},  {"pkg/tool.py", ""},
    {"native/ext.py", ""},    {"app/core/__init__.py", ""},
};

// At least one file for each pass, plus references that appear in no expected edge: stdio.h,
// numpy, fmt, react, the deploy YAML and the file under node_modules.
const testrepo::Files kOther = {
    {"pkg/fast.pyx", "from pkg.mod cimport helper\ncimport numpy\n"},
    {"pkg/fast.pxd", "cdef int f()\n"},
    {"native/ext.c", "#include \"ext.h\"\n#include \"util.h\"\n#include <stdio.h>\n"},
    {"native/ext.h", "int f(void);\n"},
    {"include/util.h", ""},
    {"svc/store/a.go", "package store\n"},
    {"svc/cmd/main.go", "package main\n\nimport (\n\t\"fmt\"\n\t\"example.com/svc/store\"\n)\n"},
    {"svc/cmd/main_test.go", "package main\nimport \"example.com/svc/store\"\n"},
    {"web/app.ts", "import { h } from './lib/h'\nimport React from 'react'\n"},
    {"web/lib/h.ts", ""},
    {"web/app.test.ts", "import { app } from './app'\n"},
    {"docs/api.rst", ".. automodule:: pkg.mod\n\nSee :func:`pkg.tool.run` and ``native.ext``.\n"},
    {"README.md", "Build with ``pkg.fast``.\n"},
    {"Dockerfile", "FROM python:3.12\n"},
    {"pyproject.toml", "[project]\n"},
    {"deploy/k8s/app.yaml", "kind: Deployment\n"},
    {"Makefile", "all:\n\tpython -m pkg.tool\n"},
    {"scripts/run.sh", "#!/bin/sh\npython3 -m pkg.tool --fast\npython ../pkg/mod.py\n"},
    {"node_modules/dep/index.js", "require('./x')\n"},
};

// One expected edge, written in the same "source -kind-> target" form as the lines the repository
// helper reports.
struct Edge {
  const char* source;
  const char* kind;
  const char* target;
};

// What the passes add, by pass.
const Edge kExpected[] = {
    // Cython
    {"pkg", "contains", "pkg/fast.pxd"},
    {"pkg", "contains", "pkg/fast.pyx"},
    {"pkg/fast.pxd", "cython_impl", "pkg/fast.py"},
    {"pkg/fast.py", "cython_impl", "pkg/fast.pxd"},
    {"pkg/fast.pyx", "cython_impl", "pkg/fast.py"},
    {"pkg/fast.py", "cython_impl", "pkg/fast.pyx"},
    {"pkg/fast.pyx", "imports", "pkg/mod.py"},
    // C and C++
    {"native", "contains", "native/ext.c"},
    {"native", "contains", "native/ext.h"},
    {"native/ext.c", "native_impl", "native/ext.h"},
    {"native/ext.h", "native_impl", "native/ext.c"},
    {"native/ext.c", "native_impl", "native/ext.py"},
    {"native/ext.py", "native_impl", "native/ext.c"},
    {"native/ext.c", "imports", "native/ext.h"},
    {"native/ext.c", "imports", "include/util.h"},
    // Go
    {"svc/cmd/main.go", "imports", "svc/store/a.go"},
    {"svc/cmd/main_test.go", "imports", "svc/store/a.go"},
    // JavaScript and TypeScript
    {"web/app.ts", "imports", "web/lib/h.ts"},
    {"web/app.test.ts", "imports", "web/app.ts"},
    // documentation
    {"docs/api.rst", "documents", "pkg/mod.py"},
    {"docs/api.rst", "documents", "pkg/tool.py"},
    {"docs/api.rst", "documents", "native/ext.py"},
    {"README.md", "documents", "pkg/fast.py"},
    // configuration
    {"pyproject.toml", "configures", "app/core/__init__.py"},
    {"pyproject.toml", "configures", "pkg/__init__.py"},
    {"Dockerfile", "configures", "app/core/__init__.py"},
    {"Dockerfile", "configures", "pkg/__init__.py"},
    {"Makefile", "configures", "app/core/__init__.py"},
    {"Makefile", "configures", "pkg/__init__.py"},
    // shell scripts
    {"scripts/run.sh", "shell_invokes", "pkg/tool.py"},
    {"scripts/run.sh", "shell_invokes", "pkg/mod.py"},
    // test relations
    {"svc/store/a.go", "tested_by", "svc/cmd/main_test.go"},
    {"web/app.ts", "tested_by", "web/app.test.ts"},
};

// The list is sorted, like the added lines, so the comparison does not depend on the order in
// which passes or files are handled.
std::vector<std::string> expected_lines() {
  std::vector<std::string> want;
  for (const Edge& e : kExpected) want.push_back(std::string(e.source) + " -" + e.kind + "-> " + e.target);
  std::sort(want.begin(), want.end());
  return want;
}

// Runs every pass through add_multilang_edges with a default MultilangPasses. The lambda returns
// stats.nodes, so repo.run reports that value as the count.
TEST(MultilangFixture, EveryPassAddsItsEdges) {
  testrepo::Repo repo(kPython, kOther);
  MultilangStats stats;
  auto [count, added] = repo.run([&](graph::CodeGraph& g, const fs::path& root) {
    stats = add_multilang_edges(g, root, MultilangPasses{});
    return stats.nodes;
  });
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, expected_lines());

  // The per-pass numbers follow the fixture. native is 3 for ext.c, ext.h and util.h, docs is 2
  // for api.rst and README.md, and tested_by is 2, one for each expected tested_by edge.
  EXPECT_EQ(stats.cython, 2u);
  EXPECT_EQ(stats.native, 3u);
  EXPECT_EQ(stats.go, 3u);
  EXPECT_EQ(stats.js_ts, 3u);
  EXPECT_EQ(stats.docs, 2u);
  EXPECT_EQ(stats.configures, 3u);
  EXPECT_EQ(stats.shell, 1u);
  EXPECT_EQ(stats.tested_by, 2u);
  // 6 Python files and 4 directories before; 17 files added.
  EXPECT_EQ(stats.nodes, 27u);
  // The passes' edge total must equal every edge the graph holds afterwards.
  EXPECT_EQ(stats.edges, repo.graph().edge_count());
  EXPECT_EQ(count, stats.nodes);
}

// The same edges come out of a full build, which reads the Python files
// itself, and a second build gives the same stored graph.
TEST(MultilangFixture, AFullBuildCarriesEveryEdgeKind) {
  // One build runs with the multilang passes switched off and one with defaults. The edges only
  // the second build has must be exactly kExpected, so the passes add the same edges inside a
  // build as they do when run on their own.
  testrepo::Repo repo(kPython, kOther);
  build::BuildGraphOptions python_only;
  python_only.run_multilang = false;
  const graph::CodeGraph before = build::build_graph(repo.root(), python_only);
  const graph::CodeGraph full = build::build_graph(repo.root(), build::BuildGraphOptions{});
  std::vector<std::string> added = testrepo::added_lines(testrepo::edge_lines(before), testrepo::edge_lines(full));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, expected_lines());
  EXPECT_EQ(graph::serialize_graph(build::build_graph(repo.root(), build::BuildGraphOptions{})),
            graph::serialize_graph(full));
}

// Three repositories are built from the same files, created in kOther order, in reverse, and
// rotated. Each stored graph must equal the first, so the output cannot depend on the order in
// which files are listed.
TEST(MultilangFixture, BuildsAreDeterministic) {
  std::string first;
  for (int run = 0; run < 3; ++run) {
    // Files created in another order are listed in another order.
    testrepo::Files other = kOther;
    if (run == 1) std::reverse(other.begin(), other.end());
    // std::rotate moves the first seven entries to the end, so this run's list starts at
    // svc/cmd/main_test.go.
    if (run == 2) std::rotate(other.begin(), other.begin() + 7, other.end());
    testrepo::Repo repo(kPython, other);
    add_multilang_edges(repo.graph(), repo.root(), MultilangPasses{});
    const std::string stored = graph::serialize_graph(repo.graph());
    if (run == 0) {
      first = stored;
    } else {
      EXPECT_EQ(stored, first);
    }
  }
}

}  // namespace
}  // namespace multilang
