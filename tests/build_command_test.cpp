// The build command end to end: the real program on real git repositories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "graph/graph.hpp"
#include "graph/multilang.hpp"
#include "index/code_refs.hpp"
#include "index/manifest.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;
using testenv::git;
using testenv::read_file;
using testenv::write_file;

process::Outcome build(const TempDir& home, const std::vector<std::string>& args, testenv::EnvChanges env = {}) {
  testenv::RunSpec spec;
  spec.args = {"build"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = testenv::isolated_env(home.path());
  spec.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
  spec.env.emplace_back("QUORVEL_SKIP_MIGRATIONS", "1");
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.cwd = home.path().string();
  return testenv::run_cli(spec);
}

process::Outcome build_repo(const TempDir& home, const fs::path& repo, const fs::path& out,
                            std::vector<std::string> extra = {}, testenv::EnvChanges env = {}) {
  std::vector<std::string> args{"--repo-path", repo.string(), "--out-dir", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return build(home, args, std::move(env));
}

json::Value read_json(const fs::path& p) {
  auto doc = json::parse(read_file(p));
  EXPECT_TRUE(doc.ok()) << p;
  return doc ? doc->root : json::Value();
}

// A small package: b.py and c.py import a.py and call into it.
void write_small_repo(const fs::path& repo) {
  write_file(repo / "pkg/__init__.py", "");
  write_file(repo / "pkg/a.py", "def helper():\n    return 1\n\nclass Base:\n    pass\n");
  write_file(repo / "pkg/b.py",
             "from pkg.a import helper, Base\n\nclass Child(Base):\n    def run(self):\n        return helper()\n\n"
             "def main():\n    return Child().run()\n");
  write_file(repo / "pkg/c.py", "import pkg.a\n\ndef use():\n    return pkg.a.helper()\n");
  write_file(repo / "tests/test_a.py", "from pkg.a import helper\n\ndef test_helper():\n    assert helper() == 1\n");
}

// ---- arguments ----

TEST(BuildCommand, ArgumentErrorsTouchNothing) {
  TempDir home;
  const std::string out = (home / "out").string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing --repo-path"},
      {{"--out-dir", out}, "missing --repo-path"},
      {{"--repo-path", "r"}, "missing --out-dir"},
      {{"--repo-path"}, "--repo-path needs a value"},
      {{"--out-dir", out, "--repo-name"}, "--repo-name needs a value"},
      {{"--python-parser"}, "--python-parser needs a value (ruff|tree_sitter)"},
      {{"--repo-path", "--out-dir", out}, "unknown arg: " + out},
      {{"--force=1"}, "unknown arg: --force=1"},
      {{"-v"}, "unknown arg: -v"},
      {{"--repo-path", "r", "extra", "--out-dir", out}, "unknown arg: extra"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = build(home, args);
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_EQ(r.err, "quorvel-code build failed: " + message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out)) << message;
  }
}

TEST(BuildCommand, UnknownParserFailsAfterTheStartLine) {
  TempDir home;
  fs::create_directories(home / "proj");
  const std::string repo = (home / "proj").string() + "/";
  const auto r = build(home, {"--repo-path", repo, "--out-dir", (home / "o").string(), "--verbose",
                              "--python-parser", "bogus"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code: building index for proj (" + repo + ") [engine=cpp]\n"
                   "quorvel-code build failed: --python-parser must be 'ruff' or 'tree_sitter', got 'bogus'\n");
  EXPECT_TRUE(fs::is_directory(home / "o"));
}

TEST(BuildCommand, RepositoryPathThatIsNoDirectoryFailsFirst) {
  TempDir home;
  write_file(home / "file", "");
  const std::pair<std::string, std::string> cases[] = {
      {(home / "missing").string(), "repository path " + (home / "missing").string() +
                                        ": No such file or directory (os error 2)"},
      {(home / "file").string(), "repository path " + (home / "file").string() + " is not a directory"},
      {"", "repository path : No such file or directory (os error 2)"},
  };
  for (const auto& [repo, message] : cases) {
    const auto r = build(home, {"--repo-path", repo, "--out-dir", (home / "o").string(), "--verbose"});
    EXPECT_EQ(r.code, 1) << repo;
    EXPECT_EQ(r.err, "quorvel-code build failed: " + message + "\n");
    EXPECT_FALSE(fs::exists(home / "o")) << repo;
  }
}

TEST(BuildCommand, OutDirThatCannotBeMade) {
  TempDir home;
  write_file(home / "file", "");
  const auto r = build(home, {"--repo-path", ".", "--out-dir", (home / "file" / "sub").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code build failed: create out-dir " + (home / "file" / "sub").string() +
                       ": Not a directory (os error 20)\n");
}

// ---- builds ----

TEST(BuildCommand, FullThenUnchangedBuild) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";

  const auto first = build_repo(home, repo, out, {"--verbose", "--quiet", "--out-dir", out.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  std::vector<std::string> lines;
  for (size_t start = 0; start < first.err.size();) {
    const size_t nl = first.err.find('\n', start);
    lines.push_back(first.err.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << first.err;
  EXPECT_EQ(lines[0], "quorvel-code: building index for repo (" + repo.string() + ") [engine=cpp]");
  EXPECT_EQ(lines[1].rfind("  graph: ", 0), 0u);
  EXPECT_NE(lines[1].find(" edges \xE2\x80\x94 full rebuild ("), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("  enhanced_index: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("quorvel-code: index written to " + out.string() + " (total ", 0), 0u);

  const json::Value meta = read_json(out / "meta.json");
  EXPECT_EQ(meta["mode"], "full");
  EXPECT_EQ(meta["incremental"], false);
  EXPECT_EQ(meta["n_changed"], -1);
  EXPECT_EQ(meta["repo_name"], "repo");
  EXPECT_EQ(meta["repo_root"], repo.string());
  EXPECT_EQ(meta["engine"], "cpp");
  EXPECT_EQ(meta["git_head"], std::string(text::trim(git(repo, {"rev-parse", "HEAD"}))));
  const std::string meta_text = read_file(out / "meta.json");
  EXPECT_EQ(meta_text.rfind("{\n  \"cli_version\": \"0.20.0\",\n  \"repo_name\": \"repo\",", 0), 0u) << meta_text;
  EXPECT_EQ(meta_text.back(), '}');

  const json::Value kg = read_json(out / "kg.json");
  ASSERT_TRUE(kg.contains("pkg/a.py"));
  const json::Value& a = kg["pkg/a.py"];
  EXPECT_TRUE(a.contains("dependents"));
  EXPECT_TRUE(a.contains("callers"));
  EXPECT_TRUE(a.contains("community"));
  std::set<std::string> dependents;
  for (const auto& d : a["dependents"]) dependents.insert(d["file"].get<std::string>());
  EXPECT_EQ(dependents, (std::set<std::string>{"pkg/b.py", "pkg/c.py", "tests/test_a.py"}));

  struct stat graph_before{};
  ASSERT_EQ(::stat((out / "kg.graph.json").c_str(), &graph_before), 0);
  const std::string kg_before = read_file(out / "kg.json");
  const auto second = build_repo(home, repo, out, {"--verbose"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find(" incremental-git (+0 changed) ("), std::string::npos) << second.err;
  EXPECT_EQ(read_file(out / "kg.json"), kg_before);
  struct stat graph_after{};
  ASSERT_EQ(::stat((out / "kg.graph.json").c_str(), &graph_after), 0);
  EXPECT_EQ(graph_after.st_ino, graph_before.st_ino);
  EXPECT_EQ(graph_after.st_mtim.tv_nsec, graph_before.st_mtim.tv_nsec);
  const json::Value meta2 = read_json(out / "meta.json");
  EXPECT_EQ(meta2["mode"], "incremental-git");
  EXPECT_EQ(meta2["incremental"], true);
  EXPECT_EQ(meta2["n_changed"], 0);

  // --rebuild is full whatever is stored.
  ASSERT_EQ(build_repo(home, repo, out, {"--rebuild"}).code, 0);
  EXPECT_EQ(read_json(out / "meta.json")["n_changed"], -1);
  // Only the index files (and the build lock) are left.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"build.lock", "kg.graph.image", "kg.graph.json", "kg.incr.json", "kg.json",
                                          "kg.leiden", "kg.refs", "kg.stamp", "kg.table", "meta.json"}));
}

// A FIFO in place of a stored index file is unreadable, as a missing file
// is: the build rebuilds fully and replaces it, never waiting for a writer.
TEST(BuildCommand, FifoInPlaceOfAnIndexFileMeansAFullRebuild) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  for (const char* name : {"kg.incr.json", "kg.graph.json", "kg.stamp", "kg.table", "kg.json"}) {
    ASSERT_EQ(build_repo(home, repo, out).code, 0);
    const std::string before = read_file(out / "kg.json");
    fs::remove(out / name);
    ASSERT_EQ(::mkfifo((out / name).c_str(), 0600), 0);
    const auto r = build_repo(home, repo, out, {"--verbose", "--no-cluster"});
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_EQ(read_file(out / "kg.json"), before) << name;
  }
}

// A process that takes the build lock of out, writes its id into it as a
// build does, and stops itself; killed at the end of the scope.
class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const fs::path& out) {
    const std::string lock = (out / "build.lock").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0) ::_exit(1);
      char id[32];
      const int n = std::snprintf(id, sizeof id, "%d\n", static_cast<int>(::getpid()));
      if (::write(fd, id, static_cast<size_t>(n)) != n) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool stopped() const { return stopped_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// A build that finds the lock held past its wait fails and names the
// holder; a background build of a git hook (--quiet) leaves at once without
// a word. The wait is a setting, here 0.
TEST(BuildCommand, StoppedBuildHoldingTheLock) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  fs::remove(out / "meta.json");
  {
    StoppedLockHolder holder(out);
    ASSERT_TRUE(holder.stopped());
    const std::string busy = "quorvel-code build failed: another build of " + out.string() + " (process " +
                             std::to_string(holder.pid()) +
                             ") is still running after 0s; set QUORVEL_BUILD_LOCK_WAIT to wait longer\n";
    struct Case {
      std::vector<std::string> args;
      testenv::EnvChanges env;
      int code;
      std::string err;
    } cases[] = {
        {{}, {{"QUORVEL_BUILD_LOCK_WAIT", "0"}}, 1, busy},
        {{"--quiet"}, {{"QUORVEL_BUILD_LOCK_WAIT", "0"}, {"QUORVEL_HOOK_BLOCKING", "1"}}, 1, busy},
        {{"--quiet"}, {{"QUORVEL_HOOK_BLOCKING", std::nullopt}}, 0, ""},
        {{"--quiet"}, {{"QUORVEL_HOOK_BLOCKING", "0"}}, 0, ""},
    };
    for (const auto& c : cases) {
      const auto r = build_repo(home, repo, out, c.args, c.env);
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(out / "meta.json")) << "nothing was built";
    }
  }
  const auto r = build_repo(home, repo, out, {}, {{"QUORVEL_BUILD_LOCK_WAIT", "0"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "meta.json"));
}

// A build asked for while another holds the lock, as a git hook's
// background build that never waits, is not lost: the holder builds again
// once it is done, and the index ends at the commit the repository reached.
// So also when something other than the request file stands at its name,
// left before the build or made while it runs: the holder removes it. The
// holder is held inside its build by its community helper, which waits for
// the test to let it go.
TEST(BuildCommand, ABuildAskedForWhileAnotherRunsIsDoneByTheHolder) {
  struct Case {
    const char* name;
    bool directory_before;  // at build.pending when the holder starts
    bool directory_during;  // made there while the holder runs
  };
  for (const Case& c : {Case{"a request file", false, false}, Case{"a directory left before", true, false},
                        Case{"a directory made meanwhile", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const auto repo = home / "repo";
    write_small_repo(repo);
    testenv::init_repo(repo);
    const auto out = home / "idx";
    if (c.directory_before) fs::create_directories(out / "build.pending");
    const fs::path started = home / "started";
    const fs::path go = home / "go";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    write_file(home / "pause", "");
    const fs::path helper = home / "helper.sh";
    write_file(helper, "#!/bin/sh\nif [ -e '" + (home / "pause").string() + "' ]; then rm -f '" +
                           (home / "pause").string() + "'; echo started >'" + started.string() + "'; read _ <'" +
                           go.string() + "'; fi\nexec '" + QUORVEL_LEIDEN_HELPER + "' \"$@\"\n");
    fs::permissions(helper, fs::perms::owner_all);
    const testenv::EnvChanges env = {{"QUORVEL_LEIDEN_BIN", helper.string()}, {"QUORVEL_HOOK_BLOCKING", std::nullopt}};

    process::Outcome first;
    std::thread holder([&] {
      first = build_repo(home, repo, out, {}, env);
      // Should the helper never have run, the test is not left waiting.
      const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        (void)::write(fd, "ended\n", 6);
        ::close(fd);
      }
    });
    const std::string signal = read_file(started);
    if (signal != "started\n") holder.join();
    ASSERT_EQ(signal, "started\n") << first.err;

    if (c.directory_during) fs::create_directory(out / "build.pending");
    write_file(repo / "pkg/c.py", "from pkg.a import Base\n\nclass Other(Base):\n    pass\n");
    git(repo, {"commit", "-qam", "while the build runs"});
    const std::string head(text::trim(git(repo, {"rev-parse", "HEAD"})));
    const auto asked = build_repo(home, repo, out, {"--quiet"}, env);
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(asked.err, "");

    write_file(go, "go\n");
    holder.join();
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(read_json(out / "meta.json")["git_head"], json::Value(head));
    EXPECT_NE(read_file(out / "kg.graph.json").find("pkg/c.py:Other"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "build.pending"));
  }
}

// A directory holding files at the request's name is not the build's to
// empty: every build refuses, saying what to remove, until it is gone.
TEST(BuildCommand, ADirectoryWithFilesAtTheRequestNameIsNamedAndKept) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  write_file(out / "build.pending/notes.txt", "not the build's");
  const auto refused = build_repo(home, repo, out);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "quorvel-code build failed: " + (out / "build.pending").string() +
                             " stands in the way of build requests and cannot be removed: Directory not empty (os "
                             "error 39); remove it\n");
  EXPECT_FALSE(fs::exists(out / "meta.json"));
  EXPECT_EQ(read_file(out / "build.pending/notes.txt"), "not the build's");
  fs::remove_all(out / "build.pending");
  const auto built = build_repo(home, repo, out);
  EXPECT_EQ(built.code, 0) << built.err;
  EXPECT_TRUE(fs::exists(out / "meta.json"));
}

// A link planted at the lock's name is never followed: the build fails
// instead of creating the link's target.
TEST(BuildCommand, LinkAtTheLockIsNotFollowed) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  fs::create_directories(out);
  fs::create_symlink(home / "elsewhere", out / "build.lock");
  const auto r = build_repo(home, repo, out);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code build failed: open " + (out / "build.lock").string() +
                       ": Too many levels of symbolic links (os error 40)\n");
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
}

TEST(BuildCommand, TemporariesOfAKilledBuildAreRemoved) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  const std::set<std::string> index{"build.lock", "kg.graph.image", "kg.graph.json", "kg.incr.json", "kg.json",
                                    "kg.leiden",  "kg.refs",        "kg.stamp",      "kg.table",     "meta.json"};
  // What a build killed while writing leaves, beside files that are not its own.
  for (const char* stale : {"kg.graph.json.tmp-4194301-0", "kg.json.tmp-4194301-1", "kg.incr.json.tmp-7-2",
                            "meta.json.tmp-7-3", "kg.stamp.tmp-7-4", "kg.table.tmp-7-5", "kg.graph.image.tmp-7-6",
                            "kg.leiden.tmp-7-7", "kg.refs.tmp-7-8"}) {
    write_file(out / stale, "partial");
  }
  std::set<std::string> others{"session-priming.json.tmp-7-0", "kg.json.tmp", "kg.json.tmp-", "notes.txt"};
  for (const auto& name : others) write_file(out / name, "keep");
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--rebuild"}}) {
    ASSERT_EQ(build_repo(home, repo, out, extra).code, 0);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    std::set<std::string> want = index;
    want.insert(others.begin(), others.end());
    EXPECT_EQ(names, want);
  }
}

TEST(BuildCommand, AnUnchangedBuildKeepsOnlyAKgJsonStillDerivedFromTheGraph) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  const auto first = build_repo(home, repo, out, {"--verbose"});
  ASSERT_EQ(first.code, 0);
  const std::string derived = read_file(out / "kg.json");
  const auto counts = [](const std::string& err) {
    const size_t graph = err.find("  graph: ");
    const size_t index = err.find("  enhanced_index: ");
    return err.substr(graph, err.find(" \xE2\x80\x94", graph) - graph) + err.substr(index, err.find(" (", index) - index);
  };
  const auto inode = [&] {
    struct stat st{};
    ::stat((out / "kg.json").c_str(), &st);
    return st.st_ino;
  };
  const auto kept = inode();
  const auto again = build_repo(home, repo, out, {"--verbose"});
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(inode(), kept);  // kept, not rewritten
  EXPECT_EQ(counts(again.err), counts(first.err));

  // A kg.json that is not the one derived is derived again.
  write_file(out / "kg.json", "{}");
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  EXPECT_EQ(read_file(out / "kg.json"), derived);

  // Carried-over communities are kept only for another build that carries them over.
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}).code, 0);
  EXPECT_EQ(read_file(out / "kg.json"), derived);
  write_file(out / "kg.json", "{}");
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}).code, 0);  // derived again, without communities
  const std::string carried = read_file(out / "kg.json");
  EXPECT_EQ(carried.find("community"), std::string::npos);
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}).code, 0);
  EXPECT_EQ(read_file(out / "kg.json"), carried);
  ASSERT_EQ(build_repo(home, repo, out).code, 0);  // detection again
  EXPECT_EQ(read_file(out / "kg.json"), derived);

  // A rewritten stored graph, or a missing stamp, means deriving again.
  write_file(out / "kg.json", "{}");
  fs::remove(out / "kg.stamp");
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  EXPECT_EQ(read_file(out / "kg.json"), derived);
}

TEST(BuildCommand, BrokenStoredStateMeansAFullRebuildWithoutAWord) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  const auto replace = [](const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
  };
  const auto manifest_without_git = [&](const std::string& incr) {
    auto meta = manifest::parse_incremental_meta(incr);
    EXPECT_TRUE(meta.ok());
    meta->git_commit.reset();
    meta->git_branch.reset();
    std::string text = manifest::serialize_incremental_meta(*meta);
    return replace(replace(text, "\"git_commit\":null,", ""), "\"git_branch\":null,", "");
  };
  struct Case {
    const char* what;
    const char* file;  // in the index directory
    std::function<std::optional<std::string>(const std::string&)> change;  // nullopt: delete the file
    const char* mode;
  };
  const Case cases[] = {
      {"graph deleted", "kg.graph.json", [](const std::string&) { return std::nullopt; }, "full"},
      {"manifest deleted", "kg.incr.json", [](const std::string&) { return std::nullopt; }, "full"},
      {"empty graph object", "kg.graph.json", [](const std::string&) { return "{}"; }, "full"},
      {"empty manifest object", "kg.incr.json", [](const std::string&) { return "{}"; }, "full"},
      {"truncated graph", "kg.graph.json", [](const std::string& t) { return t.substr(0, t.size() / 2); }, "full"},
      {"truncated manifest", "kg.incr.json", [](const std::string& t) { return t.substr(0, t.size() - 1); }, "full"},
      {"null file time", "kg.incr.json",
       [&](const std::string& t) { return replace(t, "\"pkg/a.py\":", "\"pkg/a.py\":null,\"x\":"); }, "full"},
      {"graph version -1", "kg.graph.json", [&](const std::string& t) { return replace(t, "{\"v\":1,", "{\"v\":-1,"); },
       "full"},
      {"graph version 7", "kg.graph.json", [&](const std::string& t) { return replace(t, "{\"v\":1,", "{\"v\":7,"); },
       "incremental-git"},
      {"no git members", "kg.incr.json", manifest_without_git, "incremental-mtime"},
      {"commit git does not have", "kg.incr.json",
       [&](const std::string& t) {
         auto meta = manifest::parse_incremental_meta(t);
         EXPECT_TRUE(meta.ok());
         return replace(t, *meta->git_commit, "0123456789abcdef0123456789abcdef01234567");
       },
       "incremental-mtime"},
      {"commit that reads as an option", "kg.incr.json",
       [&](const std::string& t) {
         auto meta = manifest::parse_incremental_meta(t);
         EXPECT_TRUE(meta.ok());
         return replace(t, *meta->git_commit, "--output=" + (home / "written-by-git").string());
       },
       "incremental-mtime"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(build_repo(home, repo, out, {"--rebuild"}).code, 0);
    const std::string kg = read_file(out / "kg.json");
    const auto changed = c.change(read_file(out / c.file));
    if (changed) {
      write_file(out / c.file, *changed);
    } else {
      fs::remove(out / c.file);
    }
    const auto r = build_repo(home, repo, out);
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(read_json(out / "meta.json")["mode"], c.mode) << c.what;
    EXPECT_EQ(read_file(out / "kg.json"), kg) << c.what;
    EXPECT_TRUE(graph::read_serialized_graph(out / "kg.graph.json").ok()) << c.what;
  }
  EXPECT_FALSE(fs::exists(home / "written-by-git"));
}

TEST(BuildCommand, AKeptIndexNeedsTheSameProgramAndHelper) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  fs::create_directories(home / "other");
  const fs::path program = home / "other" / "quorvel-code";
  const fs::path helper = home / "other" / "leiden_helper";
  fs::copy_file(QUORVEL_BIN, program);
  fs::copy_file(QUORVEL_LEIDEN_HELPER, helper);
  const auto run = [&](const fs::path& bin, const fs::path& leiden, std::vector<std::string> args) {
    process::RunOptions options;
    options.env = testenv::isolated_env(home.path());
    options.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    options.env.emplace_back("QUORVEL_SKIP_MIGRATIONS", "1");
    options.env.emplace_back("QUORVEL_LEIDEN_BIN", leiden.string());
    args.insert(args.begin(), {bin.string(), "build", "--repo-path", repo.string(), "--out-dir", out.string()});
    auto r = process::run(args, options);
    EXPECT_TRUE(r.ok() && r->success()) << (r ? r->err : r.error().chain());
  };
  struct Case {
    const char* what;
    fs::path program;
    fs::path helper;
    bool kept;
  };
  const Case cases[] = {
      {"same program and helper", QUORVEL_BIN, QUORVEL_LEIDEN_HELPER, true},
      {"another program", program, QUORVEL_LEIDEN_HELPER, false},
      {"another helper", QUORVEL_BIN, helper, false},
  };
  for (const Case& c : cases) {
    run(QUORVEL_BIN, QUORVEL_LEIDEN_HELPER, {"--rebuild"});
    const std::string derived = read_file(out / "kg.json");
    // Other bytes under the same identity (rewritten in place, same size,
    // old file time): only the stamp tells them apart.
    struct stat st{};
    ASSERT_EQ(::stat((out / "kg.json").c_str(), &st), 0);
    const std::string disguised(derived.size(), ' ');
    write_file(out / "kg.json", disguised);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (out / "kg.json").c_str(), times, 0), 0);
    run(c.program, c.helper, {});
    EXPECT_EQ(read_file(out / "kg.json"), c.kept ? disguised : derived) << c.what;
  }
}

TEST(BuildCommand, OutsideGitFileTimesDecide) {
  TempDir home;
  const auto repo = home / "plain";
  write_small_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  EXPECT_TRUE(read_json(out / "meta.json")["git_head"].is_null());
  const json::Value incr = read_json(out / "kg.incr.json");
  EXPECT_TRUE(incr["git_commit"].is_null());
  EXPECT_EQ(incr["manifest"].size(), 5u);

  const auto same = build_repo(home, repo, out, {"--verbose"});
  EXPECT_NE(same.err.find(" incremental-mtime (+0 changed) ("), std::string::npos) << same.err;
  write_file(repo / "pkg/c.py", "def use():\n    return 2\n");
  const auto changed = build_repo(home, repo, out, {"--verbose"});
  EXPECT_NE(changed.err.find(" incremental-mtime (+1 changed) ("), std::string::npos) << changed.err;
  const json::Value kg = read_json(out / "kg.json");
  for (const auto& d : kg["pkg/a.py"]["dependents"]) EXPECT_NE(d["file"], "pkg/c.py");
}

TEST(BuildCommand, MissingHelperFailsTheIndexButNotTheGraph) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  write_file(out / "kg.json", "previous");
  write_file(out / "meta.json", "previous");
  const auto r = build_repo(home, repo, out, {}, {{"QUORVEL_LEIDEN_BIN", (home / "none").string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code build failed: build_enhanced_index: locating leiden_helper: QUORVEL_LEIDEN_BIN=" +
                       (home / "none").string() + " is not a regular file\n");
  EXPECT_EQ(read_file(out / "kg.json"), "previous");
  EXPECT_EQ(read_file(out / "meta.json"), "previous");
  EXPECT_TRUE(graph::read_serialized_graph(out / "kg.graph.json").ok());
}

// A graph that cannot be stored ends the build before anything is reported
// or published: no graph line, its error before the index's (whose helper
// may have run meanwhile, failing too), no index files replaced.
TEST(BuildCommand, GraphWriteFailureEndsTheBuildFirst) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  fs::create_directories(out / "kg.graph.json");
  write_file(out / "kg.json", "previous");
  const auto helper = home / "helper.sh";
  write_file(helper, "#!/bin/sh\ntouch '" + (home / "helper-started").string() + "'\nexit 1\n");
  fs::permissions(helper, fs::perms::owner_all);
  const auto r = build_repo(home, repo, out, {"--verbose"}, {{"QUORVEL_LEIDEN_BIN", helper.string()}});
  EXPECT_EQ(r.code, 1);
  const std::string start = "quorvel-code: building index for repo (" + repo.string() + ") [engine=cpp]\n";
  const std::string failed = "quorvel-code build failed: build_or_update_graph: ";
  EXPECT_EQ(r.err.substr(0, start.size() + failed.size()), start + failed) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(read_file(out / "kg.json"), "previous");
  EXPECT_FALSE(fs::exists(out / "kg.incr.json"));
  EXPECT_FALSE(fs::exists(out / "meta.json"));
  EXPECT_FALSE(fs::exists(out / "kg.stamp"));
}

// After a good build, a build whose graph cannot be stored fails and leaves
// the index as it was: kg.json is never published beside the old graph
// and file state, or in place of them.
TEST(BuildCommand, GraphWriteFailureLeavesTheLastIndex) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  const std::vector<std::string> kept{"kg.json", "kg.incr.json", "kg.stamp", "kg.table", "meta.json"};
  std::map<std::string, std::string> before;
  for (const auto& name : kept) before[name] = read_file(out / name);
  write_file(repo / "pkg/a.py", "def helper():\n    return 2\n\ndef more():\n    return helper()\n");
  git(repo, {"commit", "-qam", "edit"});
  // A file the graph cannot replace: a directory that is not empty.
  fs::remove(out / "kg.graph.json");
  write_file(out / "kg.graph.json" / "x", "");
  const auto r = build_repo(home, repo, out);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("build_or_update_graph"), std::string::npos) << r.err;
  for (const auto& name : kept) EXPECT_EQ(read_file(out / name), before[name]) << name;
}

// Without QUORVEL_LEIDEN_BIN, leiden_helper is found beside the program or in
// ../libexec next to it, and nowhere in the tree the program was built in.
TEST(BuildCommand, HelperIsFoundNextToTheProgram) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  fs::create_directories(home / "bin");
  const fs::path program = home / "bin" / "quorvel-code";
  fs::copy_file(QUORVEL_BIN, program);
  const auto run = [&] {
    process::RunOptions options;
    options.env = testenv::isolated_env(home.path());
    options.env.insert(options.env.end(), {{"QUORVEL_SKIP_DAEMON_WARM", "1"},
                                           {"QUORVEL_SKIP_MIGRATIONS", "1"},
                                           {"QUORVEL_LEIDEN_BIN", std::nullopt}});
    auto r = process::run({program.string(), "build", "--repo-path", repo.string(), "--out-dir",
                           (home / "idx").string(), "--rebuild"},
                          options);
    EXPECT_TRUE(r.ok());
    return r ? *r : process::Outcome{};
  };
  auto r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code build failed: build_enhanced_index: locating leiden_helper: cannot find "
                   "leiden_helper binary (set QUORVEL_LEIDEN_BIN=/path/to/leiden_helper to override)\n");
  for (const fs::path& place : {home / "libexec" / "leiden_helper", home / "bin" / "leiden_helper"}) {
    fs::create_directories(place.parent_path());
    fs::copy_file(QUORVEL_LEIDEN_HELPER, place);
    r = run();
    EXPECT_EQ(r.code, 0) << place << ": " << r.err;
    fs::remove(place);
  }
}

TEST(BuildCommand, NoClusterCarriesCommunitiesOver) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  const testenv::EnvChanges no_helper{{"QUORVEL_LEIDEN_BIN", (home / "none").string()}};
  // A first build detects communities even with --no-cluster.
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}, no_helper).code, 1);
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}).code, 0);
  const json::Value detected = read_json(out / "kg.json");
  ASSERT_TRUE(detected["pkg/a.py"].contains("community"));

  // Carried over without the helper; a previous empty index gives none.
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}, no_helper).code, 0);
  EXPECT_EQ(read_json(out / "kg.json")["pkg/a.py"]["community"], detected["pkg/a.py"]["community"]);
  write_file(out / "kg.json", " {} ");
  ASSERT_EQ(build_repo(home, repo, out, {"--no-cluster"}, no_helper).code, 0);
  const json::Value without = read_json(out / "kg.json");
  for (const auto& [file, entry] : without.items()) EXPECT_FALSE(entry.contains("community")) << file;
  // A corrupt previous index means detection again.
  write_file(out / "kg.json", "{\"pkg/a.py\":");
  EXPECT_EQ(build_repo(home, repo, out, {"--no-cluster"}, no_helper).code, 1);
}

// ---- incremental maintenance ----

// The graph as a comparable value: nodes with their attributes, edges as a multiset.
struct GraphShape {
  std::map<std::string, std::string> nodes;
  std::multiset<std::string> edges;
  bool operator==(const GraphShape&) const = default;
};

GraphShape shape_of(const fs::path& graph_file) {
  GraphShape out;
  auto g = graph::read_serialized_graph(graph_file);
  EXPECT_TRUE(g.ok()) << graph_file;
  if (!g) return out;
  for (const graph::NodeRef n : g->nodes()) {
    out.nodes[std::string(g->id(n))] = json::dump(g->attrs(n));
    for (const graph::Neighbor to : g->succ(n)) {
      for (const auto& a : to.edges) out.edges.insert(std::string(g->id(n)) + " -> " + std::string(g->id(to.node)) + " " + json::dump(a));
    }
  }
  return out;
}

std::string difference(const GraphShape& patched, const GraphShape& full) {
  std::string out;
  for (const auto& [id, attrs] : full.nodes) {
    const auto it = patched.nodes.find(id);
    if (it == patched.nodes.end()) out += "missing node " + id + "\n";
    else if (it->second != attrs) out += "attributes differ: " + id + "\n";
  }
  for (const auto& [id, attrs] : patched.nodes) {
    if (!full.nodes.contains(id)) out += "extra node " + id + "\n";
  }
  std::vector<std::string> missing, extra;
  std::set_difference(full.edges.begin(), full.edges.end(), patched.edges.begin(), patched.edges.end(),
                      std::back_inserter(missing));
  std::set_difference(patched.edges.begin(), patched.edges.end(), full.edges.begin(), full.edges.end(),
                      std::back_inserter(extra));
  for (const auto& e : missing) out += "missing edge " + e + "\n";
  for (const auto& e : extra) out += "extra edge " + e + "\n";
  return out;
}

// The reference layer of an index directory as lines: each symbol, and
// each edge by the ids of its ends.
std::set<std::string> layer_of(const fs::path& out) {
  std::set<std::string> lines;
  auto refs = code_refs::Refs::open(out);
  EXPECT_TRUE(refs) << (refs ? "" : refs.error().chain());
  if (!refs) return lines;
  for (uint32_t s = 0; s < refs->symbol_count(); ++s) {
    const auto sym = refs->symbol(s);
    lines.insert(std::string(sym.id) + " " + std::string(sym.kind) + " " + std::to_string(sym.start_line) + "-" +
                 std::to_string(sym.end_line) + " " + std::string(sym.test_id));
    for (const auto relation : {code_refs::Relation::Calls, code_refs::Relation::Inherits,
                                code_refs::Relation::Imports, code_refs::Relation::Overrides}) {
      for (const auto& e : refs->out(s, relation)) {
        lines.insert(std::string(sym.id) + " -> " + std::string(refs->symbol(e.other).id) + " " +
                     std::to_string(static_cast<int>(relation)) + " " +
                     std::string(code_refs::certainty_name(e.certainty)) + " @" + std::to_string(e.line) +
                     (e.dispatched ? " dispatched" : ""));
      }
    }
  }
  return lines;
}

std::string layer_difference(const fs::path& patched, const fs::path& full) {
  const auto a = layer_of(patched);
  const auto b = layer_of(full);
  std::string out;
  for (const auto& line : b) {
    if (!a.contains(line)) out += "missing " + line + "\n";
  }
  for (const auto& line : a) {
    if (!b.contains(line)) out += "extra " + line + "\n";
  }
  return out;
}

// Random Python packages that import and call each other, edited at random.
class PackageGenerator {
 public:
  explicit PackageGenerator(uint64_t seed) : rng_(seed) {}

  void create(const fs::path& repo, int modules) {
    for (const char* dir : {"pkg", "pkg/sub", "lib"}) write(repo, std::string(dir) + "/__init__.py", package_text(dir));
    for (int i = 0; i < modules; ++i) add_module(repo);
  }

  // One or two edits; returns what was done.
  std::string edit(const fs::path& repo) {
    std::string done;
    const int edits = 1 + static_cast<int>(rng_() % 2);
    for (int e = 0; e < edits; ++e) {
      const auto pick = rng_() % 10;
      if (pick < 4 || modules_.size() < 6) {
        const std::string m = any_module();
        write(repo, m, module_text());
        done += "modify " + m + "; ";
      } else if (pick < 6) {
        done += "add " + add_module(repo) + "; ";
      } else if (pick < 8) {
        const std::string m = any_module();
        fs::remove(repo / m);
        modules_.erase(std::find(modules_.begin(), modules_.end(), m));
        done += "delete " + m + "; ";
      } else if (pick < 9) {
        const std::string from = any_module();
        std::string to = new_module_path();
        while (std::find(modules_.begin(), modules_.end(), to) != modules_.end()) to = new_module_path();
        fs::create_directories((repo / to).parent_path());
        fs::rename(repo / from, repo / to);
        *std::find(modules_.begin(), modules_.end(), from) = to;
        done += "move " + from + " " + to + "; ";
      } else {
        const std::string dir = kDirs[rng_() % 3];
        write(repo, dir + "/__init__.py", package_text(dir));
        done += "package " + dir + "; ";
      }
    }
    return done;
  }

 private:
  static constexpr const char* kDirs[] = {"pkg", "pkg/sub", "lib"};

  std::string any_module() { return modules_[rng_() % modules_.size()]; }

  std::string new_module_path() {
    // Names may come back after a delete, so old imports of them resolve again.
    return std::string(kDirs[rng_() % 3]) + "/m" + std::to_string(rng_() % 24) + ".py";
  }

  std::string add_module(const fs::path& repo) {
    std::string path = new_module_path();
    while (std::find(modules_.begin(), modules_.end(), path) != modules_.end()) path = new_module_path();
    modules_.push_back(path);
    write(repo, path, module_text());
    return path;
  }

  static std::string dotted(std::string path) {
    path.resize(path.size() - 3);
    std::replace(path.begin(), path.end(), '/', '.');
    return path;
  }

  // Any module that might exist, so that some imports dangle.
  std::string some_module() { return std::string(kDirs[rng_() % 3]) + "/m" + std::to_string(rng_() % 24) + ".py"; }
  std::string fn() { return "f" + std::to_string(rng_() % 4); }
  std::string cls() { return "C" + std::to_string(rng_() % 3); }

  std::string package_text(const std::string& dir) {
    std::string out;
    for (int i = 0; i < 2; ++i) {
      const std::string m = some_module();
      const std::string name = m.substr(m.rfind('/') + 1, m.size() - m.rfind('/') - 4);
      if (m.rfind(dir + "/", 0) == 0 && m.find('/', dir.size() + 1) == std::string::npos) {
        out += rng_() % 2 ? "from . import " + name + "\n" : "from ." + name + " import " + fn() + "\n";
      } else {
        out += "from " + dotted(m) + " import " + cls() + "\n";
      }
    }
    out += "\ndef " + fn() + "():\n    return " + fn() + "()\n";
    return out;
  }

  std::string module_text() {
    std::string out;
    std::vector<std::string> aliases;
    const int imports = static_cast<int>(rng_() % 4);
    for (int i = 0; i < imports; ++i) {
      const std::string m = some_module();
      switch (rng_() % 4) {
        case 0: out += "from " + dotted(m) + " import " + fn() + ", " + cls() + "\n"; break;
        case 1: {
          const std::string alias = "mod" + std::to_string(i);
          out += "import " + dotted(m) + " as " + alias + "\n";
          aliases.push_back(alias);
          break;
        }
        case 2: out += "import " + std::string(m.substr(0, m.find('/'))) + "\n"; break;
        default: out += "from " + dotted(m) + " import " + cls() + " as Base" + std::to_string(i) + "\n";
      }
    }
    const int defs = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < defs; ++i) {
      const auto call = [&] {
        if (!aliases.empty() && rng_() % 3 == 0) return aliases[rng_() % aliases.size()] + "." + fn() + "()";
        return rng_() % 2 ? fn() + "()" : cls() + "().run()";
      };
      if (rng_() % 2) {
        out += "\n\ndef " + fn() + "(x=None):\n    " + call() + "\n    return " + call() + "\n";
      } else {
        const std::string base = rng_() % 2 ? cls() : "Base" + std::to_string(rng_() % 4);
        out += "\n\nclass " + cls() + "(" + base + "):\n    def __init__(self):\n        " + call() +
               "\n\n    def run(self):\n        return " + call() + "\n";
      }
    }
    return out;
  }

  void write(const fs::path& repo, const std::string& path, const std::string& text) { write_file(repo / path, text); }

  std::mt19937_64 rng_;
  std::vector<std::string> modules_;
};

TEST(BuildCommand, PatchEqualsFullRebuildAfterRandomCommits) {
  int patched = 0;
  for (const uint64_t seed : {1u, 2u, 3u}) {
    TempDir home;
    const auto repo = home / "repo";
    PackageGenerator gen(seed);
    gen.create(repo, 26);
    testenv::init_repo(repo);
    ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
    for (int step = 0; step < 10; ++step) {
      const std::string edits = gen.edit(repo);
      git(repo, {"add", "-A"});
      git(repo, {"commit", "-qm", "edit", "--allow-empty"});
      const auto inc = build_repo(home, repo, home / "inc");
      ASSERT_EQ(inc.code, 0) << inc.err;
      ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
      const std::string mode = read_json(home / "inc" / "meta.json")["mode"].get<std::string>();
      const std::string diff = difference(shape_of(home / "inc" / "kg.graph.json"), shape_of(home / "full" / "kg.graph.json"));
      EXPECT_EQ(diff, "") << "seed " << seed << " step " << step << " (" << mode << "): " << edits;
      const std::string layer = layer_difference(home / "inc", home / "full");
      EXPECT_EQ(layer, "") << "seed " << seed << " step " << step << " (" << mode << "): " << edits;
      if (!diff.empty() || !layer.empty()) return;
      patched += mode == "incremental-git";
    }
  }
  EXPECT_GE(patched, 25);  // most steps are patches, not full rebuilds
}

// Builds incrementally into home/inc and from scratch into home/full; the
// two graphs must be equal. Returns the incremental build's mode.
std::string expect_patch_equals_full(const TempDir& home, const fs::path& repo, const std::string& what) {
  const auto inc = build_repo(home, repo, home / "inc");
  EXPECT_EQ(inc.code, 0) << inc.err;
  EXPECT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
  EXPECT_EQ(difference(shape_of(home / "inc" / "kg.graph.json"), shape_of(home / "full" / "kg.graph.json")), "")
      << what;
  EXPECT_EQ(layer_difference(home / "inc", home / "full"), "") << what;
  return read_json(home / "inc" / "meta.json")["mode"].get<std::string>();
}

void commit_all(const fs::path& repo) {
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "change"});
}

// A repository whose files' resolutions depend on each other across more
// files than are resolved in a row: a library, forty files that use none
// of it (among them one that calls a method by a name it can only guess
// from), then its users (by imports, a star import, an inherited method, a
// unittest class) and a C pair. A folder named after the library's module
// puts its file's ids between that module's own ("a_lib/core.py" <
// "a_lib/core.py.d/..." < "a_lib/core.py:Base").
void write_layered_repo(const fs::path& repo) {
  write_file(repo / "a_lib/__init__.py", "from .core import Session, make\n__all__ = [\"Session\", \"make\"]\n");
  write_file(repo / "a_lib/core.py",
             "class Base:\n    def run(self):\n        return 1\n\n\nclass Session(Base):\n"
             "    def get(self, url):\n        return url\n\n    def helper(self):\n        return self\n\n\n"
             "def make():\n    return Session()\n\n\ndef _private():\n    return 0\n");
  write_file(repo / "a_lib/core.py.d/notes.py", "def get(url):\n    return url\n\n\nclass Base:\n    pass\n");
  for (int i = 0; i < 40; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    write_file(repo / ("m/f" + n + ".py"), "def f" + n + "(x):\n    return len(x)\n");
  }
  write_file(repo / "z_app/__init__.py", "");
  write_file(repo / "z_app/use.py",
             "from a_lib import make, Session\nimport a_lib.core\n\n\ndef go():\n    s = make()\n    s.get(\"x\")\n"
             "    return a_lib.core.Session().run()\n\n\nclass Mine(Session):\n    def get(self, url):\n"
             "        return super().get(url)\n");
  write_file(repo / "z_app/star.py", "from a_lib.core import *\n\n\ndef go2():\n    return make().helper()\n");
  write_file(repo / "m/f15_guess.py", "def g(obj):\n    return obj.unique_method()\n");
  write_file(repo / "z_app/test_use.py",
             "import unittest\nfrom a_lib.core import Base\nfrom z_app.use import go\n\n\n"
             "class GoCheck(unittest.TestCase):\n    def test_go(self):\n        go()\n\n\n"
             "class Check(Base):\n    def test_run(self):\n        return self.run()\n");
  write_file(repo / "c/util.h", "int twice(int x);\n");
  write_file(repo / "c/util.c", "#include \"util.h\"\nint twice(int x) { return x + x; }\n");
  write_file(repo / "c/main.c", "#include \"util.h\"\nint main(void) { return twice(2); }\n");
}

void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << ": " << from;
  text.replace(at, from.size(), to);
  write_file(file, text);
}

// After each commit, the layer a build makes from the one stored before is
// the very one a full rebuild makes, byte for byte: the files kept lose
// nothing the change touched, through inferred return types, bases,
// imports, star imports, `__all__`, guessed method names and test classes.
// The edits to files already there take the path that resolves again only
// what they touch.
TEST(BuildCommand, LayerAfterACommitIsTheFullRebuildsByteForByte) {
  TempDir home;
  const auto repo = home / "repo";
  write_layered_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  struct Edit {
    std::string what;
    std::function<void()> apply;
    bool patched;  // the graph is patched (not built again) and the files stay the same ones
  };
  const auto core = repo / "a_lib/core.py";
  const std::vector<Edit> edits = {
      {"a body edit that changes an inferred return type",
       [&] { replace_in(core, "def make():\n    return Session()", "def make():\n    return Base()"); }, true},
      {"a body edit that only moves lines", [&] { replace_in(repo / "m/f05.py", "def", "\n\n# moved\ndef"); }, true},
      {"a signature edit", [&] { replace_in(core, "def get(self, url):", "def get(self, url, timeout=None):"); }, true},
      {"a new function",
       [&] { write_file(core, read_file(core) + "\n\ndef extra():\n    return make().helper()\n"); }, true},
      {"a renamed class",
       [&] {
         replace_in(core, "class Base:", "class Root:");
         replace_in(core, "class Session(Base):", "class Session(Root):");
         replace_in(core, "return Base()", "return Root()");
       },
       true},
      {"a changed base", [&] { replace_in(core, "class Session(Root):", "class Session(object):"); }, true},
      {"a changed import",
       [&] { replace_in(repo / "z_app/use.py", "from a_lib import make, Session", "from a_lib.core import make, Root as Session"); },
       true},
      {"a changed __all__", [&] { write_file(core, "__all__ = [\"Session\"]\n" + read_file(core)); }, true},
      {"a method whose name a call elsewhere guessed by",
       [&] { replace_in(core, "    def helper(self):", "    def unique_method(self):\n        return 2\n\n    def helper(self):"); },
       true},
      {"a test class no longer a TestCase",
       [&] { replace_in(repo / "z_app/test_use.py", "class GoCheck(unittest.TestCase):", "class GoCheck:"); }, true},
      {"a C file's edit", [&] { replace_in(repo / "c/util.c", "return x + x;", "return 2 * x;"); }, false},
      {"a file added", [&] { write_file(repo / "a_lib/more.py", "from a_lib.core import make\n\n\ndef more():\n    return make()\n"); }, false},
      {"a file removed", [&] { fs::remove(repo / "m/f03.py"); }, false},
  };
  for (const Edit& edit : edits) {
    edit.apply();
    commit_all(repo);
    const auto inc = build_repo(home, repo, home / "inc", {}, {{"QUORVEL_PROFILE", "1"}});
    ASSERT_EQ(inc.code, 0) << edit.what << ": " << inc.err;
    if (edit.patched) {
      EXPECT_NE(inc.err.find("files resolved again"), std::string::npos) << edit.what << ": " << inc.err;
    }
    ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
    EXPECT_EQ(layer_difference(home / "inc", home / "full"), "") << edit.what;
    EXPECT_TRUE(read_file(home / "inc" / "kg.refs") == read_file(home / "full" / "kg.refs")) << edit.what;
  }
}

TEST(BuildCommand, UncommittedAndDiscardedEditsAreSeenInGitMode) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  write_file(repo / "pkg/c.py", "from pkg.a import Base\n\nclass Other(Base):\n    pass\n");
  EXPECT_EQ(expect_patch_equals_full(home, repo, "uncommitted edit"), "incremental-git");
  git(repo, {"checkout", "--", "pkg/c.py"});
  EXPECT_EQ(expect_patch_equals_full(home, repo, "edit discarded"), "incremental-git");
  write_file(repo / "pkg/new.py", "from pkg.b import main\n");  // untracked
  EXPECT_EQ(expect_patch_equals_full(home, repo, "untracked file"), "incremental-git");
  // Committed now, git reports it as added while it already has nodes.
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "committed after the build"), "incremental-git");
}

// A change to files of the other languages makes the graph again whole,
// but of those files only the changed ones are read again for their facts:
// one rewritten behind the build's back, its time kept, keeps what the
// layer holds of it. The graph and the layer match a full build.
TEST(BuildCommand, OnlyTheChangedFilesOfOtherLanguagesAreReadAgain) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  const std::string a = "const { two } = require('./b');\nfunction one() { return two(); }\nmodule.exports = { one };\n";
  write_file(repo / "web/a.js", a);
  write_file(repo / "web/b.js", "function two() { return 2; }\nmodule.exports = { two };\n");
  write_file(repo / "web/c.ts", "export function gone(): number { return 3; }\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  write_file(repo / "web/a.js", a + "function three() { return one(); }\n");
  fs::remove(repo / "web/c.ts");
  write_file(repo / "web/d.ts", "export function fresh(): number { return 4; }\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "an edit, a file deleted and one added"), "full");

  const auto kept = fs::last_write_time(repo / "web/b.js");
  write_file(repo / "web/b.js", "function renamed() { return 2; }\nmodule.exports = { renamed };\n");
  fs::last_write_time(repo / "web/b.js", kept);
  write_file(repo / "web/a.js", a + "function four() { return two(); }\n");
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const std::set<std::string> layer = layer_of(home / "inc");
  const auto has = [&](const std::string& id) {
    return std::any_of(layer.begin(), layer.end(), [&](const std::string& line) { return line.starts_with(id + " "); });
  };
  EXPECT_TRUE(has("web/a.js:four"));
  EXPECT_FALSE(has("web/a.js:three"));
  EXPECT_TRUE(has("web/b.js:two")) << "b.js was read again";
  EXPECT_FALSE(has("web/b.js:renamed")) << "b.js was read again";
  EXPECT_TRUE(has("web/d.ts:fresh"));
  EXPECT_FALSE(has("web/c.ts:gone"));
}

// A backslash is an ordinary character of a file name: the manifest keys
// such a file as the graph does, so its edits are applied by the patch, in
// both change-detection modes.
TEST(BuildCommand, BackslashInAFileNameIsPatchedLikeAnyName) {
  for (const bool use_git : {true, false}) {
    TempDir home;
    const auto repo = home / "repo";
    write_small_repo(repo);
    write_file(repo / "w/back\\slash.py", "from pkg.a import helper\n\ndef one():\n    return helper()\n");
    if (use_git) testenv::init_repo(repo);
    ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
    write_file(repo / "w/back\\slash.py", "from pkg.a import Base\n\nclass Two(Base):\n    pass\n");
    const std::string mode = expect_patch_equals_full(home, repo, use_git ? "git" : "file times");
    EXPECT_EQ(mode, use_git ? "incremental-git" : "incremental-mtime");
    const auto again = build_repo(home, repo, home / "inc", {"--verbose"});
    EXPECT_NE(again.err.find("(+0 changed)"), std::string::npos) << "nothing is left to apply: " << again.err;
  }
}

// A file dated before 1970 is a file like any other: in the graph, and its
// edits seen, in both change-detection modes.
TEST(BuildCommand, AFileDatedBefore1970IsBuiltAndPatched) {
  for (const bool use_git : {true, false}) {
    TempDir home;
    const auto repo = home / "repo";
    write_small_repo(repo);
    const auto date = [&](const char* when) {
      const auto touched = process::run({"touch", "-d", when, (repo / "pkg/c.py").string()});
      ASSERT_TRUE(touched.ok() && touched->success());
    };
    date("1960-01-01 00:00:00");
    if (use_git) testenv::init_repo(repo);
    ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
    const json::Value index = read_json(home / "inc" / "kg.json");
    ASSERT_TRUE(index.contains("pkg/c.py")) << (use_git ? "git" : "file times");
    write_file(repo / "pkg/c.py", "from pkg.a import Base\n\nclass Other(Base):\n    pass\n");
    date("1965-01-01 00:00:00");
    EXPECT_EQ(expect_patch_equals_full(home, repo, use_git ? "git" : "file times"),
              use_git ? "incremental-git" : "incremental-mtime");
  }
}

// Edits of files the other languages' passes read, not yet committed, are
// seen as Python edits are: the result equals a full rebuild.
TEST(BuildCommand, UncommittedEditsOfOtherFilesAreSeen) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  write_file(repo / "run.sh", "python pkg/a.py\n");
  write_file(repo / "docs/guide.md", "See `pkg/a.py`.\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  write_file(repo / "run.sh", "python pkg/b.py\n");
  EXPECT_EQ(expect_patch_equals_full(home, repo, "edited script"), "full");
  write_file(repo / "docs/guide.md", "See `pkg/c.py`.\n");
  EXPECT_EQ(expect_patch_equals_full(home, repo, "edited document"), "full");
  write_file(repo / "docs/new.md", "See `pkg/b.py`.\n");  // untracked
  EXPECT_EQ(expect_patch_equals_full(home, repo, "new document"), "full");
  EXPECT_EQ(expect_patch_equals_full(home, repo, "nothing changed"), "incremental-git");
}

// Committed edits of the files the other languages' passes read, one kind
// of name after another: each is seen, and the graph holds the new text as a
// rebuild's does. Edits below an excluded directory, or of names no pass
// takes, are no reason for a rebuild.
struct PassInputs {
  const char* name;
  std::vector<std::string> read;      // each edited and committed alone
  std::vector<std::string> not_read;  // edited and committed together
};

std::vector<std::string> named(std::initializer_list<multilang::ExtensionSet> sets) {
  std::vector<std::string> out;
  for (const auto& set : sets) {
    for (const auto& ext : set) out.push_back("x" + ext);
  }
  return out;
}

std::vector<PassInputs> pass_inputs() {
  std::vector<std::string> excluded;
  for (const auto& dir : multilang::excluded_dirs()) {
    if (dir != ".git") excluded.push_back(dir + "/x.js");  // nothing is committed inside .git
  }
  return {
      {"cython_and_native", named({multilang::cython_extensions(), multilang::c_cpp_extensions()}), {}},
      {"go_and_js", named({multilang::go_extensions(), multilang::js_ts_extensions()}), {}},
      {"docs_and_shell", named({multilang::doc_extensions(), multilang::shell_extensions()}), {}},
      {"config", named({multilang::config_extensions(), multilang::make_extensions()}), {}},
      {"names",
       {"Dockerfile", "dockerfile", "DOCKERFILE", "Dockerfile.dev", "api.dockerfile", "Makefile", "makefile",
        "GNUmakefile", "Makefile.inc"},
       {}},
      {"excluded_dirs", {}, excluded},
      {"other_names", {}, {"data.json", "Main.C", "README.MD", "Dockerfile.", "MAKEFILE", "x.sh.bak"}},
  };
}

void PrintTo(const PassInputs& inputs, std::ostream* os) { *os << inputs.name; }

class CommittedEdits : public ::testing::TestWithParam<PassInputs> {};

TEST_P(CommittedEdits, GiveTheGraphARebuildGives) {
  const PassInputs& c = GetParam();
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  for (const auto& files : {c.read, c.not_read}) {
    for (const auto& f : files) write_file(repo / f, "first text of " + f + "\n");
  }
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  for (const auto& f : c.read) {
    write_file(repo / f, "second text of " + f + "\n");
    commit_all(repo);
    const auto r = build_repo(home, repo, home / "inc");
    ASSERT_EQ(r.code, 0) << r.err;
    // A JavaScript, TypeScript, Go, C or C++ file edited in place is
    // patched; any other file a pass reads makes the graph again.
    const unsigned lists = multilang::pass_lists_of(f);
    const bool patched = lists == 1u << multilang::kJsTsList || lists == 1u << multilang::kGoList ||
                         lists == 1u << multilang::kNativeList;
    EXPECT_EQ(read_json(home / "inc" / "meta.json")["mode"].get<std::string>(), patched ? "incremental-git" : "full")
        << f;
    const GraphShape shape = shape_of(home / "inc" / "kg.graph.json");
    const auto node = shape.nodes.find(f);
    ASSERT_NE(node, shape.nodes.end()) << f;
    EXPECT_NE(node->second.find("second text of"), std::string::npos) << f << ": " << node->second;
  }
  for (const auto& f : c.not_read) write_file(repo / f, "second text of " + f + "\n");
  if (!c.not_read.empty()) commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, c.name), "incremental-git");
}

INSTANTIATE_TEST_SUITE_P(BuildCommand, CommittedEdits, ::testing::ValuesIn(pass_inputs()),
                         [](const ::testing::TestParamInfo<PassInputs>& p) { return std::string(p.param.name); });

TEST(BuildCommand, NonAsciiPathsAndGitHubFilesInCommits) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  write_file(repo / "pkg/\xC3\xBC" "ber.py", "def f():\n    return 1\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  // New content under the old file time: only git can see this change.
  const fs::path uber = repo / "pkg/\xC3\xBC" "ber.py";
  struct stat old{};
  ASSERT_EQ(::stat(uber.c_str(), &old), 0);
  write_file(uber, "def g():\n    return 1\n");
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, uber.c_str(), times, 0), 0);
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "non-ASCII path"), "incremental-git");
  EXPECT_TRUE(shape_of(home / "inc" / "kg.graph.json").nodes.contains("pkg/\xC3\xBC" "ber.py:g"));

  write_file(repo / ".github/scripts/tool.py", "import pkg.a\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, ".github file"), "incremental-git");
}

// Names that git quotes in its line form (a backslash, a double quote, a
// tab, a line break, other control characters): their committed edits are
// seen by git, also where the file times cannot tell.
TEST(BuildCommand, CommittedEditsOfNamesGitWouldQuote) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  const std::vector<std::string> names = {"b\\s", "q\"x", "t\tx", "n\nx", "c\x01x", "d\x7fx", "e\x1bx"};
  for (const auto& name : names) write_file(repo / ("odd/" + name + ".py"), "def f():\n    return 1\n");
  write_file(repo / "odd/n\"q\n.md", "See `pkg/a.py`.\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  // New content under the old file time: only git can see these changes.
  const auto rewrite = [](const fs::path& file, const std::string& content) {
    struct stat old{};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    write_file(file, content);
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  for (const auto& name : names) {
    rewrite(repo / ("odd/" + name + ".py"), "def renamed():\n    return 2\n");
    commit_all(repo);
    EXPECT_EQ(expect_patch_equals_full(home, repo, name), "incremental-git");
    EXPECT_TRUE(shape_of(home / "inc" / "kg.graph.json").nodes.contains("odd/" + name + ".py:renamed")) << name;
  }
  rewrite(repo / "odd/n\"q\n.md", "See `pkg/b.py`.\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "document"), "full");
}

TEST(BuildCommand, DeletingAPackageRemovesItsDirectories) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  write_file(repo / "pkg/sub/deep/__init__.py", "");
  write_file(repo / "pkg/sub/deep/x.py", "from pkg.a import helper\n");
  for (int i = 0; i < 8; ++i) write_file(repo / ("lib/m" + std::to_string(i) + ".py"), "import pkg.a\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  git(repo, {"rm", "-rq", "pkg/sub"});
  git(repo, {"commit", "-qm", "drop sub"});
  EXPECT_EQ(expect_patch_equals_full(home, repo, "package deleted"), "incremental-git");
  EXPECT_FALSE(shape_of(home / "inc" / "kg.graph.json").nodes.contains("pkg/sub"));
}

TEST(BuildCommand, EdgesOfOtherLanguagesSurviveAPatch) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  for (int i = 0; i < 8; ++i) write_file(repo / ("lib/m" + std::to_string(i) + ".py"), "x = 1\n");
  write_file(repo / "docs/guide.rst", "See ``pkg.a`` and ``pkg.b.main``.\n");
  write_file(repo / "pkg/a.pyx", "from pkg.b import main\ncimport pkg.a\n");
  write_file(repo / "pkg/a.c", "int helper(void) { return 1; }\n");
  write_file(repo / "run.sh", "python pkg/a.py\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const GraphShape before = shape_of(home / "inc" / "kg.graph.json");
  size_t other_kinds = 0;
  for (const auto& e : before.edges) {
    if (e.find("pkg/a.py") != std::string::npos &&
        (e.find("documents") != std::string::npos || e.find("_impl") != std::string::npos ||
         e.find("shell_invokes") != std::string::npos || e.rfind("pkg/a.pyx ->", 0) == 0)) {
      ++other_kinds;
    }
  }
  // The case is only worth something once the passes of the other languages make such edges.
  if (other_kinds == 0) GTEST_SKIP() << "no edges of other languages in this build";
  write_file(repo / "pkg/a.py", "def helper():\n    return 2\n");
  write_file(repo / "pkg/b.py", "def main():\n    return 0\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "Python files with edges of other passes"), "incremental-git");
}

// The reference layer holds the definitions of every language the build
// reads, the JavaScript and TypeScript callers as their rules resolve them
// (a guess marked as one), and their tests; a change of a file that only
// the layer reads is patched into it.
TEST(BuildCommand, TheLayerHoldsEveryLanguageAndJavaScriptCallers) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  write_file(repo / "web/package.json", R"({"name": "web", "devDependencies": {"jest": "29"}})");
  write_file(repo / "web/src/util.ts", "export function fmt(x: number): string {\n  return String(x);\n}\n");
  write_file(repo / "web/src/app.ts",
             "import { fmt } from './util';\n"
             "export class App {\n"
             "  start() {\n"
             "    this.show(fmt(1));\n"
             "  }\n"
             "  show(s: string) {}\n"
             "}\n"
             "export function poke(x) {\n"
             "  x.parseThing();\n"
             "}\n"
             "class Parser {\n"
             "  parseThing() {}\n"
             "}\n");
  write_file(repo / "web/src/app.test.ts",
             "import { App } from './app';\n"
             "describe('app', () => {\n"
             "  it('starts', () => {\n"
             "    new App().start();\n"
             "  });\n"
             "});\n");
  write_file(repo / "svc/main.go", "package main\n\ntype Server struct{}\n\nfunc (s *Server) Run() {}\n");
  write_file(repo / "core/src/lib.rs", "pub struct S;\nimpl S {\n    pub fn new() -> S { S }\n}\n");
  write_file(repo / "jvm/A.java", "class A {\n  void m() {}\n}\n");
  write_file(repo / "native/w.cpp", "namespace ns {\nclass W {\n  int get() { return 1; }\n};\n}\n");
  write_file(repo / "rb/a.rb", "class A\n  def run\n  end\nend\n");
  write_file(repo / "php/i.php", "<?php\nfunction helper($x) {\n  return $x;\n}\n");
  write_file(repo / "cs/P.cs", "class P {\n  void M() {}\n}\n");
  write_file(repo / "web/node_modules/dep/index.js", "function outside() {}\n");
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto layer = layer_of(home / "inc");
  for (const char* line : {
           "web/src/util.ts:fmt function 1-3 ",
           "web/src/app.ts:App class 2-7 ",
           "web/src/app.ts:App.start -> web/src/util.ts:fmt 0 resolved @4",
           "web/src/app.ts:App.start -> web/src/app.ts:App.show 0 resolved @4 dispatched",
           "web/src/app.ts:poke -> web/src/app.ts:Parser.parseThing 0 guess @9 dispatched",
           "web/src/app.test.ts:app.starts function 3-5 web/src/app.test.ts::app starts",
           "web/src/app.test.ts:app.starts -> web/src/app.ts:App.start 0 resolved @4",
           "web/src/app.test.ts -> web/src/app.ts 2 resolved @0",
           "svc/main.go:Server.Run function 5-5 ",
           "core/src/lib.rs:S.new function 3-3 ",
           "jvm/A.java:A.m function 2-2 ",
           "native/w.cpp:ns.W.get function 3-3 ",
           "rb/a.rb:A.run function 2-3 ",
           "php/i.php:helper function 2-4 ",
           "cs/P.cs:P.M function 2-2 ",
           "pkg/a.py:helper function 1-2 ",
       }) {
    EXPECT_TRUE(layer.contains(line)) << line;
  }
  for (const auto& line : layer) EXPECT_EQ(line.find("node_modules"), std::string::npos) << line;
  // The graph does not read Rust: its change patches the layer alone.
  write_file(repo / "core/src/lib.rs", "pub struct S;\nimpl S {\n    pub fn make() -> S { S }\n}\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "a Rust file"), "incremental-git");
  EXPECT_TRUE(layer_of(home / "inc").contains("core/src/lib.rs:S.make function 3-3 "));
  fs::remove(repo / "rb/a.rb");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "a Ruby file deleted"), "incremental-git");
  // A TypeScript file is read by a pass of the graph too: edited in place,
  // it patches the graph; a new one makes it again.
  write_file(repo / "web/src/util.ts", "export function fmt2(x: number): string {\n  return String(x);\n}\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "a TypeScript file"), "incremental-git");
  write_file(repo / "web/src/more.ts", "export function more(): number {\n  return 1;\n}\n");
  commit_all(repo);
  EXPECT_EQ(expect_patch_equals_full(home, repo, "a TypeScript file added"), "full");
}

TEST(BuildCommand, TwoBuildsAtOnceLeaveAConsistentIndex) {
  TempDir home;
  const auto repo = home / "repo";
  PackageGenerator gen(9);
  gen.create(repo, 40);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  for (int round = 0; round < 3; ++round) {
    gen.edit(repo);
    commit_all(repo);
    std::vector<process::Outcome> results(2);
    std::vector<std::thread> builds;
    for (int i = 0; i < 2; ++i) {
      builds.emplace_back([&, i] { results[i] = build_repo(home, repo, out, i == 0 ? std::vector<std::string>{"--rebuild"} : std::vector<std::string>{}); });
    }
    for (auto& t : builds) t.join();
    for (const auto& r : results) ASSERT_EQ(r.code, 0) << r.err;
    // Every file is whole, and the stored graph is the repository's current graph.
    ASSERT_TRUE(read_json(out / "kg.json").is_object());
    ASSERT_TRUE(read_json(out / "meta.json").is_object());
    auto incr = manifest::parse_incremental_meta(read_file(out / "kg.incr.json"));
    ASSERT_TRUE(incr.ok());
    EXPECT_EQ(incr->git_commit, std::optional<std::string>(std::string(text::trim(git(repo, {"rev-parse", "HEAD"})))));
    ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
    EXPECT_EQ(difference(shape_of(out / "kg.graph.json"), shape_of(home / "full" / "kg.graph.json")), "");
  }
}

// ---- a repository that changes while it is built ----

std::string trimmed_git(const fs::path& repo, const std::vector<std::string>& args) {
  return std::string(text::trim(git(repo, args)));
}

// A directory holding a `git` that is git, except that the first `git diff`
// run while the file `switch` exists switches the repository to `branch`
// once it has its answer, before giving it: HEAD moves after the build
// computed its change set and before it reads the files. Should the build
// ask git for HEAD beside the diff, the switch waits for that answer
// (head_by_git; a build that reads HEAD from git's files asks git nothing).
fs::path git_switching_after_the_diff(const TempDir& home, const std::string& branch, bool head_by_git) {
  const std::string dir = home.path().string();
  const char* path = std::getenv("PATH");
  const fs::path script = home / "bin/git";
  write_file(script, "#!/bin/sh\n"
                     "real() { PATH='" + std::string(path != nullptr ? path : "/usr/bin:/bin") + "' git \"$@\"; }\n"
                     "case \"$1\" in\n"
                     "rev-parse) real \"$@\"; status=$?; : >'" + dir + "/head-read'; exit $status ;;\n"
                     "diff)\n"
                     "  real \"$@\" >'" + dir + "/diff.out'; status=$?\n"
                     "  if [ -e '" + dir + "/switch' ]; then\n"
                     "    rm -f '" + dir + "/switch'\n"
                     + std::string(head_by_git ? "    while [ ! -e '" + dir + "/head-read' ]; do sleep 0.01; done\n" : "") +
                     "    real checkout -q " + branch + " >/dev/null 2>&1\n"
                     "  fi\n"
                     "  cat '" + dir + "/diff.out'; exit $status ;;\n"
                     "esac\n"
                     "real \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script.parent_path();
}

// Branches switched while a build runs (as git hooks' builds see them): the
// build records the commit and branch its change set was computed against,
// read once before any file, in kg.incr.json and meta.json alike, and reads
// no file its own walk did not see; so the next build's change set covers
// whatever the switch changed, whichever branch the repository ends on and
// whether the build patched the graph or built it again, and whether it
// read HEAD from git's files or asked git (as where a variable of git's is
// set). The branch b1 adds pkg/onlyb1.py, an importer of pkg/a.py.
TEST(BuildCommand, ABranchSwitchDuringABuildIsCoveredByTheNextBuild) {
  struct Case {
    const char* name;
    bool b1_rewrites;       // b1 also rewrites a file: too many changes for a patch while the branch switches
    std::string during;     // the mode of the build during which the branch switches
    bool end_on_b1;         // the branch the repository ends on; else main
    bool head_by_git = false;  // HEAD asked of git, not read from its files
  };
  const std::vector<Case> cases = {
      {"patched, back on main", false, "incremental-git", false},
      {"patched, left on b1", false, "incremental-git", true},
      {"built again, back on main", true, "full", false},
      {"built again, left on b1", true, "full", true},
      {"patched, back on main, HEAD asked of git", false, "incremental-git", false, true},
      {"built again, left on b1, HEAD asked of git", true, "full", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const auto repo = home / "repo";
    write_small_repo(repo);
    testenv::init_repo(repo);
    git(repo, {"checkout", "-qb", "b1"});
    write_file(repo / "pkg/onlyb1.py", "from pkg.a import helper\n\ndef only():\n    return helper()\n");
    if (c.b1_rewrites) write_file(repo / "pkg/c.py", "from pkg.a import Base\n\nclass Other(Base):\n    pass\n");
    commit_all(repo);
    const auto out = home / "idx";
    ASSERT_EQ(build_repo(home, repo, out).code, 0);
    git(repo, {"checkout", "-q", "main"});
    const std::string main_head = trimmed_git(repo, {"rev-parse", "HEAD"});

    write_file(home / "switch", "");
    const fs::path bin = git_switching_after_the_diff(home, "b1", c.head_by_git);
    testenv::EnvChanges env{{"PATH", bin.string() + ":" + std::getenv("PATH")}};
    if (c.head_by_git) env.emplace_back("GIT_CONFIG_COUNT", "0");
    const auto during = build_repo(home, repo, out, {}, env);
    ASSERT_EQ(during.code, 0) << during.err;
    ASSERT_FALSE(fs::exists(home / "switch")) << "the build ran no git diff";
    ASSERT_EQ(trimmed_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "b1");
    EXPECT_EQ(read_json(out / "meta.json")["mode"].get<std::string>(), c.during);
    EXPECT_EQ(read_json(out / "meta.json")["git_head"], json::Value(main_head));
    auto incr = manifest::parse_incremental_meta(read_file(out / "kg.incr.json"));
    ASSERT_TRUE(incr.ok());
    EXPECT_EQ(incr->git_commit, std::optional<std::string>(main_head));
    EXPECT_EQ(incr->git_branch, std::optional<std::string>("main"));

    if (!c.end_on_b1) git(repo, {"checkout", "-q", "main"});
    ASSERT_EQ(build_repo(home, repo, out).code, 0);
    ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
    EXPECT_EQ(difference(shape_of(out / "kg.graph.json"), shape_of(home / "full" / "kg.graph.json")), "");
    EXPECT_EQ(read_json(out / "kg.json").contains("pkg/onlyb1.py"), c.end_on_b1);
  }
}

// ---- linked worktrees inside the work tree ----

// The ids of the file nodes of the graph stored in out.
std::set<std::string> graph_files(const fs::path& out) {
  std::set<std::string> files;
  for (const auto& [id, attrs] : shape_of(out / "kg.graph.json").nodes) {
    if (attrs.find("\"type\":\"file\"") != std::string::npos) files.insert(id);
  }
  return files;
}

// Linked worktrees that agents make inside the work tree (.worktrees/<name>,
// .claude/worktrees/<name>) are checkouts of their own, not part of it: no
// build walks into them, full or incremental, seeing changes through git or
// through file times, also when they are made after the first build; each
// has an index of its own, which leaves out the worktrees inside it in
// turn. Other repositories inside the work tree (a nested repository, a
// linked worktree of another repository) are walked as any directory.
TEST(BuildCommand, LinkedWorktreesInsideTheWorkTreeAreNotPartOfIt) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  write_file(repo / "docs/guide.md", "See `pkg/a.py`.\n");
  write_file(repo / "tools/run.sh", "python pkg/b.py\n");
  testenv::init_repo(repo);
  const std::set<std::string> committed = {"docs/guide.md", "pkg/__init__.py", "pkg/a.py", "pkg/b.py",
                                           "pkg/c.py", "tests/test_a.py", "tools/run.sh"};
  write_file(repo / "third/lib/lib.py", "import pkg.a\n");
  testenv::init_repo(repo / "third/lib");
  const auto other = home / "other";
  write_file(other / "mod.py", "def f():\n    return 1\n");
  testenv::init_repo(other);
  git(other, {"worktree", "add", "-q", "-b", "side", (repo / "ext/side").string()});
  std::set<std::string> walked = committed;
  walked.insert({"third/lib/lib.py", "ext/side/mod.py"});

  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);
  EXPECT_EQ(graph_files(out), walked);
  const GraphShape before = shape_of(out / "kg.graph.json");

  git(repo, {"worktree", "add", "-q", "-b", "fix", ".worktrees/fix"});
  git(repo, {"worktree", "add", "-q", "-b", "feat", ".claude/worktrees/feat"});
  write_file(repo / ".worktrees/fix/pkg/a.py", "def helper():\n    return 2\n");
  write_file(repo / ".claude/worktrees/feat/pkg/new.py", "from pkg.a import helper\n");
  write_file(repo / ".claude/worktrees/feat/docs/more.md", "See `pkg/a.py`.\n");
  const auto by_git = build_repo(home, repo, out, {"--verbose"});
  EXPECT_NE(by_git.err.find(" incremental-git (+0 changed) ("), std::string::npos) << by_git.err;
  auto incr = manifest::parse_incremental_meta(read_file(out / "kg.incr.json"));
  ASSERT_TRUE(incr.ok());
  incr->git_commit.reset();  // no commit to compare with: the file times decide
  write_file(out / "kg.incr.json", manifest::serialize_incremental_meta(*incr));
  const auto by_time = build_repo(home, repo, out, {"--verbose"});
  EXPECT_NE(by_time.err.find(" incremental-mtime (+0 changed) ("), std::string::npos) << by_time.err;
  ASSERT_EQ(build_repo(home, repo, out, {"--rebuild"}).code, 0);
  EXPECT_EQ(graph_files(out), walked);
  EXPECT_EQ(difference(shape_of(out / "kg.graph.json"), before), "");

  const auto fix = repo / ".worktrees/fix";
  git(fix, {"worktree", "add", "-q", "-b", "inner", ".worktrees/inner"});
  const fs::path fix_index = fs::path(trimmed_git(fix, {"rev-parse", "--absolute-git-dir"})) / "quorvel-code";
  ASSERT_EQ(build_repo(home, fix, fix_index).code, 0);
  EXPECT_EQ(graph_files(fix_index), committed);
  EXPECT_EQ(graph_files(out), walked);
}

// A worktree removed from git's registry while its directory stays is an
// ordinary directory to git, which tracks the files in it: the build takes
// them in, incrementally and in a rebuild, while a registered worktree
// beside it stays out.
TEST(BuildCommand, ADirectoryLeftByARemovedWorktreeIsPartOfTheWorkTree) {
  TempDir home;
  const auto repo = home / "repo";
  write_small_repo(repo);
  testenv::init_repo(repo);
  const auto out = home / "idx";
  ASSERT_EQ(build_repo(home, repo, out).code, 0);

  git(repo, {"worktree", "add", "-q", "-b", "b1", "wt"});
  git(repo, {"worktree", "add", "-q", "-b", "b2", "kept"});
  fs::remove_all(repo / ".git/worktrees/wt");
  write_file(repo / "wt/u.py", "from pkg.a import helper\n\ndef use():\n    return helper()\n");
  write_file(repo / "kept/k.py", "from pkg.a import helper\n");
  git(repo, {"add", "wt/u.py"});
  git(repo, {"commit", "-q", "-m", "wt"});
  for (const std::string how : {"incremental", "--rebuild"}) {
    const auto built =
        build_repo(home, repo, out, how == "--rebuild" ? std::vector<std::string>{how} : std::vector<std::string>{});
    ASSERT_EQ(built.code, 0) << built.err;
    const std::set<std::string> files = graph_files(out);
    EXPECT_TRUE(files.contains("wt/u.py")) << how;
    EXPECT_FALSE(files.contains("kept/k.py")) << how;
    EXPECT_NE(read_file(out / "kg.json").find("\"wt/u.py\""), std::string::npos) << how;
  }
}

// "resolved again" of the build's profile: how many files of how many.
std::pair<int, int> resolved_again(const std::string& err) {
  const size_t at = err.find(" files resolved again");
  if (at == std::string::npos) return {-1, -1};
  const size_t line = err.rfind(':', at);
  int again = -1;
  int of = -1;
  if (std::sscanf(err.c_str() + line + 1, " %d of %d", &again, &of) != 2) return {-1, -1};
  return {again, of};
}

// Twelve files no other file reads: misc/m<i><ext>, each with what `body`
// makes of its number.
void write_misc(const fs::path& repo, const std::string& ext, const std::function<std::string(const std::string&)>& body) {
  for (int i = 0; i < 12; ++i) write_file(repo / ("misc/m" + std::to_string(i) + ext), body(std::to_string(i)));
}

// A TypeScript library reached through a barrel (`export *`), its users;
// a JavaScript constructor with prototype members and its user; a call
// whose receiver cannot be told, matched by its method name; and files that
// use none of it.
void write_js_ts_repo(const fs::path& repo) {
  write_file(repo / "lib/shapes.ts",
             "export class Square {\n  area(): number { return 4; }\n}\n\n"
             "export class Circle {\n  area(): number { return 3; }\n}\n\n"
             "export function make() {\n  return new Square();\n}\n");
  write_file(repo / "lib/index.ts", "export * from './shapes';\n");
  write_file(repo / "lib/shapes.test.ts",
             "import { make } from './shapes';\n\nit('makes', () => {\n  make();\n});\n");
  write_file(repo / "lib/other.ts", "export function make() {\n  return 0;\n}\n");
  write_file(repo / "app/use.ts", "import { make } from '../lib';\n\nexport function go() {\n  return make();\n}\n");
  write_file(repo / "app/area.ts",
             "import { make } from '../lib';\n\nexport function size(): number {\n  return make().area();\n}\n");
  write_file(repo / "app/guess.js", "function poke(o) {\n  return o.uniqueMethod();\n}\n");
  write_file(repo / "web/thing.js",
             "function Thing() {}\nThing.prototype.run = function () { return 1; };\nmodule.exports = { Thing };\n");
  write_file(repo / "web/user.js",
             "const { Thing } = require('./thing');\nfunction main() {\n  const t = new Thing();\n"
             "  t.run();\n  return t.extra();\n}\nmodule.exports = { main };\n");
  write_misc(repo, ".ts",
             [](const std::string& n) { return "export function m" + n + "(x: number) {\n  return x + " + n + ";\n}\n"; });
}

// An edit committed to a repository, and what the build after it does.
struct Edit {
  std::string what;
  std::function<void()> apply;
  int most_again;      // at most this many files are resolved again
  bool graph_patched;  // the stored graph is patched, not made again
};

// Commits each edit in turn to a repository built once into home/inc, and
// builds it again there: kg.graph.json, kg.json and kg.refs are the full
// rebuild's (home/full), and the layer resolves again at least the changed
// file and at most the edit's bound.
void expect_commits_give_the_full_rebuilds_bytes(const TempDir& home, const fs::path& repo,
                                                 const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    edit.apply();
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "change"});
    const auto inc = build_repo(home, repo, home / "inc", {}, {{"QUORVEL_PROFILE", "1"}});
    ASSERT_EQ(inc.code, 0) << edit.what << ": " << inc.err;
    const auto [again, of] = resolved_again(inc.err);
    EXPECT_GE(again, 1) << edit.what << ": " << inc.err;
    EXPECT_LE(again, edit.most_again) << edit.what << ": " << again << " of " << of;
    const std::string mode = read_file(home / "inc" / "meta.json");
    EXPECT_EQ(mode.find("\"mode\": \"full\"") == std::string::npos, edit.graph_patched) << edit.what << ": " << mode;
    ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
    for (const char* name : {"kg.graph.json", "kg.json", "kg.refs"}) {
      EXPECT_TRUE(read_file(home / "inc" / name) == read_file(home / "full" / name)) << edit.what << ": " << name;
    }
  }
}

// After each commit, kg.graph.json, kg.json and kg.refs are the full
// rebuild's; most edits reach files they do not touch (through an import
// and a barrel, a guessed method name), so resolving again too few of them
// shows.
TEST(BuildCommand, JavaScriptAndTypeScriptAfterACommitAreTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_js_ts_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto shapes = repo / "lib/shapes.ts";
  const std::vector<Edit> edits = {
      {"an export whose return type changes, imported through a barrel",
       [&] { replace_in(shapes, "return new Square();", "return new Circle();"); }, 6, true},
      {"an imported function no longer exported", [&] { replace_in(shapes, "export function make()", "function make()"); },
       6, true},
      {"a barrel that re-exports a name from elsewhere",
       [&] { replace_in(repo / "lib/index.ts", "export *", "export { make } from './other';\nexport *"); }, 4, true},
      {"a method whose name a call elsewhere guessed by",
       [&] { replace_in(shapes, "  area(): number { return 3; }", "  area(): number { return 3; }\n  uniqueMethod() {}"); },
       6, true},
      {"a file nothing reads", [&] { replace_in(repo / "misc/m3.ts", "return x + 3;", "return Math.max(x, 3);"); }, 1,
       true},
      {"a changed file that reads others",
       [&] { replace_in(repo / "web/user.js", "return t.extra();", "return t.run() + 1;"); }, 1, true},
      {"an import moved from the barrel to the file behind it",
       [&] { replace_in(repo / "app/area.ts", "from '../lib';", "from '../lib/shapes';"); }, 1, true},
      {"an import added",
       [&] { replace_in(repo / "app/use.ts", "import { make }", "import { m1 } from '../misc/m1';\nimport { make }"); },
       1, true},
      {"a test file's edit (other files' tested_by edges follow its imports)",
       [&] { replace_in(repo / "lib/shapes.test.ts", "from './shapes'", "from './other'"); }, 1, false},
  };
  expect_commits_give_the_full_rebuilds_bytes(home, repo, edits);
}

// A Go module: a package of a type, its methods in another file, an
// interface it implements and a struct embedding it; its users in another
// package and a test; a call whose receiver cannot be told, matched by its
// method name; and packages that use none of it.
void write_go_repo(const fs::path& repo) {
  write_file(repo / "go.mod", "module example.com/app\n\ngo 1.21\n");
  write_file(repo / "store/db.go",
             "package store\n\ntype DB struct {\n\tc *Cache\n}\n\n"
             "func Open() *DB {\n\treturn &DB{c: &Cache{}}\n}\n\n"
             "func (d *DB) Get(k string) string {\n\treturn d.c.Lookup(k)\n}\n");
  write_file(repo / "store/cache.go",
             "package store\n\ntype Cache struct{}\n\n"
             "func (c *Cache) Lookup(k string) string {\n\treturn k\n}\n");
  write_file(repo / "store/getter.go",
             "package store\n\ntype Getter interface {\n\tGet(k string) string\n}\n\n"
             "type Logged struct {\n\t*DB\n}\n");
  write_file(repo / "api/handler.go",
             "package api\n\nimport \"example.com/app/store\"\n\n"
             "func Handle() string {\n\tdb := store.Open()\n\treturn db.Get(\"x\")\n}\n\n"
             "func Via(g store.Getter) string {\n\treturn g.Get(\"y\")\n}\n\n"
             "func Wrapped(l store.Logged) string {\n\treturn l.Get(\"z\")\n}\n");
  write_file(repo / "api/handler_test.go",
             "package api\n\nimport \"testing\"\n\nfunc TestHandle(t *testing.T) {\n\tHandle()\n}\n");
  write_file(repo / "cmd/main.go",
             "package main\n\nimport \"example.com/app/api\"\n\nfunc main() {\n\tapi.Handle()\n}\n\n"
             "func poke(f func() thing) {\n\tf().Unique()\n}\n");
  write_misc(repo, ".go",
             [](const std::string& n) { return "package misc\n\nfunc M" + n + "(x int) int {\n\treturn x + " + n + "\n}\n"; });
}

TEST(BuildCommand, GoAfterACommitIsTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_go_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto db = repo / "store/db.go";
  const auto cache = repo / "store/cache.go";
  const std::vector<Edit> edits = {
      {"a function body", [&] { replace_in(repo / "misc/m3.go", "return x + 3", "return M2(x) + 3"); }, 1, true},
      {"a function added", [&] { replace_in(cache, "type Cache struct{}", "type Cache struct{}\n\nfunc Fresh() {}"); },
       2, true},
      {"a method on a receiver whose name a call elsewhere guessed by",
       [&] { replace_in(cache, "type Cache struct{}", "type Cache struct{}\n\nfunc (c *Cache) Unique() {}"); }, 3,
       true},
      {"a method renamed, called from another file of its package",
       [&] { replace_in(cache, "Lookup(k string)", "Find(k string)"); }, 3, true},
      {"an interface that its implementations no longer satisfy",
       [&] { replace_in(repo / "store/getter.go", "Get(k string) string\n", "Get(k string) string\n\tPut()\n"); },
       3, true},
      {"a function other packages call removed",
       [&] { replace_in(db, "func Open() *DB {", "func open() *DB {"); }, 4, true},
      {"a method promoted through an embedded field removed",
       [&] { replace_in(db, "func (d *DB) Get(", "func (d *DB) get("); }, 4, true},
      {"a struct's field retyped", [&] { replace_in(db, "\tc *Cache\n", "\tc *DB\n"); }, 4, true},
      {"a file's package renamed",
       [&] { replace_in(repo / "store/getter.go", "package store", "package other"); }, 5, true},
      {"an import added",
       [&] {
         replace_in(repo / "cmd/main.go", "import \"example.com/app/api\"",
                    "import (\n\t\"example.com/app/api\"\n\t\"example.com/app/store\"\n)");
       },
       1, true},
      {"an import dropped", [&] { replace_in(repo / "cmd/main.go", "\t\"example.com/app/store\"\n", ""); }, 1, true},
      {"a test file's edit", [&] { replace_in(repo / "api/handler_test.go", "\tHandle()", "\tVia(nil)"); }, 1, false},
  };
  expect_commits_give_the_full_rebuilds_bytes(home, repo, edits);
}

// C and C++: a C library behind its header and its user; a header whose
// source does not include it; a C++ class tree in a namespace, its header
// and source apart, and its user; a test; a call whose receiver cannot be
// told, matched by its method name.
void write_c_repo(const fs::path& repo) {
  write_file(repo / "c/util.h", "#pragma once\n\nint add(int a, int b);\n");
  write_file(repo / "c/util.c", "#include \"util.h\"\n\nint add(int a, int b) {\n  return a + b;\n}\n");
  write_file(repo / "c/use.c", "#include \"util.h\"\n\nint twice(int x) {\n  return add(x, x);\n}\n");
  write_file(repo / "c/alone.h", "int lone(void);\n");
  write_file(repo / "c/alone.c", "int lone(void) {\n  return 1;\n}\n");
  write_file(repo / "tests/util_test.c", "#include \"../c/util.h\"\n\nint check(void) {\n  return add(1, 2);\n}\n");
  write_file(repo / "lib/shape.hpp",
             "#pragma once\n\nnamespace geo {\n\nclass Shape {\n public:\n  virtual int area();\n};\n\n"
             "class Square : public Shape {\n public:\n  int area() override;\n  int side();\n};\n\n"
             "Square* make();\n\n}  // namespace geo\n");
  write_file(repo / "lib/shape.cpp",
             "#include \"shape.hpp\"\n\nnamespace geo {\n\nint Shape::area() { return 0; }\n\n"
             "int Square::area() { return side() * side(); }\n\nint Square::side() { return 2; }\n\n"
             "Square* make() { return new Square(); }\n\n}  // namespace geo\n");
  write_file(repo / "app/main.cpp",
             "#include \"../lib/shape.hpp\"\n\nint main() {\n  geo::Square* s = geo::make();\n  return s->area();\n}\n");
  write_file(repo / "app/guess.cpp", "int poke(Thing* t) {\n  return t->uniqueMethod();\n}\n");
  write_misc(repo, ".c", [](const std::string& n) { return "int m" + n + "(int x) {\n  return x + " + n + ";\n}\n"; });
}

TEST(BuildCommand, CAndCppAfterACommitAreTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_c_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto shape_h = repo / "lib/shape.hpp";
  const auto shape_c = repo / "lib/shape.cpp";
  const auto util_c = repo / "c/util.c";
  const auto use_c = repo / "c/use.c";
  const std::vector<Edit> edits = {
      {"a function body", [&] { replace_in(repo / "misc/m3.c", "return x + 3;", "return m2(x) + 3;"); }, 1, true},
      {"a function added", [&] { replace_in(util_c, "int add(", "int sub(int a, int b) { return a - b; }\n\nint add("); },
       1, true},
      {"a method defined apart from its class changed",
       [&] { replace_in(shape_c, "return side() * side();", "return side() * area();"); }, 1, true},
      {"a method whose name a call elsewhere guessed by",
       [&] { replace_in(shape_h, "  int side();\n", "  int side();\n  int uniqueMethod();\n"); }, 3, true},
      {"a method removed from a class", [&] { replace_in(shape_h, "  int area() override;\n", ""); }, 3, true},
      {"a function that a header declares renamed where it is defined",
       [&] { replace_in(util_c, "int add(", "int plus("); }, 3, true},
      {"a header that includes another now",
       [&] { replace_in(repo / "c/util.h", "#pragma once\n", "#pragma once\n#include \"../lib/shape.hpp\"\n"); }, 4,
       true},
      {"a source that no longer includes its own header", [&] { replace_in(util_c, "#include \"util.h\"\n", ""); }, 1,
       true},
      {"a header included after the source that it pairs with",
       [&] { replace_in(use_c, "#include \"util.h\"\n", "#include \"util.h\"\n#include \"alone.h\"\n"); }, 1, true},
      {"a base class renamed", [&] { replace_in(shape_h, "class Square : public Shape", "class Square : public Form"); },
       2, true},
      {"a test's edit", [&] { replace_in(repo / "tests/util_test.c", "int check(void)", "int check_sum(void)"); }, 1,
       false},
  };
  expect_commits_give_the_full_rebuilds_bytes(home, repo, edits);
}

// Java: a class tree across packages, a static factory and its user, a
// test, and a call whose receiver cannot be told.
void write_java_repo(const fs::path& repo) {
  write_file(repo / "src/com/ex/Shape.java",
             "package com.ex;\n\npublic class Shape {\n  public int area() {\n    return 0;\n  }\n}\n");
  write_file(repo / "src/com/ex/Square.java",
             "package com.ex;\n\npublic class Square extends Shape {\n  public int area() {\n    return 4;\n  }\n\n"
             "  public static Square make() {\n    return new Square();\n  }\n}\n");
  write_file(repo / "src/com/app/Main.java",
             "package com.app;\n\nimport com.ex.Square;\n\npublic class Main {\n"
             "  public static void main(String[] args) {\n    Square s = Square.make();\n    s.area();\n  }\n}\n");
  write_file(repo / "src/com/app/Guess.java",
             "package com.app;\n\nclass Guess {\n  void poke() {\n    thing().uniqueMethod();\n  }\n}\n");
  write_file(repo / "test/com/ex/SquareTest.java",
             "package com.ex;\n\nimport org.junit.Test;\n\npublic class SquareTest {\n  @Test\n"
             "  public void area() {\n    new Square().area();\n  }\n}\n");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    write_file(repo / ("src/misc/M" + n + ".java"),
               "package misc;\n\npublic class M" + n + " {\n  public int m(int x) {\n    return x + " + n + ";\n  }\n}\n");
  }
}

TEST(BuildCommand, JavaAfterACommitIsTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_java_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto shape = repo / "src/com/ex/Shape.java";
  const auto square = repo / "src/com/ex/Square.java";
  const std::vector<Edit> edits = {
      {"a method body", [&] { replace_in(repo / "src/misc/M3.java", "return x + 3;", "return Math.max(x, 3);"); }, 1, true},
      {"a method added whose name a call elsewhere guessed by",
       [&] { replace_in(square, "  public static Square make()", "  public void uniqueMethod() {}\n\n  public static Square make()"); },
       4, true},
      {"a superclass's method renamed", [&] { replace_in(shape, "public int area()", "public int size()"); }, 5, true},
      {"a class's superclass dropped", [&] { replace_in(square, " extends Shape", ""); }, 4, true},
      {"a static factory removed",
       [&] { replace_in(square, "  public static Square make() {\n    return new Square();\n  }\n", ""); }, 4, true},
      {"a test's edit", [&] { replace_in(repo / "test/com/ex/SquareTest.java", "new Square().area();", "Square.make();"); },
       1, true},
  };
  expect_commits_give_the_full_rebuilds_bytes(home, repo, edits);
}

// Rust: a crate's module tree, a trait and a type implementing it, an
// impl block of the type in another file, its users, an integration test,
// and a call whose receiver cannot be told.
void write_rust_repo(const fs::path& repo) {
  write_file(repo / "shop/src/lib.rs", "pub mod shapes;\npub mod extra;\npub mod util;\n");
  write_file(repo / "shop/src/shapes.rs",
             "pub trait Area {\n    fn area(&self) -> i32;\n}\n\npub struct Square;\n\n"
             "impl Area for Square {\n    fn area(&self) -> i32 {\n        4\n    }\n}\n\n"
             "pub fn make() -> Square {\n    Square\n}\n");
  write_file(repo / "shop/src/extra.rs",
             "use crate::shapes::Square;\n\nimpl Square {\n    pub fn side(&self) -> i32 {\n        2\n    }\n}\n");
  write_file(repo / "shop/src/util.rs",
             "use crate::shapes::{make, Area};\n\npub fn total() -> i32 {\n    let s = make();\n"
             "    s.area() + s.side()\n}\n\npub fn poke(v: Vec<u8>) {\n    v.iter().unique_method();\n}\n");
  write_file(repo / "shop/tests/it.rs", "#[test]\nfn it_totals() {\n    shop::util::total();\n}\n");
  write_misc(repo / "shop/src", ".rs", [](const std::string& n) {
    return "pub fn m" + n + "(x: i32) -> i32 {\n    x + " + n + "\n}\n";
  });
}

TEST(BuildCommand, RustAfterACommitIsTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_rust_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  const auto shapes = repo / "shop/src/shapes.rs";
  const auto extra = repo / "shop/src/extra.rs";
  const std::vector<Edit> edits = {
      {"a function body", [&] { replace_in(repo / "shop/src/misc/m3.rs", "x + 3", "super::m2::m2(x) + 3"); }, 1, true},
      {"a method of an impl block in another file renamed", [&] { replace_in(extra, "fn side(", "fn edge("); }, 3, true},
      {"a method whose name a call elsewhere guessed by",
       [&] { replace_in(extra, "    pub fn edge(", "    pub fn unique_method(&self) {}\n\n    pub fn edge("); }, 3, true},
      {"a trait's method added", [&] { replace_in(shapes, "    fn area(&self) -> i32;\n", "    fn area(&self) -> i32;\n    fn name(&self) {}\n"); },
       4, true},
      {"a type an impl block elsewhere names renamed",
       [&] { replace_in(shapes, "pub struct Square;", "pub struct Tile;"); }, 17, true},
      {"a test's edit", [&] { replace_in(repo / "shop/tests/it.rs", "shop::util::total();", "shop::shapes::make();"); },
       1, true},
  };
  expect_commits_give_the_full_rebuilds_bytes(home, repo, edits);
}

}  // namespace
