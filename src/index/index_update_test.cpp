/*
 * Tests `run` through a Recorder that turns each Progress step into one line of text. The first
 * test makes a full build, rebuilds with nothing changed, then rebuilds after a committed edit,
 * and checks the order and counts each round reports. It is compiled only when
 * QUORVEL_LEIDEN_HELPER is defined. The second test holds the directory's lock itself and checks
 * two cases: a background build leaves a request and reports nothing, and a build that may wait
 * fails with advice.
 */
#include "index/index_update.hpp"

#include <gtest/gtest.h>

#include "index/build_lock.hpp"
#include "testenv/test_env.hpp"

namespace index_update {
namespace {

namespace fs = std::filesystem;

// What a build reported, one line per step.
class Recorder : public Progress {
 public:
  // The line keeps the mode, n_changed, node count and fallbacks but leaves out edges and seconds,
  // so whole lines can be compared exactly across builds.
  void graph_stored(const GraphReport& r) override {
    steps.push_back("graph " + std::string(incremental::mode_text(r.mode)) + " " + std::to_string(r.n_changed) +
                    " nodes " + std::to_string(r.nodes) + " fallbacks " + std::to_string(r.parser_fallbacks));
  }
  void index_derived(uint64_t files, double /*seconds*/) override {
    steps.push_back("index " + std::to_string(files));
  }
  void round_written(double /*seconds*/) override { steps.push_back("written"); }
  void building_again() override { steps.push_back("again"); }
  std::vector<std::string> steps;
};

#ifdef QUORVEL_LEIDEN_HELPER
// Each round reports the graph once stored, then kg.json's entries, then the
// end of the writing; a round with nothing changed reports what it kept.
TEST(IndexUpdate, ReportsEachStepOfARound) {
  testenv::TempDir tmp;
  const fs::path repo = tmp / "repo";
  testenv::write_file(repo / "pkg/__init__.py", "");
  testenv::write_file(repo / "pkg/a.py", "from pkg import b\n\ndef f():\n    b.g()\n");
  testenv::write_file(repo / "pkg/b.py", "def g():\n    return 1\n");
  testenv::write_file(repo / "old.py", "print 'x'\ndef h():\n    print 'y'\n");  // read by tree-sitter
  testenv::init_repo(repo);
  // The variable is set for the test's lifetime to the path the build defines for
  // QUORVEL_LEIDEN_HELPER.
  const testenv::ScopedEnv env("QUORVEL_LEIDEN_BIN", QUORVEL_LEIDEN_HELPER);
  Options options;
  options.repo_path = repo.string();
  options.out_dir = tmp / "out";
  options.repo_name = "repo";
  fs::create_directories(options.out_dir);

  // Each call runs one build with a fresh Recorder and expects it to succeed. It captures stderr
  // into `notes` when asked and returns the step lines.
  const auto build = [&](std::string* notes = nullptr) {
    Recorder recorder;
    testing::internal::CaptureStderr();
    const support::Status s = run(options, recorder);
    const std::string err = testing::internal::GetCapturedStderr();
    if (notes != nullptr) *notes = err;
    EXPECT_TRUE(s.ok()) << s.error().chain();
    return recorder.steps;
  };
  std::string notes;
  const auto full = build(&notes);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_TRUE(full[0].starts_with("graph full -1 nodes ")) << full[0];
  EXPECT_TRUE(full[0].ends_with(" fallbacks 3")) << full[0];
  EXPECT_EQ(full[1], "index 2");
  EXPECT_EQ(full[2], "written");
  // The parser's stderr names old.py as the file it failed on.
  EXPECT_TRUE(notes.starts_with("[python-parser] analyze_file via ruff failed on " + (repo / "old.py").string()))
      << notes;

  // Cuts " nodes N" out of the graph line, e.g. "graph full -1 nodes 12 fallbacks 3" gives " nodes
  // 12". The second find uses full[0], which is valid because cutting off the tail leaves the
  // earlier positions unchanged.
  const std::string nodes = full[0].substr(0, full[0].find(" fallbacks")).substr(full[0].find(" nodes "));
  // A patched round must keep the full build's node count and report the given number of changed
  // files with no fallbacks.
  const auto patched = [&](int changed) {
    return std::vector<std::string>{"graph incremental-git " + std::to_string(changed) + nodes + " fallbacks 0",
                                    "index 2", "written"};
  };
  EXPECT_EQ(build(), patched(0));

  // Editing and committing one file makes the next round a git-driven patch with one change.
  testenv::write_file(repo / "pkg/b.py", "def g():\n    return 2\n");
  testenv::git(repo, {"commit", "-qam", "edit"});
  EXPECT_EQ(build(), patched(1));
}
#endif

// A background build that finds the directory locked leaves a request for
// the holder and reports nothing; a build that may wait fails, saying how
// to wait longer.
TEST(IndexUpdate, ALockedDirectoryIsLeftToItsHolder) {
  testenv::TempDir tmp;
  Options options;
  options.repo_path = (tmp / "repo").string();
  options.out_dir = tmp.path();
  // A zero wait means this acquire takes the lock at once, and it is held until `held` goes out of
  // scope.
  auto held = build_lock::BuildLock::acquire(tmp.path(), std::chrono::seconds(0));
  ASSERT_TRUE(held.ok() && held->has_value());

  Recorder recorder;
  options.background = true;
  options.lock_wait_seconds = 0;
  EXPECT_TRUE(run(options, recorder).ok());
  EXPECT_TRUE(recorder.steps.empty());
  EXPECT_TRUE(build_lock::build_requested(tmp.path()));

  // The same lock is still held, so a build allowed to wait 0 seconds must fail without reporting
  // a step.
  options.background = false;
  const support::Status waited = run(options, recorder);
  ASSERT_FALSE(waited.ok());
  const std::string said = waited.error().chain();
  EXPECT_TRUE(said.ends_with(" is still running after 0s; set QUORVEL_BUILD_LOCK_WAIT to wait longer")) << said;
  EXPECT_TRUE(recorder.steps.empty());
}

}  // namespace
}  // namespace index_update
