// The commit an answer says its index describes, and whether HEAD has moved
// since, however git keeps HEAD (a loose ref, a packed one, detached), both
// for a command and for one workspace asked again and again as the MCP
// server asks it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/query_tools.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::write_file;

class QueryIndexState : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(repo_ / "a.py", "def helper(x):\n    return x\n\n\ndef run():\n    return helper(1)\n");
    testenv::init_repo(repo_);
    testenv::RunSpec how;
    how.args = {"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()};
    how.env = env();
    how.cwd = repo_.string();
    const auto built = testenv::run_cli(how);
    ASSERT_EQ(built.code, 0) << built.err;
    built_ = head();
  }

  testenv::EnvChanges env() {
    auto e = testenv::isolated_env(tmp_.path());
    e.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    return e;
  }

  std::string head() { return std::string(text::trim(testenv::git(repo_, {"rev-parse", "HEAD"}))); }

  // The index state a new process answers with.
  json::Value command_state() {
    testenv::RunSpec how;
    how.args = {"context", "helper", "--json"};
    how.env = env();
    how.cwd = repo_.string();
    const auto r = testenv::run_cli(how);
    EXPECT_EQ(r.code, 0) << r.err;
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? doc->root["index"] : json::Value();
  }

  testenv::TempDir tmp_;
  fs::path repo_ = tmp_ / "repo";
  std::string built_;
};

TEST_F(QueryIndexState, StaleFollowsHeadHoweverGitKeepsIt) {
  // One workspace looks at every file at each question, the other (as the
  // server's) learns from watches which files changed; both say the same.
  query::Workspace looking{repo_};
  query::WorkspaceOptions watching_options;
  watching_options.watch_files = true;
  query::Workspace watching{repo_, watching_options};
  const auto server_stale = [&] {
    bool stale[2] = {false, false};
    for (query::Workspace* workspace : {&looking, &watching}) {
      const auto answer = workspace->call("context", nlohmann::json{{"symbol", "helper"}});
      EXPECT_EQ(answer.status, 0) << answer.text;
      EXPECT_EQ(answer.structured["index"]["commit"], built_);
      stale[workspace == &watching] = answer.structured["index"]["stale"].get<bool>();
    }
    EXPECT_EQ(stale[0], stale[1]);
    return stale[1];
  };
  struct Step {
    std::string what;
    std::vector<std::vector<std::string>> git;
    bool stale;
  };
  const std::vector<Step> steps{
      {"as built, loose ref", {}, false},
      {"packed ref", {{"pack-refs", "--all"}}, false},
      {"detached at the same commit", {{"checkout", "-q", "--detach"}}, false},
      {"back on the branch", {{"checkout", "-q", "main"}}, false},
      {"a new commit, loose ref", {{"commit", "-q", "--allow-empty", "-m", "more"}}, true},
      {"the new commit packed", {{"pack-refs", "--all"}}, true},
      {"detached at the new commit", {{"checkout", "-q", "--detach"}}, true},
      {"detached back at the built commit", {{"checkout", "-q", "HEAD~1"}}, false},
      {"the branch moved back, packed", {{"checkout", "-q", "main"}, {"reset", "-q", "--soft", "HEAD~1"}, {"pack-refs", "--all"}}, false},
  };
  for (const auto& step : steps) {
    for (const auto& args : step.git) testenv::git(repo_, args);
    const auto state = command_state();
    EXPECT_EQ(state["commit"], built_) << step.what;
    EXPECT_EQ(state["stale"].get<bool>(), step.stale) << step.what;
    EXPECT_EQ(server_stale(), step.stale) << step.what;
  }

  // A file's new time shows in the next answer of the same workspace.
  const auto built_time = fs::last_write_time(repo_ / "a.py");
  write_file(repo_ / "a.py", "def helper(x):\n    return x\n\n\ndef run():\n    return helper(2)\n");
  EXPECT_TRUE(server_stale());
  EXPECT_TRUE(command_state()["stale"].get<bool>());
  // The time the build saw put back: fresh again, in both.
  fs::last_write_time(repo_ / "a.py", built_time);
  EXPECT_FALSE(server_stale());
  // Replaced by a rename: stale again.
  write_file(repo_ / "a.tmp", "def helper(x):\n    return x\n");
  fs::rename(repo_ / "a.tmp", repo_ / "a.py");
  EXPECT_TRUE(server_stale());
}

}  // namespace
