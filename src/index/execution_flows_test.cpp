/*
 * Tests detect_processes and is_entry_name. def adds a node of a given type with no file node or
 * "contains" edge, and calls adds an invokes edge. describe prints a FlowMap as one line per file,
 * "file: name@step/total" for each membership. The cases cover graphs without invokes, the depth
 * cap, duplicate flow keys and names, entry names, test paths, and how candidates are ranked and
 * cut.
 */
#include "index/execution_flows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace execution_flows {
namespace {

using graph::add_edge;
using graph::add_node;
using graph::type_attrs;

void def(graph::CodeGraph& g, const std::string& id, const char* type = "function") {
  add_node(g, id, type_attrs(type));
}

void calls(graph::CodeGraph& g, const std::string& a, const std::string& b) {
  add_edge(g, a, b, type_attrs("invokes"));
}

std::string describe(const FlowMap& m) {
  std::string out;
  for (const auto& [file, list] : m) {
    out += file + ":";
    for (const auto& p : list) out += " " + p.name + "@" + std::to_string(p.step) + "/" + std::to_string(p.total_steps);
    out += "\n";
  }
  return out;
}

TEST(Flows, NoInvokesNoFlows) {
  graph::CodeGraph g;
  def(g, "a.py:f");
  def(g, "a.py:g");
  add_edge(g, "a.py:f", "a.py:g", type_attrs("imports"));
  EXPECT_TRUE(detect_processes(g).empty());
}

TEST(Flows, ChainIsCutAtDepthTen) {
  graph::CodeGraph g;
  for (int i = 0; i < 12; ++i) def(g, "m" + std::to_string(i) + ".py:f" + std::to_string(i));
  for (int i = 0; i < 11; ++i) {
    calls(g, "m" + std::to_string(i) + ".py:f" + std::to_string(i),
          "m" + std::to_string(i + 1) + ".py:f" + std::to_string(i + 1));
  }
  const FlowMap m = detect_processes(g);
  // Only f0 lacks an incoming call. Its walk stops at depth ten, so m11.py is never reached and
  // eleven files remain, with m10.py last at 11/11.
  ASSERT_EQ(m.size(), 11u);  // f0 .. f10
  EXPECT_EQ(m[0].first, "m0.py");
  EXPECT_EQ(describe({m[0]}), "m0.py: f0@1/11\n");
  EXPECT_EQ(describe({m[10]}), "m10.py: f0@11/11\n");
}

TEST(Flows, OneFileFlowAndDuplicateKeysAndNames) {
  graph::CodeGraph g;
  def(g, "pkg/a.py:Outer", "class");
  def(g, "pkg/a.py:Outer.run");
  def(g, "pkg/a.py:x");
  def(g, "pkg/a.py:y");
  calls(g, "pkg/a.py:Outer.run", "pkg/a.py:x");
  calls(g, "pkg/a.py:x", "pkg/a.py:y");
  // A second entry named run, through b.py into a.py, which keeps its first "run".
  def(g, "pkg/b.py:run");
  calls(g, "pkg/b.py:run", "pkg/b.py:z");
  calls(g, "pkg/b.py:z", "pkg/a.py:y");
  // A third entry with the same files as the first flow: no flow.
  def(g, "pkg/a.py:other");
  calls(g, "pkg/a.py:other", "pkg/a.py:p");
  calls(g, "pkg/a.py:p", "pkg/a.py:q");
  // Outer makes no calls, so its walk has one node. Outer.run's flow covers only pkg/a.py
  // (run@1/1). b.py's run reaches b.py and then a.py, but a.py already holds a "run". other
  // repeats the key "pkg/a.py" and is dropped.
  EXPECT_EQ(describe(detect_processes(g)), "pkg/a.py: run@1/1\npkg/b.py: run@1/2\n");
}

TEST(Flows, EntryNames) {
  const std::pair<const char*, bool> cases[] = {
      {"main", true},          {"test_x", false},        {"TestX", false},          {"_", false},
      {"_private", false},     {"__init__", false},      {"__", false},             {"___", false},
      {"__mangled", true},     {"", true},               {"Outer._private", true},  {"Outer.__init__", true},
      {"Test", false},         {"tester", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_entry_name(name), want) << name;
}

TEST(Flows, TestFilesAndCalledDefinitionsAreNoEntries) {
  const char* test_files[] = {"tests/a.py", "src/tests/a.py", "test_x.py", "x_test.py", "conftest.py", "test/b.py"};
  for (const char* file : test_files) {
    graph::CodeGraph g;
    def(g, std::string(file) + ":main");
    calls(g, std::string(file) + ":main", "z.py:a");
    calls(g, "z.py:a", "z.py:b");
    // Each path matches the test pattern, so main is no candidate, and z.py:a and z.py:b both have
    // callers.
    EXPECT_TRUE(detect_processes(g).empty()) << file;
  }
  for (const char* file : {"testing/a.py", "src/test_utils.py"}) {
    graph::CodeGraph g;
    def(g, std::string(file) + ":main");
    calls(g, std::string(file) + ":main", "z.py:a");
    calls(g, "z.py:a", "z.py:b");
    // These paths do not match, because testing/ is not tests/ and test_ counts only at the start
    // of the path. So main starts a flow through its own file and z.py.
    EXPECT_EQ(detect_processes(g).size(), 2u) << file;
  }
}

TEST(Flows, CandidatesRankedByOutgoingCallsThenNodeOrder) {
  graph::CodeGraph g;
  // 120 entries, each reaching its own two files; later ones call more.
  for (int i = 0; i < 120; ++i) {
    const std::string e = "e" + std::to_string(i) + ".py:main";
    def(g, e);
  }
  for (int i = 0; i < 120; ++i) {
    const std::string e = "e" + std::to_string(i) + ".py:main";
    const std::string t = "t" + std::to_string(i) + ".py:";
    calls(g, e, t + "a");
    calls(g, t + "a", t + "b");
    if (i >= 100) calls(g, e, t + "c");  // scored higher
  }
  // Entries 100 to 119 score two calls and the rest one. The hundred candidates kept are those
  // twenty and e0 to e79, and the fifty flows take the twenty and e0 to e29.
  const FlowMap m = detect_processes(g);
  // 50 flows of two files each; the 20 high scorers come first, in node order.
  ASSERT_EQ(m.size(), 100u);
  EXPECT_EQ(m[0].first, "e100.py");
  EXPECT_EQ(m[40].first, "e0.py");
  // Each flow adds two files: flow 20 (e0) starts at 40, and flow 49 (e29) ends with t29.py at 99.
  EXPECT_EQ(m[99].first, "t29.py");
}

TEST(Flows, ManyCandidatesKeepTheHundredBestInNodeOrderOfTies) {
  // Thousands of entries over many blocks of nodes, with few distinct scores.
  graph::CodeGraph g;
  const int n = 9000;
  // 9000 entries span three blocks of 4096 nodes, so candidates are gathered from several parallel
  // blocks.
  for (int i = 0; i < n; ++i) def(g, "e" + std::to_string(i) + ".py:main");
  std::mt19937 random(3);
  std::vector<std::pair<int, int>> ranked;  // (-score, entry)
  for (int i = 0; i < n; ++i) {
    const std::string e = "e" + std::to_string(i) + ".py:main";
    const std::string t = "t" + std::to_string(i) + ".py:";
    const int extra = static_cast<int>(random() % 4);
    calls(g, e, t + "a");
    calls(g, t + "a", t + "b");
    for (int k = 0; k < extra; ++k) calls(g, e, t + "x" + std::to_string(k));
    // Scores are negated so an ascending stable sort puts the highest first, with ties in node
    // order; this is the order detect_processes must reproduce.
    ranked.emplace_back(-(1 + extra), i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const FlowMap m = detect_processes(g);
  // Each flow adds its entry's file, then its target's file.
  ASSERT_EQ(m.size(), 100u);
  for (size_t k = 0; k < 50; ++k) EXPECT_EQ(m[2 * k].first, "e" + std::to_string(ranked[k].second) + ".py") << k;
}

}  // namespace
}  // namespace execution_flows
