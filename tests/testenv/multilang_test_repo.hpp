// Test support for the language passes: a repository on disk beside the
// graph a build would have made of its Python part, and the edges a pass
// added, written "source -kind-> target".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/multilang.hpp"
#include "testenv/test_env.hpp"

namespace multilang::testrepo {

using Files = std::vector<std::pair<std::string, std::string>>;  // path, content

// Every edge of the graph in stored order: by source in node order, then by
// target in successor order, then oldest first.
inline std::vector<std::string> edge_lines(const graph::CodeGraph& g) {
  std::vector<std::string> out;
  for (const graph::NodeRef n : g.nodes()) {
    for (const graph::Neighbor nb : g.succ(n)) {
      for (const graph::Attrs& e : nb.edges) {
        out.push_back(std::string(g.id(n)) + " -" + e.value("type", std::string()) + "-> " +
                      std::string(g.id(nb.node)));
      }
    }
  }
  return out;
}

// The lines of after that are not in before (as a multiset), in order.
inline std::vector<std::string> added_lines(std::vector<std::string> before, std::vector<std::string> after) {
  std::vector<std::string> added;
  for (std::string& line : after) {
    const auto it = std::find(before.begin(), before.end(), line);
    if (it != before.end()) {
      before.erase(it);
    } else {
      added.push_back(std::move(line));
    }
  }
  return added;
}

class Repo {
 public:
  // python: files that the build would have put in the graph, with their
  // directory nodes and "contains" edges; other: files on disk only.
  Repo(const Files& python, const Files& other) {
    for (const auto& [path, content] : python) add_python(path, content);
    for (const auto& [path, content] : other) testenv::write_file(dir_ / path, content);
  }
  graph::CodeGraph& graph() { return g_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Runs a pass; returns its count and the edges it added, in stored order.
  template <class Pass>
  std::pair<uint64_t, std::vector<std::string>> run(Pass pass) {
    std::vector<std::string> before = edge_lines(g_);
    const uint64_t count = pass(g_, dir_.path());
    return {count, added_lines(std::move(before), edge_lines(g_))};
  }

 private:
  void add_python(const std::string& path, const std::string& content) {
    testenv::write_file(dir_ / path, content);
    std::string parent;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string d = path.substr(0, slash);
      if (!g_.contains(d)) {
        graph::add_node(g_, d, graph::type_attrs("directory"));
        if (!parent.empty()) graph::add_edge(g_, parent, d, graph::type_attrs("contains"));
      }
      parent = d;
    }
    graph::Attrs attrs = graph::type_attrs("file");
    attrs["code"] = content;
    graph::add_node(g_, path, attrs);
    if (!parent.empty()) graph::add_edge(g_, parent, path, graph::type_attrs("contains"));
  }

  testenv::TempDir dir_;
  graph::CodeGraph g_;
};

// One case of a pass: the repository, the count and the edges the pass adds.
struct PassCase {
  const char* name;
  Files python;
  Files other;
  uint64_t count;
  std::vector<std::string> edges;
};

template <class Pass>
void check_cases(Pass pass, const std::vector<PassCase>& cases) {
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(c.python, c.other);
    const auto [count, edges] = repo.run(pass);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(edges, c.edges);
  }
}

}  // namespace multilang::testrepo
