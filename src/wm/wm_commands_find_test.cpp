/*
 * Checks `find` against the shared fixture documents, through run_find as the daemon calls it. A
 * table pairs arguments with the exact standard output or error message expected. Further tests
 * check that --has-value splits at its first '=', and that a zero budget stops each kind of search
 * while the default budget finishes it.
 */
#include <gtest/gtest.h>

#include "wm/wm_commands.hpp"
#include "wm/wm_commands_fixture.hpp"

namespace {

using wm_commands_fixture::Args;
using wm_commands_fixture::expect_run;
using wm_commands_fixture::Expected;

TEST(WmFind, SelectsByNameAndContent) {
  const auto files = wm_commands_fixture::files();
  // Output follows the fixture's file order, and broken.json is listed whenever no content filter
  // is given.
  const std::string all = "./-x.json\n./api.json\n./broken.json\n./orders.json\n";
  const std::string api = "./api.json\n";
  const std::string orders = "./orders.json\n";
  struct Case {
    Args args;
    Expected want;
  };
  // Each case names the arguments and either the whole expected output, "" for nothing selected,
  // or the expected failure message.
  const Case cases[] = {
      {{}, {all}},
      {{".", "."}, {all}},
      {{"-type", "f"}, {all}},
      {{"-type", "d"}, {""}},
      {{"-type", "d", "-name", "[bad", "--has", "a..b"}, {""}},  // nothing else is looked at
      {{"--print-id"}, {"-x\napi\nbroken\norders\n"}},
      // names: the whole file name, ".json" included
      {{"-name", "api"}, {""}},
      {{"-name", "api.json"}, {api}},
      {{"-name", "-x.json"}, {"./-x.json\n"}},
      {{"-name", "ORD*"}, {""}},
      {{"-iname", "ORD*"}, {orders}},
      {{"-iname", "X*", "-name", "ORD*"}, {orders}},  // -iname's case-insensitivity stays
      {{"-name", "{api,orders}.json", "--print-id"}, {"api\norders\n"}},
      // --has: present unless null, "", [] or {}; invalid documents never selected
      {{"--has", "id"}, {"./-x.json\n./api.json\n./orders.json\n"}},
      {{"--has", "enabled"}, {"./-x.json\n./api.json\n./orders.json\n"}},
      {{"--has", "replicas"}, {api}},
      {{"--has", "tags"}, {orders}},
      {{"--has", "owner"}, {orders}},
      {{"--has", "note"}, {""}},
      {{"--has", "labels"}, {""}},
      {{"--has", "missing"}, {""}},
      {{"--has", "wiki.1.url"}, {api}},
      {{"--has", "wiki.01.url"}, {""}},
      {{"--has", "/a~1b/c~0d"}, {api}},
      {{"--has=a/b.c~d"}, {api}},
      {{"--has", "matrix.1.1"}, {api}},
      // --has-value: scalars matched by a glob, arrays expanded with []
      {{"--has-value", "outbound_calls[].target.host=*postgres*"}, {api}},
      {{"--has-value", "outbound_calls[].target.host=postgres"}, {""}},
      {{"--has-value", "outbound_calls=*"}, {""}},
      {{"--has-value", "tags=*"}, {""}},
      {{"--has-value", "tags[]=*"}, {orders}},
      {{"--has-value", "tags.[]=host*"}, {orders}},
      {{"--has-value", "wiki.01.url=*runbook"}, {api}},
      {{"--has-value", "wiki.+1.url=*runbook"}, {api}},
      {{"--has-value", "wiki.-1.url=*"}, {""}},
      {{"--has-value", "port=3"}, {api}},
      {{"--has-value", "port=3.0"}, {api}},
      {{"--has-value", "ratio=3"}, {api}},
      {{"--has-value", "ratio=3.0"}, {api}},
      {{"--has-value", "ratio=3.*"}, {api}},
      {{"--has-value", "replicas=0"}, {api}},
      {{"--has-value", "enabled=true"}, {"./-x.json\n./orders.json\n"}},  // the string "true" too
      {{"--has-value", "enabled=false"}, {api}},
      {{"--has-value", "owner=*"}, {orders}},  // an empty string never matches
      {{"--has-value", "note=*"}, {""}},
      {{"--has-value", "labels=*"}, {""}},
      {{"--has-value", "matrix[].[]=x"}, {api}},
      {{"--has-value", "matrix[][]=x"}, {""}},  // one segment: the key "matrix[]", expanded
      {{"--has-value", "matrix[].1[]=deep"}, {api}},
      {{"--has-value", "matrix.1.1[]=deep"}, {api}},
      {{"--has-value", ".id=api"}, {api}},
      {{"--has-value", "a/b.c~d=escaped"}, {api}},
      {{"--has-value", "/a/b=*"}, {""}},  // no pointer form here
      {{"--has-value=title=\xE6\xB3\xA8*"}, {orders}},
      {{"--has-value", "id=*", "--has-value", "host=orders.*", "--has", "id", "--has", "tags"}, {orders}},
      {{"--has-value", "id=*", "--has-value", "host=api.*"}, {""}},
      {{"-name", "*s.json", "--has", "id", "--print-id"}, {"orders\n"}},
      // errors
      {{"--has="}, Expected::failure("flag '--has=' requires a non-empty value")},
      {{"--has"}, Expected::failure("flag '--has' requires a value")},
      {{"--has", ""}, Expected::failure("flag '--has' requires a non-empty value")},
      {{"-name"}, Expected::failure("flag '-name' requires a value")},
      {{"-iname"}, Expected::failure("flag '-iname' requires a value")},
      {{"-type"}, Expected::failure("flag '-type' requires a value")},
      {{"-type", "x"}, Expected::failure("flag '-type' expects 'f' or 'd', got 'x'")},
      {{"--has-value"}, Expected::failure("flag '--has-value' requires a value")},
      {{"--has-value", "abc"}, Expected::failure("flag '--has-value' requires '<path>=<glob>', got 'abc'")},
      {{"--has-value=abc"}, Expected::failure("flag '--has-value' requires '<path>=<glob>', got 'abc'")},
      {{"--has-value="}, Expected::failure("flag '--has-value' requires '<path>=<glob>', got ''")},
      {{"--has-value", "=x"}, Expected::failure("flag '--has-value' requires a non-empty path before '='")},
      {{"--has-value", "x="}, Expected::failure("flag '--has-value' requires a non-empty glob after '='")},
      {{"-x"}, Expected::failure("unknown flag '-x'")},
      {{"--print-ids"}, Expected::failure("unknown flag '--print-ids'")},
      {{"src"}, Expected::failure("unexpected positional argument 'src' (find takes only `.` as a root)")},
      {{"-"}, Expected::failure("unexpected positional argument '-' (find takes only `.` as a root)")},
      {{"-name", "[ab"}, Expected::failure("error parsing glob '[ab': unclosed character class; missing ']'")},
      {{"--has", "a..b"},
       Expected::failure("bad --has path 'a..b': empty segment in dotted path (double dot, leading or trailing dot)")},
      {{"--has", "."},
       Expected::failure(
           "bad --has path '.': '.' is not a field path \xE2\x80\x94 drop --field for the whole document")},
      // A pointer whose "~" escapes nothing does not compile.
      {{"--has", "/a~2"},
       Expected::failure("bad --has path '/a~2': not a JSON Pointer (a '~' is written '~0', a '/' in a key '~1')")},
      {{"--has", "/a/b~"},
       Expected::failure("bad --has path '/a/b~': not a JSON Pointer (a '~' is written '~0', a '/' in a key '~1')")},
      {{"--has-value", "a..b=x"},
       Expected::failure("bad --has-value path 'a..b': empty segment (likely a `..` or trailing/leading `.`)")},
      {{"--has-value", "a.=x"},
       Expected::failure("bad --has-value path 'a.': empty segment (likely a `..` or trailing/leading `.`)")},
      {{"--has-value", "a=[x"},
       Expected::failure("bad --has-value glob '[x': error parsing glob '[x': unclosed character class; missing ']'")},
  };
  // The arguments are passed along so that a failing case can be told apart.
  for (const auto& c : cases) expect_run(wm_commands::run_find(files, c.args), c.want, c.args);
}

TEST(WmFind, HasValueSplitsAtTheFirstEquals) {
  // Only the first '=' splits, so the glob keeps "b=c".
  const auto pair = wm_commands::parse_has_value("a=b=c");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->first, "a");
  EXPECT_EQ(pair->second, "b=c");
  // A one-file store whose value is the string "b=c" is selected by the glob "b=c".
  const auto selected =
      wm_commands::run_find(wm_commands_fixture::shared({{"w.json", R"({"a": "b=c"})"}}), {"--has-value", "a=b=c"});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(wm_commands_fixture::out_of(selected), "./w.json\n");
}

TEST(WmFind, StopsAtItsBudget) {
  const auto files = wm_commands_fixture::files();
  // One search each by name glob, by --has-value and by --has. A zero budget stops all of them at
  // the check before the first file.
  const std::vector<std::vector<std::string>> searches = {
      {"-name", "*"}, {"--has-value", "id=*"}, {"--has", "id"}};
  for (const auto& args : searches) {
    const auto options = wm_commands::parse_find_args(args);
    ASSERT_TRUE(options.ok());
    // The brace sets FindLimits' budget to zero.
    const auto stopped = wm_commands::find(files, *options, {std::chrono::milliseconds(0)});
    ASSERT_FALSE(stopped.ok()) << args[0];
    EXPECT_EQ(stopped.error().message(),
              "search stopped after 0 ms: too costly for these documents; simplify the globs or narrow the search");
    // The default budget finishes the same search, so the error above comes from the budget and
    // not from the options.
    EXPECT_TRUE(wm_commands::find(files, *options).ok()) << args[0];
  }
}

}  // namespace
