// enable, auto-enable and disable run as a user runs them: the real
// program in a temporary home, against fresh git repositories, with real git
// operations firing the hooks they install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::RunSpec;
using testenv::TempDir;

// The closing line that a hooked `enable` prints last on standard error; tests append it to the
// stderr they expect after the hook and build lines.
constexpr std::string_view kCompletionNote =
    "quorvel-code: enable complete (repo-scope). User/global hooks: run `quorvel-code install` once per user to drop "
    "the SessionStart hook + workload-topology skill into ~/.claude/ and ~/.codex/.\n";

// Each test gets a fresh TempDir holding an empty home directory and a small two-file Python
// repository under "repo"; the helpers run the program or git there with an isolated environment,
// so nothing reaches the real user's files.
class RepoSetup : public ::testing::Test {
 protected:
  // The two files are written before init_repo, so the repository starts with them; core.py
  // imports util and calls needle, which the lookup tests search for.
  void SetUp() override {
    // Tests write user files below tmp/home and later compare its contents, so the directory has
    // to exist first.
    fs::create_directories(tmp / "home");
    testenv::write_file(repo / "app/core.py", "import util\ndef run():\n    return util.needle()\n");
    testenv::write_file(repo / "app/util.py", "def needle():\n    return 1\n");
    testenv::init_repo(repo);
  }

  // Builds on isolated_env: it skips daemon warm-up, migrations and telemetry, sets a non-empty
  // access token so the login check passes, and unsets QUORVEL_HOOK_BLOCKING. Entries in extra
  // replace earlier ones of the same name.
  testenv::EnvChanges env(testenv::EnvChanges extra = {}) const {
    auto e = testenv::isolated_env(tmp.path());
    e.insert(e.end(), {{"QUORVEL_SKIP_DAEMON_WARM", "1"},
                       {"QUORVEL_SKIP_MIGRATIONS", "1"},
                       {"QUORVEL_TELEMETRY_DISABLED", "1"},
                       {"QUORVEL_ACCESS_TOKEN", "x"},
                       {"QUORVEL_HOOK_BLOCKING", std::nullopt}});
    // Erase, then append: each name ends up once, with the last value. For example,
    // {"QUORVEL_ACCESS_TOKEN", nullopt} removes the "x" entry and leaves one entry that unsets the
    // token, not two that conflict.
    for (auto& change : extra) {
      std::erase_if(e, [&](const auto& old) { return old.first == change.first; });
      e.push_back(std::move(change));
    }
    return e;
  }

  // Runs the CLI with no standard input, in the repository unless a non-empty cwd is given; extra
  // goes through env(), so it overrides the fixture's defaults.
  process::Outcome run(std::vector<std::string> args, testenv::EnvChanges extra = {}, std::string cwd = "") const {
    return testenv::run_cli(RunSpec{std::move(args), env(std::move(extra)), std::nullopt,
                                    cwd.empty() ? repo.string() : cwd});
  }
  // Puts the subcommand first, so the args hold only the options under test.
  process::Outcome enable(std::vector<std::string> args, testenv::EnvChanges extra = {}, std::string cwd = "") const {
    args.insert(args.begin(), "enable");
    return run(std::move(args), std::move(extra), std::move(cwd));
  }

  // A git command as the user types it, with the hooks' switches set.
  std::string git(const std::vector<std::string>& args, const std::string& input = "",
                  const fs::path& dir = {}) const {
    // The -c identity pairs let commits succeed in the isolated home, which has no git config.
    std::vector<std::string> argv{"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions opts;
    opts.cwd = dir.empty() ? repo.string() : dir.string();
    // With blocking set, the installed hooks rebuild in the foreground, so the index is current
    // when git returns and indexed_head() can be checked right away.
    opts.env = env({{"QUORVEL_HOOK_BLOCKING", "1"}});
    // PATH is added from the test's own environment, so git, sh and the tools the hooks call can
    // be found.
    opts.env.emplace_back("PATH", std::string(std::getenv("PATH")));
    if (!input.empty()) opts.input = input;
    auto r = process::run(argv, opts);
    // A failed git command is a non-fatal failure that names the subcommand and shows stderr or
    // the spawn error chain. It then returns "", so later checks still run and report.
    EXPECT_TRUE(r && r->success()) << args[0] << ": " << (r ? r->err : r.error().chain());
    return r ? r->out + r->err : "";
  }

  // Trailing whitespace is trimmed so the commit id compares equal to the git_head string in
  // meta.json.
  std::string head(const fs::path& dir = {}) const {
    return std::string(text_trim(testenv::git(dir.empty() ? repo : dir, {"rev-parse", "HEAD"})));
  }
  // Strips only newlines and spaces at the end; leading characters are kept.
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  // Reads the commit that the last build recorded. The default is the main work tree's index, and
  // worktree tests pass their own index directory. A missing or unparsable file, or a git_head
  // that is absent or not a string, gives a marker string, so a comparison with head() fails
  // readably instead of throwing.
  std::string indexed_head(const fs::path& index_dir = {}) const {
    const fs::path dir = index_dir.empty() ? repo / ".git/quorvel-code" : index_dir;
    auto doc = json::parse(testenv::read_file(dir / "meta.json"));
    if (!doc) return "(no meta.json)";
    const auto h = doc->root.find("git_head");
    return h != doc->root.end() && h->is_string() ? h->get<std::string>() : "(no git_head)";
  }

  // What every lookup road prints for a search hit in app/util.py, run in dir.
  std::vector<std::pair<std::string, std::string>> roads_for_util(const fs::path& dir) const {
    // Pairs of road name and stdout, kept in the order lookup_roads gives, so callers can report
    // which road lacked or showed a line.
    std::vector<std::pair<std::string, std::string>> out;
    // Each road is a different way the program can be asked about a hit on "def needle():" in
    // app/util.py; some carry standard input, such as a hook payload.
    for (const auto& road : testenv::lookup_roads(dir, "app/util.py", "def needle():")) {
      // Every road runs with the default environment and in dir, so which index it reads depends
      // only on dir.
      const auto r = testenv::run_cli(RunSpec{road.args, env(), road.input, dir.string()});
      EXPECT_EQ(r.code, 0) << road.name;
      out.emplace_back(road.name, r.out);
    }
    return out;
  }

  // Detects the installed hooks by the marker line in post-merge; a user's own hook has no such
  // line.
  bool git_hooks_installed() const {
    return testenv::read_file(repo / ".git/hooks/post-merge").find("# quorvel-code-hook v1") != std::string::npos;
  }

  // tmp is declared before repo because repo is initialised from it, and members are initialised
  // in declaration order.
  TempDir tmp;
  fs::path repo = tmp / "repo";
};

// Each refusal must give the exact exit code and stderr, print nothing on stdout, and leave no
// hook and no registry state. The case order also fixes the precedence of the checks: login (1),
// then repository search (2), then option checks (1).
TEST_F(RepoSetup, EnableRefusalsTable) {
  struct Case {
    std::vector<std::string> args;
    testenv::EnvChanges env;
    std::string cwd;  // "" for the repository
    // 1 for login and argument errors, 2 for "not inside a git repository".
    int code;
    std::string err;
  };
  // Expected both when the token is unset and when it holds only whitespace.
  const std::string login = "quorvel-code: `enable` requires you to be logged in.\n  Run: quorvel login\n";
  fs::create_directories(tmp / "outside");
  const std::string outside = (tmp / "outside").string();
  // All cases run in the same fixture, so the checks after each run also show that no earlier
  // refusal left files for a later one to find.
  const Case cases[] = {
      {{}, {{"QUORVEL_ACCESS_TOKEN", std::nullopt}}, "", 1, login},
      {{}, {{"QUORVEL_ACCESS_TOKEN", " \t "}}, "", 1, login},
      // The login test comes before the repository search.
      {{}, {{"QUORVEL_ACCESS_TOKEN", std::nullopt}}, outside, 1, login},
      {{}, {}, outside, 2,
       "quorvel-code: not inside a git repository: " + outside + "\n  'enable' must be run from inside a git repo.\n"},
      {{"--claude-scope", "global"}, {}, "", 1,
       "quorvel-code enable: invalid --claude-scope: global (expected user|project|local|none)\n"},
      {{"--codex-scope=local"}, {}, "", 1,
       "quorvel-code enable: invalid --codex-scope: local (expected user|project|none)\n"},
      {{"--help"}, {}, "", 1, "quorvel-code enable: unknown arg: --help\n"},
      // The scope checks come after the repository search.
      {{"--claude-scope", "global"}, {}, outside, 2,
       "quorvel-code: not inside a git repository: " + outside + "\n  'enable' must be run from inside a git repo.\n"},
  };
  // The first argument, when there is one, labels a failed case.
  for (const auto& c : cases) {
    const auto r = enable(c.args, c.env, c.cwd);
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A refusal must not have begun installing hooks or registering the repository.
    EXPECT_FALSE(fs::exists(repo / ".git/hooks/post-merge"));
    EXPECT_FALSE(fs::exists(tmp / "cache/state.json"));
  }
}

// Covers the option spellings, then a second enable in the same repository.
TEST_F(RepoSetup, EnableOptionForms) {
  // A subdirectory, so that --cwd must be resolved up to the repository root; the hooks are
  // expected in repo/.git/hooks.
  fs::create_directories(repo / "app/sub");
  const std::string hooks = (repo / ".git/hooks").string();
  const std::string warning =
      "quorvel-code: warning: --claude-scope=user no longer affects `enable` \xE2\x80\x94 agent hooks are installed "
      "at user scope by `quorvel-code install` instead. Run `quorvel-code install --target claude` once per user; "
      "`enable` only sets up per-repo git hooks + initial index build.\n";
  // --cwd=, then a later --cwd wins; an empty scope is no scope; "none" is silent.
  auto r = enable({"--cwd=/nowhere", "--cwd", (repo / "app/sub").string(), "--claude-scope=user", "--codex-scope=",
                "--codex-scope", "none", "--skip-initial-build"},
               {}, tmp.path().string());
  // The process runs in tmp, outside the repository, so only the last --cwd can locate it; the
  // earlier --cwd=/nowhere is ignored and is not reported.
  EXPECT_EQ(r.code, 0);
  // Order on stderr: the user-scope warning, the three hooks, registration, then the skip message.
  // The empty --codex-scope= and the "none" value produce no output.
  EXPECT_EQ(r.err, warning + "quorvel-code: installing git hooks in " + hooks +
                       "\n  post-merge: installed\n  post-checkout: installed\n  post-rewrite: installed\n"
                       "quorvel-code: registered " + repo.string() + " in retrieval registry\n"
                       "quorvel-code: skipping initial build (will run on next post-merge hook).\n" +
                       std::string(kCompletionNote));
  // With the build skipped, no index directory is created.
  EXPECT_FALSE(fs::exists(repo / ".git/quorvel-code"));

  // A second enable refreshes the hooks, registers nothing, builds.
  r = enable({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "quorvel-code: installing git hooks in " + hooks +
                       "\n  post-merge: already-installed (refreshed)\n  post-checkout: already-installed (refreshed)\n"
                       "  post-rewrite: already-installed (refreshed)\nquorvel-code: running initial build...\n" +
                       std::string(kCompletionNote));
  // The build writes its graph under .git, so it stays out of the work tree.
  EXPECT_TRUE(fs::exists(repo / ".git/quorvel-code/kg.json"));
  // The registry is pretty-printed with one entry. schemaVersion stays 0 because the fixture skips
  // migrations; FirstRunMigratesTheMachine shows it reaching 8.
  EXPECT_EQ(testenv::read_file(tmp / "cache/state.json"),
            "{\n  \"schemaVersion\": 0,\n  \"enabledRepos\": [\n    \"" + repo.string() + "\"\n  ]\n}\n");
}

// git checkout -b, git merge --no-ff and git commit --amend rebuild the index
// (in the foreground with QUORVEL_HOOK_BLOCKING=1) and then run the user's
// own hooks with git's arguments and standard input.
TEST_F(RepoSetup, GitOperationsRefreshTheIndexAndChainUserHooks) {
  // All three user hooks append to this one log, so its final content shows the order and
  // arguments of every call.
  const fs::path log = tmp / "user-hooks.log";
  for (const char* name : {"post-merge", "post-checkout", "post-rewrite"}) {
    // Each hook logs its own name, git's arguments and its standard input on one line.
    testenv::write_file(repo / ".git/hooks" / name, std::string("#!/bin/sh\nprintf '") + name +
                                                        " %s stdin=%s\\n' \"$*\" \"$(cat)\" >>'" + log.string() + "'\n");
    // git runs only executable hooks, so without owner execute the chaining could not be observed.
    fs::permissions(repo / ".git/hooks" / name, fs::perms::owner_all);
  }
  // Hooks that already exist must be chained: each is moved to a .quorvel-previous file and called
  // from the new hook.
  const auto r = enable({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("  post-merge: chained-existing (chained existing \xE2\x86\x92 post-merge.quorvel-previous)\n"),
            std::string::npos)
      << r.err;
  // The initial build records the current HEAD.
  EXPECT_EQ(indexed_head(), head());

  testenv::write_file(repo / "app/more.py", "import core\n");
  git({"add", "-A"});
  git({"commit", "-qm", "more"});
  const std::string c1 = head();
  EXPECT_NE(indexed_head(), c1);  // a commit fires none of the hooks
  // Creating a branch fires post-checkout. HEAD does not move, yet the index is rebuilt and still
  // records c1.
  git({"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(indexed_head(), c1);

  testenv::write_file(repo / "app/feature.py", "from app import util\n");
  git({"add", "-A"});
  git({"commit", "-qm", "feature"});
  const std::string f = head();
  // Back on main, which is still at c1, so the index records c1 even though feature's commit f was
  // checked out before.
  git({"checkout", "-q", "main"});
  EXPECT_EQ(indexed_head(), c1);
  // --no-ff forces a real merge commit, so post-merge fires and the rebuilt index includes the
  // file from feature.
  git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  const std::string merged = head();
  EXPECT_EQ(indexed_head(), merged);
  EXPECT_NE(testenv::read_file(repo / ".git/quorvel-code/kg.json").find("app/feature.py"), std::string::npos);

  // An amend fires post-rewrite, not post-merge or post-checkout, and the index moves to the new
  // commit.
  git({"commit", "-q", "--amend", "-m", "amended merge"});
  const std::string amended = head();
  EXPECT_EQ(indexed_head(), amended);

  // A file checkout chains the user's hook but rebuilds nothing.
  testenv::write_file(repo / "app/util.py", "changed\n");
  // A path checkout fires post-checkout with a flag of 0; the hook sees that it is not a branch
  // change and does not rebuild.
  git({"checkout", "--", "app/util.py"});

  EXPECT_EQ(indexed_head(), amended);
  // post-checkout gets the old HEAD, the new HEAD and a flag (1 for a branch checkout, 0 for a
  // file checkout), with empty stdin. post-merge gets 0 (not a squash). post-rewrite gets "amend"
  // and reads "old new" pairs on stdin, here merged and amended.
  EXPECT_EQ(testenv::read_file(log), "post-checkout " + c1 + " " + c1 + " 1 stdin=\n" +  //
                                         "post-checkout " + f + " " + c1 + " 1 stdin=\n" +   //
                                         "post-merge 0 stdin=\n" +                           //
                                         "post-rewrite amend stdin=" + merged + " " + amended + "\n" +
                                         "post-checkout " + amended + " " + amended + " 0 stdin=\n");
}

// A program path full of shell syntax is run as one word: nothing in it is
// executed, and the rebuild gets its arguments.
TEST_F(RepoSetup, HookScriptsRunTheProgramPathAsOneWord) {
  // Shell syntax in the directory name: a quote, $(...), backticks and double quotes. If the hook
  // script put this path into shell code without quoting it as one word, touch would run and leave
  // pwned or pwned2 behind.
  const fs::path weird = tmp / "it's $(touch pwned) `touch pwned2` \"q\"";
  const fs::path program = weird / "quorvel-code";
  testenv::write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\" >>'" + (tmp / "calls.log").string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  // --cli-bin makes the hooks call this program. The initial build is skipped so that the log
  // holds only the hook's call.
  const auto r = enable({"--cli-bin", program.string(), "--skip-initial-build"});
  ASSERT_EQ(r.code, 0) << r.err;
  git({"checkout", "-q", "-b", "other"});
  // Exactly one build call with four intact arguments; a split or re-expanded path would change
  // the fields.
  EXPECT_EQ(testenv::read_file(tmp / "calls.log"), "build|--repo-path|" + repo.string() + "|--out-dir|" +
                                                        (repo / ".git/quorvel-code").string() + "|--quiet|");
  // Checks every directory where a stray touch could have run.
  for (const auto& dir : {repo, tmp.path(), weird}) {
    EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
    EXPECT_FALSE(fs::exists(dir / "pwned2")) << dir;
  }
}

// A hooks directory that another tool manages is left to it: enable says
// plainly that it installed no hooks and which line those hooks must run,
// registers the repository and builds the first index even when asked to
// skip it, as no hook of its own will. The line it gives builds the index.
TEST_F(RepoSetup, HooksPathOfAHookManagerGetsNoHooksButAFirstIndex) {
  // A relative core.hooksPath; git resolves it against the work tree, giving repo/.husky/_.
  testenv::git(repo, {"config", "core.hooksPath", ".husky/_"});
  const fs::path program = fs::canonical(testenv::bin_path());
  // The program path is single-quoted, and the repository and index paths are left for git to
  // compute when the hook runs, so the same line works in any repository. The build runs in the
  // background with all streams detached, so the hook does not wait for it.
  const std::string line = "'" + program.string() +
                           "' build --repo-path \"$(git rev-parse --show-toplevel)\" --out-dir \"$(git rev-parse "
                           "--absolute-git-dir)/quorvel-code\" --quiet </dev/null >/dev/null 2>&1 &";
  const std::string hooks = (repo / ".husky/_").string();
  const std::string not_installed =
      "quorvel-code: git hooks not installed: git runs this repository's hooks from " + hooks +
      " (core.hooksPath), which is not quorvel-code's to write.\n"
      "  To keep the index current, add this line to the post-merge, post-checkout and post-rewrite hooks there:\n"
      "    " + line + "\n";
  const std::string finished =
      "quorvel-code: enable finished without git hooks (repo-scope): the index is built, but it will not follow "
      "merges, checkouts and rewrites until those hooks run the line above. User/global hooks: run `quorvel-code "
      "install` once per user to drop the SessionStart hook + workload-topology skill into ~/.claude/ and "
      "~/.codex/.\n";
  // The skip is asked for, but the first build still runs because none of enable's own hooks
  // exists to run it later.
  const auto r = enable({"--skip-initial-build", "--cli-bin", program.string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, not_installed + "quorvel-code: registered " + repo.string() + " in retrieval registry\n" +
                       "quorvel-code: running initial build anyway (no git hook will run it)...\n" + finished);
  // That first build recorded the current HEAD.
  EXPECT_EQ(indexed_head(), head());
  // The hook manager's directory is neither created nor written.
  EXPECT_FALSE(fs::exists(repo / ".husky"));
  // Nor are hooks put in the default directory, which git ignores while core.hooksPath is set.
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/post-merge"));

  testenv::write_file(repo / "app/more.py", "import util\n");
  git({"add", "-A"});
  git({"commit", "-qm", "more"});
  process::RunOptions opts;
  opts.cwd = repo.string();
  opts.env = env();
  opts.env.emplace_back("PATH", std::string(std::getenv("PATH")));
  // The line ends with '&', so the build runs in the background; the trailing wait holds bash
  // until it finishes, so the index can be checked right after.
  const auto ran = process::run({"bash", "-c", line + "\nwait"}, opts);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().chain());
  // Run as printed, the line rebuilds the index for the new commit.
  EXPECT_EQ(indexed_head(), head());
}

// enable in a linked worktree on another branch builds the worktree's own
// index, and every lookup road there reads it, while the main work tree
// keeps its own; before, the roads fall back on the main one's. The git
// hooks, run in the worktree, keep its own index current.
TEST_F(RepoSetup, LinkedWorktreeHasAnIndexOfItsOwn) {
  testenv::write_file(repo / "app/__init__.py", "");
  testenv::write_file(repo / "app/core.py", "from app.util import needle\n\ndef run():\n    return needle()\n");
  git({"add", "-A"});
  git({"commit", "-qm", "package"});
  const fs::path linked = tmp / "linked";
  // A linked worktree outside the repository on its own branch. Its files change below, so its
  // callers differ from the main tree's.
  git({"worktree", "add", "-q", "-b", "feature", linked.string()});
  testenv::write_file(linked / "app/core.py", "def run():\n    return 0\n");
  testenv::write_file(linked / "app/extra.py", "from app.util import needle\n\ndef extra():\n    return needle()\n");
  git({"add", "-A"}, "", linked);
  git({"commit", "-qm", "extra"}, "", linked);

  // Only the main work tree is enabled at this point.
  ASSERT_EQ(enable({}).code, 0);
  const std::string main_callers = "Callers: run @ app/core.py [0.9]";
  const std::string feature_callers = "Callers: extra @ app/extra.py [0.9]";
  // With no index of its own yet, every road in the linked worktree reports the main tree's caller
  // of needle.
  for (const auto& [road, out] : roads_for_util(linked)) {
    EXPECT_NE(out.find(main_callers), std::string::npos) << "before: " << road << ": " << out;
  }

  // Enabling in the worktree installs into the shared repo/.git/hooks, because worktrees share one
  // hooks directory. Its index goes under the worktree's own git directory.
  const auto r = enable({}, {}, linked.string());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("quorvel-code: installing git hooks in " + (repo / ".git/hooks").string() + "\n"),
            std::string::npos)
      << r.err;
  const fs::path own_index = repo / ".git/worktrees/linked/quorvel-code";
  EXPECT_EQ(indexed_head(own_index), head(linked));
  // The worktree's roads now show only its own caller, extra, and never the main tree's run.
  for (const auto& [road, out] : roads_for_util(linked)) {
    EXPECT_NE(out.find(feature_callers), std::string::npos) << road << ": " << out;
    EXPECT_EQ(out.find(main_callers), std::string::npos) << road << ": " << out;
  }
  // The main tree's roads still read the main index.
  for (const auto& [road, out] : roads_for_util(repo)) {
    EXPECT_NE(out.find(main_callers), std::string::npos) << "main: " << road << ": " << out;
  }

  // Kept to show that hook runs in the worktree leave the main index alone.
  const std::string main_head = indexed_head();
  testenv::write_file(linked / "app/extra.py", "from app.util import needle\n\ndef more():\n    return needle()\n");
  git({"commit", "-qam", "more"}, "", linked);
  // The shared post-checkout hook, run in the worktree, rebuilds that worktree's index only.
  git({"checkout", "-q", "-b", "other"}, "", linked);
  EXPECT_EQ(indexed_head(own_index), head(linked));
  EXPECT_EQ(indexed_head(), main_head);
  for (const auto& [road, out] : roads_for_util(linked)) {
    EXPECT_NE(out.find("Callers: more @ app/extra.py [0.9]"), std::string::npos) << road << ": " << out;
  }
}

// Worktrees that agents make inside the repository stay out of its index:
// every lookup road in the main work tree names its own files only, also
// after a worktree made later and a rebuild by the git hooks; enabled in
// such a worktree, it has an index of its own, of its own files.
TEST_F(RepoSetup, WorktreesInsideTheRepositoryStayOutOfItsIndex) {
  testenv::write_file(repo / "app/__init__.py", "");
  testenv::write_file(repo / "app/core.py", "from app.util import needle\n\ndef run():\n    return needle()\n");
  git({"add", "-A"});
  git({"commit", "-qm", "package"});
  // This worktree's files lie inside the main work tree, under .worktrees/fix, so a plain walk of
  // the tree would index them twice.
  git({"worktree", "add", "-q", "-b", "fix", ".worktrees/fix"});
  const std::string callers = "Callers: run @ app/core.py [0.9]";
  // Every road must show the real caller and no path containing "worktrees/". That one check
  // covers both .worktrees/ and .claude/worktrees/.
  const auto expect_own_files = [&](const fs::path& dir, const std::string& when) {
    for (const auto& [road, out] : roads_for_util(dir)) {
      EXPECT_NE(out.find(callers), std::string::npos) << when << ": " << road << ": " << out;
      EXPECT_EQ(out.find("worktrees/"), std::string::npos) << when << ": " << road << ": " << out;
    }
  };

  ASSERT_EQ(enable({}).code, 0);
  expect_own_files(repo, "after enable");
  // A second nested worktree added after enable, then a branch checkout, so the hook's rebuild has
  // to skip both nested worktrees as well.
  git({"worktree", "add", "-q", "-b", "feat", ".claude/worktrees/feat"});
  git({"checkout", "-q", "-b", "other"});
  EXPECT_EQ(indexed_head(), head());
  expect_own_files(repo, "after a worktree made later");

  const fs::path fix = repo / ".worktrees/fix";
  // Enabled inside the nested worktree, it gets its own index under .git/worktrees/fix, built from
  // its own checkout.
  ASSERT_EQ(enable({}, {}, fix.string()).code, 0);
  EXPECT_EQ(indexed_head(repo / ".git/worktrees/fix/quorvel-code"), head(fix));
  expect_own_files(fix, "in the worktree");
}

// What identifies one write of a file: a rewrite through a temporary file
// changes the inode, one in place the modification time.
struct Stamp {
  // A replace through a temporary file gives a new inode; an in-place write changes the
  // modification time to the nanosecond.
  ino_t inode = 0;
  long sec = 0;
  long nsec = 0;
  // The defaulted comparison checks all three fields, so either kind of write makes two stamps
  // differ.
  bool operator==(const Stamp&) const = default;
};

// lstat reads a symlink's own stamp, not its target's. A missing path is a non-fatal failure and
// keeps an all-zero stamp.
std::map<fs::path, Stamp> stamps(const std::vector<fs::path>& paths) {
  std::map<fs::path, Stamp> out;
  for (const auto& p : paths) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    out[p] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(RepoSetup, AutoEnableDoesItsWorkOnceAndSecondRunsWriteNothing) {
  const fs::path home = tmp / "home";
  // From a subdirectory, with an unknown option that auto-enable ignores; enable and disable
  // reject the same kind of option.
  auto r = run({"auto-enable", "--cwd", (repo / "app").string(), "--unknown"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorvel-code: auto-enabled " + repo.string() + "\n");
  EXPECT_TRUE(fs::exists(repo / ".git/quorvel-code"));
  // auto-enable also writes a SessionStart envelope as one JSON line, plus the user-scope Claude
  // and Codex settings.
  const std::string envelope = testenv::read_file(tmp / "cache/session-priming.json");
  EXPECT_TRUE(envelope.starts_with(R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"))
      << envelope;
  EXPECT_TRUE(envelope.ends_with("}}\n"));
  EXPECT_NE(testenv::read_file(home / ".claude/settings.json").find("claude-hook"), std::string::npos);
  EXPECT_NE(testenv::read_file(home / ".codex/config.toml").find("quorvel-code-priming v1"), std::string::npos);

  // Every file the first auto-enable wrote; later runs must rewrite none of them.
  const std::vector<fs::path> written = {tmp / "cache/state.json",        tmp / "cache/session-priming.json",
                                         home / ".claude/settings.json",  home / ".codex/config.toml",
                                         repo / ".git/hooks/post-merge",  repo / ".git/hooks/post-checkout",
                                         repo / ".git/hooks/post-rewrite"};
  const auto before = stamps(written);
  // Nothing left to do, so it prints nothing.
  r = run({"auto-enable"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  // An explicit enable afterwards does not register the repository again.
  r = enable({"--skip-initial-build"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("registered"), std::string::npos);
  // Equal stamps mean no file was replaced or rewritten in place, not just that the content is the
  // same.
  EXPECT_EQ(stamps(written), before);

  // Outside a repository: nothing, and no failure.
  fs::create_directories(tmp / "outside");
  // Outside a repository, auto-enable does nothing and still succeeds.
  r = run({"auto-enable"}, {}, (tmp / "outside").string());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(RepoSetup, DisablePutsBackWhatWasThere) {
  const std::string user_hook = "#!/bin/sh\necho mine\n";
  // The user's own post-merge hook, mode 0600 and not executable. disable must restore both its
  // bytes and its mode.
  testenv::write_file(repo / ".git/hooks/post-merge", user_hook);
  fs::permissions(repo / ".git/hooks/post-merge", fs::perms::owner_read | fs::perms::owner_write);
  // A project settings file where one matcher group holds both a claude-hook command and the
  // user's my-linter. Removal must take out only the former.
  const std::string ours_and_theirs =
      R"({"hooks":{"PostToolUse":[{"matcher":"Grep|Bash","hooks":[{"type":"command","command":"'/x/quorvel-code' claude-hook","timeout":30},{"type":"command","command":"my-linter","timeout":5}]}]},"model":"m"})";
  testenv::write_file(repo / ".claude/settings.json", ours_and_theirs);
  // The local settings file must come through byte for byte.
  testenv::write_file(repo / ".claude/settings.local.json", R"({"model":"local"})");

  ASSERT_EQ(enable({"--skip-initial-build"}).code, 0);
  fs::create_directories(repo / "app/sub");
  // Run from a subdirectory; the repository is found from --cwd.
  const auto r = run({"disable", "--cwd=" + (repo / "app/sub").string()});
  EXPECT_EQ(r.code, 0);
  // post-merge gets its previous file back, and the other two had none, so they are removed. The
  // Claude hook goes from the project settings and the repository leaves the registry.
  EXPECT_EQ(r.err, "quorvel-code: uninstalling git hooks in " + (repo / ".git/hooks").string() +
                       "\n  post-merge: restored-previous\n  post-checkout: removed\n  post-rewrite: removed\n"
                       "quorvel-code: Claude hook removed (scope=project) \xE2\x86\x90 " +
                       (repo / ".claude/settings.json").string() + "\nquorvel-code: unregistered " + repo.string() +
                       " from retrieval registry\n");
  EXPECT_EQ(testenv::read_file(repo / ".git/hooks/post-merge"), user_hook);
  struct stat st{};
  ASSERT_EQ(::stat((repo / ".git/hooks/post-merge").c_str(), &st), 0);
  // Mode bits are compared exactly, so a restore that made the file executable would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/post-merge.quorvel-previous"));
  EXPECT_EQ(testenv::read_file(repo / ".claude/settings.local.json"), R"({"model":"local"})");
  EXPECT_EQ(testenv::read_file(repo / ".claude/settings.json").find("claude-hook"), std::string::npos);
  EXPECT_NE(testenv::read_file(repo / ".claude/settings.json").find("my-linter"), std::string::npos);
  EXPECT_EQ(testenv::read_file(tmp / "cache/state.json"),
            "{\n  \"schemaVersion\": 0,\n  \"enabledRepos\": []\n}\n");

  // Again: everything absent, nothing else said.
  const auto again = run({"disable"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "quorvel-code: uninstalling git hooks in " + (repo / ".git/hooks").string() +
                           "\n  post-merge: not-ours\n  post-checkout: absent\n  post-rewrite: absent\n");
}

// Like enable, disable exits 2 outside a repository and 1 on an unknown argument.
TEST_F(RepoSetup, DisableRefusals) {
  fs::create_directories(tmp / "outside");
  const std::string outside = (tmp / "outside").string();
  auto r = run({"disable"}, {}, outside);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "quorvel-code: not inside a git repository: " + outside + "\n  'disable' must be run from inside a git repo.\n");
  r = run({"disable", "--purge"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code disable: unknown arg: --purge\n");
}

// The first command of a new machine runs the start-up steps: the shell shim
// goes in, the indexed repository it runs in is registered, and the schema
// ends at the current version; a second command writes nothing.
TEST_F(RepoSetup, FirstRunMigratesTheMachine) {
  // An existing graph file makes the repository count as indexed, so the migration registers it.
  testenv::write_file(repo / ".git/quorvel-code/kg.json", "{}");
  const fs::path home = tmp / "home";
  // A stale Codex PostToolUse entry that the migrations clear, leaving an empty document.
  testenv::write_file(home / ".codex/hooks.json",
                      R"({"hooks":{"PostToolUse":[{"matcher":"Grep|Bash","hooks":[{"type":"command","command":"'/usr/local/bin/quorvel-code' codex-hook","timeout":30}]}]}})");
  // Migrations run only in tests that unset the fixture's skip switch.
  const testenv::EnvChanges migrate = {{"QUORVEL_SKIP_MIGRATIONS", std::nullopt}};
  auto r = run({"query", "app/core.py"}, migrate, (repo / "app").string());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Registered during the migration run even though the command was only a query, and the schema
  // ends at version 8.
  EXPECT_EQ(testenv::read_file(tmp / "cache/state.json"),
            "{\n  \"schemaVersion\": 8,\n  \"enabledRepos\": [\n    \"" + repo.string() + "\"\n  ]\n}\n");
  EXPECT_EQ(testenv::read_file(home / ".codex/hooks.json"), "{}\n");
  EXPECT_NE(testenv::read_file(home / ".zshenv").find("_quorvel_rg_shim"), std::string::npos);
  // The shim is a symlink named rg in the cache, put on the search path by the .zshenv snippet.
  EXPECT_TRUE(fs::is_symlink(tmp / "cache/shim/rg"));

  // A second command must rewrite none of the start-up files.
  const auto before = stamps({tmp / "cache/state.json", home / ".zshenv", tmp / "cache/shim/_shim.sh"});
  r = run({"query", "app/core.py"}, migrate);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stamps({tmp / "cache/state.json", home / ".zshenv", tmp / "cache/shim/_shim.sh"}), before);
}

// Without any home directory the user-scope steps are not done: nothing is
// written below the current directory (often a repository), and the steps
// are tried again by the next command.
TEST_F(RepoSetup, NoHomeWritesNothingUserWide) {
  // No home at all: both home variables unset and an empty QUORVEL_CACHE_DIR, which the message
  // treats as not set.
  const testenv::EnvChanges no_home = {{"QUORVEL_SKIP_MIGRATIONS", std::nullopt},
                                       {"HOME", std::nullopt},
                                       {"USERPROFILE", std::nullopt},
                                       {"QUORVEL_CACHE_DIR", ""}};
  // Two runs give the same failure, so the failed migration is not recorded as done and is tried
  // again each time.
  for (int i = 0; i < 2; ++i) {
    const auto r = run({"auto-enable"}, no_home);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "quorvel-code: migration 'sweep-stale-codex-sessionstart' (v0\xE2\x86\x92v1) failed: neither $HOME nor "
              "$USERPROFILE is set; skipping user-scope set-up; will retry on next invocation\n"
              "quorvel-code: warning: neither $HOME nor $USERPROFILE is set (nor QUORVEL_CACHE_DIR); skipping "
              "auto-enable\n");
  }
  // enable still installs the repository's git hooks; it only skips registration.
  const auto r = enable({"--skip-initial-build"}, no_home);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("not registering " + repo.string() + " in the retrieval registry\n"), std::string::npos);
  // No fallback of home to the current directory: nothing user-wide appears in the repository.
  for (const char* p : {".zshenv", ".claude", ".codex", ".cache", "shim"}) {
    EXPECT_FALSE(fs::exists(repo / p)) << p;
  }
  EXPECT_TRUE(git_hooks_installed());
}

// Every file below dir with its bytes (a link as its target), by relative path.
std::map<std::string, std::string> contents_below(const fs::path& dir, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  // An explicit iterator, because skipping a directory needs disable_recursion_pending.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // A matching directory is not entered. Paths are compared by their relative prefix, so the
    // skip also covers files below it.
    if (!skip.empty() && rel.starts_with(skip)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Checked before the file case because is_regular_file follows links; this way a link is
    // recorded by its target.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = testenv::read_file(it->path());
    }
  }
  return out;
}

// The whole way in and out: install, enable, searches that come back
// enriched in zsh and through Claude Code's hook, then disable and uninstall
// leave the user's files as they were.
TEST_F(RepoSetup, InstallEnableSearchThenDisableAndUninstallLeaveTheUsersFiles) {
  const fs::path home = tmp / "home";
  // The user's files are written before install, so the check at the end proves they come back
  // exactly.
  testenv::write_file(home / ".zshenv", "export A=1\n");
  testenv::write_file(home / ".claude/settings.json", "{\n  \"model\": \"m\"\n}\n");
  testenv::write_file(home / ".codex/config.toml", "model = \"x\"\n\n[features]\ncodex_hooks = true\n");
  // (A hooks file that uninstall empties stays behind as "{}".)
  testenv::write_file(home / ".codex/hooks.json", "{}\n");
  // A user post-rewrite hook that enable chains and disable must put back.
  testenv::write_file(repo / ".git/hooks/post-rewrite", "#!/bin/sh\nexit 0\n");
  fs::permissions(repo / ".git/hooks/post-rewrite", fs::perms::owner_all);
  testenv::write_file(repo / "app/feature.py", "from app import util\n");
  // Committed, so the index has feature.py and its edge to util.
  testenv::git(repo, {"add", "-A"});
  testenv::git(repo, {"commit", "-qm", "feature"});
  // The index directory is left out of the comparison because the build creates it.
  const auto home_before = contents_below(home);
  const auto repo_before = contents_below(repo, ".git/quorvel-code");

  const testenv::EnvChanges migrate = {{"QUORVEL_SKIP_MIGRATIONS", std::nullopt}};
  // Install and enable run the real migrations, as a first use would.
  auto r = run({"install"}, migrate);
  ASSERT_EQ(r.code, 0) << r.err;
  r = enable({}, migrate);
  ASSERT_EQ(r.code, 0) << r.err;

  // zsh, with the program on the search path, as Codex runs a search: in a
  // session of its own.
  fs::create_directories(tmp / "bin");
  // A link to the real program, so the shim finds quorvel-code on the search path.
  fs::create_symlink(testenv::bin_path(), tmp / "bin/quorvel-code");
  process::RunOptions opts;
  opts.cwd = repo.string();
  // A session of its own, as Codex runs a command; the shim has to work without a controlling
  // terminal.
  opts.new_session = true;
  // Unsetting ZDOTDIR makes zsh read .zshenv from the home directory, where install put the shim.
  opts.env = env({{"PATH", (tmp / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"}, {"ZDOTDIR", std::nullopt}});
  // A plain rg that the shim routes through the program.
  auto zsh = process::run({"zsh", "-c", "rg -n 'from app' app"}, opts);
  ASSERT_TRUE(zsh.ok());
  EXPECT_EQ(zsh->code, 0);
  // The real rg match comes first, then the related files from the graph are appended.
  EXPECT_TRUE(zsh->out.starts_with("app/feature.py:1:from app import util\n\n[Related files from dependency graph]\n"))
      << zsh->out;

  // A PostToolUse payload as Claude Code sends it for a Grep in files_with_matches mode.
  const std::string payload = R"({"session_id":"s","cwd":")" + repo.string() +
                              R"(","hook_event_name":"PostToolUse","tool_name":"Grep","tool_input":{"pattern":"util"},)"
                              R"("tool_response":{"mode":"files_with_matches","filenames":[")" +
                              (repo / "app/feature.py").string() + R"("],"numFiles":1}})";
  auto hook = testenv::run_cli(RunSpec{{"claude-hook"}, env(), payload, repo.string()});
  EXPECT_NE(hook.out.find("Related files from dependency graph"), std::string::npos) << hook.out;

  r = run({"disable"}, migrate);
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"uninstall"}, migrate);
  ASSERT_EQ(r.code, 0) << r.err;
  // Claude Code's state file, which install made to register the MCP
  // server, stays as a document without it, as the settings documents do.
  auto home_after = contents_below(home);
  // Install created this state file; after uninstall it stays as an empty document, so it is
  // checked apart and then dropped from the comparison.
  EXPECT_EQ(home_after[".claude.json"], "{}\n");
  home_after.erase(".claude.json");
  EXPECT_EQ(home_after, home_before);
  EXPECT_EQ(contents_below(repo, ".git/quorvel-code"), repo_before);
}

}  // namespace
