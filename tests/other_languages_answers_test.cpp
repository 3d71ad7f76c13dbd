// What context, impact, changes and find_symbol answer for code in the
// other languages, run as a user runs them on a repository built by the
// real build: Go and TypeScript symbols by name, id and file:line, their
// callers as each language resolves them (a Go interface call reaching an
// implementation, a name match kept apart as a guess), tests by the ids
// their runners take, and a change's hunks mapped to the definitions they
// touch; Rust and Java definitions answered for too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::write_file;
using Items = std::vector<std::string>;

// Fixture shared by every test in the suite: one repository is written and built once, then each
// test runs the CLI against it through the static helpers below.
class OtherLanguagesAnswers : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The tests expect exact line numbers, ids and doc
  // text, so these file contents must stay in step with the expectations below.
  static void SetUpTestSuite() {
    tmp_ = new testenv::TempDir();
    repo_ = tmp_->path() / "repo";
    write_file(repo_ / "go.mod", "module example.com/app\n\ngo 1.22\n");
    write_file(repo_ / "store/store.go",
               "package store\n"
               "\n"
               "// DB holds rows.\n"
               "type DB struct{}\n"
               "\n"
               "// Open opens a DB.\n"
               "func Open(path string) *DB {\n"
               "\treturn &DB{}\n"
               "}\n"
               "\n"
               "func (d *DB) Get(key string) string {\n"
               "\treturn key\n"
               "}\n");
    write_file(repo_ / "store/getter.go",
               "package store\n"
               "\n"
               "type Getter interface {\n"
               "\tGet(key string) string\n"
               "}\n"
               "\n"
               "func Use(g Getter) string {\n"
               "\treturn g.Get(\"x\")\n"
               "}\n"
               "\n"
               "func Guess(f func() thing) {\n"
               "\tf().Get(\"y\")\n"
               "}\n");
    // TestGet calls Open and then Get directly, so it is a depth-1 test for both.
    write_file(repo_ / "store/store_test.go",
               "package store\n\nimport \"testing\"\n\nfunc TestGet(t *testing.T) {\n\tOpen(\"x\").Get(\"k\")\n}\n");
    // Imports store by the module path declared in go.mod. That gives main a cross-package caller
    // edge to both Open and DB.Get.
    write_file(repo_ / "cmd/main.go",
               "package main\n\nimport \"example.com/app/store\"\n\nfunc main() {\n\tdb := store.Open(\"p\")\n\tdb.Get(\"a\")\n}\n");
    // The web package runs its tests with vitest.
    write_file(repo_ / "web/package.json", R"({"name": "web", "devDependencies": {"vitest": "^1.0.0"}})");
    write_file(repo_ / "web/util.ts", "export function fmt(x: number): string {\n  return String(x);\n}\n");
    write_file(repo_ / "web/app.ts",
               "import { fmt } from './util';\n\nexport class App {\n  render() {\n    return fmt(1);\n  }\n}\n");
    write_file(repo_ / "web/app.test.ts",
               "import { App } from './app';\n\ndescribe('App', () => {\n  it('renders', () => {\n"
               "    new App().render();\n  });\n});\n");
    write_file(repo_ / "rs/src/lib.rs", "pub struct Stack { items: Vec<i32> }\n\nimpl Stack {\n"
                                        "    pub fn push(&mut self, x: i32) { self.items.push(x); }\n}\n");
    write_file(repo_ / "java/com/ex/Greeter.java",
               "package com.ex;\n\npublic class Greeter {\n    public String greet(String name) { return name; }\n}\n");
    testenv::init_repo(repo_);
    // The build writes its output under .git/quorvel-code inside the repository, after init_repo
    // has made the directory a git repository.
    const auto built = run({"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()});
    ASSERT_EQ(built.code, 0) << built.err;
  }
  static void TearDownTestSuite() { delete tmp_; }

  // Every command gets an environment isolated under the temp dir and runs with the repository as
  // its working directory, so commands need no repo path argument. An empty input means stdin is
  // left unset.
  static process::Outcome run(std::vector<std::string> args, const std::string& input = "") {
    testenv::RunSpec how;
    how.args = std::move(args);
    how.env = testenv::isolated_env(tmp_->path());
    how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    how.cwd = repo_.string();
    if (!input.empty()) how.input = input;
    return testenv::run_cli(how);
  }

  // Uses EXPECT rather than ASSERT, so on failure the test continues with an empty Value and its
  // own checks fail. After the push_back, args has at least two entries, so args[1] is valid even
  // for {"changes"}.
  static json::Value run_json(std::vector<std::string> args) {
    args.push_back("--json");
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << ": " << r.err;
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? doc->root : json::Value();
  }

  // "id certainty" of each item, in the answer's order.
  static Items items(const json::Value& list) {
    Items out;
    // For example {"id":"cmd/main.go:main","certainty":"resolved"} becomes "cmd/main.go:main
    // resolved". An item without certainty gives the bare id.
    for (const auto& c : list) {
      out.push_back(c["id"].get<std::string>() +
                    (c.contains("certainty") ? " " + c["certainty"].get<std::string>() : std::string()));
    }
    return out;
  }

  // Static inline, so setup, teardown and every test share the same temp dir and repository path.
  static inline testenv::TempDir* tmp_ = nullptr;
  static inline fs::path repo_;
};

// A symbol can be asked for by name, by file:name, or by file:line. A line inside a body resolves
// to the enclosing definition: store.go:12 gives DB.Get (11–13), and app.ts:5, the `return fmt(1)`
// line, gives App.render (4–6).
TEST_F(OtherLanguagesAnswers, SymbolsByNameIdAndFileLine) {
  struct Case {
    std::string asked;
    std::string id;
    std::string kind;
    int start;
    int end;
  };
  const std::vector<Case> cases = {
      {"DB.Get", "store/store.go:DB.Get", "function", 11, 13},
      {"store/store.go:Open", "store/store.go:Open", "function", 7, 9},
      {"store/store.go:12", "store/store.go:DB.Get", "function", 11, 13},
      {"Getter", "store/getter.go:Getter", "interface", 3, 5},
      {"DB", "store/store.go:DB", "struct", 4, 4},
      {"fmt", "web/util.ts:fmt", "function", 1, 3},
      {"web/app.ts:5", "web/app.ts:App.render", "function", 4, 6},
      {"Stack.push", "rs/src/lib.rs:Stack.push", "function", 4, 4},
      {"java/com/ex/Greeter.java:4", "java/com/ex/Greeter.java:Greeter.greet", "function", 4, 4},
  };
  for (const auto& c : cases) {
    const json::Value doc = run_json({"context", c.asked});
    const json::Value& s = doc["symbol"];
    EXPECT_EQ(s["id"].get<std::string>(), c.id) << c.asked;
    EXPECT_EQ(s["kind"].get<std::string>(), c.kind) << c.asked;
    EXPECT_EQ(s["start_line"].get<int>(), c.start) << c.asked;
    EXPECT_EQ(s["end_line"].get<int>(), c.end) << c.asked;
  }
  EXPECT_EQ(run_json({"context", "Open"})["symbol"]["doc"].get<std::string>(), "Open opens a DB.");
}

TEST_F(OtherLanguagesAnswers, CallersAsEachLanguageResolvesThem) {
  // The call through Getter may reach DB.Get; `f().Get` is a name match only.
  EXPECT_EQ(items(run_json({"context", "DB.Get"})["callers"]),
            (Items{"cmd/main.go:main resolved", "store/store_test.go:TestGet resolved", "store/getter.go:Use override",
                   "store/getter.go:Guess guess"}));
  EXPECT_EQ(items(run_json({"context", "Getter.Get"})["callers"]),
            (Items{"store/getter.go:Use resolved", "store/getter.go:Guess guess"}));
  EXPECT_EQ(items(run_json({"context", "fmt"})["callers"]), Items{"web/app.ts:App.render resolved"});
  // Callees come back sorted by id, so DB.Get precedes Open.
  EXPECT_EQ(items(run_json({"context", "main"})["callees"]),
            (Items{"store/store.go:DB.Get resolved", "store/store.go:Open resolved"}));
  // With depth 2, Open's reach is still only its two direct callers, since nothing calls main or
  // TestGet.
  const json::Value up = run_json({"impact", "store/store.go:Open", "--depth", "2"});
  EXPECT_EQ(items(up["reached"]), (Items{"cmd/main.go:main resolved", "store/store_test.go:TestGet resolved"}));
}

TEST_F(OtherLanguagesAnswers, TestsByTheirRunnersIds) {
  // Formats each test as "id @depth run: command". The depth is dumped as a JSON number.
  const auto tests = [](const std::string& symbol) {
    const json::Value doc = run_json({"context", symbol});
    Items out;
    for (const auto& t : doc["tests"]) {
      out.push_back(t["id"].get<std::string>() + " @" + t["depth"].dump() + " run: " + t["run"].get<std::string>());
    }
    return out;
  };
  // Each with the command that runs just it, by the runner its package uses.
  EXPECT_EQ(tests("Open"), Items{"store/store_test.go::TestGet @1 run: go test ./store -run '^TestGet$'"});
  // vitest is taken from web/package.json. The id joins the describe and it names, "App renders",
  // and the depth is 2 through App.render.
  EXPECT_EQ(tests("fmt"), Items{"web/app.test.ts::App renders @2 run: npx vitest run 'web/app.test.ts' -t '^App renders$'"});
  // In the text form, depth 1 is written "(calls it)".
  const auto text = run({"context", "Open"});
  EXPECT_NE(text.out.find("store/store_test.go::TestGet  (calls it)  run: go test ./store -run '^TestGet$'\n"),
            std::string::npos)
      << text.out;
}

TEST_F(OtherLanguagesAnswers, FindSymbolNamesThem) {
  // Newline-delimited JSON-RPC: initialize, then the initialized notification, then the tools/call
  // request whose reply carries id 2.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_symbol","arguments":{"query":"Get"}}})"
      "\n";
  const auto r = run({"mcp"}, input);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const size_t at = r.out.find("\"id\":2");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The reply is the whole output line containing "\"id\":2". If no newline precedes it, the line
  // starts at offset 0.
  const size_t line_start = r.out.rfind('\n', at) == std::string::npos ? 0 : r.out.rfind('\n', at) + 1;
  // If no newline follows, find returns npos, the length becomes huge, and substr takes the rest
  // of the output.
  auto reply = json::parse(r.out.substr(line_start, r.out.find('\n', at) - line_start));
  ASSERT_TRUE(reply) << r.out;
  Items ids;
  for (const auto& m : reply->root["result"]["structuredContent"]["matches"]) {
    ids.push_back(m["id"].get<std::string>() + " " + m["match"].get<std::string>() + " " + m["line"].dump());
  }
  // Exact name matches on Get come first, and Getter follows as a prefix match. The line numbers
  // are 4 in getter.go and 11 in store.go.
  EXPECT_EQ(ids, (Items{"store/getter.go:Getter.Get name 4", "store/store.go:DB.Get name 11",
                        "store/getter.go:Getter prefix 3"}));
}

// Edits the working tree, runs changes, and restores both files before any expectation, so other
// tests in the suite still see the built contents.
TEST_F(OtherLanguagesAnswers, ChangesMapHunksToTheDefinitions) {
  const fs::path store = repo_ / "store/store.go";
  const fs::path util = repo_ / "web/util.ts";
  const std::string store_before = testenv::read_file(store);
  const std::string util_before = testenv::read_file(util);
  // Cuts store.go at DB.Get's return line and rewrites only that line and the closing brace, so
  // the single hunk falls inside DB.Get.
  write_file(store, store_before.substr(0, store_before.find("\treturn key\n")) + "\treturn key + \"!\"\n}\n");
  // Appending a whole new function after fmt shows up as an added definition, not a modified one.
  write_file(util, util_before + "\nexport function extra() {}\n");
  const json::Value doc = run_json({"changes"});
  write_file(store, store_before);
  write_file(util, util_before);
  Items changed;
  for (const auto& c : doc["changed"]) changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  EXPECT_EQ(changed, (Items{"modified store/store.go:DB.Get", "added web/util.ts:extra"}));
  Items tests;
  for (const auto& t : doc["tests"]) tests.push_back(t["id"].get<std::string>());
  // extra is new: nothing calls it yet.
  EXPECT_EQ(tests, Items{"store/store_test.go::TestGet"});
}

}  // namespace
