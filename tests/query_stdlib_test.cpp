// impact on the standard library's index, built by the real build from the
// machine's own library (as the benchmarks' corpus is made): depth 1
// upwards gives exactly what the stored graph says reaches each function,
// and the most called functions' answers stay within their bound and say
// what they left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

class QueryStdlib : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testenv::TempDir();
    const auto made = process::run({std::string(QUORVEL_SOURCE_DIR) + "/bench/make_corpus.sh", (tmp_->path() / "corpus").string()});
    ASSERT_TRUE(made && made->code == 0) << (made ? made->err : "");
    repo_ = tmp_->path() / "corpus";
    const auto built = run({"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()});
    ASSERT_EQ(built.code, 0) << built.err;
  }
  static void TearDownTestSuite() { delete tmp_; }

  static process::Outcome run(std::vector<std::string> args) {
    testenv::RunSpec how;
    how.args = std::move(args);
    how.env = testenv::isolated_env(tmp_->path());
    how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    how.cwd = repo_.string();
    return testenv::run_cli(how);
  }

  static inline testenv::TempDir* tmp_ = nullptr;
  static inline fs::path repo_;
};

// What reaches a node at depth 1 upwards: the named sources of its calls,
// inheritance and import edges.
std::set<std::string> stored_reach(const graph::CodeGraph& g, graph::NodeRef n) {
  std::set<std::string> out;
  for (graph::Neighbor nb : g.pred(n)) {
    const auto t = g.type(nb.node);
    if (t != graph::NodeType::File && t != graph::NodeType::Class && t != graph::NodeType::Function) continue;
    if (nb.edges.has_kind(graph::EdgeKind::Invokes) || nb.edges.has_kind(graph::EdgeKind::Inherits) ||
        nb.edges.has_kind(graph::EdgeKind::Imports)) {
      out.emplace(g.id(nb.node));
    }
  }
  return out;
}

TEST_F(QueryStdlib, DepthOneUpIsTheStoredCallersAndBigAnswersStayBounded) {
  auto g = graph::read_serialized_graph(repo_ / ".git/quorvel-code/kg.graph.json");
  ASSERT_TRUE(g) << g.error().chain();
  std::vector<std::pair<size_t, graph::NodeRef>> functions;
  for (graph::NodeRef n : g->nodes()) {
    if (g->type(n) == graph::NodeType::Function) functions.emplace_back(stored_reach(*g, n).size(), n);
  }
  std::sort(functions.begin(), functions.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : g->id(a.second) < g->id(b.second);
  });
  ASSERT_GT(functions.size(), 1000u);
  // A sample across the range of callers, and the most called.
  std::vector<graph::NodeRef> sample;
  for (size_t i = 0; i < 12; ++i) sample.push_back(functions[i * functions.size() / 40].second);
  for (graph::NodeRef n : sample) {
    const std::string id(g->id(n));
    const auto r = run({"impact", id, "--depth", "1", "--direction", "up", "--json", "--limit", "100000"});
    ASSERT_EQ(r.code, 0) << id << r.err;
    const auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::set<std::string> got;
    for (const auto& item : doc->root["reached"]) got.insert(item["id"].get<std::string>());
    EXPECT_EQ(got, stored_reach(*g, n)) << id;
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string id(g->id(functions[i].second));
    const auto r = run({"impact", id, "--depth", "3", "--json"});
    ASSERT_EQ(r.code, 0) << id << r.err;
    const auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_LE(json::dump(doc->root).size(), 8192u) << id;
    const auto& left = doc->root["left_out"]["reached_by_depth"];
    EXPECT_FALSE(left.empty()) << id << ": " << functions[i].first << " callers and nothing left out";
    uint64_t listed_and_left = doc->root["reached"].size();
    for (const auto& [depth, count] : left.items()) listed_and_left += count.get<uint64_t>();
    uint64_t counted = 0;
    for (const auto& c : doc->root["counts"]) counted += c["symbols"].get<uint64_t>();
    EXPECT_EQ(listed_and_left, counted) << id;
  }
}

}  // namespace
