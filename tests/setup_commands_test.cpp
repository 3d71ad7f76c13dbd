// install and uninstall run as a user would run them: the real program in a
// temporary home, its lines on standard error compared whole, and the files
// it leaves compared byte for byte (and by inode and time where nothing may
// be written).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::RunSpec;
using testenv::TempDir;

// One file as found: its bytes, or its link target, and when it was written.
struct FileState {
  std::string content;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState& o) const = default;
};

// Every file and link below dir, by path relative to it.
std::map<std::string, FileState> snapshot(const fs::path& dir) {
  std::map<std::string, FileState> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    FileState f;
    f.content = S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(it->path()).string() : testenv::read_file(it->path());
    f.inode = st.st_ino;
    f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out[fs::relative(it->path(), dir).string()] = f;
  }
  return out;
}

std::map<std::string, std::string> contents(const std::map<std::string, FileState>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [p, f] : files) out[p] = f.content;
  return out;
}

// A user with a home of their own and a cache outside it.
struct User {
  TempDir root;
  fs::path home = root / "home";
  fs::path cache = root / "cache";
  testenv::EnvChanges env;

  User() {
    fs::create_directories(home);
    env = testenv::isolated_env(root.path());
    env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    env.emplace_back("QUORVEL_ACCESS_TOKEN", std::nullopt);
  }

  process::Outcome run(std::vector<std::string> args, const testenv::EnvChanges& extra = {},
                       const std::string& cwd = "") const {
    RunSpec spec;
    spec.args = std::move(args);
    spec.env = env;
    for (const auto& change : extra) {
      std::erase_if(spec.env, [&](const auto& e) { return e.first == change.first; });
      spec.env.push_back(change);
    }
    spec.cwd = cwd.empty() ? root.path().string() : cwd;
    return testenv::run_cli(spec);
  }
};

std::string program() { return fs::canonical(testenv::bin_path()).string(); }

std::string fresh_install_lines(const fs::path& h) {
  const std::string home = h.string();
  return "quorvel-code install: target=all\n"
         "  cli_bin: " + program() + "\n"
         "  installed: claude skill " + home + "/.claude/skills/workload-topology/SKILL.md\n"
         "  installed: claude hook " + home + "/.claude/settings.json\n"
         "  registered: claude mcp server " + home + "/.claude.json\n"
         "  installed: codex skill " + home + "/.codex/skills/workload-topology/SKILL.md\n"
         "  installed: codex skill " + home + "/.agents/skills/workload-topology/SKILL.md\n"
         "  installed: codex hook " + home + "/.codex/hooks.json\n"
         "  installed: codex priming " + home + "/.codex/config.toml\n"
         "  enabled: codex hooks feature " + home + "/.codex/config.toml\n"
         "  trusted: codex hook " + home + "/.codex/config.toml\n"
         "  registered: codex mcp server " + home + "/.codex/config.toml\n"
         "  daemon: skipped (QUORVEL_SKIP_DAEMON_WARM=1)\n"
         "quorvel-code install: done\n";
}

TEST(Install, FreshAccountThenASecondRunThatWritesNothing) {
  User u;
  auto first = u.run({"install"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, fresh_install_lines(u.home));
  const std::string settings = testenv::read_file(u.home / ".claude/settings.json");
  EXPECT_NE(settings.find("\"command\": \"'" + program() + "' claude-hook\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"command\": \"cat '" + (u.cache / "session-priming.json").string() + "'\""),
            std::string::npos)
      << settings;

  const auto before = snapshot(u.home);
  auto second = u.run({"install"});
  EXPECT_EQ(second.code, 0);
  std::string expected = fresh_install_lines(u.home);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"  installed: ", "  unchanged: "},
                                 {"  registered: ", "  unchanged: "},
                                 {"  enabled: codex hooks feature ", "  unchanged: codex hooks feature already enabled "},
                                 {"  trusted: codex hook ", "  unchanged: codex hook trust "}}) {
    for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at)) {
      expected.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(second.err, expected);
  EXPECT_EQ(snapshot(u.home), before);
}

TEST(Install, UnderAGroupUmaskLeavesACacheTheDaemonAccepts) {
  User u;
  const mode_t saved = ::umask(002);
  auto installed = u.run({"install"});
  auto ping = u.run({"daemon", "ping"});
  ::umask(saved);
  EXPECT_EQ(installed.code, 0) << installed.err;
  struct stat st{};
  ASSERT_EQ(::stat(u.cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(ping.err.find("refusing"), std::string::npos) << ping.err;
  EXPECT_EQ(ping.code, 0) << ping.err;
}

TEST(Install, DryRunOnlyTellsWhatItWouldDo) {
  User u;
  auto r = u.run({"install", "--dry-run", "--target", "codex"}, {{"QUORVEL_SKIP_DAEMON_WARM", std::nullopt}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "would: write ~/.codex/skills/workload-topology/SKILL.md\n"
            "would: write ~/.agents/skills/workload-topology/SKILL.md\n"
            "would: upsert ~/.codex/hooks.json PostToolUse Bash hook\n"
            "would: upsert ~/.codex/config.toml priming developer_instructions block\n"
            "would: enable ~/.codex/config.toml [features] hooks = true\n"
            "would: trust ~/.codex/hooks.json PostToolUse Bash hook in ~/.codex/config.toml\n"
            "would: register ~/.codex/config.toml [mcp_servers.quorvel-code] MCP server (quorvel-code mcp)\n"
            "would: ensure WM daemon running (wm_client::ensure_daemon_async)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(snapshot(u.home).empty());
  EXPECT_FALSE(fs::exists(u.cache)) << "the dry run touched the cache (state file or shim)";

  auto all = u.run({"--dry-run"});  // not install: no dry run, just the usage
  EXPECT_EQ(all.code, 2);
}

TEST(Install, OptionsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // whole standard error when the command fails
  };
  const Case cases[] = {
      {{"install", "--target"}, 1, "quorvel-code install: --target needs a value\n"},
      {{"install", "--target", "cursor"}, 1,
       "quorvel-code install: --target: unknown value \"cursor\" (expected claude|codex|all)\n"},
      {{"install", "--target=Claude"}, 1,
       "quorvel-code install: --target: unknown value \"Claude\" (expected claude|codex|all)\n"},
      {{"install", "--target=a\"b"}, 1,
       "quorvel-code install: --target: unknown value \"a\\\"b\" (expected claude|codex|all)\n"},
      {{"install", "--help"}, 1, "quorvel-code install: unknown arg: --help\n"},
      {{"install", "--target", "codex", "extra"}, 1, "quorvel-code install: unknown arg: extra\n"},
  };
  for (const auto& c : cases) {
    User u;
    // The start-up steps (which put the shell shim in) are not install's own.
    auto r = u.run(c.args, {{"QUORVEL_SKIP_MIGRATIONS", "1"}});
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(snapshot(u.home).empty()) << c.args.back();
  }
}

TEST(Install, ClaudeTargetLeavesCodexAlone) {
  User u;
  auto r = u.run({"install", "--target=codex", "--target=claude-code"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("quorvel-code install: target=claude\n"), std::string::npos);
  EXPECT_NE(r.err.find("  daemon: skipped"), std::string::npos);
  EXPECT_TRUE(fs::exists(u.home / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(u.home / ".codex"));
  EXPECT_FALSE(fs::exists(u.home / ".agents"));
}

TEST(Install, BrokenClaudeSettingsStopItBeforeCodex) {
  User u;
  testenv::write_file(u.home / ".claude/settings.json", "{");
  auto r = u.run({"install"});
  EXPECT_EQ(r.code, 1);
  const std::string home = u.home.string();
  EXPECT_EQ(r.err, "quorvel-code install: target=all\n"
                   "  cli_bin: " + program() + "\n"
                   "  installed: claude skill " + home + "/.claude/skills/workload-topology/SKILL.md\n"
                   "quorvel-code install: claude hook install failed: quorvel-code: " + home +
                   "/.claude/settings.json is not valid JSON; refusing to modify (EOF while parsing an object at "
                   "line 1 column 1)\n");
  EXPECT_EQ(testenv::read_file(u.home / ".claude/settings.json"), "{");
  EXPECT_FALSE(fs::exists(u.home / ".codex"));
}

TEST(Install, WithoutAHomeNothingLandsInTheCurrentDirectory) {
  User u;
  const fs::path work = u.root / "repo";
  testenv::init_repo(work);
  const auto before = snapshot(work);
  // The start-up steps are not install's own (without a home they are
  // skipped as well, with their own line).
  auto r = u.run({"install"}, {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"QUORVEL_SKIP_MIGRATIONS", "1"}},
                 work.string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "quorvel-code install: target=all\n"
                   "  cli_bin: " + program() + "\n"
                   "quorvel-code wm: neither $HOME nor $USERPROFILE is set; skipping skill registration (no "
                   "user-level skills directory to write to)\n"
                   "  warn: skipped claude hook: neither $HOME nor $USERPROFILE is set (no user-level settings to "
                   "edit)\n"
                   "  warn: skipped claude mcp server: neither $HOME nor $USERPROFILE is set (no user-level settings "
                   "to edit)\n"
                   "  warn: skipped codex hook: neither $HOME nor $USERPROFILE is set (no user-level settings to "
                   "edit)\n"
                   "  warn: skipped codex priming: neither $HOME nor $USERPROFILE is set (no user-level settings to "
                   "edit)\n"
                   "  warn: skipped codex hooks feature: neither $HOME nor $USERPROFILE is set (no user-level "
                   "settings to edit)\n"
                   "  warn: skipped codex mcp server: neither $HOME nor $USERPROFILE is set (no user-level settings "
                   "to edit)\n"
                   "  daemon: skipped (QUORVEL_SKIP_DAEMON_WARM=1)\n"
                   "quorvel-code install: done\n");
  EXPECT_EQ(contents(snapshot(work)), contents(before));
}

// A settings document or ~/.zshenv kept elsewhere through a link: written
// through the link when its file is there; a link to a missing file is an
// error that names it, and nothing appears where it points.
TEST(Install, WritesThroughLinksButNotThroughDanglingOnes) {
  struct Case {
    std::string document;  // below the home directory
    std::string start;     // the linked file's text when it exists
    int dangling_code;     // install's exit status with the file missing
  };
  const Case cases[] = {
      {".zshenv", "export A=1\n", 0},  // the shell functions are a start-up step: a warning
      {".claude/settings.json", "{\"model\": \"m\"}\n", 1},
      {".codex/hooks.json", "{}\n", 1},
      {".codex/config.toml", "model = \"o3\"\n", 1},
      {".claude.json", "{\"numStartups\": 1}\n", 1},
  };
  for (const auto& c : cases) {
    for (const bool dangling : {false, true}) {
      User u;
      const fs::path link = u.home / c.document;
      const fs::path target = u.root / "dotfiles/kept" / fs::path(c.document).filename();
      fs::create_directories(link.parent_path());
      // Relative, as dotfile managers make them.
      fs::create_symlink(fs::relative(target, link.parent_path()), link);
      if (!dangling) testenv::write_file(target, c.start);

      auto installed = u.run({"install"});
      const bool written_through =
          fs::exists(target) && testenv::read_file(target).find("quorvel") != std::string::npos;
      auto removed = u.run({"uninstall"});
      EXPECT_EQ(removed.code, 0) << c.document << removed.err;
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << c.document;
      if (dangling) {
        EXPECT_EQ(installed.code, c.dangling_code) << c.document << installed.err;
        const fs::path named = link.parent_path() / fs::read_symlink(link);
        EXPECT_NE(installed.err.find(link.string() + " is a link to " + named.string() +
                                     ", which does not exist; create it or remove the link"),
                  std::string::npos)
            << c.document << installed.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(u.root / "dotfiles"))) << c.document;
      } else {
        EXPECT_EQ(installed.code, 0) << c.document << installed.err;
        EXPECT_EQ(installed.err.find("which does not exist"), std::string::npos) << c.document << installed.err;
        EXPECT_TRUE(written_through) << c.document;
        EXPECT_EQ(testenv::read_file(target).find("quorvel"), std::string::npos) << c.document;
      }
    }
  }
}

std::string uninstall_lines(const User& u, const std::string& removals) {
  return "quorvel-code: uninstalling user/global-scope state\n"
         "  daemon: not running (no shutdown needed)\n" +
         removals +
         "  removed: rg-shim infra (shim binaries + ~/.zshenv block)\n"
         "  cache: " + u.cache.string() + " preserved (pass --purge-cache to remove)\n"
         "quorvel-code: uninstall complete\n"
         "  Note: ~/.quorvel (connector config + auth tokens) preserved. Pass --purge to remove.\n";
}

TEST(Uninstall, TakesOutWhatInstallPutInAndOnlyThat) {
  User u;
  // The user's own settings, in their own order and layout.
  const std::map<std::string, std::string> own = {
      {".claude/settings.json",
       "{\n    \"model\": \"opus\",\n    \"hooks\": {\"PostToolUse\": [{\"matcher\": \"Edit\", \"hooks\": "
       "[{\"type\": \"command\", \"command\": \"fmt\"}]}]},\n    \"permissions\": {\"allow\": []}\n}\n"},
      {".codex/hooks.json", "{\"hooks\": {}}\n"},
      {".codex/config.toml", "model = \"o3\"\ndeveloper_instructions = \"Be terse.\"\n\n[features]\nweb = true\n"},
      {".zshenv", "export EDITOR=vi\n"},
      {".claude.json", "{\n  \"numStartups\": 4,\n  \"projects\": {}\n}\n"},
  };
  for (const auto& [p, text] : own) testenv::write_file(u.home / p, text);
  ASSERT_EQ(u.run({"install"}).code, 0);

  auto r = u.run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  const std::string home = u.home.string();
  EXPECT_EQ(r.err, uninstall_lines(u, "  removed: claude hook " + home + "/.claude/settings.json\n"
                                      "  removed: claude mcp server " + home + "/.claude.json\n"
                                      "  removed: codex hook " + home + "/.codex/hooks.json\n"
                                      "  removed: codex priming " + home + "/.codex/config.toml\n"
                                      "  removed: codex hook trust " + home + "/.codex/config.toml\n"
                                      "  removed: codex mcp server " + home + "/.codex/config.toml\n"
                                      "  removed: skill " + home + "/.claude/skills/workload-topology\n"
                                      "  removed: skill " + home + "/.codex/skills/workload-topology\n"
                                      "  removed: skill " + home + "/.agents/skills/workload-topology\n"));
  auto after = contents(snapshot(u.home));
  // What stays by design: the feature switch, the settings as JSON values
  // (written back pretty; an emptied `hooks` takes the last key's place).
  EXPECT_EQ(after[".codex/config.toml"],
            "model = \"o3\"\ndeveloper_instructions = \"\"\"\nBe terse.\n\"\"\"\n\n[features]\nhooks = true\nweb = "
            "true\n");
  EXPECT_EQ(after[".claude/settings.json"],
            "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"matcher\": "
            "\"Edit\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n            "
            "\"command\": \"fmt\"\n          }\n        ]\n      }\n    ]\n  },\n  \"permissions\": {\n    "
            "\"allow\": []\n  }\n}\n");
  EXPECT_EQ(after[".codex/hooks.json"], "{}\n");
  EXPECT_EQ(after[".zshenv"], own.at(".zshenv"));
  EXPECT_EQ(after[".claude.json"], own.at(".claude.json"));
  EXPECT_EQ(after.size(), own.size());

  auto again = u.run({"uninstall"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, uninstall_lines(u, ""));
}

TEST(Uninstall, StopsAtBrokenUserSettings) {
  User u;
  ASSERT_EQ(u.run({"install"}).code, 0);
  testenv::write_file(u.home / ".claude/settings.json", "{");
  auto r = u.run({"uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code: uninstalling user/global-scope state\n"
                   "  daemon: not running (no shutdown needed)\n"
                   "quorvel-code uninstall: claude hook uninstall: quorvel-code: " + u.home.string() +
                   "/.claude/settings.json is not valid JSON; refusing to modify (EOF while parsing an object at "
                   "line 1 column 1)\n");
  EXPECT_TRUE(fs::exists(u.home / ".codex/skills/workload-topology/SKILL.md"));
}

TEST(Uninstall, ArgumentsAndTheRepositoryItRunsIn) {
  User u;
  EXPECT_EQ(u.run({"uninstall", "--force"}).err, "quorvel-code uninstall: unknown arg: --force\n");
  // A repository whose own settings carry our items loses them; --cwd as the
  // last argument is ignored, the current directory counts.
  const fs::path repo = u.root / "repo";
  testenv::init_repo(repo);
  testenv::write_file(repo / ".claude/settings.local.json",
                      R"({"hooks":{"PostToolUse":[{"matcher":"Grep|Bash","hooks":[{"command":"'/opt/q/quorvel-code' claude-hook"}]}]},"x":1})");
  auto r = u.run({"uninstall", "--cwd"}, {}, repo.string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("  removing repo-scope hooks in " + repo.string() + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(testenv::read_file(repo / ".claude/settings.local.json"), "{\n  \"x\": 1\n}\n");
}

TEST(Uninstall, PurgeRemovesOnlyWhatIsOursAndSaysSo) {
  User u;
  const fs::path qhome = u.root / "elsewhere";
  testenv::write_file(qhome / "connector.json", "{}");
  testenv::write_file(qhome / "telemetry-state.json", "{}");
  testenv::write_file(qhome / "notes.txt", "mine");
  testenv::write_file(u.cache / "state.json", "{}");
  auto r = u.run({"uninstall", "--purge", "--purge-cache"}, {{"QUORVEL_HOME", qhome.string()}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("  purged: cache dir " + u.cache.string() + "\n"
                       "  purged: connector config " + (qhome / "connector.json").string() + "\n"
                       "  purged: telemetry state " + (qhome / "telemetry-state.json").string() + "\n"
                       "quorvel-code: uninstall complete\n"
                       "  Note: access tokens in the desktop keychain are left in place; remove them with "
                       "`secret-tool clear service quorvel-code`.\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(u.cache));
  EXPECT_EQ(testenv::read_file(qhome / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(qhome / "connector.json"));

  // The default quorvel home goes when nothing else is in it.
  testenv::write_file(u.home / ".quorvel/connector.json", "{}");
  auto d = u.run({"uninstall", "--purge"});
  EXPECT_NE(d.err.find("  purged: connector config " + (u.home / ".quorvel/connector.json").string() +
                       "\n  purged: connector dir " + (u.home / ".quorvel").string() + "\n"),
            std::string::npos)
      << d.err;
  EXPECT_FALSE(fs::exists(u.home / ".quorvel"));
}

// --purge-cache takes what the program wrote in the cache directory (and
// its writers' leftover temporary files) and the directory when that
// leaves it empty; other programs' data in a shared directory and the
// settings the user wrote there stay.
TEST(Uninstall, PurgeCacheRemovesOnlyWhatTheProgramWrote) {
  const std::vector<std::string> ours = {"wm.log", "wm.log.1", "wm.lock", "wm.sock", "session-priming.json",
                                         "state.json.tmp-12", "session-priming.json.tmp-3-4",
                                         "shim/_shim.sh.tmp-5", "shim/rg.tmp-6-7"};
  struct Case {
    std::string name;
    std::string cache;                // below the user's root
    std::vector<std::string> others;  // files that are not the program's
    std::string line;                 // the purge line; "@" stands for the cache directory
  };
  const Case cases[] = {
      {"its own directory", "cache", {}, "  purged: cache dir @\n"},
      {"the user's settings", "cache", {"config.json"},
       "  purged: quorvel-code's files in @; the directory stays, holding 1 other entry\n"},
      {"shared with other programs", "home/.cache",
       {"fontconfig/fc.cache", "notes.txt", "state.json.bak", "wm.log.2", "state.json.tmp-x", "shim/mine"},
       "  purged: quorvel-code's files in @; the directory stays, holding 6 other entries\n"},
  };
  for (const auto& c : cases) {
    User u;
    const fs::path cache = u.root / c.cache;
    std::erase_if(u.env, [](const auto& e) { return e.first == "QUORVEL_CACHE_DIR"; });
    u.env.emplace_back("QUORVEL_CACHE_DIR", cache.string());
    ASSERT_EQ(u.run({"install"}).code, 0) << c.name;  // the registry and the shell shim
    ASSERT_TRUE(fs::exists(cache / "state.json") && fs::exists(cache / "shim/_shim.sh")) << c.name;
    for (const auto& f : ours) testenv::write_file(cache / f, "ours");
    for (const auto& f : c.others) testenv::write_file(cache / f, "theirs " + f);

    auto r = u.run({"uninstall", "--purge-cache"});
    EXPECT_EQ(r.code, 0) << c.name;
    std::string line = c.line;
    line.replace(line.find('@'), 1, cache.string());
    EXPECT_NE(r.err.find(line), std::string::npos) << c.name << "\n" << r.err;
    std::map<std::string, std::string> expected;
    for (const auto& f : c.others) expected[f] = "theirs " + f;
    EXPECT_EQ(contents(snapshot(cache)), expected) << c.name;
    EXPECT_EQ(fs::exists(cache), !c.others.empty()) << c.name;
  }
}

TEST(Uninstall, PurgeCacheRefusesDirectoriesThatAreNotACache) {
  User u;
  testenv::write_file(u.home / "keep.txt", "x");
  struct Case {
    std::string cache;
    std::string reason;
  };
  const Case cases[] = {
      {u.home.string(), "the home directory"},
      {u.home.string() + "/", "the home directory"},
      {u.home.string() + "/.cache/..", "the home directory"},
      {u.root.path().string(), "it holds the home directory"},
  };
  for (const auto& c : cases) {
    auto r = u.run({"uninstall", "--purge-cache"}, {{"QUORVEL_CACHE_DIR", c.cache}});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("  warn: cache purge: refusing to remove " + c.cache + " (" + c.reason + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testenv::read_file(u.home / "keep.txt"), "x");
  }
}


// ---- The user's own files, through install, the start-up steps and uninstall ----

// The compact JSON of a settings file, numbers in the text they were written in.
std::string compact(const fs::path& file) {
  auto doc = json::parse(testenv::read_file(file), json::Numbers::as_written);
  EXPECT_TRUE(doc.ok()) << file << ": " << (doc ? "" : doc.error().chain());
  return doc ? json::dump(doc->root) : "";
}

// The user's entries, those that only look like ours among them, their inert
// entries and their numbers come through install and uninstall as they were;
// only our items come and go. An item of ours in the user's own entry leaves
// it, and the entry keeps its matcher.
TEST(Install, UsersEntriesAndNumbersComeThroughARoundTrip) {
  User u;
  const std::string ours_in_theirs =
      R"({"type":"command","command":"cat ')" + (u.cache / "session-priming.json").string() + R"('","timeout":10})";
  const auto claude = [&](const std::string& startup_items) {
    return R"({"big":123456789012345678901234567890,"n":-9223372036854775809,"t":1e-400,"r":[1E3,1.50,-0],)"
           R"("hooks":{"SessionStart":[{"matcher":"startup","hooks":[)" + startup_items + R"(]}],)"
           R"("PostToolUse":[{"matcher":"Grep|Bash","hooks":[{"type":"command","command":"/opt/tools/quorvel-code-audit claude-hook"}]},)"
           R"({"matcher":"Edit","hooks":[]},{"matcher":"Read"},"note"]}})";
  };
  const std::string user_start = R"({"type":"command","command":"cat ~/notes/session-priming.json.bak"})";
  const std::string codex =
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"'/opt/tools/quorvel-code' codex-hook; exit 0"}]},)"
      R"({"matcher":"Edit","hooks":[]}]},"limit":1.0e2,"x":1e400})";
  testenv::write_file(u.home / ".claude/settings.json", claude(user_start + "," + ours_in_theirs));
  testenv::write_file(u.home / ".codex/hooks.json", codex);

  const auto install = u.run({"install"});
  ASSERT_EQ(install.code, 0);
  // The trust of the item written is recorded from the same reading.
  EXPECT_NE(install.err.find("  trusted: codex hook " + (u.home / ".codex/config.toml").string() + "\n"),
            std::string::npos)
      << install.err;
  EXPECT_EQ(install.err.find("warn"), std::string::npos) << install.err;
  const std::string installed = testenv::read_file(u.home / ".claude/settings.json");
  for (const char* number : {"123456789012345678901234567890", "-9223372036854775809", "1e-400", "1E3", "1.50", "-0"}) {
    EXPECT_NE(installed.find(number), std::string::npos) << number << " is gone:\n" << installed;
  }
  EXPECT_NE(installed.find("\"matcher\": \"startup\""), std::string::npos) << installed;
  for (const char* number : {"1.0e2", "1e400"}) {
    EXPECT_NE(testenv::read_file(u.home / ".codex/hooks.json").find(number), std::string::npos) << number;
  }

  ASSERT_EQ(u.run({"uninstall"}).code, 0);
  EXPECT_EQ(compact(u.home / ".claude/settings.json"), claude(user_start));
  EXPECT_EQ(compact(u.home / ".codex/hooks.json"), codex);
}

// The shell start-up file is the user's: the block the start-up steps put in
// comes out with every byte of theirs as it was, a missing last line feed
// and blank lines included.
TEST(Uninstall, GivesBackTheShellFileByteForByte) {
  for (const std::string zshenv : {"export A=1", "export A=1\n", "export A=1\n\n\n", "\n", "", "a\r\nb"}) {
    User u;
    testenv::write_file(u.home / ".zshenv", zshenv);
    ASSERT_EQ(u.run({"install"}).code, 0);
    EXPECT_NE(testenv::read_file(u.home / ".zshenv").find("_quorvel_rg_shim"), std::string::npos) << zshenv;
    ASSERT_EQ(u.run({"uninstall"}).code, 0);
    EXPECT_EQ(testenv::read_file(u.home / ".zshenv"), zshenv);
  }
}

// Codex's config.toml is the user's too: install puts the priming key, the
// trust of our hook and the MCP server in, and uninstall takes every line of
// them out again with the file's own line ends, so that every byte comes
// back (hooks = true, which install leaves, is already there). A file that
// is not valid TOML is refused, naming the file and the line, and left as
// it is.
TEST(Uninstall, GivesBackCodexsConfigByteForByte) {
  const std::string on = "[features]\nhooks = true\n";
  const std::string files[] = {
      "# my Codex settings\n" + on + "[profile.fast]\nmodel = \"o3\"\n",
      "# my Codex settings\r\n[features]\r\nhooks = true\r\n[profile.fast]\r\nmodel = \"o3\"\r\n",
      "model = \"o3\"\n" + on + "[profile.fast]\nmodel = \"o3\"",
      "model = \"o3\"\r\n[features]\r\nhooks = true",
      "developer_instructions = \"\"\"\nBe terse.\n\"\"\"\n\n" + on,
      on + "\n\n",
  };
  for (const auto& file : files) {
    User u;
    const fs::path config = u.home / ".codex/config.toml";
    testenv::write_file(config, file);
    const auto install = u.run({"install"});
    ASSERT_EQ(install.code, 0) << install.err;
    const std::string installed = testenv::read_file(config);
    ASSERT_NE(installed.find("quorvel-code-priming"), std::string::npos) << installed;
    ASSERT_NE(installed.find("[mcp_servers.quorvel-code]"), std::string::npos) << installed;
    if (file.find("\r\n") != std::string::npos) {
      for (size_t at = installed.find('\n'); at != std::string::npos; at = installed.find('\n', at + 1)) {
        ASSERT_EQ(installed[at - 1], '\r') << "a line feed alone in a Windows file:\n" << installed;
      }
    }
    ASSERT_EQ(u.run({"uninstall"}).code, 0);
    EXPECT_EQ(testenv::read_file(config), file) << "installed:\n" << installed;
  }
  for (const auto& [file, line] : {std::pair<std::string, std::string>{"model = \"o3\"\nmodel = \"o4\"\n", "line 2"},
                                   {"# mine\n[profile\nx = 1\n", "line 2"},
                                   {"a = 1\r\nb = \"\"\"\r\nopen\r\n", "line 3"}}) {
    User u;
    const fs::path config = u.home / ".codex/config.toml";
    testenv::write_file(config, file);
    const auto install = u.run({"install", "--target", "codex"});
    EXPECT_EQ(install.code, 1);
    EXPECT_NE(install.err.find("quorvel-code: " + config.string() + " is not valid TOML; refusing to modify ("),
              std::string::npos)
        << install.err;
    EXPECT_NE(install.err.find(" at " + line + ", column "), std::string::npos) << install.err;
    EXPECT_EQ(testenv::read_file(config), file);
    const auto uninstall = u.run({"uninstall"});
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_NE(uninstall.err.find(config.string() + " is not valid TOML"), std::string::npos) << uninstall.err;
    EXPECT_EQ(testenv::read_file(config), file);
  }
}

// A file the program cannot replace is named in the message, with the step
// that failed.
TEST(Startup, AFailedWriteNamesTheFile) {
  User u;
  fs::create_directories(u.cache / "state.json/in-the-way");
  const auto r = u.run({"install"});
  const std::string state = (u.cache / "state.json").string();
  EXPECT_NE(r.err.find("quorvel-code: warning: could not persist state (rename " + state + ".tmp-"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" to " + state + ": Is a directory (os error 21))"), std::string::npos) << r.err;
}

// A config.toml that starts with a byte-order mark keeps it, and stays one
// valid TOML document through install, a second install and uninstall.
TEST(Install, ConfigWithAByteOrderMarkStaysValidToml) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string config;
    std::string instructions;  // the user's own; "" for none
  };
  const Case cases[] = {
      {bom + "developer_instructions = \"Be terse.\"\nmodel = \"o3\"\n", "Be terse."},
      {bom + "[features]\nhooks = false\nweb = true\n", ""},
      {bom + "developer_instructions = \"\"\"\nLong.\n\"\"\"\n\n[features]\nhooks = false\n", "Long."},
  };
  for (const auto& c : cases) {
    User u;
    const fs::path config = u.home / ".codex/config.toml";
    testenv::write_file(config, c.config);
    std::vector<std::string> steps;
    ASSERT_EQ(u.run({"install"}).code, 0);
    steps.push_back(testenv::read_file(config));
    ASSERT_EQ(u.run({"install"}).code, 0);
    steps.push_back(testenv::read_file(config));
    ASSERT_EQ(u.run({"uninstall"}).code, 0);
    steps.push_back(testenv::read_file(config));
    EXPECT_EQ(steps[1], steps[0]) << "a second install changed the file";

    const auto read = testenv::read_toml(steps);
    ASSERT_EQ(read.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_TRUE(steps[i].starts_with(bom) && !steps[i].substr(3).starts_with(bom)) << steps[i];
      ASSERT_TRUE(read[i].ok()) << "step " << i << ": " << read[i].error().chain() << "\n" << steps[i];
      const json::Value& doc = *read[i];
      ASSERT_TRUE(doc.contains("features")) << steps[i];
      EXPECT_TRUE(doc["features"].value("hooks", false)) << steps[i];
      const std::string value = doc.value("developer_instructions", "");
      EXPECT_TRUE(value.starts_with(c.instructions)) << value;
      EXPECT_EQ(value.find("quorvel-code-priming") != std::string::npos, i < 2) << value;
    }
  }
}

// A developer_instructions key that holds no block of ours is the user's:
// uninstall leaves its bytes as they are.
TEST(Uninstall, LeavesInstructionsWithoutOurBlockAsWritten) {
  User u;
  const std::string config = "developer_instructions = \"Be terse.\" # mine\n\n[features]\nweb = true\n";
  testenv::write_file(u.home / ".codex/config.toml", config);
  auto r = u.run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, uninstall_lines(u, ""));
  EXPECT_EQ(testenv::read_file(u.home / ".codex/config.toml"), config);
}

// The start-up steps run again when the state file is lost (a cleared cache
// directory): they leave the hooks install wrote, in every file, untouched.
TEST(Startup, StepsRunAgainKeepWhatInstallWrote) {
  User u;
  ASSERT_EQ(u.run({"install"}).code, 0);
  const auto before = snapshot(u.home);
  fs::remove_all(u.cache);
  auto r = u.run({"disable"}, {}, u.root.path().string());  // runs the start-up steps first
  EXPECT_EQ(r.code, 2) << r.err;
  ASSERT_TRUE(fs::exists(u.cache / "state.json")) << "the start-up steps did not run";
  EXPECT_EQ(contents(snapshot(u.home)), contents(before));
  EXPECT_EQ(snapshot(u.home), before);
}

// Codex keys its trust by the item's place in hooks.json, so an entry the
// user puts before ours moves ours on: uninstall takes our trust out at
// every place, and leaves the user's.
TEST(Uninstall, TakesOutOurTrustAtEveryPlace) {
  User u;
  ASSERT_EQ(u.run({"install"}).code, 0);
  const fs::path hooks = u.home / ".codex/hooks.json";
  const fs::path config = u.home / ".codex/config.toml";
  const std::string first = testenv::read_file(config);
  const std::string hash_key = "trusted_hash = \"";
  const size_t at = first.find(hash_key + "sha256:");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string our_hash = first.substr(at + hash_key.size(), first.find('"', at + hash_key.size()) - at - hash_key.size());
  EXPECT_NE(first.find(hooks.string() + ":post_tool_use:0:0"), std::string::npos) << first;

  auto doc = json::parse(testenv::read_file(hooks));
  ASSERT_TRUE(doc.ok());
  auto& list = doc->root["hooks"]["PostToolUse"];
  list.insert(list.begin(), json::parse(R"({"matcher":"Bash","hooks":[{"type":"command","command":"my-audit"}]})")->root);
  testenv::write_file(hooks, json::dump_pretty(doc->root) + "\n");
  const std::string theirs = "\n[hooks.state.\"/elsewhere/hooks.json:post_tool_use:0:0\"]\ntrusted_hash = \"" + our_hash + "\"\n";
  testenv::write_file(config, testenv::read_file(config) + theirs);
  ASSERT_EQ(u.run({"install"}).code, 0);  // trusts ours at its new place too
  EXPECT_NE(testenv::read_file(config).find(hooks.string() + ":post_tool_use:1:0"), std::string::npos);

  auto r = u.run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("  removed: codex hook trust " + config.string() + "\n"), std::string::npos) << r.err;
  const std::string after = testenv::read_file(config);
  EXPECT_EQ(after.find(hooks.string() + ":post_tool_use:"), std::string::npos) << after;
  EXPECT_NE(after.find(theirs), std::string::npos) << after;
  const auto read = testenv::read_toml({after});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].ok()) << after;
}

// ---- Where each agent reads: CLAUDE_CONFIG_DIR and CODEX_HOME ----

// Every file install writes for an agent goes where that agent reads it:
// below CLAUDE_CONFIG_DIR (with .claude.json in it) and CODEX_HOME when they
// are set, below the home directory when not. The dry run names those
// places; uninstall gives each file back byte for byte; the files at the
// other places are never touched.
TEST(Install, EachAgentsFilesGoWhereTheAgentReadsThem) {
  struct Case {
    std::string name;
    std::string claude_dir;  // CLAUDE_CONFIG_DIR below the user's root; "" unset
    std::string codex_home;  // CODEX_HOME likewise
    bool codex_home_link;    // CODEX_HOME is a link to the directory
  };
  const Case cases[] = {
      {"defaults", "", "", false},
      {"CLAUDE_CONFIG_DIR", "profiles/work-claude", "", false},
      {"CODEX_HOME", "", "profiles/work-codex", false},
      {"both, CODEX_HOME through a link", "profiles/claude", "profiles/codex-link", true},
  };
  // The user's own files, written as the writers would write them, so that
  // the round trip can be compared byte for byte.
  const std::string settings = "{\n  \"model\": \"opus\"\n}\n";
  const std::string state = "{\n  \"numStartups\": 7,\n  \"mcpServers\": {\n    \"db\": {\n      \"command\": \"db\"\n"
                            "    }\n  }\n}\n";
  const std::string hooks = "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n";
  const std::string config = "model = \"o3\"\n\n[features]\nhooks = true\n";
  for (const auto& c : cases) {
    User u;
    const fs::path claude = c.claude_dir.empty() ? u.home / ".claude" : u.root / c.claude_dir;
    const fs::path claude_json = c.claude_dir.empty() ? u.home / ".claude.json" : claude / ".claude.json";
    fs::path codex = c.codex_home.empty() ? u.home / ".codex" : u.root / c.codex_home;
    testenv::EnvChanges vars;
    if (!c.claude_dir.empty()) vars.emplace_back("CLAUDE_CONFIG_DIR", claude.string());
    if (!c.codex_home.empty()) vars.emplace_back("CODEX_HOME", codex.string());
    if (c.codex_home_link) {
      fs::create_directories(u.root / "real-codex");
      fs::create_directories(codex.parent_path());
      fs::create_symlink(u.root / "real-codex", codex);
      codex = u.root / "real-codex";  // Codex resolves its home: the records name the real path
    }
    const std::map<fs::path, std::string> own = {{claude / "settings.json", settings}, {claude_json, state},
                                                 {codex / "hooks.json", hooks},        {codex / "config.toml", config}};
    for (const auto& [path, text] : own) testenv::write_file(path, text);
    // What the defaults hold when a variable points elsewhere: another
    // profile's files, never written.
    std::vector<std::string> elsewhere;
    if (!c.claude_dir.empty()) elsewhere = {".claude/settings.json", ".claude.json"};
    if (!c.codex_home.empty()) elsewhere.insert(elsewhere.end(), {".codex/config.toml", ".codex/hooks.json"});
    for (const auto& p : elsewhere) testenv::write_file(u.home / p, p.ends_with(".toml") ? config : settings);
    const auto others = [&] {
      auto files = snapshot(u.home);
      std::erase_if(files, [&](const auto& e) { return std::find(elsewhere.begin(), elsewhere.end(), e.first) == elsewhere.end(); });
      return files;
    };
    const auto others_before = others();

    auto dry = u.run({"install", "--dry-run"}, vars);
    EXPECT_EQ(dry.code, 0) << c.name;
    const std::string shown_claude = c.claude_dir.empty() ? "~/.claude" : claude.string();
    const std::string shown_codex = c.codex_home.empty() ? "~/.codex" : (u.root / c.codex_home).string();
    for (const std::string& line :
         {"would: upsert " + shown_claude + "/settings.json PostToolUse Grep|Bash hook\n",
          "would: register " + (c.claude_dir.empty() ? "~/.claude.json" : claude_json.string()) +
              " mcpServers.quorvel-code MCP server (quorvel-code mcp)\n",
          "would: write " + shown_claude + "/skills/workload-topology/SKILL.md\n",
          "would: upsert " + shown_codex + "/hooks.json PostToolUse Bash hook\n",
          "would: register " + shown_codex + "/config.toml [mcp_servers.quorvel-code] MCP server (quorvel-code mcp)\n"}) {
      EXPECT_NE(dry.out.find(line), std::string::npos) << c.name << ": " << line << dry.out;
    }
    for (const auto& [path, text] : own) EXPECT_EQ(testenv::read_file(path), text) << c.name << " dry run: " << path;

    auto installed = u.run({"install"}, vars);
    ASSERT_EQ(installed.code, 0) << c.name << installed.err;
    EXPECT_EQ(installed.err.find("warn"), std::string::npos) << c.name << installed.err;
    const std::string shown_codex_path = codex.string();
    for (const std::string& line : {"  installed: claude hook " + (claude / "settings.json").string() + "\n",
                                   "  registered: claude mcp server " + claude_json.string() + "\n",
                                   "  installed: claude skill " + (claude / "skills/workload-topology/SKILL.md").string() + "\n",
                                   "  installed: codex hook " + shown_codex_path + "/hooks.json\n",
                                   "  trusted: codex hook " + shown_codex_path + "/config.toml\n",
                                   "  registered: codex mcp server " + shown_codex_path + "/config.toml\n"}) {
      EXPECT_NE(installed.err.find(line), std::string::npos) << c.name << ": " << line << installed.err;
    }
    EXPECT_NE(testenv::read_file(claude / "settings.json").find("' claude-hook\""), std::string::npos) << c.name;
    EXPECT_NE(testenv::read_file(claude_json).find("\"quorvel-code\": {\n      \"type\": \"stdio\",\n      \"command\": \"" +
                                                   program() + "\",\n      \"args\": [\n        \"mcp\"\n      ],"),
              std::string::npos)
        << c.name << testenv::read_file(claude_json);
    const std::string toml = testenv::read_file(codex / "config.toml");
    EXPECT_NE(toml.find("[mcp_servers.quorvel-code]\ncommand = \"" + program() + "\"\nargs = [\"mcp\"]\n"),
              std::string::npos)
        << c.name << toml;
    EXPECT_NE(toml.find("[hooks.state.\"" + (codex / "hooks.json").string() + ":post_tool_use:0:0\"]"), std::string::npos)
        << c.name << toml;
    const auto read = testenv::read_toml({toml});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].ok()) << c.name << toml;
    EXPECT_TRUE(fs::exists(codex / "skills/workload-topology/SKILL.md")) << c.name;
    EXPECT_EQ(fs::exists(u.home / ".claude/skills"), c.claude_dir.empty()) << c.name;
    EXPECT_EQ(others(), others_before) << c.name;

    auto removed = u.run({"uninstall"}, vars);
    EXPECT_EQ(removed.code, 0) << c.name << removed.err;
    for (const std::string& line : {"  removed: claude mcp server " + claude_json.string() + "\n",
                                   "  removed: codex mcp server " + shown_codex_path + "/config.toml\n",
                                   "  removed: skill " + (claude / "skills/workload-topology").string() + "\n"}) {
      EXPECT_NE(removed.err.find(line), std::string::npos) << c.name << ": " << line << removed.err;
    }
    for (const auto& [path, text] : own) EXPECT_EQ(testenv::read_file(path), text) << c.name << ": " << path;
    EXPECT_FALSE(fs::exists(claude / "skills/workload-topology")) << c.name;
    EXPECT_FALSE(fs::exists(codex / "skills/workload-topology")) << c.name;
    EXPECT_EQ(others(), others_before) << c.name;
  }
}

// A variable that holds a relative path names no one place (the agent reads
// it from wherever it starts): install writes nothing for that agent and
// says why; the other agent is set up as usual.
TEST(Install, ARelativeAgentDirectoryIsRefused) {
  User u;
  const fs::path work = u.root / "work";
  fs::create_directories(work);
  auto r = u.run({"install"}, {{"CODEX_HOME", "codex"}, {"QUORVEL_SKIP_MIGRATIONS", "1"}}, work.string());
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* step : {"codex hook", "codex priming", "codex hooks feature", "codex mcp server"}) {
    EXPECT_NE(r.err.find("  warn: skipped " + std::string(step) +
                         ": CODEX_HOME=codex is not an absolute path (no user-level settings to edit)\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(fs::exists(u.home / ".claude.json"));
  EXPECT_FALSE(fs::exists(u.home / ".codex"));
}

}  // namespace
