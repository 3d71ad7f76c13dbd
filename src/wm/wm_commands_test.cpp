/*
 * Tests the ls and read commands of wm_commands through run_ls and run_read on the fixture
 * documents, checking stdout, stderr and the exit code. ls is checked for byte-order names, the
 * size-tab-name long form, and its rejection of flags and positionals. read covers whole
 * documents, --field extraction by dotted path or pointer, each workload answered once, partial
 * failure with exit 2, the reply cap, and invalid JSON reporting. dotted_to_pointer, which turns a
 * --field value into a pointer, is tested on its own.
 */
#include "wm/wm_commands.hpp"

#include <gtest/gtest.h>

#include "wm/wm_commands_fixture.hpp"

namespace {

using wm_commands_fixture::Args;
using wm_commands_fixture::expect_run;
using wm_commands_fixture::Expected;
using wm_commands_fixture::shared;

TEST(WmLs, ListsNamesInByteOrder) {
  const auto files = wm_commands_fixture::files();
  // "-x.json" comes first because '-' sorts before any letter in byte order.
  const std::string names = "-x.json\napi.json\nbroken.json\norders.json\n";
  std::string long_listing;
  // The long form is derived from the map itself: the byte size, a tab, then the name.
  for (const auto& [name, bytes] : *files) long_listing += std::to_string(bytes.size()) + "\t" + name + "\n";
  struct Case {
    Args args;
    Expected want;
  };
  // Both -1 and -a are accepted and change nothing. An empty string still counts as a positional
  // argument and is rejected.
  const Case cases[] = {
      {{}, {names}},
      {{"-1", "-a"}, {names}},
      {{"-l"}, {long_listing}},
      {{"--", "-l"}, {long_listing}},  // "--" does not end the options
      {{"-x"}, Expected::failure("unknown flag '-x'")},
      {{"--long"}, Expected::failure("unknown flag '--long'")},
      {{"-"}, Expected::failure("unexpected positional argument '-' (ls takes no positional)")},
      {{"api"}, Expected::failure("unexpected positional argument 'api' (ls takes no positional)")},
      {{""}, Expected::failure("unexpected positional argument '' (ls takes no positional)")},
  };
  for (const auto& c : cases) expect_run(wm_commands::run_ls(files, c.args), c.want, c.args);

  // An empty set gives empty output, still a success.
  expect_run(wm_commands::run_ls(shared({}), {"-l"}), Expected(""), {"-l"});
  // The size shown is the document's byte count, here 1234 spaces.
  expect_run(wm_commands::run_ls(shared({{"svc.json", std::string(1234, ' ')}}), {"-l"}), Expected("1234\tsvc.json\n"),
             {"-l"});
}

TEST(WmRead, WholeDocumentsAndFields) {
  const auto files = wm_commands_fixture::files();
  // kApi has no final newline, so read adds one; kOrders is expected unchanged.
  const std::string api = std::string(wm_commands_fixture::kApi) + "\n";
  const std::string orders = wm_commands_fixture::kOrders;
  // Arrays and objects are printed as JSON indented by two spaces; strings at the top are printed
  // bare.
  const std::string wiki =
      "[\n  {\n    \"url\": \"https://wiki.example/api\"\n  },\n  {\n    \"url\": \"https://wiki.example/api-runbook\"\n"
      "  }\n]\n";
  // Nested arrays indent two more spaces per level.
  const std::string matrix = "[\n  [\n    1,\n    2\n  ],\n  [\n    \"x\",\n    [\n      \"deep\"\n    ]\n  ]\n]\n";
  struct Case {
    Args args;
    Expected want;
  };
  // Numeric segments index arrays, but "01" and out-of-range indexes report no field. A leading
  // '/' is taken as a pointer with ~1 and ~0 escapes, and a dotted path escapes '/' and '~'
  // itself. With repeated -f the last one wins. With several names every output line is prefixed,
  // so api's empty owner prints nothing and a two-line description prints two prefixed lines.
  // Failures go to stderr with exit 2, while the other names still print.
  const Case cases[] = {
      // whole documents: id or file name, one newline after each
      {{"api"}, {api}},
      {{"api.json"}, {api}},
      {{"orders"}, {orders}},
      {{"api", "nope", "orders"}, {api + orders, "read: nope: No such workload file\n", 2}},
      {{"broken"}, {"{\"id\": \"broken\", host\n"}},  // not parsed without a field
      {{"--", "-x"}, {"{\n  \"id\": \"-x\",\n  \"enabled\": \"true\"\n}\n"}},
      {{"-"}, {"", "read: -: No such workload file\n", 2}},
      // one name: the value alone
      {{"api", "-f", "id"}, {"api\n"}},
      {{"api", "-f", "owner"}, {"\n"}},
      {{"api", "-f", "enabled"}, {"false\n"}},
      {{"api", "-f", "replicas"}, {"0\n"}},
      {{"api", "-f", "tags"}, {"[]\n"}},
      {{"api", "-f", "labels"}, {"{}\n"}},
      {{"api", "-f", "note"}, {"null\n"}},
      {{"api", "-f", "port"}, {"3\n"}},
      {{"api", "-f", "ratio"}, {"3.0\n"}},
      {{"api", "-f", "wiki"}, {wiki}},
      {{"api", "-f", "matrix"}, {matrix}},
      {{"api", "-f", "matrix.1.1.0"}, {"deep\n"}},
      {{"api", "-f", "wiki.1.url"}, {"https://wiki.example/api-runbook\n"}},
      {{"api", "-f", "wiki.01.url"}, {"", "read: api: no field 'wiki.01.url'\n", 2}},
      {{"api", "-f", "wiki.2"}, {"", "read: api: no field 'wiki.2'\n", 2}},
      {{"api", "-f", "id.x"}, {"", "read: api: no field 'id.x'\n", 2}},
      {{"api", "-f", "/a~1b/c~0d"}, {"escaped\n"}},
      {{"api", "-f", "a/b.c~d"}, {"escaped\n"}},
      {{"api", "-f", ".id"}, {"api\n"}},
      {{"api", "-f", "/wiki/0/url"}, {"https://wiki.example/api\n"}},
      {{"orders", "--field", "title"}, {"\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9\n"}},
      {{"api", "-f", "id", "-f", "port"}, {"3\n"}},
      {{"api", "--field=port"}, {"3\n"}},
      // several names: every line carries the workload id
      {{"api", "orders", "--field", "id"}, {"api: api\norders: orders\n"}},
      // a workload named twice (as an id or a file name) is answered once
      {{"api", "api", "-f", "description"}, {"api: Serves orders.\napi: Hostname: api.internal\n"}},
      {{"api", "orders", "api.json", "api"}, {api + orders}},
      {{"nope", "api", "nope"}, {api, "read: nope: No such workload file\n", 2}},
      {{"api", "orders", "-f", "owner"}, {"orders: Zoe\xCC\x88 Cafe\xCC\x81\n"}},
      {{"api", "orders", "-f", "wiki.0"},
       {"api: {\napi:   \"url\": \"https://wiki.example/api\"\napi: }\n", "read: orders: no field 'wiki.0'\n", 2}},
      {{"api.json", "nope", "-f", "id"}, {"api: api\n", "read: nope: No such workload file\n", 2}},
      // a bad path stops before any name is looked at
      {{"api", "-f", "."},
       {"", "read: bad --field path '.': '.' is not a field path \xE2\x80\x94 drop --field for the whole document\n", 2}},
      {{"nope", "-f", "a..b"},
       {"", "read: bad --field path 'a..b': empty segment in dotted path (double dot, leading or trailing dot)\n", 2}},
      // argument errors
      {{}, Expected::failure("missing workload name")},
      {{"-f", "id"}, Expected::failure("missing workload name")},
      {{"--"}, Expected::failure("missing workload name")},
      {{"-x"}, Expected::failure("unknown flag '-x' (use `--` before a literal name that starts with '-')")},
      {{"api", "-f"}, Expected::failure("flag '-f' requires a value")},
      {{"api", "--field", ""}, Expected::failure("flag '--field' requires a non-empty value")},
      {{"api", "--field="}, Expected::failure("flag '--field=' requires a non-empty value")},
  };
  // Each case runs on a fresh call over the same fixture map.
  for (const auto& c : cases) expect_run(wm_commands::run_read(files, c.args), c.want, c.args);
}

TEST(WmRead, RepliesPastTheCapAreAnError) {
  // Each document is 600 bytes, so one fits under the 1000-byte cap and two do not.
  const auto files = shared({{"a.json", std::string(600, 'a')}, {"b.json", std::string(600, 'b')}});
  struct Case {
    std::vector<std::string> ids;
    bool fits;
  };
  // Naming a workload by id or by file name several times still sends its bytes once, so it stays
  // under the cap.
  const Case cases[] = {
      {{"a"}, true},
      {{"a", "a", "a.json", "a"}, true},  // one document, however often named
      {{"a", "b"}, false},
  };
  for (const Case& c : cases) {
    wm_commands::ReadOptions options;
    options.ids = c.ids;
    // read is called directly to pass a small cap; run_read does not take one.
    const auto got = wm_commands::read(files, options, 1000);
    ASSERT_EQ(got.ok(), c.fits) << c.ids.size();
    if (!c.fits) {
      EXPECT_EQ(got.error().message(),
                "the reply would pass its cap of 1000 bytes; read fewer workloads at once, or one field of them with "
                "--field");
    }
  }
}

TEST(WmRead, InvalidJsonNamesTheDocumentAndThePosition) {
  // Only the field lookup parses JSON, so "broken" fails here while api still answers.
  const auto got = wm_commands::run_read(wm_commands_fixture::files(), {"broken", "api", "-f", "id"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(wm_commands_fixture::out_of(got), "api: api\n");
  // The message starts with the workload and "invalid JSON", then gives the parser's position, and
  // the exit is 2, as with other per-name failures.
  EXPECT_EQ(got->err.rfind("read: broken: invalid JSON: ", 0), 0u) << got->err;
  EXPECT_NE(got->err.find("line 1 column"), std::string::npos) << got->err;
  EXPECT_EQ(got->exit, 2);
}

TEST(WmRead, DottedPathsBecomePointers) {
  struct Case {
    std::string path;
    std::string pointer;  // empty with error set: fails
    std::string error;
  };
  // An empty path maps to an empty pointer, meaning the whole document. A path that already starts
  // with '/' passes through unchanged.
  const Case cases[] = {
      {"semantics.description", "/semantics/description", ""},
      {".semantics", "/semantics", ""},
      {"wiki.0.url", "/wiki/0/url", ""},
      {"a/b.c~d", "/a~1b/c~0d", ""},
      {"/semantics/description", "/semantics/description", ""},
      {"", "", ""},
      {".", "", "'.' is not a field path \xE2\x80\x94 drop --field for the whole document"},
      {"a..b", "", "empty segment in dotted path (double dot, leading or trailing dot)"},
      {"a.", "", "empty segment in dotted path (double dot, leading or trailing dot)"},
      {"..a", "", "empty segment in dotted path (double dot, leading or trailing dot)"},
  };
  for (const auto& c : cases) {
    const auto got = wm_commands::dotted_to_pointer(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.pointer);
    }
  }
}

}  // namespace
