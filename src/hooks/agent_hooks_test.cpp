/*
 * Tests for the hook handlers that read an agent's PostToolUse event. They cover how Grep-tool
 * responses become hits and text, how the shim reads paths from shell search output (whole or fed
 * in pieces), and how Claude and Codex outcomes are built, with dependency-graph context, from a
 * temporary indexed repository. They also check debug records and timestamps, and that mangled
 * events never crash or throw. The Handlers fixture builds a fresh repository per test whose index
 * says src/b.py imports src/a.py, so a hit on src/a.py yields the related-files context the
 * expectations spell out.
 */
#include "hooks/agent_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "hooks/agent_hooks_debug.hpp"
#include "hooks/agent_hooks_search.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace agent_hooks {
namespace {

namespace fs = std::filesystem;
using kg_lookup::GrepMatch;
using testenv::ScopedEnv;
using testenv::TempDir;

// Takes the root of the parsed JSON; every text passed here in these tests is well-formed JSON,
// including the bare string "plain string".
json::Value parsed(const std::string& text) { return json::parse(text)->root; }

TEST(GrepTool, MatchesAndText) {
  struct Case {
    std::string response;
    std::string input;
    // nullopt stands for no hits at all, as for a response that is not an object or a content text
    // whose lines have no path to belong to.
    std::optional<std::vector<GrepMatch>> hits;
    std::string text;
  } cases[] = {
      {R"({"filenames":["src/a.py","",7,"src/b.py","src/a.py"]})", "{}",
       std::vector<GrepMatch>{{"src/a.py", {}, {}}, {"src/b.py", {}, {}}}, "src/a.py\nsrc/b.py"},
      {R"({"content":"def x\nreturn y\n"})", R"({"path":"pkg/mod.py"})",
       std::vector<GrepMatch>{{"pkg/mod.py", {}, {}}}, "def x\nreturn y\n"},
      {R"({"content":"12:34:value"})", R"({"path":"a.py"})", std::vector<GrepMatch>{{"a.py", 12, "34:value"}},
       "12:34:value"},
      {R"({"content":"3:x\n4:y"})", R"({"path":"src"})", std::nullopt, "3:x\n4:y"},  // "src" is no file
      {R"({"output":"src/x.py:99999999999:y"})", "{}", std::vector<GrepMatch>{{"src/x.py", 0, "y"}},
       "src/x.py:99999999999:y"},
      {R"({"content":"src/x.py:y"})", "{}", std::vector<GrepMatch>{{"src/x.py:y", {}, {}}}, "src/x.py:y"},
      {R"({"content":"src/x.py:5"})", "{}", std::vector<GrepMatch>{{"src/x.py", 5, {}}}, "src/x.py:5"},
      {R"({"content":"a.py:1:x\r\na.py:2:y"})", "{}", std::vector<GrepMatch>{{"a.py", 1, "x"}}, "a.py:1:x\r\na.py:2:y"},
      {R"({"content":7,"output":"b.py:2:"})", "[]", std::vector<GrepMatch>{{"b.py", 2, ""}}, "b.py:2:"},
      {R"("plain string")", "{}", std::nullopt, ""},
      {R"({"filenames":["a.py"],"content":"a.py:3:x\nb.py:4:z"})", "{}",
       std::vector<GrepMatch>{{"a.py", {}, {}}, {"b.py", 4, "z"}}, "a.py:3:x\nb.py:4:z"},
  };
  for (const auto& c : cases) {
    // With a file as the input path, "12:34:value" reads its digits before the first ':' as the
    // line number and keeps "34:value" as the text.
    const auto [hits, text] = grep_tool_matches(parsed(c.response), parsed(c.input));
    EXPECT_EQ(hits, c.hits) << c.response;
    EXPECT_EQ(text, c.text) << c.response;
  }
  // Rendered text of hits with line data.
  EXPECT_EQ(grep_tool_matches(parsed(R"({"filenames":["q.py"]})"), parsed(R"({"path":"z.py"})")).second, "q.py");
}

TEST(GrepTool, OutputTextAndIncludeGlob) {
  // A non-string "output" is passed over for "stdout"; when both are strings "output" wins, and a
  // non-object gives nullopt.
  EXPECT_EQ(tool_output_text(parsed(R"({"output":1,"stdout":"s"})")), "s");
  EXPECT_EQ(tool_output_text(parsed(R"({"output":"o","stdout":"s"})")), "o");
  EXPECT_EQ(tool_output_text(parsed(R"(["output"])")), std::nullopt);
  // "glob" wins over "include" when it is a string; a null "glob" falls back to "include".
  EXPECT_EQ(include_glob(parsed(R"({"include":"*.c","glob":"*.py"})")), "*.py");
  EXPECT_EQ(include_glob(parsed(R"({"include":"*.c","glob":null})")), "*.c");
  EXPECT_EQ(include_glob(parsed("3")), std::nullopt);
}

TEST(ShimPaths, TakesTheTextBeforeTheFirstColon) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
  } cases[] = {
      {"src/a.py:12:foo\nsrc/a.py:30:bar\nsrc/b.py:1:baz\n", {"src/a.py", "src/b.py"}},
      {"src/a.py\nsrc/b.py", {"src/a.py", "src/b.py"}},
      {"src/a.py-11-text\n--\nsrc/a.py:12:x", {"src/a.py-11-text", "src/a.py"}},
      {"12:foo\nplain text line\n  indented: x", {"plain text line"}},
      {":x\n y.py:1:z\n\tz.py:1:w", {"\tz.py"}},
      {"Binary file a.bin matches\r\nq.py:1:\r\n", {"q.py"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shim_paths(c.output), c.paths) << c.output;

  std::string sixty;
  // Sixty distinct files f0.py to f59.py: only the first 50 are kept, so the last one is f49.py.
  for (int i = 0; i < 60; ++i) sixty += "f" + std::to_string(i) + ".py:1:x\n";
  const auto paths = shim_paths(sixty);
  ASSERT_EQ(paths.size(), 50u);
  EXPECT_EQ(paths.back(), "f49.py");
}

// rg at a terminal names each file on a line of its own, in colour, above
// its numbered lines; its context lines ("N-") give no path unless their
// text names a file, as "2024-notes.md" does in a list of files.
TEST(ShimPaths, ReadsTheHeadingFormOfATerminal) {
  TempDir tmp;
  // The file makes "2024-notes.md" name an existing file relative to cwd, so a line that looks
  // like context ("2024-" then text) is read as a path; "2025-notes.md" does not exist and is
  // taken as a context line.
  testenv::write_file(tmp / "2024-notes.md", "x\n");
  const std::string cwd = tmp.path().string();
  struct Case {
    std::string output;
    std::vector<std::string> paths;
  } cases[] = {
      {"\x1b[0m\x1b[35msrc/a.py\x1b[0m\n\x1b[0m\x1b[32m3\x1b[0m:x = 1\n4-y: 2\n--\n9-\n10:z\n\nsrc/b.py\n1:w\n",
       {"src/a.py", "src/b.py"}},
      {"src/a.py\n12-see b.py: here\n2024-notes.md\n", {"src/a.py", "2024-notes.md"}},
      {"2024-notes.md:3:x\n2025-notes.md:3:x\n", {"2024-notes.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shim_paths(c.output, cwd), c.paths) << c.output;
  // Context lines do not take the places of files.
  std::string context;
  // Sixty context lines under one heading take none of the 50 places, so src/b.py after the blank
  // line still counts.
  for (int i = 0; i < 60; ++i) context += std::to_string(i) + "-  context line " + std::to_string(i) + "\n";
  EXPECT_EQ(shim_paths("src/a.py\n" + context + "\nsrc/b.py\n1:x\n", cwd),
            (std::vector<std::string>{"src/a.py", "src/b.py"}));
}

// Output read piece by piece gives the paths of the whole, whatever the cut;
// a path longer than the limit is skipped, keeping nothing of it.
TEST(ShimPaths, ReadInPiecesAndLongPathsSkipped) {
  // The text mixes CRLF, a separator, a binary notice, a number-only line, UTF-8, a space-led
  // line, colour, and OSC 8 hyperlinks ended once by ESC '\\' and once by BEL.
  const std::string output =
      "src/a.py:12:foo\r\n--\nBinary file x matches\n12:y\nsrc/caf\xC3\xA9.py:1:z\n src/c.py\n"
      "\x1b[0m\x1b[35msrc/d.py\x1b[0m:\x1b[32m1\x1b[0m:w\n"
      "\x1b]8;;file:///r/src/e.py\x1b\\src/e.py\x1b]8;;\a:2:v\n"
      // A sequence left open, after the colon or before it, ends with its line.
      "src/f.py:1:\x1b[1\n\x1b]8;;file:///x:1\n\x1b[1msrc/g.py\x1b[0m:2:w\nsrc/b.py";
  // Pieces of 1 to 7 bytes cut escapes, line breaks and paths at every offset; each reading must
  // equal the whole-text reading.
  for (size_t step = 1; step <= 7; ++step) {
    ShimPathReader reader;
    for (size_t at = 0; at < output.size(); at += step) reader.feed(std::string_view(output).substr(at, step));
    EXPECT_EQ(reader.finish(), shim_paths(output)) << step;
  }
  EXPECT_EQ(shim_paths(output),
            (std::vector<std::string>{"src/a.py", "src/caf\xC3\xA9.py", "src/d.py", "src/e.py", "src/f.py", "src/g.py",
                                      "src/b.py"}));

  struct Case {
    std::string output;
    std::vector<std::string> paths;
  } cases[] = {
      {"abcdefgh:1:x\nabcdefghi:1:y\nabcdefgh\nabcdefg.\n", {"abcdefgh", "abcdefg."}},
      {"abcdefghijk:1:x\nshort.py:2:y", {"short.py"}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 bytes, and the whole output at once, must agree, so a skipped long path
    // leaves nothing behind to join the next line.
    for (const size_t step : {size_t{1}, size_t{3}, c.output.size()}) {
      // The 8 is the longest path kept, per the expectations above.
      ShimPathReader reader(".", 50, 8);
      for (size_t at = 0; at < c.output.size(); at += step) reader.feed(std::string_view(c.output).substr(at, step));
      EXPECT_EQ(reader.finish(), c.paths) << c.output << " in pieces of " << step;
    }
  }
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes the file, then indexes the repository with a graph in which src/b.py imports
    // src/a.py; every expected context line derives from this.
    testenv::write_file(repo_ / "src" / "a.py", "def foo():\n    pass\n");
    testenv::make_indexed_repo(repo_, R"({"src/a.py":{"dependents":[{"file":"src/b.py","rel":"imports"}]}})");
  }
  // Builds an event whose cwd is the repository and whose session is "s-1"; the handlers take the
  // event's cwd over the fallback, so "/" as fallback still finds the index.
  std::string payload(const std::string& tool, const std::string& input, const std::string& response) {
    json::Value v = json::Value::object();
    v["hook_event_name"] = "PostToolUse";
    v["tool_name"] = tool;
    v["tool_input"] = parsed(input);
    v["tool_response"] = parsed(response);
    v["cwd"] = repo_.string();
    v["session_id"] = "s-1";
    return json::dump(v);
  }

  std::optional<HookOutcome> claude(std::string_view input, const std::string& fallback,
                                    const DebugSwitches& debug = {}) {
    return claude_post_tool_use(input, fallback, {}, debug);
  }
  std::optional<CodexHookOutcome> codex(std::string_view input, const std::string& fallback,
                                        const DebugSwitches& debug = {}) {
    return codex_post_tool_use(input, fallback, {}, debug);
  }

  TempDir tmp_;
  // Declared after tmp_ because members initialise in declaration order and repo_ is built from
  // tmp_.
  fs::path repo_ = tmp_ / "repo";
};

TEST_F(Handlers, DeclinedEvents) {
  const std::string grep_ok = payload("Grep", "{}", R"({"filenames":["src/a.py"]})");
  // A baseline showing a good Grep event is accepted, so each declined case below fails for its
  // own reason.
  ASSERT_TRUE(claude(grep_ok, "/"));
  // Blank or non-JSON input, a non-object, a miscased event or tool name, a missing tool, a
  // non-string cwd, a duplicated key, a non-search command, blank output, and a search only after
  // a pipe.
  const std::string declined[] = {
      "",
      " \n\t",
      "not json",
      "[1]",
      R"({"hook_event_name":"posttooluse","tool_name":"Grep"})",
      R"({"hook_event_name":"PostToolUse","tool_name":"grep"})",
      R"({"hook_event_name":"PostToolUse"})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Grep","cwd":5})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Grep","tool_name":"Grep"})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"},"tool_response":{"stdout":"src/a.py"}})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"rg foo"},"tool_response":{"stdout":" \n"}})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"cat a.py | grep x"},"tool_response":{"stdout":"x"}})",
  };
  for (const auto& input : declined) {
    EXPECT_FALSE(claude(input, repo_.string())) << input;
    EXPECT_FALSE(codex(input, repo_.string())) << input;
  }
  // The same event Claude accepts gives Codex nothing.
  EXPECT_FALSE(codex(grep_ok, "/")) << "Codex ignores the Grep tool";
}

TEST_F(Handlers, ClaudeOutcome) {
  // Further keys are accepted; the cwd of the event wins over the fallback.
  std::string bash = payload("Bash", R"({"command":"grep -n foo src/a.py"})", R"({"stdout":"1:def foo():"})");
  // Inserting at offset 1 puts the extra keys right after the opening brace; their trailing comma
  // keeps the JSON valid.
  bash.insert(1, R"("transcript_path":"/t.jsonl","permission_mode":"default",)");
  const auto outcome = claude(bash, "/nowhere");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->tool_name, "Bash");
  EXPECT_EQ(outcome->original_text, "1:def foo():");
  // grep -n on one file prints no names, so the single file target src/a.py supplies the path for
  // "1:def foo():".
  EXPECT_EQ(outcome->additional_context,
            "[Related files from dependency graph]\n  src/a.py: imported/called by: src/b.py");
  EXPECT_EQ(outcome->session_id, "s-1");
  EXPECT_EQ(json::dump(outcome->tool_response), R"({"stdout":"1:def foo():"})");
  EXPECT_TRUE(outcome->metrics.kg_applied);

  // Not applied: metrics but no context, whatever the marker says.
  const DebugSwitches marker{.test_marker = "MARK"};
  // A response that is only a string gives no hits, so the graph is not applied and the marker is
  // not added.
  const auto plain = claude(payload("Grep", "{}", R"("plain string")"), "/", marker);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->additional_context, std::nullopt);
  EXPECT_FALSE(plain->metrics.kg_applied);
  EXPECT_EQ(plain->original_text, "");

  // When the graph applies, the marker follows its context after a blank line.
  const auto marked = claude(payload("Grep", "{}", R"({"filenames":["src/a.py"]})"), "/", marker);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->additional_context,
            "[Related files from dependency graph]\n  src/a.py: imported/called by: src/b.py\n\nMARK");
}

TEST_F(Handlers, CodexOutcome) {
  const std::string no_hit = payload("Bash", R"({"command":"rg -n foo"})", R"({"stdout":"nothing here"})");
  // Output with no path gives no hits, yet Codex still returns an outcome carrying the session id.
  const auto none = codex(no_hit, "/");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->additional_context, std::nullopt);
  EXPECT_EQ(none->session_id, "s-1");

  const DebugSwitches marker{.test_marker = "  "};  // blanks are a marker too
  // Unlike Claude, Codex sets the marker as the context even without graph hits, and blanks alone
  // are kept as the marker.
  EXPECT_EQ(codex(no_hit, "/", marker)->additional_context, "  ");
  const auto hit = codex(payload("Bash", R"({"command":"rg -n foo"})", R"({"stdout":"src/a.py:1:def foo():\n"})"), "/", marker);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->additional_context,
            "[Related files from dependency graph]\n  src/a.py: imported/called by: src/b.py\n\n  ");
}

TEST_F(Handlers, DebugLog) {
  const fs::path log = tmp_ / "hooks.log";
  const DebugSwitches debug{.dump_stdin = true, .debug_log = log.string()};
  const std::string no_hit = payload("Bash", R"({"command":"rg -n foo"})", R"({"stdout":"nothing"})");
  // Three calls, but only the Codex call and the Claude hit write records, so the log holds
  // exactly two lines.
  ASSERT_TRUE(claude(no_hit, "/", debug));
  EXPECT_FALSE(fs::exists(log)) << "Claude writes a record only when the graph was applied";
  ASSERT_TRUE(codex(no_hit, "/", debug));
  ASSERT_TRUE(claude(payload("Grep", "{}", R"({"filenames":["src/a.py"]})"), "/", debug));

  const std::string lines = testenv::read_file(log);
  const auto first_end = lines.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = lines.substr(0, first_end);
  const std::string second = lines.substr(first_end + 1);
  ASSERT_TRUE(second.ends_with("\n"));
  // Compares from the "agent" key on, leaving out the timestamp, which changes per run; rawStdin
  // is the event text as a JSON string.
  EXPECT_EQ(first.substr(first.find(",\"agent\"")),
            R"(,"agent":"codex","sessionId":"s-1","toolName":"Bash","cwd":")" + repo_.string() +
                R"(","hookInvoked":true,"kgApplied":false,"additionalContextLen":0,"testMarkerInjected":false,"rawStdin":)" +
                json::dump(json::Value(no_hit)) + "}");
  EXPECT_NE(second.find(R"("agent":"claude","sessionId":"s-1","toolName":"Grep")"), std::string::npos);
  // 78 is the length of the context: a 37-byte header, a line break, and the 40-byte line "
  // src/a.py: imported/called by: src/b.py".
  EXPECT_NE(second.find(R"("kgApplied":true,"additionalContextLen":78,)"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log may hold whole tool outputs";

  // An unusable path disables logging quietly.
  EXPECT_TRUE(codex(no_hit, "/", {.debug_log = (tmp_ / "missing" / "dir" / "x.log").string()}));
}

// Mangled events through the cores, in process: never a crash or an escaping
// exception (run under the sanitizers too).
TEST(HookFuzz, CoresTakeAnyInput) {
  const std::string valid =
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","cwd":"/nonexistent/q","session_id":"s",)"
      R"("tool_input":{"command":"grep -n foo src/a.py","pattern":"p","path":"src/a.py"},)"
      R"("tool_response":{"stdout":"src/a.py:1:x\n2:y\n\u001b[31mb.py\u001b[0m:3:z","filenames":["a.py"],"content":"c.py:4:w"}})";
  std::string grep = valid;
  grep.replace(grep.find("Bash"), 4, "Grep");
  // A fixed seed makes every mutated input repeat from run to run.
  std::mt19937 rng(2024);
  for (int i = 0; i < 3000; ++i) {
    std::string m = i % 2 == 0 ? valid : grep;
    // One to six edits per input: overwrite a byte, erase up to 10 bytes, insert one of 8 JSON
    // punctuation bytes, or duplicate up to 29 bytes in place.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 6); e < n && !m.empty(); ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng() % 256); break;
        case 1: m.erase(at, 1 + rng() % 10); break;
        case 2: m.insert(at, 1, "{}[]\",:\\"[rng() % 8]); break;
        default: m.insert(at, m.substr(at, rng() % 30)); break;
      }
    }
    EXPECT_NO_THROW({
      (void)claude_post_tool_use(m, "/nonexistent", {}, {});
      (void)codex_post_tool_use(m, "/nonexistent", {}, {});
      (void)rg_shim_related(shim_paths(m, "/nonexistent"), "/nonexistent", {});
      (void)parse_grep_output(m, std::string("d.py"));
      (void)is_search_command(m);
      (void)single_file_target(m);
    });
  }
}

TEST(HookDebug, RecordsAndTimestamps) {
  HookDebugRecord bare;
  bare.agent = "codex";
  // Time zero prints as the epoch with milliseconds, and empty optional fields are left out.
  EXPECT_EQ(debug_record_json(bare, {0, 0}),
            R"({"ts":"1970-01-01T00:00:00.000Z","agent":"codex","hookInvoked":true,"kgApplied":false,)"
            R"("additionalContextLen":0,"testMarkerInjected":false})");
  // A time before the epoch prints as the epoch itself, its nanoseconds ignored.
  EXPECT_TRUE(debug_record_json(bare, {-5, 999999999}).starts_with(R"({"ts":"1970-01-01T00:00:00.000Z",)"));
  // 500999999 nanoseconds print as .500, so milliseconds are truncated, not rounded.
  EXPECT_TRUE(debug_record_json(bare, {1700000000, 500999999}).starts_with(R"({"ts":"2023-11-14T22:13:20.500Z",)"));

  // Reads the switches while the environment changes are in place; ScopedEnv undoes them when it
  // goes out of scope.
  const auto switches = [](const testenv::EnvChanges& changes) {
    ScopedEnv env(changes);
    return DebugSwitches::from_environment();
  };
  // An empty marker and an empty dump switch count as off, like an unset log path.
  const DebugSwitches off = switches({{"QUORVEL_HOOK_TEST_MARKER", ""},
                                      {"QUORVEL_HOOK_DUMP_STDIN", ""},
                                      {"QUORVEL_HOOK_DEBUG_LOG", std::nullopt}});
  EXPECT_EQ(off.test_marker, std::nullopt);
  EXPECT_EQ(dump_stdin("x", off), std::nullopt);
  EXPECT_EQ(off.debug_log, std::nullopt);
  const DebugSwitches on = switches({{"QUORVEL_HOOK_TEST_MARKER", "M"},
                                     {"QUORVEL_HOOK_DUMP_STDIN", "0"},  // any value but the empty one
                                     {"QUORVEL_HOOK_DEBUG_LOG", "/x.log"}});
  EXPECT_EQ(on.test_marker, "M");
  // Once on, the dump returns the input itself, even when it is empty.
  EXPECT_EQ(dump_stdin("", on), "");
  EXPECT_EQ(on.debug_log, "/x.log");
  // An empty log path counts as no log.
  EXPECT_EQ(switches({{"QUORVEL_HOOK_DEBUG_LOG", ""}}).debug_log, std::nullopt);
}

}  // namespace
}  // namespace agent_hooks
