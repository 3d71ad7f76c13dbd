/*
 * Tests the settings edits end to end on real files in a temporary directory. HOME points inside
 * that directory and the agent directory variables are unset, so user paths resolve there.
 * SettingsDir maps each Op to the file it touches and the call that runs it.
 * DocumentOperationTable writes a before text, runs the operation, and compares the file with the
 * pretty form of an expected compact document, or with its unchanged bytes. Further tests cover
 * refusals, an untouched second run, symbolic links and file modes, a missing home, command
 * recognition and quoting, scope paths and same_json.
 */
#include "cli/agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Every operation runs with these two paths, and the expected item texts below embed them in
// quoted form.
constexpr const char* kProgram = "/opt/tools/quorvel-code";
constexpr const char* kPriming = "/c/session-priming.json";

// The items as this program writes them, in compact JSON.
const std::string kClaudeItem = R"({"type":"command","command":"'/opt/tools/quorvel-code' claude-hook","timeout":30})";
const std::string kCodexItem = R"({"type":"command","command":"'/opt/tools/quorvel-code' codex-hook","timeout":30})";
const std::string kCatItem = R"({"type":"command","command":"cat '/c/session-priming.json'","timeout":10})";
const std::string kOldClaudeItem = R"({"type":"command","command":"'/old/bin/quorvel-code' claude-hook","timeout":30})";
const std::string kUserItem = R"({"type":"command","command":"my-linter --fix","timeout":5})";
// Items of the user's that only look like ours.
const std::string kLookAlikes =
    R"({"type":"command","command":"/opt/tools/quorvel-code-audit claude-hook"},)"
    R"({"type":"command","command":"'/opt/tools/quorvel-code' claude-hook; exit 0"},)"
    R"({"command":"other-tool claude-hook"},{"command":"quorvel-code claude-hooks"},7)";

// Matcher first, then hooks, as place_item writes a new entry; items is a comma-joined list of
// item texts.
std::string entry(const std::string& matcher, const std::string& items) {
  return R"({"matcher":")" + matcher + R"(","hooks":[)" + items + "]}";
}

// The document a first claude upsert writes, in compact form.
std::string claude_fresh() {
  return R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) + R"(],"SessionStart":[)" +
         entry("", kCatItem) + "]}}";
}

enum class Op { claude_upsert, codex_upsert, claude_remove_user, claude_remove_project, codex_remove_user };

// Each instance is a fresh temporary tree with HOME at its home directory and USERPROFILE,
// CLAUDE_CONFIG_DIR and CODEX_HOME unset. The user paths therefore fall under home/.claude and
// home/.codex.
struct SettingsDir {
  testenv::TempDir dir;
  testenv::ScopedEnv env{testenv::EnvChanges{{"HOME", (dir / "home").string()}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}}};

  // An agent's upsert and its user-scope removal share one file, so each case reads back the file
  // its operation touched.
  fs::path file(Op op) const {
    switch (op) {
      case Op::claude_upsert:
      case Op::claude_remove_user: return dir / "home/.claude/settings.json";
      case Op::claude_remove_project: return dir / "repo/.claude/settings.json";
      case Op::codex_upsert:
      case Op::codex_remove_user: return dir / "home/.codex/hooks.json";
    }
    return {};
  }

  // The removals get dir/repo as the root; only the project scope uses it.
  support::Result<agent_settings::SettingsChange> run(Op op) const {
    switch (op) {
      case Op::claude_upsert: return agent_settings::upsert_claude_hooks(kProgram, kPriming);
      case Op::codex_upsert: return agent_settings::upsert_codex_hooks(kProgram);
      case Op::claude_remove_user: return agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::user, dir / "repo");
      case Op::claude_remove_project:
        return agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::project, dir / "repo");
      case Op::codex_remove_user: return agent_settings::remove_codex_hooks(agent_settings::CodexScope::user, dir / "repo");
    }
    return support::Error("no such operation");
  }
};

// The bytes a document is written as: pretty, keys in the order given.
std::string pretty(const std::string& compact) {
  // Parsed with numbers as written and dumped the way write_settings_atomic writes, so expected
  // texts compare byte for byte with the file.
  auto doc = json::parse(compact, json::Numbers::as_written);
  EXPECT_TRUE(doc.ok()) << compact;
  // A failed parse yields an empty string, so the comparison fails as well as the EXPECT above.
  return doc ? json::dump_pretty(doc->root) + "\n" : "";
}

// A missing file gets both events, PostToolUse first because it is created first. Each entry is
// written with matcher before hooks and with two-space indentation.
TEST(AgentSettings, FreshClaudeSettingsArePrettyWithBothEvents) {
  SettingsDir d;
  auto r = d.run(Op::claude_upsert);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->path, d.file(Op::claude_upsert));
  EXPECT_EQ(testenv::read_file(r->path), R"({
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "Grep|Bash",
        "hooks": [
          {
            "type": "command",
            "command": "'/opt/tools/quorvel-code' claude-hook",
            "timeout": 30
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "cat '/c/session-priming.json'",
            "timeout": 10
          }
        ]
      }
    ]
  }
}
)");
}

// Each case starts from a fresh directory. A before of nullopt writes no file. An after of nullopt
// requires the file to keep its bytes or, when there was no file, to remain absent.
TEST(AgentSettings, DocumentOperationTable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    Op op;
    std::optional<std::string> after;   // compact JSON of the written document; nullopt: bytes as before
    bool changed;
  };
  // A user's item under our matcher, used wherever a user entry must survive.
  const std::string user_entry = entry("Grep|Bash", kUserItem);
  const Case cases[] = {
      {"fresh codex hooks", std::nullopt, Op::codex_upsert, R"({"hooks":{"PostToolUse":[)" + entry("Bash", kCodexItem) + "]}}",
       true},
      {"second claude run writes nothing", pretty(claude_fresh()), Op::claude_upsert, std::nullopt, false},
      {"same value in another layout writes nothing", claude_fresh(), Op::claude_upsert, std::nullopt, false},
      {"own item before a user item moves behind it",
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kOldClaudeItem + "," + kUserItem) + "]}}", Op::claude_upsert,
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kUserItem + "," + kClaudeItem) + R"(],"SessionStart":[)" +
           entry("", kCatItem) + "]}}",
       true},
      {"own items in two entries: the first keeps the fresh one, the emptied second goes",
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) + "," + entry("Grep|Bash", kOldClaudeItem) +
           "," + entry("Grep|Bash", kOldClaudeItem + "," + kUserItem) + "]}}",
       Op::claude_upsert,
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) + "," + user_entry + R"(],"SessionStart":[)" +
           entry("", kCatItem) + "]}}",
       true},
      {"own item under Grep is retired",
       R"({"hooks":{"PostToolUse":[)" + entry("Grep", kOldClaudeItem) + "," + entry("Grep", kOldClaudeItem + "," + kUserItem) + "]}}",
       Op::claude_upsert,
       R"({"hooks":{"PostToolUse":[)" + entry("Grep", kUserItem) + "," + entry("Grep|Bash", kClaudeItem) +
           R"(],"SessionStart":[)" + entry("", kCatItem) + "]}}",
       true},
      {"user entry with the same matcher stays; ours is appended",
       R"({"model":"x","hooks":{"PostToolUse":[)" + user_entry + "]}}", Op::claude_upsert,
       R"({"model":"x","hooks":{"PostToolUse":[)" + user_entry + "," + entry("Grep|Bash", kClaudeItem) +
           R"(],"SessionStart":[)" + entry("", kCatItem) + "]}}",
       true},
      {"look-alike commands are the user's: only the exact forms install writes are ours",
       R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"cat ~/notes/session-priming.json.bak"}]}],)"
       R"("PostToolUse":[)" + entry("Grep|Bash", kLookAlikes) + "]}}",
       Op::claude_upsert,
       R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"cat ~/notes/session-priming.json.bak"}]},)" +
           entry("", kCatItem) + R"(],"PostToolUse":[)" + entry("Grep|Bash", kLookAlikes) + "," +
           entry("Grep|Bash", kClaudeItem) + "]}}",
       true},
      {"look-alike commands stay on removal",
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kLookAlikes + "," + kClaudeItem) + "]}}",
       Op::claude_remove_user, R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kLookAlikes) + "]}}", true},
      {"our item in the user's SessionStart entry: the entry keeps its matcher, ours gets an entry of its own",
       R"({"hooks":{"SessionStart":[)" + entry("startup", kUserItem + "," + kCatItem) + "]}}", Op::claude_upsert,
       R"({"hooks":{"SessionStart":[)" + entry("startup", kUserItem) + "," + entry("", kCatItem) +
           R"(],"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) + "]}}",
       true},
      {"removal leaves the user's SessionStart entry as it was",
       R"({"hooks":{"SessionStart":[)" + entry("startup", kUserItem) + "," + entry("", kCatItem) + "]}}",
       Op::claude_remove_user, R"({"hooks":{"SessionStart":[)" + entry("startup", kUserItem) + "]}}", true},
      {"an entry with more than matcher and hooks stays when ours was all it held",
       R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[)" + kCodexItem + R"(],"note":"mine"}]}})",
       Op::codex_remove_user, R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[],"note":"mine"}]}})", true},
      {"the user's inert entries stay",
       R"({"hooks":{"PostToolUse":[{"matcher":"Edit","hooks":[]},"junk",{"matcher":"Read"},)" +
           entry("Grep|Bash", kOldClaudeItem) + R"(],"SessionStart":[)" + entry("", kCatItem) + "]}}",
       Op::claude_upsert,
       R"({"hooks":{"PostToolUse":[{"matcher":"Edit","hooks":[]},"junk",{"matcher":"Read"},)" +
           entry("Grep|Bash", kClaudeItem) + R"(],"SessionStart":[)" + entry("", kCatItem) + "]}}",
       true},
      {"the user's inert entries stay on removal",
       R"({"hooks":{"PostToolUse":[{"matcher":"Edit","hooks":[]},7,)" + entry("Grep|Bash", kClaudeItem) + "]}}",
       Op::claude_remove_project, R"({"hooks":{"PostToolUse":[{"matcher":"Edit","hooks":[]},7]}})", true},
      {"numbers keep the text they were written in",
       R"({"big":123456789012345678901234567890,"n":-9223372036854775809,"t":1e-400,"x":[1E3,1.50,-0,0.1,1e400]})",
       Op::codex_upsert,
       R"({"big":123456789012345678901234567890,"n":-9223372036854775809,"t":1e-400,"x":[1E3,1.50,-0,0.1,1e400],)"
       R"("hooks":{"PostToolUse":[)" + entry("Bash", kCodexItem) + "]}}",
       true},
      {"blank file counts as empty", std::string(" \n\t"), Op::codex_upsert,
       R"({"hooks":{"PostToolUse":[)" + entry("Bash", kCodexItem) + "]}}", true},
      {"a byte-order mark alone counts as empty", std::string("\xEF\xBB\xBF"), Op::codex_upsert,
       R"({"hooks":{"PostToolUse":[)" + entry("Bash", kCodexItem) + "]}}", true},
      {"codex upsert retires our SessionStart items",
       R"({"hooks":{"SessionStart":[)" + entry("", kCatItem) + R"(],"Stop":[],"PostToolUse":[)" + entry("Bash", kCodexItem) + "]}}",
       Op::codex_upsert, R"({"hooks":{"PostToolUse":[)" + entry("Bash", kCodexItem) + R"(],"Stop":[]}})", true},
      {"text beyond ASCII is kept as UTF-8", R"({"note":"caf\u00e9 — ok"})", Op::codex_upsert,
       "{\"note\":\"caf\xC3\xA9 \xE2\x80\x94 ok\",\"hooks\":{\"PostToolUse\":[" + entry("Bash", kCodexItem) + "]}}", true},
      {"removal: emptied hooks takes the last key into its place",
       R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) + R"(]},"model":"m","permissions":{"allow":[]}})",
       Op::claude_remove_user, R"({"permissions":{"allow":[]},"model":"m"})", true},
      {"removal: emptied event takes the last event into its place",
       R"({"hooks":{"SessionStart":[)" + entry("", kCatItem) + R"(],"Stop":[1],"PostToolUse":[)" + user_entry + "]}}",
       Op::claude_remove_project, R"({"hooks":{"PostToolUse":[)" + user_entry + R"(],"Stop":[1]}})", true},
      {"removal: user items stay", R"({"hooks":{"PostToolUse":[)" + entry("Grep|Bash", kUserItem + "," + kClaudeItem) + "]}}",
       Op::claude_remove_project, R"({"hooks":{"PostToolUse":[)" + user_entry + "]}}", true},
      {"removal: an empty list alone is no change", R"({"hooks":{"PostToolUse":[]}})", Op::codex_remove_user,
       std::nullopt, false},
      {"removal: nothing of ours", R"({"hooks":{"PostToolUse":[)" + user_entry + "]}}", Op::claude_remove_user,
       std::nullopt, false},
      {"removal: a document of another type", "[1,2]", Op::codex_remove_user, std::nullopt, false},
      {"removal: a missing file stays missing", std::nullopt, Op::claude_remove_project, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SettingsDir d;
    const fs::path file = d.file(c.op);
    // The file is written only when a before text is given.
    if (c.before) testenv::write_file(file, *c.before);
    auto r = d.run(c.op);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    EXPECT_EQ(r->path, file) << c.name;
    EXPECT_EQ(r->changed, c.changed) << c.name;
    if (c.after) {
      EXPECT_EQ(testenv::read_file(file), pretty(*c.after)) << c.name;
    } else if (c.before) {
      EXPECT_EQ(testenv::read_file(file), *c.before) << c.name;
    } else {
      // symlink_status, so that even a dangling link would count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
    }
    // The directory may hold at most the settings file; any further entry would be a temporary
    // file left by the write.
    size_t entries = 0;
    if (fs::exists(file.parent_path())) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    }
    EXPECT_LE(entries, 1u) << c.name << ": a temporary file was left behind";
  }
}

// Each refusal must begin with the program prefix, name the file and give the reason, and must
// leave the file's bytes exactly as written.
TEST(AgentSettings, DocumentsItCannotEditAreLeftAlone) {
  struct Case {
    std::string before;
    Op op;
    std::string error;
  };
  const Case cases[] = {
      {"{", Op::claude_upsert, " is not valid JSON; refusing to modify ("},
      {"{\"a\":1,\"a\":2}", Op::codex_upsert, " is not valid JSON; refusing to modify ("},
      {"{", Op::claude_remove_project, " is not valid JSON; refusing to modify ("},
      {"\xFF{}", Op::codex_upsert, "quorvel-code: cannot read "},
      {"[]", Op::claude_upsert, ": the top level is not a JSON object; refusing to modify"},
      {"{\"hooks\":[]}", Op::codex_upsert, ": `hooks` is not a JSON object; refusing to modify"},
      {"{\"hooks\":{\"PostToolUse\":{}}}", Op::codex_upsert, ": `hooks.PostToolUse` is not a JSON array; refusing"},
      {"{\"hooks\":{\"SessionStart\":7}}", Op::claude_upsert, ": `hooks.SessionStart` is not a JSON array; refusing"},
  };
  for (const auto& c : cases) {
    SettingsDir d;
    const fs::path file = d.file(c.op);
    testenv::write_file(file, c.before);
    auto r = d.run(c.op);
    ASSERT_FALSE(r.ok()) << c.before;
    // rfind starting at position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(r.error().chain().rfind("quorvel-code: ", 0), 0u) << r.error().chain();
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_NE(r.error().chain().find(file.string()), std::string::npos) << r.error().chain();
    EXPECT_EQ(testenv::read_file(file), c.before);
  }
}

// An unchanged run must not touch the file at all, so inode and modification time are compared,
// not just the bytes.
TEST(AgentSettings, ASecondUpsertLeavesTheFileUntouched) {
  SettingsDir d;
  ASSERT_TRUE(d.run(Op::claude_upsert).ok());
  struct stat before{};
  ASSERT_EQ(::stat(d.file(Op::claude_upsert).c_str(), &before), 0);
  auto again = d.run(Op::claude_upsert);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  struct stat after{};
  ASSERT_EQ(::stat(d.file(Op::claude_upsert).c_str(), &after), 0);
  // Writing through a temporary file and a rename gives the path a new inode, so an equal inode
  // shows no write happened.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

// The write must go through the symbolic link into its target, leaving the link in place and the
// target's 0600 mode intact.
TEST(AgentSettings, LinkedAndPrivateDocumentsStayWhatTheyAre) {
  SettingsDir d;
  // A settings file kept in a dotfiles repository and linked into place.
  const fs::path real = d.dir / "dotfiles/claude-settings.json";
  testenv::write_file(real, "{\"model\":\"m\"}");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(d.dir / "home/.claude");
  // A relative target, resolved from the link's directory home/.claude.
  fs::create_symlink("../../dotfiles/claude-settings.json", d.file(Op::claude_upsert));
  auto r = d.run(Op::claude_upsert);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(fs::is_symlink(d.file(Op::claude_upsert)));
  EXPECT_EQ(testenv::read_file(real), pretty(R"({"model":"m","hooks":{"PostToolUse":[)" + entry("Grep|Bash", kClaudeItem) +
                                             R"(],"SessionStart":[)" + entry("", kCatItem) + "]}}"));
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file named after the link path may remain.
  EXPECT_FALSE(fs::exists(d.dir / ("home/.claude/settings.json.tmp-" + std::to_string(::getpid()))));
}

// With no home variable set, every user-scope call must fail with the home error, and nothing may
// be created under the current directory.
TEST(AgentSettings, WithoutAHomeUserDocumentsAreNotTouched) {
  testenv::TempDir dir;
  testenv::ScopedEnv env(testenv::EnvChanges{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}});
  const fs::path cwd = fs::current_path();
  // The working directory moves into the empty temporary directory, so any fallback to a relative
  // path would leave a file there.
  fs::current_path(dir.path());
  const auto claude = agent_settings::upsert_claude_hooks(kProgram, kPriming);
  const auto codex = agent_settings::upsert_codex_hooks(kProgram);
  const auto removed = agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::user, dir.path());
  // Restored before the assertions, so a failing ASSERT does not leave the process in the
  // temporary directory.
  fs::current_path(cwd);
  for (const auto* r : {&claude, &codex, &removed}) {
    ASSERT_FALSE(r->ok());
    EXPECT_NE(r->error().chain().find("neither $HOME nor $USERPROFILE is set"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only the exact forms install writes count, including paths whose quotes or $(...) are escaped by
// the quoting functions. Trailing text, extra spaces, a look-alike program name, an unquoted path
// and non-string commands are all the user's.
TEST(AgentSettings, OwnCommandRecognition) {
  struct Case {
    json::Value command;
    bool ours;
  };
  const Case cases[] = {
      {"'/usr/bin/quorvel-code' claude-hook", true},
      {"'/usr/bin/quorvel-code' codex-hook", true},
      {"'quorvel-code' codex-hook", true},
      {agent_settings::hook_command_text("/o'neil/$(x)/quorvel-code", "codex-hook"), true},
      {"cat '/c/session-priming.json'", true},
      {agent_settings::priming_command_text("/c/it's/session-priming.json"), true},
      {"'/x/quorvel-code' opencode-hook", false},
      {"'/usr/bin/quorvel-code' claude-hook ", false},
      {"'/usr/bin/quorvel-code'  claude-hook", false},
      {"'/usr/bin/quorvel-code' claude-hooks", false},
      {"'/usr/bin/quorvel-code' codex-hook; exit 0", false},
      {"/usr/bin/quorvel-code claude-hook", false},
      {"'/opt/tools/quorvel-code-audit' claude-hook", false},
      {"'/o'neil/quorvel-code' claude-hook", false},
      {"'/o'\\''neil/quorvel-code claude-hook", false},
      {"cat ~/notes/session-priming.json.bak", false},
      {"cat '/c/session-priming.json.bak'", false},
      {"cat '/c/session-priming.json' > /dev/null", false},
      {"cat /c/session-priming.json", false},
      {"claude-hook", false},
      {json::Value(3), false},
      {json::Value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_settings::is_our_hook_command(c.command), c.ours) << c.command.dump();
}

// A single quote inside a path becomes '\'' so the shell reads it literally; other characters,
// such as $(x), stay inside the quotes.
TEST(AgentSettings, CommandTextsQuoteForTheShell) {
  EXPECT_EQ(agent_settings::hook_command_text("/opt/tools/quorvel-code", "claude-hook"),
            "'/opt/tools/quorvel-code' claude-hook");
  EXPECT_EQ(agent_settings::hook_command_text("/o'neil/$(x)/quorvel-code", "codex-hook"),
            "'/o'\\''neil/$(x)/quorvel-code' codex-hook");
  EXPECT_EQ(agent_settings::priming_command_text("/c/it's/session-priming.json"), "cat '/c/it'\\''s/session-priming.json'");
}

TEST(AgentSettings, PathsByScope) {
  using agent_settings::ClaudeScope;
  using agent_settings::CodexScope;
  // A failure renders with a leading "!", so it can never compare equal to a path.
  const auto path = [](const support::Result<fs::path>& r) { return r ? r->string() : "!" + r.error().chain(); };
  testenv::ScopedEnv env(testenv::EnvChanges{
      {"HOME", "/h"}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}});
  EXPECT_EQ(path(agent_settings::claude_settings_path(ClaudeScope::project, "/r")), "/r/.claude/settings.json");
  EXPECT_EQ(path(agent_settings::claude_settings_path(ClaudeScope::local, "/r")), "/r/.claude/settings.local.json");
  EXPECT_EQ(path(agent_settings::claude_settings_path(ClaudeScope::user, "/r")), "/h/.claude/settings.json");
  EXPECT_EQ(path(agent_settings::codex_hooks_path(CodexScope::project, "/r")), "/r/.codex/hooks.json");
  EXPECT_EQ(path(agent_settings::codex_hooks_path(CodexScope::user, "/r")), "/h/.codex/hooks.json");
  // The user scope is where the agent reads it; a repository's own is not.
  testenv::ScopedEnv vars(testenv::EnvChanges{{"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x"}});
  EXPECT_EQ(path(agent_settings::claude_settings_path(ClaudeScope::user, "/r")), "/c/settings.json");
  EXPECT_EQ(path(agent_settings::claude_settings_path(ClaudeScope::project, "/r")), "/r/.claude/settings.json");
  EXPECT_EQ(path(agent_settings::codex_hooks_path(CodexScope::user, "/r")), "/x/hooks.json");
  EXPECT_EQ(path(agent_settings::codex_hooks_path(CodexScope::project, "/r")), "/r/.codex/hooks.json");
  // A relative CODEX_HOME is an error rather than a path below the current directory.
  testenv::ScopedEnv relative(testenv::EnvChanges{{"CODEX_HOME", "x"}});
  EXPECT_EQ(path(agent_settings::codex_hooks_path(CodexScope::user, "/r")), "!CODEX_HOME=x is not an absolute path");
}

// Key order is ignored, but array order, extra keys and number kinds are not. -1 and the largest
// unsigned 64-bit value share one bit pattern, yet they must differ.
TEST(AgentSettings, SameJsonIgnoresKeyOrderButNotNumberKinds) {
  auto parse = [](const char* t) { return json::parse(t)->root; };
  EXPECT_TRUE(agent_settings::same_json(parse(R"({"a":1,"b":[1,{"c":2}]})"), parse(R"({"b":[1,{"c":2}],"a":1})")));
  EXPECT_TRUE(agent_settings::same_json(parse("30"), json::Value(30)));
  EXPECT_FALSE(agent_settings::same_json(parse("30"), parse("30.0")));
  EXPECT_FALSE(agent_settings::same_json(parse("[1,2]"), parse("[2,1]")));
  EXPECT_FALSE(agent_settings::same_json(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(agent_settings::same_json(parse("-1"), parse("18446744073709551615")));
}

}  // namespace
