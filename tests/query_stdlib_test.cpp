// impact on the standard library's index, built by the real build from the
// machine's own library (as the benchmarks' corpus is made).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/code_refs.hpp"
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

// The lines of a file of the corpus.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out{""};  // line 1 at [1]
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Over the functions most called, and a sample across the range: every
// caller impact lists at depth 1 is shown at lines that call the function
// by its name (a resolved call is a call of it), and the most called
// functions' deeper answers stay within their bound and say what they left
// out.
TEST_F(QueryStdlib, CallersAreShownAtTheirCallsAndBigAnswersStayBounded) {
  auto refs = code_refs::Refs::open(repo_ / ".git/quorvel-code");
  ASSERT_TRUE(refs) << refs.error().chain();
  std::vector<std::pair<uint32_t, uint32_t>> functions;  // callers, symbol
  for (uint32_t s = 0; s < refs->symbol_count(); ++s) {
    if (refs->symbol(s).kind == "function") functions.emplace_back(refs->in_count(s, code_refs::Relation::Calls), s);
  }
  std::sort(functions.begin(), functions.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : refs->symbol(a.second).id < refs->symbol(b.second).id;
  });
  ASSERT_GT(functions.size(), 1000u);
  ASSERT_GT(functions[0].first, 500u);
  std::vector<uint32_t> sample;
  for (size_t i = 0; i < 12; ++i) sample.push_back(functions[i * functions.size() / 40].second);
  std::map<std::string, std::vector<std::string>> files;
  size_t sites = 0;
  std::vector<std::string> not_calls;
  for (uint32_t s : sample) {
    const std::string id(refs->symbol(s).id);
    const std::string qualified = id.substr(id.rfind(':') + 1);
    const size_t dot = qualified.rfind('.');
    std::string name = qualified.substr(dot == std::string::npos ? 0 : dot + 1);
    // A constructor is called by its class's name.
    if (name == "__init__" && dot != std::string::npos) name = qualified.substr(0, dot);
    name = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    const auto r = run({"impact", id, "--depth", "1", "--direction", "up", "--json", "--limit", "100000"});
    ASSERT_EQ(r.code, 0) << id << r.err;
    const auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    for (const auto& item : doc->root["reached"]) {
      if (item["relation"] != "invokes" || item["certainty"] == "guess") continue;
      ASSERT_TRUE(item.contains("lines")) << item.dump();
      const std::string file = item["file"].get<std::string>();
      auto& lines = files[file];
      if (lines.empty()) lines = lines_of(repo_ / file);
      // Names the file binds to the function ("eq = self.assertEqual").
      std::vector<std::string> names{name};
      for (const auto& line : lines) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos || line.find(name, eq) == std::string::npos) continue;
        const size_t begin = line.find_first_not_of(' ');
        if (begin < eq) names.push_back(line.substr(begin, eq - begin));
      }
      for (const auto& l : item["lines"]) {
        ++sites;
        const auto n = l.get<size_t>();
        const bool named = n < lines.size() && std::any_of(names.begin(), names.end(), [&](const std::string& a) {
                             return lines[n].find(a) != std::string::npos;
                           });
        if (!named) not_calls.push_back(file + ":" + l.dump() + " " + id);
      }
    }
  }
  EXPECT_GT(sites, 100u);
  // A call that spans lines may name the function on a line after its own.
  std::map<std::string, size_t> by_target;
  for (const auto& n : not_calls) ++by_target[n.substr(n.find(' ') + 1)];
  std::string shown;
  for (const auto& [target, count] : by_target) shown += target + ": " + std::to_string(count) + "\n";
  for (size_t i = 0; i < not_calls.size(); i += std::max<size_t>(1, not_calls.size() / 40)) shown += not_calls[i] + "\n";
  EXPECT_LE(not_calls.size(), sites / 50) << shown;
  for (size_t i = 0; i < 3; ++i) {
    const std::string id(refs->symbol(functions[i].second).id);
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
