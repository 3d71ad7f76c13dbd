// The search enrichment commands on real search output: rg and grep run on a
// repository with an index, their output fed through the Bash road of both
// agents' hooks, through rg-shim as the shell shim does, and Claude Code's
// Grep payloads; the exact output bytes are compared.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>

#include "support/json.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/telemetry_listener.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::RunSpec;
using testenv::TempDir;

// Every block the commands add starts with this line; tests look for it to tell whether enrichment
// happened.
constexpr std::string_view kHeading = "[Related files from dependency graph]";

// The index of the fixture repository, and the section of each file.
const char* const kIndex = R"({
"app/core.py":{"dependencies":[{"file":"app/util.py","rel":"imports","entity":"util","confidence":0.95}],
  "callees":[{"symbol":"needle","file":"app/util.py","confidence":0.95}],
  "processes":[{"name":"run","step":1,"total_steps":2}],"community":{"id":0,"label":"app","cohesion":1.0}},
"app/util.py":{"dependents":[{"file":"app/core.py","rel":"imports","entity":"util","confidence":0.95}],
  "callers":[{"symbol":"run","file":"app/core.py","confidence":0.95}],
  "processes":[{"name":"run","step":2,"total_steps":2}],"community":{"id":0,"label":"app","cohesion":1.0}},
"app/my file.py":{"dependents":[{"file":"app/caf\u00e9.py","rel":"imports","entity":"my file","confidence":1.0}]},
"app/caf\u00e9.py":{"dependencies":[{"file":"app/my file.py","rel":"imports","entity":"my file","confidence":1.0}]},
"docs/it's.md":{"dependencies":[{"file":"app/core.py","rel":"documents","entity":"app/core.py","confidence":0.5}]}
}
)";

const std::map<std::string, std::string> kSections = {
    {"core", "  app/core.py (cluster: app):\n    Callees: needle @ app/util.py [0.9]\n    Flow: run (step 1/2)"},
    {"util", "  app/util.py (cluster: app):\n    Callers: run @ app/core.py [0.9]\n    Flow: run (step 2/2)"},
    {"my", "  app/my file.py: imported/called by: app/caf\xC3\xA9.py"},
    {"cafe", "  app/caf\xC3\xA9.py: imports/calls: app/my file.py"},
    {"docs", "  docs/it's.md: imports/calls: app/core.py"},
};

// The block as the agents see it: heading and sections, no blank lines around.
std::string block(const std::vector<std::string>& sections) {
  // The heading, then each named section on its own line, with no final newline; callers add the
  // separators each road uses. at throws on a name missing from kSections.
  std::string out(kHeading);
  for (const auto& s : sections) out += "\n" + kSections.at(s);
  return out;
}

// The order rg --sort path lists the files: "app/caf" sorts before "app/core" because 'a' comes
// before 'o', then "app/my file.py", "app/util.py" and docs last; blocks follow the order files
// appear in the search output.
const std::vector<std::string> kAll = {"cafe", "core", "my", "util", "docs"};
// Metrics for the five sections of kAll: 4 files surfaced, one caller relation (util's) and one
// callee relation (core's), and 0 imports although the index holds import relations.
const char* const kAllMetrics =
    R"({"kg_applied":true,"files_surfaced":4,"relationship_callers":1,"relationship_callees":1,"relationship_imports":0,"repo_language":"python"})";

// Returns s as a quoted JSON string literal; callers that need only part of it drop the first or
// last character, as with substr(1) and substr(0, size - 1) below.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

class HookCommands : public ::testing::Test {
 protected:
  // Five files, each mentioning needle, whose names cover a blank, a non-ASCII letter and an
  // apostrophe, so every road must carry such paths through; make_indexed_repo then installs
  // kIndex for them.
  void SetUp() override {
    testenv::write_file(repo_ / "app/core.py", "import util\ndef run():\n    return util.needle()\n");
    testenv::write_file(repo_ / "app/util.py", "def needle():\n    return \"needle\"\n");
    testenv::write_file(repo_ / "app/my file.py", "needle = 1\n");
    testenv::write_file(repo_ / "app/caf\xC3\xA9.py", "# needle\n");
    testenv::write_file(repo_ / "docs/it's.md", "needle in docs\n");
    testenv::make_indexed_repo(repo_, kIndex);
  }

  // The environment of every run: an isolated user, no daemon, no debug aids.
  testenv::EnvChanges env(testenv::EnvChanges extra = {}) const {
    // Each run gets its own home and cache under the temporary directory.
    auto e = testenv::isolated_env(tmp_.path());
    // Settings mapped to nullopt are removed from what the command inherits, so a value set
    // outside the test cannot change limits, markers or logging; the daemon warm-up and telemetry
    // are switched off by value.
    e.insert(e.end(), {{"QUORVEL_SKIP_DAEMON_WARM", "1"},
                       {"QUORVEL_TELEMETRY_DISABLED", "1"},
                       {"QUORVEL_HOOK_TEST_MARKER", std::nullopt},
                       {"QUORVEL_HOOK_DEBUG_LOG", std::nullopt},
                       {"QUORVEL_HOOK_DUMP_STDIN", std::nullopt},
                       {"QUORVEL_KG_MAX_LOOKUP", std::nullopt},
                       {"QUORVEL_KG_TOPK", std::nullopt},
                       {"QUORVEL_KG_MIN_CONFIDENCE", std::nullopt},
                       {"QUORVEL_KG_PYTHON_ONLY", std::nullopt},
                       {"QUORVEL_KG_STRICT_SOURCE", std::nullopt}});
    // An extra setting replaces any entry of the same name instead of being appended after it, so
    // each name appears once and the caller's value is the one used.
    for (auto& change : extra) {
      std::erase_if(e, [&](const auto& old) { return old.first == change.first; });
      e.push_back(std::move(change));
    }
    return e;
  }

  process::Outcome run(std::vector<std::string> args, std::optional<std::string> input,
                       testenv::EnvChanges extra = {}) const {
    return testenv::run_cli(RunSpec{std::move(args), env(std::move(extra)), std::move(input), repo_.string()});
  }

  // A shell command run in the repository, as an agent's Bash tool runs it.
  process::Outcome shell(const std::string& command) const {
    // Runs in the repository with LC_ALL fixed to C.UTF-8, so the order and bytes of rg and grep
    // output do not depend on the machine's locale; a command that cannot be run fails the current
    // test and yields a default Outcome.
    process::RunOptions opts;
    opts.cwd = repo_.string();
    opts.env = {{"LC_ALL", "C.UTF-8"}};
    auto r = process::run({"bash", "-c", command}, opts);
    EXPECT_TRUE(r) << command;
    return r ? *r : process::Outcome{};
  }

  // A PostToolUse event for a Bash call whose tool_response is an object: stdout carries the
  // search output and the other fields must come back unchanged.
  std::string bash_payload(const std::string& command, const std::string& stdout_text) const {
    return R"({"session_id":"s-1","transcript_path":"/t.jsonl","cwd":)" + json_text(repo_.string()) +
           R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":)" + json_text(command) +
           R"(,"description":"search"},"tool_response":{"stdout":)" + json_text(stdout_text) +
           R"(,"stderr":"","interrupted":false,"isImage":false}})";
  }

  // tool_input and tool_response are spliced in as raw JSON text, so callers can pass any shape, a
  // bare string included.
  std::string grep_payload(const std::string& tool_input, const std::string& tool_response) const {
    return R"({"session_id":"s-1","cwd":)" + json_text(repo_.string()) +
           R"(,"hook_event_name":"PostToolUse","tool_name":"Grep","tool_input":)" + tool_input +
           R"(,"tool_response":)" + tool_response + "}";
  }

  // repo_ is declared after tmp_ because members are initialized in declaration order and repo_ is
  // built from tmp_.
  TempDir tmp_;
  fs::path repo_ = tmp_ / "repo";
};

// hook_metrics matters only when hook_sections is present; shim_sections absent means rg-shim adds
// nothing.
struct SearchCase {
  std::string command;
  std::optional<std::vector<std::string>> hook_sections;  // nothing printed when absent
  std::string hook_metrics;
  std::optional<std::vector<std::string>> shim_sections;
};

// What each kind of search output gives. The hooks read "path:line:text"
// lines and bare paths without blanks; the shim takes the text before the
// first ':' of every line.
std::vector<SearchCase> search_cases() {
  // one holds the metrics for util alone; four, for the four sections without "my", reports 3
  // files surfaced.
  const std::string one =
      R"({"kg_applied":true,"files_surfaced":1,"relationship_callers":1,"relationship_callees":0,"relationship_imports":0,"repo_language":"python"})";
  const std::string four =
      R"({"kg_applied":true,"files_surfaced":3,"relationship_callers":1,"relationship_callees":1,"relationship_imports":0,"repo_language":"python"})";
  // Without -n rg prints path:text lines, and with -c path:count lines, neither of which the hooks
  // take, while the shim still finds every path. With -l and --heading the paths stand bare, so
  // the hooks skip "app/my file.py" for its blank. grep on one file prints no path: the hooks
  // still report util, but the shim, taking the text before the first ':', finds no indexed path.
  return {
      {"rg -n --sort path needle", kAll, kAllMetrics, kAll},
      {"rg --sort path needle", std::nullopt, "", kAll},
      {"rg -l --sort path needle", std::vector<std::string>{"cafe", "core", "util", "docs"}, four, kAll},
      {"rg -c --sort path needle", std::nullopt, "", kAll},
      {"rg --vimgrep --sort path needle", kAll, kAllMetrics, kAll},
      {"rg --heading -n --sort path needle", std::vector<std::string>{"cafe", "core", "util", "docs"}, four, kAll},
      {"rg -n -C1 --sort path needle", kAll, kAllMetrics, kAll},
      {"rg -n --color=always --sort path needle", kAll, kAllMetrics, kAll},
      {"grep -rn needle app/caf\xC3\xA9.py app/core.py 'app/my file.py' app/util.py \"docs/it's.md\"", kAll,
       kAllMetrics, kAll},
      {"grep -n needle app/util.py", std::vector<std::string>{"util"}, one, std::nullopt},
      // GNU grep also writes erase-line codes (ESC [ K), which go with the
      // colours.
      {"grep -n --color=always needle app/util.py", std::vector<std::string>{"util"}, one, std::nullopt},
      {"grep -n -A1 needle app/util.py", std::vector<std::string>{"util"}, one, std::nullopt},
  };
}

TEST_F(HookCommands, ClaudeBashRoadOnRealSearchOutput) {
  for (const auto& c : search_cases()) {
    // Each search runs for real in the repository, so the payload carries exactly what rg or grep
    // printed.
    const auto search = shell(c.command);
    // Every case matches at least one line, so a nonzero code means the search itself went wrong.
    ASSERT_EQ(search.code, 0) << c.command << ": " << search.err;
    const std::string payload = bash_payload(c.command, search.out);
    const auto r = run({"claude-hook"}, payload);
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    // When the hook takes none of the lines, claude-hook prints nothing at all, not an unchanged
    // event.
    if (!c.hook_sections) {
      EXPECT_EQ(r.out, "") << c.command;
      continue;
    }
    // The updated output repeats the whole tool_response with stdout extended by two newlines and
    // the block; the metrics sit beside updatedToolOutput inside hookSpecificOutput, and one
    // newline ends the line.
    const std::string want =
        R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"stdout":)" +
        json_text(search.out + "\n\n" + block(*c.hook_sections)) +
        R"(,"stderr":"","interrupted":false,"isImage":false},"metrics":)" + c.hook_metrics + "}}\n";
    EXPECT_EQ(r.out, want) << c.command;
  }
}

TEST_F(HookCommands, CodexBashRoadOnRealSearchOutput) {
  for (const auto& c : search_cases()) {
    const auto search = shell(c.command);
    // The event with the search output under tool_response.output.
    const std::string payload = R"({"session_id":"s-2","turn_id":"t","cwd":)" + json_text(repo_.string()) +
                                R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":)" +
                                json_text(c.command) + R"(},"tool_response":{"output":)" + json_text(search.out) + "}}";
    const auto r = run({"codex-hook"}, payload);
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    // codex-hook leaves the output alone and returns only the block as additionalContext, without
    // metrics; with no sections it prints nothing.
    const std::string want = c.hook_sections ? R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":)" +
                                                   json_text(block(*c.hook_sections)) + "}}\n"
                                             : "";
    EXPECT_EQ(r.out, want) << c.command;
    // Codex itself sends the shell tool's result as the bare output text.
    const std::string bare = R"({"session_id":"s-2","cwd":)" + json_text(repo_.string()) +
                             R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":)" +
                             json_text(c.command) + R"(},"tool_response":)" + json_text(search.out) + "}";
    // The same result is required whether the response is an object or bare text.
    EXPECT_EQ(run({"codex-hook"}, bare).out, want) << c.command;
  }
}

TEST_F(HookCommands, RgShimOnRealSearchOutput) {
  const std::string bin = testenv::bin_path();
  for (const auto& c : search_cases()) {
    // As the shell shim does it: output and errors captured together (the
    // capture drops trailing newlines), then piped into rg-shim.
    const std::string pipeline = "raw=$(" + c.command + " 2>&1); rc=$?; printf '%s' \"$raw\" | '" + bin +
                                 "' rg-shim --pattern needle --cwd \"$PWD\" --exit-code \"$rc\"";
    process::RunOptions opts;
    opts.cwd = repo_.string();
    opts.env = env();
    auto r = process::run({"bash", "-c", pipeline}, opts);
    ASSERT_TRUE(r);
    // The search runs again alone to build the expected text, with trailing newlines stripped the
    // way $(...) strips them.
    const auto search = shell(c.command);
    std::string raw = search.out;
    while (raw.ends_with('\n')) raw.pop_back();
    // Its last line ends before the block; without one, nothing is added.
    std::string want = raw;
    // rg-shim ends the last line, then adds a blank line, the block and a closing newline; with no
    // indexed paths the input comes back unchanged.
    if (c.shim_sections) want += "\n\n" + block(*c.shim_sections) + "\n";
    EXPECT_EQ(r->out, want) << c.command;
    EXPECT_EQ(r->err, "") << c.command;
    // The code is 0 because rc, the search's status, is 0 in every case.
    EXPECT_EQ(r->code, 0) << c.command;
  }
}

TEST_F(HookCommands, ClaudeGrepRoad) {
  // The three absolute paths as the body of a JSON array and as newline-separated text, in the
  // order the files-mode response lists them.
  std::string abs_names;
  std::string abs_text;
  std::vector<std::string> abs_sections;
  for (const char* f : {"app/caf\xC3\xA9.py", "app/core.py", "app/my file.py"}) {
    const std::string p = (repo_ / f).string();
    abs_names += (abs_names.empty() ? "" : ",") + json_text(p);
    abs_text += (abs_text.empty() ? "" : "\n") + p;
  }
  // In files mode the response turns into content mode: filenames and numFiles stay, content gets
  // the names, a blank line and sections keeping the absolute paths as given. Numbered lines of a
  // one-file search belong to tool_input's path. A filename outside the repository or a bare
  // string response yields no output.
  struct Case {
    std::string input;
    std::string response;
    std::string want_response;  // the updated tool output; empty: nothing printed
    std::string metrics;
  } cases[] = {
      // Files mode: absolute names, shown as given; "mode" keeps its place.
      {R"({"pattern":"needle","path":)" + json_text(repo_.string()) + R"(,"output_mode":"files_with_matches"})",
       R"({"mode":"files_with_matches","filenames":[)" + abs_names + R"(],"numFiles":3})",
       R"({"mode":"content","filenames":[)" + abs_names + R"(],"numFiles":3,"content":)" +
           json_text(abs_text + "\n\n" + std::string(kHeading) + "\n  " + (repo_ / "app/caf\xC3\xA9.py").string() +
                     ": imports/calls: app/my file.py\n  " + (repo_ / "app/core.py").string() +
                     " (cluster: app):\n    Callees: needle @ app/util.py [0.9]\n    Flow: run (step 1/2)\n  " +
                     (repo_ / "app/my file.py").string() + ": imported/called by: app/caf\xC3\xA9.py") +
           "}",
       R"({"kg_applied":true,"files_surfaced":3,"relationship_callers":0,"relationship_callees":1,"relationship_imports":0,"repo_language":"python"})"},
      // Content mode: the hits come from the content lines.
      {R"({"pattern":"needle","output_mode":"content","-n":true})",
       R"({"mode":"content","numFiles":0,"filenames":[],"content":"app/core.py:3:    return util.needle()\napp/util.py:1:def needle():","numLines":2})",
       R"({"mode":"content","numFiles":0,"filenames":[],"content":)" +
           json_text("app/core.py:3:    return util.needle()\napp/util.py:1:def needle():\n\n" + block({"core", "util"})) +
           R"(,"numLines":2})",
       R"({"kg_applied":true,"files_surfaced":2,"relationship_callers":1,"relationship_callees":1,"relationship_imports":0,"repo_language":"python"})"},
      // Content mode on one file: numbered lines belong to the searched path.
      {R"({"pattern":"needle","path":"app/util.py","glob":"*.py","output_mode":"content"})",
       R"({"mode":"content","numFiles":1,"filenames":[],"content":"1:def needle():\n2:    return \"needle\"","numLines":2})",
       R"({"mode":"content","numFiles":1,"filenames":[],"content":)" +
           json_text("1:def needle():\n2:    return \"needle\"\n\n" + block({"util"})) + R"(,"numLines":2})",
       R"({"kg_applied":true,"files_surfaced":1,"relationship_callers":1,"relationship_callees":0,"relationship_imports":0,"repo_language":"python"})"},
      // Nothing indexed: nothing printed.
      {R"({"pattern":"x"})", R"({"mode":"files_with_matches","filenames":["/elsewhere/a.py"],"numFiles":1})", "", ""},
      {R"({"pattern":"x"})", R"("a plain string")", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = run({"claude-hook"}, grep_payload(c.input, c.response));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // An empty want_response means claude-hook must print nothing; otherwise the whole updated
    // response and the metrics are compared.
    const std::string want = c.want_response.empty()
                                 ? ""
                                 : R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":)" +
                                       c.want_response + R"(,"metrics":)" + c.metrics + "}}\n";
    EXPECT_EQ(r.out, want) << c.response;
  }
}

TEST_F(HookCommands, TestMarkerAndToolResponseShapes) {
  const std::string marker_env = "QUORVEL_HOOK_TEST_MARKER";
  // Claude: the marker follows the block after a blank line; a Bash response
  // that is no object becomes {"stdout": ...}.
  const std::string payload = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","cwd":)" +
                              json_text(repo_.string()) +
                              R"(,"tool_input":{"command":"grep -n needle app/util.py"},"tool_response":{"output":"1:def needle():"}})";
  // With the marker set, claude-hook appends it after the block following a blank line; the
  // response had only an output field, so a stdout holding the text, block and marker is added
  // beside it.
  auto r = run({"claude-hook"}, payload, {{marker_env, "MARK-1"}});
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"output":"1:def needle():","stdout":)" +
                       json_text("1:def needle():\n\n" + block({"util"}) + "\n\nMARK-1") +
                       R"(},"metrics":{"kg_applied":true,"files_surfaced":1,"relationship_callers":1,"relationship_callees":0,"relationship_imports":0,"repo_language":"python"}}})"
                       "\n");
  // Claude without the graph: no marker, nothing printed.
  const std::string miss = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","cwd":"/","tool_input":{"command":"rg x"},"tool_response":{"stdout":"a.py:1:x"}})";
  EXPECT_EQ(run({"claude-hook"}, miss, {{marker_env, "M"}}).out, "");
  // Codex: the marker stands alone when nothing was found.
  EXPECT_EQ(run({"codex-hook"}, miss, {{marker_env, "M"}}).out,
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"M"}})"
            "\n");
}

TEST_F(HookCommands, PostGrep) {
  // The expected output shows the rebuilt order: input as pattern, path, include; output as title,
  // metadata, text, matches, then relatedFiles and kgApplied; each match as path, lineNum,
  // lineText. The unknown top-level extra is dropped.
  const std::string request = R"({"input":{"include":"*.py","pattern":"needle","path":"."},"extra":1,)"
                              R"("output":{"text":"hits","metadata":{"b":[1,2.5]},"title":"T",)"
                              R"("matches":[{"lineText":"x","path":"app/util.py","lineNum":1},{"path":"docs/it's.md"}]}})";
  auto r = run({"post-grep"}, request);
  EXPECT_EQ(r.code, 0);
  // The matches name util and docs; app/core.py, related to both and named by no match, is listed
  // under relatedFiles, and the metrics report 1 file surfaced.
  EXPECT_EQ(r.out, R"({"input":{"pattern":"needle","path":".","include":"*.py"},"output":{"title":"T","metadata":{"b":[1,2.5]},"text":)" +
                       json_text("hits\n\n" + block({"util", "docs"})) +
                       R"(,"matches":[{"path":"app/util.py","lineNum":1,"lineText":"x"},{"path":"docs/it's.md"}],"relatedFiles":["app/core.py"],"kgApplied":true},"metrics":{"kg_applied":true,"files_surfaced":1,"relationship_callers":1,"relationship_callees":0,"relationship_imports":0,"repo_language":"python"}})"
                       "\n");
  // The block follows the text after an empty line, whatever the text ends with.
  for (const auto& [text_json, text] : std::vector<std::pair<std::string, std::string>>{
           {R"("text":"line\n",)", "line\n"}, {R"("text":"",)", ""}, {"", ""}}) {
    r = run({"post-grep"}, R"({"output":{)" + text_json + R"("matches":[{"path":"app/util.py"}]}})");
    // A text ending in a newline gets one more, any other text two, so the block follows a single
    // empty line; a missing text counts as "".
    const std::string want = "\"text\":" + json_text(text + (text.ends_with('\n') ? "\n" : "\n\n") + block({"util"}));
    EXPECT_NE(r.out.find(want), std::string::npos) << text_json << ": " << r.out;
  }
  // No matches and a null metadata: metadata is dropped, text becomes "", relatedFiles is empty,
  // kgApplied false, and the metrics leave out repo_language.
  r = run({"post-grep"}, R"({"input":{},"output":{"metadata":null}})");
  EXPECT_EQ(r.out, R"({"input":{},"output":{"text":"","relatedFiles":[],"kgApplied":false},"metrics":{"kg_applied":false,"files_surfaced":0,"relationship_callers":0,"relationship_callees":0,"relationship_imports":0}})"
                   "\n");
  // Positions count from 1: the truncated input is 10 characters, so it ends at column 10; the
  // second "input" key ends at column 19; the 1 of -1 sits at column 35, where the unsigned
  // lineNum is rejected. A lone 0xFF byte is reported as empty stdin, like blank input.
  struct Bad {
    std::string input;
    std::string err;
  } bad[] = {
      {" \n ", "quorvel-code post-grep: empty stdin (expected JSON)\n"},
      {"{\"output\":", "quorvel-code post-grep: invalid JSON on stdin: EOF while parsing a value at line 1 column 10\n"},
      {R"({"output":{"matches":[{"lineNum":-1,"path":"a"}]}})",
       "quorvel-code post-grep: invalid JSON on stdin: invalid value: integer, expected u32 at line 1 column 35\n"},
      {"\xff", "quorvel-code post-grep: empty stdin (expected JSON)\n"},
      {R"({"input":{},"input":{}})",
       "quorvel-code post-grep: invalid JSON on stdin: duplicate field `input` at line 1 column 19\n"},
  };
  // Every rejected input exits 2 with nothing on stdout.
  for (const auto& b : bad) {
    r = run({"post-grep"}, b.input);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, b.err);
  }
}

TEST_F(HookCommands, Query) {
  auto r = run({"query", "app/util.py"}, std::nullopt);
  EXPECT_EQ(r.code, 0);
  // query prints a newline, then the block, with no final newline.
  EXPECT_EQ(r.out, "\n" + block({"util"}));
  // With the --cwd=dir form the file name is echoed in the section with the quotes it was given,
  // and its related file is still found.
  r = run({"query", "--cwd=" + (repo_ / "app").string(), "'app/my file.py'"}, std::nullopt);
  EXPECT_EQ(r.out, "\n" + std::string(kHeading) + "\n  'app/my file.py': imported/called by: app/caf\xC3\xA9.py");
  // The temporary directory holds no index, so nothing is printed and query still exits 0.
  r = run({"query", "--cwd", tmp_.path().string(), "app/util.py"}, std::nullopt);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // A final "--cwd" without a value drops the directory given before it.
  r = run({"query", "--cwd", tmp_.path().string(), "app/util.py", "--cwd"}, std::nullopt);
  // The result matches a run from the repository, the working directory of every run.
  EXPECT_EQ(r.out, "\n" + block({"util"}));
  // --verbose is taken as a file name, and no such file is indexed.
  r = run({"query", "--verbose"}, std::nullopt);  // a file named --verbose
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = run({"query"}, std::nullopt);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: quorvel-code query <file> [--cwd <dir>]\n");
  // A second file name exits 1, unlike the usage error's exit 2.
  r = run({"query", "a.py", "b.py"}, std::nullopt);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quorvel-code query: unexpected arg: b.py\n");
}

// An index that is not valid JSON, wherever the damage lies, enriches
// nothing on any road: the looked-up entries themselves may read well.
TEST_F(HookCommands, InvalidIndexEnrichesNothingOnEveryRoad) {
  const std::string index(kIndex);
  // Everything before the index's last closing brace, so each damage string is appended as one
  // more member of the top-level object before the brace closes it again.
  const std::string open_end = index.substr(0, index.rfind('}'));
  // Each string breaks JSON in one way: a misspelled literal, a number with a leading zero, an
  // unknown escape, an exponent without digits, an empty array element, an unpaired surrogate
  // escape. util's own entry stays intact each time.
  const std::string damage[] = {
      R"(,"x.py":{"processes":[{"name":"main","step":1,"total_steps":2}],"x":tru},"b.py":[01])",
      R"(,"x.py":{"processes":[{"name":"main","step":01,"total_steps":2}]})",
      R"(,"x.py":"\q")",
      R"(,"x.py":1.5e)",
      R"(,"x.py":[1,,2])",
      R"(,"x.py":"\ud800")",
  };
  const std::string hits = "app/util.py:1:def needle():\n";
  for (const auto& d : damage) {
    testenv::write_file(testenv::kg_json_path(repo_), open_end + d + "}\n");
    EXPECT_EQ(run({"query", "app/util.py"}, std::nullopt).out, "") << d;
    EXPECT_EQ(run({"claude-hook"}, bash_payload("rg -n needle", hits)).out, "") << d;
    EXPECT_EQ(run({"codex-hook"}, bash_payload("rg -n needle", hits)).out, "") << d;
    // rg-shim must echo the hits unchanged and add nothing.
    EXPECT_EQ(run({"rg-shim", "--cwd", repo_.string()}, hits).out, hits) << d;
    const auto r = run({"post-grep"}, R"({"output":{"matches":[{"path":"app/util.py"}]}})");
    // post-grep still answers but must report that no enrichment was applied.
    EXPECT_NE(r.out.find(R"("kgApplied":false)"), std::string::npos) << d << r.out;
  }
}

TEST_F(HookCommands, RgShimOptionsAndPassThrough) {
  // 1 and 3 pass through as the exit code, 256 comes out as 0 and -1 as 255; text that is not a
  // number, 2147483648, or "+2" followed by a bare --exit-code all give 0. Input without a final
  // newline gets one before the block; --cwd / finds nothing indexed, and without --cwd the run's
  // working directory, the repository, is used.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
  } cases[] = {
      {{"--pattern", "p", "--cwd", repo_.string(), "--exit-code", "1"}, "app/util.py:1:def needle():", 1,
       "app/util.py:1:def needle():\n\n" + block({"util"}) + "\n"},
      {{"--exit-code", "256"}, "", 0, ""},
      {{"--exit-code", "-1"}, "x\n", 255, "x\n"},
      {{"--exit-code", "abc"}, "x", 0, "x"},
      {{"--exit-code", "+2", "--exit-code"}, "x", 0, "x"},
      {{"--exit-code", "2147483648"}, "x", 0, "x"},
      {{"--cwd", "/", "--exit-code", "3"}, "app/util.py:1:x\n", 3, "app/util.py:1:x\n"},
      {{}, "app/util.py\n", 0, "app/util.py\n\n" + block({"util"}) + "\n"},  // the current directory
      // Output that is not UTF-8 still goes out unchanged.
      {{"--cwd", repo_.string()}, "app/util.py:1:caf\xE9\n", 0, "app/util.py:1:caf\xE9\n\n" + block({"util"}) + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"rg-shim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The marker is set on every run to show that rg-shim never prints it.
    const auto r = run(args, c.input, {{"QUORVEL_HOOK_TEST_MARKER", "never shown"}});
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, "");
  }
}

// rg-shim passes the search output on as it arrives: the first line comes
// out before the rest has been written, and the block still follows.
TEST_F(HookCommands, RgShimStreamsItsInput) {
  // The fixture's settings go into this process's own environment while scoped lives, so environ
  // passed to posix_spawn carries them.
  const testenv::ScopedEnv scoped(env());
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the read end of in as stdin and the write end of out as stdout; all four
  // original descriptors are then closed in the child, since a copy of in[1] left there would keep
  // its stdin from ever reaching end of input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (const int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const std::string bin = testenv::bin_path();
  const std::string cwd = repo_.string();
  std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("rg-shim"),
                          const_cast<char*>("--cwd"), const_cast<char*>(cwd.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  const auto send = [&](std::string_view bytes) {
    ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const std::string first = "app/util.py:1:def needle():\n";
  send(first);
  // The first line, read while the input is still open; a stuck shim fails
  // here instead of hanging the run.
  std::string got;
  char buf[4096];
  // Waits up to 60 seconds per read for the first line while in[1] is still open, so a shim that
  // holds output until end of input fails here instead of blocking.
  while (got.size() < first.size()) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no output while the input stays open";
    const ssize_t r = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(r, 0);
    got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(got, first);
  // The second line has no newline; closing in[1] then ends the input.
  send("app/core.py:3:    return util.needle()");
  ::close(in[1]);
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The shim ends the last line, then adds a blank line and the block, with util before core in
  // the order their lines arrived.
  EXPECT_EQ(got, first + "app/core.py:3:    return util.needle()\n\n" + block({"util", "core"}) + "\n");
}

// Output of one huge line of many pieces (and the same with a colon) passes
// through unchanged; the paths that can name a file are still looked up.
TEST_F(HookCommands, RgShimHugeLines) {
  std::string pieces;
  // 256000 repetitions of "a/" make one line of 512000 bytes.
  for (int i = 0; i < 256000; ++i) pieces += "a/";
  // The huge line bare, with a ":1:x" suffix so it looks like a hit, and as the text after util's
  // line prefix; only app/util.py is indexed.
  for (const std::string& huge : {pieces, pieces + ":1:x", "app/util.py:1:" + pieces}) {
    const std::string input = huge + "\napp/util.py:2:y\n";
    const auto r = run({"rg-shim", "--cwd", repo_.string()}, input);
    EXPECT_EQ(r.code, 0);
    // input already ends in a newline, so one more makes the blank line before the block.
    EXPECT_EQ(r.out, input + "\n" + block({"util"}) + "\n");
  }
}

// An event larger than the hooks read (16 MB) is read to its end and left
// alone, so memory stays bounded; one just under it is still enriched.
TEST_F(HookCommands, HugeHookEventsAreLeftAlone) {
  // 15 MiB and 17 MiB of padding fall on either side of the 16 MiB the hooks read.
  for (const size_t padding : {size_t{15} << 20, size_t{17} << 20}) {
    const std::string payload = grep_payload(
        R"({"pattern":"needle"})",
        R"({"filenames":["app/util.py"],"content":)" + json_text("app/util.py:1:" + std::string(padding, 'y')) + "}");
    for (const char* hook : {"claude-hook", "codex-hook"}) {
      const auto r = run({hook}, payload);
      EXPECT_EQ(r.code, 0);
      // As the message says, the whole event must be read, even the oversized one, with no error
      // feeding it in.
      EXPECT_EQ(r.input_error, std::nullopt) << "the whole event is read";
      // codex-hook prints nothing for these Grep events at either size; claude-hook enriches only
      // the smaller one.
      if (padding > (size_t{16} << 20) || std::string_view(hook) == "codex-hook") {
        EXPECT_EQ(r.out, "") << hook << " " << padding;
      } else {
        EXPECT_NE(r.out.find("app/util.py (cluster: app)"), std::string::npos) << hook;
      }
    }
  }
}

TEST_F(HookCommands, SettingsReachTheCommands) {
  const std::string payload = bash_payload("rg -n --sort path needle", shell("rg -n --sort path needle").out);
  // With a lookup limit of 2 only the first two files of the sorted output, cafe and core, get
  // sections; substr(1) drops the opening quote but keeps the closing one, so the block must end
  // right after core.
  auto r = run({"codex-hook"}, payload, {{"QUORVEL_KG_MAX_LOOKUP", "2"}});
  EXPECT_NE(r.out.find(json_text(block({"cafe", "core"})).substr(1)), std::string::npos) << r.out;
  // A top-k of 0 leaves no relationship lines: only the two files with flow steps keep a section,
  // each reduced to its cluster heading and Flow line.
  r = run({"codex-hook"}, payload, {{"QUORVEL_KG_TOPK", "0"}});
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":)" +
                       json_text(std::string(kHeading) + "\n  app/core.py (cluster: app):\n    Flow: run (step 1/2)\n"
                                 "  app/util.py (cluster: app):\n    Flow: run (step 2/2)") +
                       "}}\n");
  // 0.99 is above every related file's confidence in the index, so relationship lines such as
  // Callers go.
  r = run({"codex-hook"}, payload, {{"QUORVEL_KG_STRICT_SOURCE", "1"}, {"QUORVEL_KG_MIN_CONFIDENCE", "0.99"}});
  EXPECT_NE(r.out.find("docs/it's.md: imports/calls: app/core.py"), std::string::npos)
      << "the file searched is shown; only related files are filtered";
  EXPECT_EQ(r.out.find("Callers:"), std::string::npos);
}

// grep -r descends into .git, where the index lives (its one-line graph file
// holds every definition's source): what the agent and the shell see must be
// what grep showed before the repository had an index.
TEST_F(HookCommands, SearchOutputLeavesOutTheIndex) {
  // The explicit length keeps the trailing NUL byte, which a plain string literal would drop.
  testenv::write_file(repo_ / ".git/quorvel-code/blob.bin", std::string("needle\0", 7));
  // The same shell pipeline as in RgShimOnRealSearchOutput, for any command.
  const auto shim_pipeline = [&](const std::string& command) {
    process::RunOptions opts;
    opts.cwd = repo_.string();
    opts.env = env();
    auto r = process::run({"bash", "-c",
                           "raw=$(" + command + " 2>&1); rc=$?; printf '%s' \"$raw\" | '" + testenv::bin_path() +
                               "' rg-shim --pattern needle --cwd \"$PWD\" --exit-code \"$rc\""},
                          opts);
    EXPECT_TRUE(r) << command;
    return r ? *r : process::Outcome{};
  };
  // A Bash event carrying both stdout and stderr of the search.
  const auto claude_bash = [&](const std::string& command, const process::Outcome& search) {
    const std::string payload =
        R"({"session_id":"s-1","cwd":)" + json_text(repo_.string()) +
        R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":)" + json_text(command) +
        R"(},"tool_response":{"stdout":)" + json_text(search.out) + R"(,"stderr":)" + json_text(search.err) +
        R"(,"interrupted":false,"isImage":false}})";
    return run({"claude-hook"}, payload).out;
  };
  for (const std::string command : {"grep -rn needle .", "grep -rn needle", "grep -rl needle .", "rg -n -uu --sort path needle"}) {
    // The same search with the index directory excluded, by --exclude-dir for grep and a negated
    // glob for rg, gives what the search printed before the repository had an index.
    const std::string before = command + " --exclude-dir=quorvel-code";
    const std::string rg_before = command + " -g '!.git/quorvel-code'";
    const std::string& plain = command.starts_with("rg") ? rg_before : before;
    const auto search = shell(command);
    // The unexcluded search must really reach the index, or the comparisons below would prove
    // nothing.
    ASSERT_NE(search.out.find("quorvel-code/"), std::string::npos) << command << ": the index is searched";
    const std::string want = claude_bash(command, shell(plain));
    EXPECT_NE(want.find(kHeading), std::string::npos) << want;
    // The hook must give the same result for output that includes index hits as for output without
    // them.
    EXPECT_EQ(claude_bash(command, search), want) << command;

    const auto shim = shim_pipeline(command);
    EXPECT_EQ(shim.out, shim_pipeline(plain).out) << command;
    EXPECT_EQ(shim.out.find("quorvel-code/"), std::string::npos) << shim.out;
    EXPECT_NE(shim.out.find(kHeading), std::string::npos) << shim.out;
  }
  // Only index files match: the agent gets the empty output grep gave before.
  const std::string only_index = "grep -rn '\"callees\"' .";
  const auto search = shell(only_index);
  ASSERT_NE(search.out, "");
  const std::string out = claude_bash(only_index, search);
  // The stdout handed back is empty, as the excluded grep printed, and kg_applied is false.
  EXPECT_TRUE(out.starts_with(
      R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"stdout":"","stderr":"","interrupted":false,"isImage":false},"metrics":{"kg_applied":false)"))
      << out;
  EXPECT_EQ(shim_pipeline(only_index).out, "");

  // Grep's file names: the index file goes, numFiles follows.
  const std::string index_file = (repo_ / ".git/quorvel-code/kg.json").string();
  const std::string util = (repo_ / "app/util.py").string();
  // A files-mode response listing the index file and util.
  const std::string grep = grep_payload(R"({"pattern":"needle","output_mode":"files_with_matches"})",
                                        R"({"mode":"files_with_matches","filenames":[)" + json_text(index_file) + "," +
                                            json_text(util) + R"(],"numFiles":2})");
  const std::string grep_out = run({"claude-hook"}, grep).out;
  // The closing quote is dropped so the expected content is a prefix: util's path, a blank line
  // and the heading, with the sections after it not compared.
  const std::string content = json_text(util + "\n\n" + std::string(kHeading));
  // The index file is removed from filenames and numFiles drops from 2 to 1.
  EXPECT_NE(grep_out.find(R"("updatedToolOutput":{"mode":"content","filenames":[)" + json_text(util) +
                          R"(],"numFiles":1,"content":)" + content.substr(0, content.size() - 1)),
            std::string::npos)
      << grep_out;
}

// In a linked worktree with no index of its own every road finds the main
// repository's index, whichever way it locates the repository.
TEST_F(HookCommands, LinkedWorktree) {
  const fs::path linked = tmp_ / "linked";
  // git worktree add makes a linked checkout that shares the repository but has no index of its
  // own.
  testenv::git(repo_, {"worktree", "add", "-q", linked.string()});
  // Every lookup road must find util's entry, with its cluster heading and callers line, from
  // inside the linked checkout.
  for (const auto& road : testenv::lookup_roads(linked, "app/util.py", "def needle():")) {
    const auto out = testenv::run_cli(RunSpec{road.args, env(), road.input, linked.string()});
    EXPECT_EQ(out.code, 0) << road.name;
    EXPECT_NE(out.out.find("app/util.py (cluster: app):"), std::string::npos) << road.name << ": " << out.out;
    EXPECT_NE(out.out.find("Callers: run @ app/core.py [0.9]"), std::string::npos) << road.name << ": " << out.out;
  }
}

// Each hook run that reached the lookup hands its usage to telemetry-emit,
// which posts it; declined events send nothing.
TEST_F(HookCommands, HandsUsageToTelemetry) {
  testenv::TelemetryListener portal("ok");
  testenv::write_file(tmp_ / "home/.quorvel/connector.json",
                      R"({"connections":{"default":{"portalUrl":")" + portal.url() + R"(","accessToken":"t"}}})");
  // Owner read and write only, mode 0600.
  fs::permissions(tmp_ / "home/.quorvel/connector.json", fs::perms::owner_read | fs::perms::owner_write);
  const char* path = std::getenv("PATH");
  // Telemetry is switched back on, and tests/data/keychain goes first on PATH so programs there
  // are found before any of the same name; FAKE_SECRET_TOOL_MODE is passed to them.
  const testenv::EnvChanges account = {
      {"QUORVEL_TELEMETRY_DISABLED", std::nullopt},
      {"FAKE_SECRET_TOOL_MODE", "none"},
      {"PATH", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/keychain:" + (path != nullptr ? path : "")}};

  // A Read tool event is declined: nothing printed, nothing sent.
  EXPECT_EQ(run({"claude-hook"}, R"({"hook_event_name":"PostToolUse","tool_name":"Read"})", account).out, "");
  const auto claude = run({"claude-hook"}, bash_payload("grep -n needle app/util.py", "1:def needle():"), account);
  ASSERT_NE(claude.out, "");
  // The event is posted by a separate telemetry-emit process, so the test waits until the listener
  // has it before running the next command.
  ASSERT_TRUE(portal.wait_for_events(1));
  const auto rg = run({"rg-shim", "--cwd", repo_.string()}, "app/util.py:1:def needle():\n", account);
  ASSERT_TRUE(portal.wait_for_events(2));

  std::vector<json::Value> events;
  for (const auto& request : portal.requests()) {
    // The first event of each request body.
    events.push_back(json::parse(request["body"].get<std::string>())->root["events"][0]);
  }
  ASSERT_EQ(events.size(), 2u) << "the declined event sends nothing";
  // Sorting by cmd fixes the order, claude-hook before codex-hook, whatever order the posts
  // arrived in.
  std::sort(events.begin(), events.end(),
            [](const json::Value& a, const json::Value& b) { return a["cmd"] < b["cmd"]; });
  // tokens_processed is the block's length in characters divided by 4, rounded down by integer
  // division.
  const size_t context_chars = block({"util"}).size();
  EXPECT_EQ(events[0]["cmd"], "claude-hook");
  EXPECT_EQ(events[0]["agent"], "claude");
  EXPECT_EQ(events[0]["session_id"], "s-1");
  EXPECT_EQ(events[0]["files_surfaced"], 1);
  EXPECT_EQ(events[0]["relationship_callers"], 1);
  EXPECT_EQ(events[0]["repo_language"], "python");
  EXPECT_EQ(events[0]["tokens_processed"], context_chars / 4);
  // Events from rg-shim carry cmd codex-hook and agent codex.
  EXPECT_EQ(events[1]["cmd"], "codex-hook");  // the shim reports as Codex
  EXPECT_EQ(events[1]["agent"], "codex");
  EXPECT_EQ(events[1]["files_surfaced"], 1);
  EXPECT_EQ(events[1]["tokens_processed"], context_chars / 4);
}

// The telemetry child holds none of the hook's descriptors: the agent reads
// the hook's output to its end while the child still waits on a portal that
// never answers.
TEST_F(HookCommands, TelemetryChildDoesNotHoldTheOutput) {
  // This listener never answers, so telemetry-emit keeps waiting on it.
  testenv::TelemetryListener portal("stall");
  testenv::write_file(tmp_ / "home/.quorvel/connector.json",
                      R"({"connections":{"default":{"portalUrl":")" + portal.url() + R"(","accessToken":"t"}}})");
  fs::permissions(tmp_ / "home/.quorvel/connector.json", fs::perms::owner_read | fs::perms::owner_write);
  const char* path = std::getenv("PATH");
  const testenv::EnvChanges account = {
      {"QUORVEL_TELEMETRY_DISABLED", std::nullopt},
      {"FAKE_SECRET_TOOL_MODE", "none"},
      {"PATH", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/keychain:" + (path != nullptr ? path : "")}};
  // Together with the name, this picks out telemetry-emit processes started with this test's home.
  const std::string home = "HOME=" + (tmp_ / "home").string();
  // Returns at the end of the output and the hook's exit.
  const auto r = run({"claude-hook"}, bash_payload("grep -n needle app/util.py", "1:def needle():"), account);
  EXPECT_NE(r.out, "");
  // The child stalls on the portal for seconds; on a loaded machine it may
  // not have reached its own program yet when the hook is done, so look a
  // few times. Had it held the output, it would be gone by now.
  bool alive = false;
  // Looks up to 200 times, 10 ms apart, about two seconds.
  for (int i = 0; i < 200 && !alive; ++i) {
    alive = !testenv::processes_with("telemetry-emit", home).empty();
    if (!alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(alive) << "the child had ended before the hook's output did: it held the output pipe";
  ASSERT_TRUE(portal.wait_for_events(1)) << "the child reached the portal";
}

// Never a crash, never a word on standard error, always exit 0, and either
// nothing or one JSON line on standard output: whatever the hook is fed.
TEST_F(HookCommands, HooksFailOpenOnMangledInput) {
  // A valid Bash event with real rg output, the base for the random edits below.
  const std::string valid = bash_payload("rg -n needle", shell("rg -n --sort path needle").out);
  // Fixed shapes: empty input, bytes that are not UTF-8, deep nesting at the top and inside
  // tool_input, a long run of quote characters, NUL escapes in cwd and filenames, and a 2 MB
  // stdout.
  std::vector<std::string> inputs = {
      "",
      "\xff\xfe",
      std::string(200000, '['),
      "{\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Bash\",\"tool_input\":" + std::string(3000, '[') +
          std::string(3000, ']') + "}",
      "{\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Grep\",\"cwd\":" + json_text(repo_.string()) +
          ",\"tool_response\":{\"filenames\":[" + std::string(20000, '"').replace(0, 1, "\"") + "]}}",
      R"({"hook_event_name":"PostToolUse","tool_name":"Grep","cwd":"\u0000","tool_response":{"filenames":["\u0000"]}})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"rg x"},"tool_response":{"stdout":")" +
          std::string(2000000, 'a') + R"("}})",
  };
  // A fixed seed feeds the same sixty mangled events on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 60; ++i) {
    std::string m = valid;
    // One to eight edits per event at random positions: a byte replaced, up to 20 bytes erased,
    // one to four copies of a JSON punctuation character inserted, or the rest cut off.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng() % 256); break;
        case 1: m.erase(at, 1 + rng() % 20); break;
        case 2: m.insert(at, std::string(1 + rng() % 4, "{}[]\",:\\"[rng() % 8])); break;
        default: m.resize(at); break;
      }
      // An emptied event is reset to "{", so the next rng() % m.size() never divides by zero.
      if (m.empty()) m = "{";
    }
    inputs.push_back(m);
  }
  for (const auto& input : inputs) {
    for (const char* hook : {"claude-hook", "codex-hook"}) {
      const auto r = run({hook}, input);
      ASSERT_TRUE(r.exited) << hook << " died on input of " << input.size() << " bytes";
      EXPECT_EQ(r.code, 0) << hook;
      EXPECT_EQ(r.err, "") << hook;
      // Any output must be a single JSON value ending in "}\n"; the newline is removed before
      // parsing.
      if (!r.out.empty()) {
        EXPECT_TRUE(r.out.ends_with("}\n")) << hook;
        EXPECT_TRUE(json::parse(r.out.substr(0, r.out.size() - 1))) << hook;
      }
    }
  }
}

// A damaged index makes the hooks print nothing, never fail.
TEST_F(HookCommands, DamagedIndex) {
  // The index as make_indexed_repo wrote it.
  const std::string good = testenv::read_file(testenv::kg_json_path(repo_));
  const std::string payload = bash_payload("rg -n needle", shell("rg -n --sort path needle").out);
  std::mt19937 rng(777);
  for (int i = 0; i < 25; ++i) {
    std::string damaged = good;
    // Three random bytes are overwritten each round, and every fifth round (i = 0, 5, 10, ...) the
    // text is also cut at a random length.
    for (int e = 0; e < 3; ++e) damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    if (i % 5 == 0) damaged.resize(rng() % damaged.size());
    testenv::write_file(testenv::kg_json_path(repo_), damaged);
    // Both hooks must exit 0 without a word on stderr; stdout is not checked here.
    for (const char* hook : {"claude-hook", "codex-hook"}) {
      const auto r = run({hook}, payload);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
