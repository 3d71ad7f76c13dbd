/*
 * Tests the grep command of wm_commands, mostly through run_grep. run_grep takes the shared
 * document map, an argument vector and a colour flag, and each result is checked with the
 * fixture's expect_run against stdout, stderr and the exit code. Table-driven cases cover flag
 * parsing, numbering, counts, globs, context groups, colour resets, cutting long lines, regex
 * limits and the reply cap. Tests that need their own GrepLimits call parse_grep_args and then
 * grep directly. A ripgrep-backed fixture writes the same documents to a temporary directory and
 * requires identical output and exit codes, and it skips when rg is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/process.hpp"
#include "testenv/test_env.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_commands_fixture.hpp"

namespace {

using wm_commands_fixture::Args;
using wm_commands_fixture::expect_run;
using wm_commands_fixture::Expected;
using wm_commands_fixture::shared;

// The colour cases concatenate this around every file name and line number, and the same case run
// without colour must then contain no ESC byte at all.
const std::string kR = "\x1b[0m";  // the only escape sequence colour mode writes

// An Expected holds stdout, stderr and the exit code; the cases where nothing is selected spell
// out exit 1 with both streams empty.
TEST(WmGrep, PrintsSelectedLinesCountsAndNames) {
  const auto files = wm_commands_fixture::files();
  // Without -n a line carries only its file name and a colon. The unquoted host in broken.json and
  // "hostname-check" are both selected, because the pattern matches as a substring anywhere in the
  // line.
  const std::string host_lines =
      "api.json:        \"host\": \"postgres-main\"\n"
      "api.json:        \"host\": \"redis\"\n"
      "broken.json:{\"id\": \"broken\", host\n"
      "orders.json:  \"host\": \"orders.internal\",\n"
      "orders.json:    \"hostname-check\"\n";
  // With -n or --line-number the form becomes name:line:text, where the line number is 1-based
  // within its own document.
  const std::string host_numbered =
      "api.json:19:        \"host\": \"postgres-main\"\n"
      "api.json:24:        \"host\": \"redis\"\n"
      "broken.json:1:{\"id\": \"broken\", host\n"
      "orders.json:7:  \"host\": \"orders.internal\",\n"
      "orders.json:11:    \"hostname-check\"\n";
  // Case-insensitive matching also picks up the Hostname line of api.json. --smart-case with an
  // all-lowercase pattern therefore selects the same lines as -i.
  const std::string host_any_case =
      "api.json:19:        \"host\": \"postgres-main\"\n"
      "api.json:24:        \"host\": \"redis\"\n"
      "api.json:38:  \"description\": \"Serves orders.\\nHostname: api.internal\",\n"
      "broken.json:1:{\"id\": \"broken\", host\n"
      "orders.json:7:  \"host\": \"orders.internal\",\n"
      "orders.json:11:    \"hostname-check\"\n";
  // Expected by both glob spellings below: "ord*" selects orders.json, the positional or second
  // glob selects api.json, and only those two files contribute lines.
  const std::string ids = "api.json:  \"id\": \"api\",\norders.json:  \"id\": \"orders\",\n";
  // The expected output for one selected line followed by two lines of after-context. The selected
  // line uses ':' around its number, and the context lines use '-'.
  const std::string after_title =
      "orders.json:3:  \"title\": \"\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9\",\n"
      "orders.json-4-  \"owner\": \"Zoe\xCC\x88 Cafe\xCC\x81\",\n"
      "orders.json-5-  \"emoji\": \"\xF0\x9F\x9A\x80 launch \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\",\n";
  // One invocation and its full expected outcome.
  struct Case {
    Args args;
    Expected want;
  };
  // Worked contrasts: "-c host" counts orders.json:2, but -w drops "hostname-check" because no
  // word boundary follows "host", leaving 1. "-m 2 -c" caps each file at 2, while broken.json has
  // only 1 line. "-c" with an empty pattern or with "$" counts every line, including api.json's
  // last line that has no newline. With "-l -c", -l decides the output. "-F" makes "\E.*" literal
  // text, so nothing matches. The -M error case uses a value past the unsigned 64-bit range.
  const Case cases[] = {
      {{"zzz"}, {"", "", 1}},
      {{"host"}, {host_lines}},
      {{"-n", "host"}, {host_numbered}},
      {{"--line-number", "host"}, {host_numbered}},
      {{"-n", "-i", "HOST"}, {host_any_case}},
      {{"-n", "--smart-case", "host"}, {host_any_case}},
      {{"-S", "Host"}, {"api.json:  \"description\": \"Serves orders.\\nHostname: api.internal\",\n"}},
      {{"-w", "-c", "host"}, {"api.json:2\nbroken.json:1\norders.json:1\n"}},
      {{"-c", "host"}, {"api.json:2\nbroken.json:1\norders.json:2\n"}},
      {{"-v", "-c", "host"}, {"-x.json:4\napi.json:40\norders.json:11\n"}},
      {{"-m", "2", "-c", "\""}, {"-x.json:2\napi.json:2\nbroken.json:1\norders.json:2\n"}},
      {{"-m0", "host"}, {"", "", 1}},
      {{"-l", "host"}, {"api.json\nbroken.json\norders.json\n"}},
      {{"-l", "-c", "host"}, {"api.json\nbroken.json\norders.json\n"}},
      {{"-c", ""}, {"-x.json:4\napi.json:42\nbroken.json:1\norders.json:13\n"}},
      {{"-c", "$"}, {"-x.json:4\napi.json:42\nbroken.json:1\norders.json:13\n"}},  // api.json has no final newline
      {{"-c", "x*$"}, {"-x.json:4\napi.json:42\nbroken.json:1\norders.json:13\n"}},
      {{"-c", "\\[$"}, {"api.json:5\norders.json:1\n"}},  // "$" at every line's end
      {{"-c", "^\\s*\\]$"}, {"api.json:1\norders.json:1\n"}},
      {{"-F", "-c", "i.i"}, {"api.json:1\n"}},
      {{"-F", "-c", "\\E.*"}, {"", "", 1}},
      {{"-v", "-n", "\"", "-g", "-x.json"}, {"-x.json:1:{\n-x.json:4:}\n"}},
      // globs: -g and the positional ones, matched against the whole name
      {{"host", "orders.json"}, {"orders.json:  \"host\": \"orders.internal\",\norders.json:    \"hostname-check\"\n"}},
      {{"host", "orders"}, {"", "", 1}},
      {{"-g", "ord*", "\"id\"", "api.json"}, {ids}},
      {{"--glob=ord*", "--glob", "api.json", "\"id\""}, {ids}},
      // "--" ends the options; a lone "-" is a pattern
      {{"--", "-x"}, {"-x.json:  \"id\": \"-x\",\n"}},
      {{"-c", "-"}, {"-x.json:1\napi.json:2\norders.json:1\n"}},
      // -m stops after that many selected lines; after-context stops before a line that would be selected
      {{"-m", "1", "-A", "2", "\"title\"|\"host\"", "orders.json"}, {after_title}},
      {{"-m", "1", "-A", "2", "\"title\"|\"owner\"", "orders.json"},
       {"orders.json:3:  \"title\": \"\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9\",\n"}},
      {{"-m1", "-A+2", "title", "orders.json"}, {after_title}},
      {{"-m1", "--after-context=2", "title", "orders.json"}, {after_title}},
      {{"--max-count", "1", "--after-context", "2", "title", "orders.json"}, {after_title}},
      // argument errors
      {{}, Expected::failure("missing PATTERN")},
      {{"-n", "--"}, Expected::failure("missing PATTERN")},
      {{"x", "-A"}, Expected::failure("flag '-A' requires a value")},
      {{"x", "--context"}, Expected::failure("flag '--context' requires a value")},
      {{"x", "-g"}, Expected::failure("flag '-g' requires a value")},
      {{"x", "--glob"}, Expected::failure("flag '--glob' requires a value")},
      {{"x", "--after-context="}, Expected::failure("flag '--after-context=' requires a value")},
      {{"x", "-A", "x"}, Expected::failure("flag '-A' expects an integer, got 'x'")},
      {{"x", "-Ax"}, Expected::failure("flag '-A' expects an integer, got 'x'")},
      {{"x", "-A-1"}, Expected::failure("flag '-A' expects an integer, got '-1'")},
      {{"x", "--max-count=1x"}, Expected::failure("flag '--max-count' expects an integer, got '1x'")},
      {{"x", "-M", "18446744073709551616"},
       Expected::failure("flag '-M' expects an integer, got '18446744073709551616'")},
      {{"x", "-in"}, Expected::failure("unknown flag '-in' (use `--` before a literal pattern that starts with '-')")},
      {{"x", "--glob="}, Expected::failure("unknown flag '--glob=' (use `--` before a literal pattern that starts with '-')")},
      {{"-x"}, Expected::failure("unknown flag '-x' (use `--` before a literal pattern that starts with '-')")},
      {{"("}, Expected::failure("regex parse error in '(': missing closing parenthesis")},
      {{"-w", "a)"}, Expected::failure("regex parse error in 'a)': unmatched closing parenthesis")},
      {{"x", "-g", "[ab"}, Expected::failure("error parsing glob '[ab': unclosed character class; missing ']'")},
  };
  // Every case searches the same shared fixture map, so the cases cannot affect each other.
  for (const auto& c : cases) expect_run(wm_commands::run_grep(files, c.args, false), c.want, c.args);
  // An empty document set behaves like a search with no matches: exit 1 and no output.
  expect_run(wm_commands::run_grep(shared({}), {"x"}, false), {"", "", 1}, {"x"});
}

TEST(WmGrep, ContextGroupsAreSeparatedWithinAFileOnly) {
  // Every line names its file, so groups of two different files follow each
  // other without a "--" line; within a file, "--" marks skipped lines.
  const auto files = wm_commands_fixture::files();
  // Two api.json groups separated by skipped lines get a "--" line between them. The orders.json
  // group follows directly, even though it starts a new file.
  const std::string want =
      "api.json-18-      \"target\": {\n"
      "api.json:19:        \"host\": \"postgres-main\"\n"
      "api.json-20-      }\n"
      "--\n"
      "api.json-23-      \"target\": {\n"
      "api.json:24:        \"host\": \"redis\"\n"
      "api.json-25-      }\n"
      "orders.json-6-  \"enabled\": true,\n"
      "orders.json:7:  \"host\": \"orders.internal\",\n"
      "orders.json-8-  \"long\": \"0123456789012345678901234567890123456789\",\n";
  // Four spellings of one line of context on both sides, including a split -A and -B.
  for (const Args& args : {Args{"-C", "1", "\"host\""}, Args{"-C1", "\"host\""}, Args{"--context=1", "\"host\""},
                           Args{"-A", "1", "-B1", "\"host\""}}) {
    expect_run(wm_commands::run_grep(files, args, false), {want}, args);
  }
  // Overlapping groups merge; a context line is printed once.
  std::string merged;
  // The expected merged output is built from the raw document, so its numbering follows the actual
  // content.
  const std::string api = wm_commands_fixture::kApi;
  size_t start = 0;
  // n is the 1-based line number of the slice that starts at start.
  for (int n = 1; start < api.size(); ++n) {
    // When no newline is left, find returns npos and min clamps it to the end, so the last line is
    // still taken.
    const size_t end = std::min(api.find('\n', start), api.size());
    const char sep = n == 19 || n == 24 ? ':' : '-';
    // Five lines before 19 gives 14, and five lines after 24 gives 29. The two windows overlap, so
    // they form one group with no "--" and no line repeated.
    if (n >= 14 && n <= 29) merged += "api.json" + std::string(1, sep) + std::to_string(n) + sep + api.substr(start, end - start) + "\n";
    // This skips past the newline, and past the end for a final line without one, which ends the
    // loop.
    start = end + 1;
  }
  expect_run(wm_commands::run_grep(files, {"-A", "5", "-B", "5", "\"host\"", "api.json"}, false), {merged}, {});
}

// Colour output wraps only the name and the number in resets; the separators and the text stay
// bare.
TEST(WmGrep, ColourModeWritesOnlyResetsAroundNamesAndNumbers) {
  const auto files = wm_commands_fixture::files();
  struct Case {
    Args args;
    std::string out;
  };
  const Case cases[] = {
      {{"-n", "redis"}, kR + "api.json" + kR + ":" + kR + "24" + kR + ":        \"host\": \"redis\"\n"},
      {{"redis"}, kR + "api.json" + kR + ":        \"host\": \"redis\"\n"},
      {{"-A", "1", "redis"},
       kR + "api.json" + kR + ":" + kR + "24" + kR + ":        \"host\": \"redis\"\n" + kR + "api.json" + kR + "-" +
           kR + "25" + kR + "-      }\n"},
      {{"-c", "redis"}, kR + "api.json" + kR + ":1\n"},
      {{"-l", "redis"}, kR + "api.json" + kR + "\n"},
  };
  // Each case runs twice, and only the coloured run is compared exactly.
  for (const auto& c : cases) {
    expect_run(wm_commands::run_grep(files, c.args, true), {c.out}, c.args);
    const auto plain = wm_commands::run_grep(files, c.args, false);
    ASSERT_TRUE(plain.ok());
    // The plain run must carry no escape byte anywhere, not merely no kR.
    EXPECT_EQ(wm_commands_fixture::out_of(plain).find('\x1b'), std::string::npos);
  }
}

TEST(WmGrep, LongLinesAreCutAtGraphemeClusters) {
  const std::string omitted = " [... omitted end of long line]";
  // Five lines with different byte-to-cluster ratios; the last one has no trailing newline.
  const auto files = shared({
      {"t.json",
       "abcdefghijklmnopqrst\n"                              // 20 characters and a newline
       "\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\n"  // 注文サー
       "Zoe\xCC\x88 Cafe\xCC\x81\n"                          // combining marks
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!\n"     // 👩‍💻! (one cluster, then !)
       "xyz"},                                               // no final newline
  });
  struct Case {
    Args args;
    std::string out;
  };
  // Whether a line is cut depends on its byte length including the newline, and the kept preview
  // is that many grapheme clusters. The first line has 20 letters plus a newline, 21 bytes, so it
  // is cut at -M 20 and kept whole at 21. The second line has four 3-byte characters plus a
  // newline, 13 bytes: -M 12 cuts it but still shows all four clusters, and -M 13 keeps it whole.
  // -M 0 leaves only the marker, and context lines are cut the same way.
  const Case cases[] = {
      {{"-M", "20", "^a"}, "t.json:abcdefghijklmnopqrst" + omitted + "\n"},  // the newline counts
      {{"-M", "21", "^a"}, "t.json:abcdefghijklmnopqrst\n"},
      {{"-M", "2", "\xE6\xB3\xA8"}, "t.json:\xE6\xB3\xA8\xE6\x96\x87" + omitted + "\n"},
      {{"-M", "12", "\xE6\xB3\xA8"}, "t.json:\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC" + omitted + "\n"},
      {{"-M", "13", "\xE6\xB3\xA8"}, "t.json:\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\n"},
      {{"-M", "3", "Zo"}, "t.json:Zoe\xCC\x88" + omitted + "\n"},
      {{"-M", "1", "!"}, "t.json:\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB" + omitted + "\n"},
      {{"-M", "3", "xyz"}, "t.json:xyz\n"},  // no newline to count
      {{"-M", "2", "xyz"}, "t.json:xy" + omitted + "\n"},
      {{"-M", "0", "-n", "xyz|abc"}, "t.json:1:" + omitted + "\nt.json:5:" + omitted + "\n"},
      {{"--max-columns=2", "-B1", "xyz"}, "t.json-4-\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!" + omitted +
                                              "\nt.json:5:xy" + omitted + "\n"},
  };
  for (const auto& c : cases) expect_run(wm_commands::run_grep(files, c.args, false), {c.out}, c.args);
}

// Checks both limits in GrepLimits: the regex engine's per-line limit, and the overall time
// budget.
TEST(WmGrep, MatchLimitCountsAsNoMatchAndTheBudgetStopsTheSearch) {
  // The two lines of 40 'a's followed by '!' make "^(a+)+$" backtrack heavily; "aaa" in between
  // matches quickly.
  const auto files = shared({{"t.json", std::string(40, 'a') + "!\naaa\n" + std::string(40, 'a') + "!\n"}});
  // The backtracking line runs into the engine's limit and does not match;
  // the lines around it are still searched (with a budget no loaded
  // machine runs past).
  const wm_commands::GrepLimits lifted{std::chrono::minutes(10)};
  for (const auto& [args, out] : {std::pair<std::vector<std::string>, std::string>{{"-n", "^(a+)+$"}, "t.json:2:aaa\n"},
                                  {{"-c", "-v", "^(a+)+$"}, "t.json:2\n"}}) {
    // parse_grep_args turns the argument vector into the options struct that grep needs alongside
    // explicit limits.
    auto parsed = wm_commands::parse_grep_args(args, false);
    ASSERT_TRUE(parsed.ok());
    expect_run(wm_commands::grep(files, *parsed, lifted), {out}, args);
  }

  auto options = wm_commands::parse_grep_args({"^(a+)+$"}, false);
  ASSERT_TRUE(options.ok());
  // With a zero budget the search fails instead of returning partial output.
  const auto stopped = wm_commands::grep(files, *options, {std::chrono::milliseconds(0)});
  ASSERT_FALSE(stopped.ok());
  // rfind with position 0 tests that the message starts with this text, so the elapsed-time
  // wording after it may vary.
  EXPECT_EQ(stopped.error().message().rfind("search stopped after 0 ms", 0), 0u) << stopped.error().message();
}

// The reply cap counts the bytes of the output, not of the documents searched.
TEST(WmGrep, RepliesPastTheCapAreAnError) {
  // A long name on every one of many short lines: the output grows as
  // name times lines, far past the documents' own size.
  const std::string name = std::string(1000, 'n') + ".json";
  std::string doc;
  for (int i = 0; i < 2000; ++i) doc += "x\n";
  const auto files = shared({{name, doc}});
  auto options = wm_commands::parse_grep_args({"x"}, false);
  ASSERT_TRUE(options.ok());
  wm_commands::GrepLimits limits;
  limits.reply_cap = 100000;
  const auto capped = wm_commands::grep(files, *options, limits);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(),
            "the reply would pass its cap of 100000 bytes; narrow the search with -g, --max-count or "
            "--files-with-matches");
  // Ten lines at 1008 bytes each come to 10,080, which fits, so --max-count is one of the remedies
  // the message names.
  options->max_count = 10;
  EXPECT_TRUE(wm_commands::grep(files, *options, limits).ok());
}

TEST(WmGrep, PatternsThatLookPastTheLineAreSearchedLineByLine) {
  // Three short lines, so a match could only span lines if the search ran over the whole document
  // at once.
  const auto files = shared({{"t.json", "ab\ncd\nab\n"}});
  struct Case {
    Args args;
    std::string out;
  };
  // Each line is searched as its own haystack with its newline removed. \A and \z therefore match
  // at every line's ends, a lookbehind never sees the previous newline, and (?s) or \n cannot join
  // two lines.
  const Case cases[] = {
      {{"-n", "b\\s+c"}, ""},                           // no match spans two lines
      {{"-n", "\\Aab"}, "t.json:1:ab\nt.json:3:ab\n"},  // the start of each line
      {{"-n", "b\\z"}, "t.json:1:ab\nt.json:3:ab\n"},
      {{"-n", "(?<=a)b"}, "t.json:1:ab\nt.json:3:ab\n"},
      {{"-n", "(?<!\\n)c"}, "t.json:2:cd\n"},
      {{"-n", "(?-m)^c"}, "t.json:2:cd\n"},
      {{"-n", "b(?!\\n)"}, "t.json:1:ab\nt.json:3:ab\n"},
      {{"-n", "(?i)B$"}, "t.json:1:ab\nt.json:3:ab\n"},
      {{"-n", "(?P<x>c)(?<y>d)$"}, "t.json:2:cd\n"},
      {{"-n", "(?s)b.c"}, ""},
      {{"-n", "b\\n\\Kc"}, ""},  // \K moves the match's start past the line it began in
  };
  for (const auto& c : cases) {
    // Empty output means nothing was selected, which is exit 1; otherwise the exit is 0.
    expect_run(wm_commands::run_grep(files, c.args, false), {c.out, "", c.out.empty() ? 1 : 0}, c.args);
  }
}

// The same searches with ripgrep over the documents written to files.
class WmGrepAgainstRipgrep : public ::testing::Test {
 protected:
  // Skipping in SetUp marks every test of this fixture as skipped rather than failed when rg is
  // missing.
  void SetUp() override {
    if (!process::run({"rg", "--version"}).ok()) GTEST_SKIP() << "rg is not installed";
  }

  // Runs both with the flags and the pattern; the files are searched in name order.
  void expect_same(const wm_commands::Files& files, const Args& flags, const std::string& pattern,
                   bool color = false) {
    // A fresh directory per call, so files from one comparison never leak into the next.
    testenv::TempDir dir;
    // --no-config ignores any user settings, --no-heading with --with-filename gives the
    // name:line:text form, and -j1 keeps output in argument order.
    Args rg = {"rg", "--no-config", "--no-heading", "--with-filename", "-j1"};
    // Setting every colour to none leaves rg emitting only reset sequences, the same as this
    // grep's colour mode.
    if (color) {
      for (const char* spec : {"path:none", "line:none", "column:none", "match:none"}) {
        rg.push_back("--colors");
        rg.push_back(spec);
      }
    }
    rg.push_back(color ? "--color=always" : "--color=never");
    rg.insert(rg.end(), flags.begin(), flags.end());
    // Under -M, rg needs --max-columns-preview to print the cut line followed by the omission
    // marker instead of dropping the line's text.
    if (std::find(flags.begin(), flags.end(), "-M") != flags.end()) rg.push_back("--max-columns-preview");
    // -e passes the pattern even when it starts with '-'.
    rg.push_back("-e");
    rg.push_back(pattern);
    // "--" keeps names such as -x.json from being read as flags.
    rg.push_back("--");
    // The map iterates in name order, which is also the order the names are given to rg, so both
    // outputs list files in the same order.
    for (const auto& [name, bytes] : *files) {
      // Binary mode keeps the bytes exactly as they are, with no newline translation.
      std::ofstream(dir / name, std::ios::binary) << bytes;
      rg.push_back(name);
    }
    process::RunOptions options;
    // Running in the directory makes rg print bare names, matching the keys this grep prints.
    options.cwd = dir.path().string();
    const auto theirs = process::run(rg, options);
    ASSERT_TRUE(theirs.ok());
    // Ours puts "--" before the pattern for the same reason rg gets -e.
    Args ours = flags;
    ours.push_back("--");
    ours.push_back(pattern);
    const auto mine = wm_commands::run_grep(files, ours, color);
    ASSERT_TRUE(mine.ok()) << mine.error().chain();
    std::string shown;
    // The bracketed argument list makes empty or space-carrying arguments visible in failure
    // messages.
    for (const auto& a : ours) shown += "[" + a + "]";
    EXPECT_EQ(wm_commands_fixture::out_of(mine), theirs->out) << shown << "\nrg: " << theirs->err;
    // The exit codes must agree as well: 0 when something matched, 1 when nothing did.
    EXPECT_EQ(mine->exit, theirs->code) << shown;
  }
};

// Unicode classes, multi-byte alternatives, named groups and inline flags check that the regex
// dialect matches rg's, not just the output layout.
TEST_F(WmGrepAgainstRipgrep, AgreesOnTheFixture) {
  const auto files = wm_commands_fixture::files();
  struct Case {
    Args flags;
    std::string pattern;
  };
  const Case cases[] = {
      {{}, "host"},
      {{"-n"}, "host"},
      {{"-n", "-i"}, "HOST"},
      {{"-S"}, "host"},
      {{"-S"}, "Host"},
      {{"-n", "-S"}, "\\w+\\.json"},
      {{"-n", "-F"}, "i.i"},
      {{"-n"}, "i.i"},
      {{"-F"}, "\"id\": \""},
      {{"-n", "-w"}, "host"},
      {{"-w"}, "\\d"},
      {{"-w", "-i"}, "zoe"},
      {{"-n", "-v"}, "\""},
      {{"-c"}, "host"},
      {{"-v", "-c"}, "host"},
      {{"-l"}, "host"},
      {{"-m", "2", "-c"}, "\""},
      {{"-m", "1", "-n"}, "\""},
      {{"-c"}, ""},
      {{"-n"}, "\\[$"},
      {{"-n"}, "^\\s*\\]"},
      {{"-n"}, "^$"},
      {{"-n"}, "[\\p{Han}\\p{Katakana}]+"},
      {{"-n"}, "\xF0\x9F\x9A\x80|e\xCC\x81"},
      {{"-n", "-M", "20"}, "long|title|owner|emoji"},
      {{"-M", "12"}, "\""},
      {{"-n"}, "(?i)HOST"},
      {{"-n"}, "(?P<key>\"\\w+\"): \\["},
      {{"-n"}, "redis"},
      {{"-l"}, "host"},
  };
  for (const auto& c : cases) expect_same(files, c.flags, c.pattern);
  // The four output modes in colour, all with the pattern "host".
  for (const Args& flags : {Args{"-n"}, Args{"-c"}, Args{"-l"}, Args{}}) expect_same(files, flags, "host", true);
}

// Each document is searched alone, so every context group stays inside one file. The earlier test
// shows this grep prints no "--" between groups of different files.
TEST_F(WmGrepAgainstRipgrep, AgreesOnContextWithinOneFile) {
  const auto all = wm_commands_fixture::files();
  // shared builds a one-document map from the fixture's bytes; at throws if the name is absent.
  const auto api = shared({{"api.json", all->at("api.json")}});
  const auto orders = shared({{"orders.json", all->at("orders.json")}});
  struct Case {
    Args flags;
    std::string pattern;
  };
  const Case cases[] = {
      // With context, line numbers are always shown; rg shows them with -n.
      {{"-n", "-C", "1"}, "\"host\""},
      {{"-n", "-A", "2"}, "\\["},
      {{"-n", "-B", "3"}, "\\]"},
      {{"-n", "-C", "2", "-v"}, "\\s"},
      {{"-n", "-C", "5"}, "\"host\""},
      {{"-n", "-A", "1", "-m", "1"}, "\\{"},
  };
  for (const auto& c : cases) {
    expect_same(api, c.flags, c.pattern);
    expect_same(orders, c.flags, c.pattern);
  }
  // Coloured context output, where both the ':' lines and the '-' lines carry resets around the
  // name and number.
  expect_same(api, {"-n", "-C", "1"}, "redis", true);
}

}  // namespace
