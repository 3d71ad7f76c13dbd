// context, impact and changes run as a user runs them, on a repository
// indexed by the real build, whose calls, classes and tests are known.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::write_file;

constexpr std::string_view kA =
    "def helper(x):\n"
    "    \"\"\"Double x.\"\"\"\n"
    "    return x * 2\n"
    "\n"
    "\n"
    "def total(items):\n"
    "    return sum(helper(i) for i in items)\n";

constexpr std::string_view kB =
    "from pkg.a import helper, total\n"
    "\n"
    "\n"
    "class Base:\n"
    "    def price(self):\n"
    "        return 0\n"
    "\n"
    "\n"
    "class Order(Base):\n"
    "    def price(self):\n"
    "        \"\"\"Sum the order.\n"
    "\n"
    "        More text.\n"
    "        \"\"\"\n"
    "        return total(self.items)\n"
    "\n"
    "\n"
    "def run():\n"
    "    return helper(1)\n";

// The only test in the repository; it calls helper directly, so it is the test that `context`,
// `impact` and `changes` name for helper.
constexpr std::string_view kTest =
    "from pkg.a import helper\n"
    "\n"
    "\n"
    "def test_helper():\n"
    "    assert helper(2) == 4\n";

// Each test gets a fresh repository with the three modules committed and indexed.
class QueryCommands : public ::testing::Test {
 protected:
  // init_repo runs before the build, and the ASSERT stops the test if the index cannot be made.
  void SetUp() override {
    write_file(repo_ / "pkg/__init__.py", "");
    write_file(repo_ / "pkg/a.py", std::string(kA));
    write_file(repo_ / "pkg/b.py", std::string(kB));
    write_file(repo_ / "tests/test_a.py", std::string(kTest));
    testenv::init_repo(repo_);
    const auto built = run({"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()});
    ASSERT_EQ(built.code, 0) << built.err;
  }

  process::Outcome run(std::vector<std::string> args) {
    testenv::RunSpec how;
    how.args = std::move(args);
    // Each run gets an environment isolated under the temporary directory, plus
    // QUORVEL_SKIP_DAEMON_WARM, as every run in these tests does.
    how.env = testenv::isolated_env(tmp_.path());
    how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    how.cwd = repo_.string();
    return testenv::run_cli(how);
  }

  // Uses EXPECT rather than ASSERT, so a failed command or bad JSON yields an empty Value and the
  // caller's own checks fail after it.
  json::Value run_json(std::vector<std::string> args) {
    args.push_back("--json");
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? doc->root : json::Value();
  }

  // List items are either plain strings or objects with an "id"; the result is sorted so that
  // these checks ignore output order. Where order matters, the tests build their lists without
  // sorting.
  static std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item["id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must be declared before repo_, because members are initialized in declaration order and repo_
  // is built from tmp_.
  testenv::TempDir tmp_;
  fs::path repo_ = tmp_ / "repo";
};

// Everything is read from helper, Order, Base and Order.price as the fixture defines them.
TEST_F(QueryCommands, ContextNamesCallersCalleesBasesTestsAndDoc) {
  const auto helper = run_json({"context", "helper"});
  EXPECT_EQ(helper["symbol"]["id"], "pkg/a.py:helper");
  EXPECT_EQ(helper["symbol"]["kind"], "function");
  EXPECT_EQ(helper["symbol"]["start_line"], 1);
  EXPECT_EQ(helper["symbol"]["end_line"], 3);
  EXPECT_EQ(helper["symbol"]["signature"], "def helper(x):");
  EXPECT_EQ(helper["symbol"]["doc"], "Double x.");
  EXPECT_EQ(ids(helper["callers"]), (std::vector<std::string>{"pkg/a.py:total", "pkg/b.py:run", "tests/test_a.py:test_helper"}));
  for (const auto& c : helper["callers"]) {
    EXPECT_TRUE(c.contains("file") && c.contains("line")) << c.dump();
  }
  EXPECT_EQ(ids(helper["tests"]), (std::vector<std::string>{"tests/test_a.py::test_helper"}));
  // The index was built right after the commit in SetUp, so it is not stale.
  EXPECT_FALSE(helper["index"]["stale"].get<bool>());
  // rev-parse prints the hash and a newline; taking 40 characters drops the newline.
  EXPECT_EQ(helper["index"]["commit"], testenv::git(repo_, {"rev-parse", "HEAD"}).substr(0, 40));

  const auto order = run_json({"context", "pkg/b.py:Order"});
  EXPECT_EQ(ids(order["bases"]), (std::vector<std::string>{"pkg/b.py:Base"}));
  const auto base = run_json({"context", "Base"});
  EXPECT_EQ(ids(base["subclasses"]), (std::vector<std::string>{"pkg/b.py:Order"}));
  // The docstring's first line, the signature's first line.
  const auto price = run_json({"context", "Order.price"});
  EXPECT_EQ(price["symbol"]["doc"], "Sum the order.");
  EXPECT_EQ(ids(price["callees"]), (std::vector<std::string>{"pkg/a.py:total"}));

  const auto text = run({"context", "helper"});
  EXPECT_EQ(text.code, 0);
  // In the callers list, ids are padded to the longest id plus two spaces:
  // tests/test_a.py:test_helper has 27 characters, so pkg/a.py:total (14) is followed by 15
  // spaces.
  EXPECT_NE(text.out.find("pkg/a.py:helper  (function, pkg/a.py:1-3)\n"), std::string::npos) << text.out;
  // Each caller where it calls; the test by the id its runner takes.
  EXPECT_NE(text.out.find("callers:\n  pkg/a.py:total               pkg/a.py:7\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("tests:\n  tests/test_a.py::test_helper  (calls it)\n"), std::string::npos) << text.out;
  // All of helper's callers resolve, so no guess marker appears.
  EXPECT_EQ(text.out.find("[guess]"), std::string::npos) << text.out;
}

// Each link says how it was found: a call the code resolves to its target,
// one that reaches an overriding method through its base, and a call on a
// receiver nothing tells (matched by name: a guess, listed last and never a
// reason to run a test).
TEST_F(QueryCommands, EveryLinkSaysHowCertainItIs) {
  write_file(repo_ / "pkg/c.py",
             "from pkg.b import Base\n\n\ndef charge(b: Base):\n    return b.price()\n\n\n"
             "def anything(x):\n    return x.price()\n");
  // test_anything reaches price only through the guessed call in anything, so no test may be named
  // for Order.price.
  write_file(repo_ / "tests/test_c.py", "from pkg.c import anything\n\n\ndef test_anything():\n    anything(None)\n");
  testenv::git(repo_, {"add", "-A"});
  testenv::git(repo_, {"commit", "-qm", "more"});
  // The new files were committed and the index is built again, so c.py is indexed and the index is
  // not stale.
  ASSERT_EQ(run({"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()}).code, 0);

  // Unlike `ids`, this keeps the output order, so the checks also hold the guessed caller in last
  // place.
  const auto certainties = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["id"].get<std::string>() + " " + c["certainty"].get<std::string>());
    return out;
  };
  EXPECT_EQ(certainties(run_json({"context", "Base.price"})["callers"]),
            (std::vector<std::string>{"pkg/c.py:charge resolved", "pkg/c.py:anything guess"}));
  // The same call in charge names Base.price; for the overriding Order.price it is reported as
  // "override".
  const auto order = run_json({"context", "Order.price"});
  EXPECT_EQ(certainties(order["callers"]),
            (std::vector<std::string>{"pkg/c.py:charge override", "pkg/c.py:anything guess"}));
  EXPECT_TRUE(order["tests"].empty()) << order.dump();
  EXPECT_EQ(certainties(run_json({"context", "pkg/b.py:Order"})["bases"]),
            (std::vector<std::string>{"pkg/b.py:Base resolved"}));
  for (const auto& c : run_json({"context", "helper"})["callers"]) EXPECT_EQ(c["certainty"], "resolved") << c.dump();

  // Upward impact at depth 1 returns the same two callers with their certainty, and the guess
  // again brings in no test.
  const auto up = run_json({"impact", "Order.price", "--depth", "1"});
  EXPECT_EQ(certainties(up["reached"]), (std::vector<std::string>{"pkg/c.py:charge override", "pkg/c.py:anything guess"}));
  EXPECT_TRUE(up["tests"].empty()) << up.dump();

  const auto text = run({"context", "Order.price"});
  // The padding follows the longest id: pkg/c.py:anything has 17 characters plus 2 spaces, so
  // pkg/c.py:charge (15) gets 4.
  EXPECT_NE(text.out.find("callers:\n  pkg/c.py:charge    pkg/c.py:5  [override]\n  pkg/c.py:anything  pkg/c.py:9  [guess]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("[override]: reached through a base class's method that it overrides\n"), std::string::npos);
  EXPECT_NE(text.out.find("[guess]: matched by name only"), std::string::npos) << text.out;
}

TEST_F(QueryCommands, NamesFitOneSeveralOrNone) {
  // status is the expected exit code; out_has is looked for on standard output when status is 0,
  // otherwise on standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in the id printed, or on standard error
  };
  const std::vector<Case> cases = {
      {{"context", "pkg/b.py:Order.price"}, 0, "pkg/b.py:Order.price"},
      {{"context", "Order.price"}, 0, "pkg/b.py:Order.price"},
      {{"context", "pkg/b.py:14"}, 0, "pkg/b.py:Order.price"},  // file:line: the innermost definition
      {{"context", "pkg/b.py:9"}, 0, "pkg/b.py:Order  "},
      {{"context", "price"}, 1, "pkg/b.py:Base.price  (pkg/b.py:5)\n  pkg/b.py:Order.price  (pkg/b.py:10)"},
      {{"context", "helpr"}, 1, "the closest names:\n  helper\n"},
      {{"context", "pkg/b.py:3"}, 1, "no function or class at pkg/b.py:3"},
      {{"context"}, 2, "usage: quorvel-code context"},
      {{"context", "a", "b"}, 2, "usage: quorvel-code context"},
      {{"impact", "helper", "--depth", "0"}, 2, "--depth must be a positive number"},
      {{"impact", "helper", "--depth", "11"}, 2, "`depth` must be an integer from 1 to 10"},
      {{"impact", "helper", "--direction", "sideways"}, 2, "`direction` must be up or down"},
      {{"changes", "--staged", "--base", "HEAD"}, 2, "exclude each other"},
      {{"changes", "--base", "no-such-ref"}, 2, "not a commit: no-such-ref"},
      {{"context", ""}, 2, "`symbol` must not be empty"},
      {{"impact", "helper", "--limit", "100001"}, 2, "`limit` must be an integer from 1 to 100000"},
      {{"impact", "--bogus", "x"}, 2, "unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.code, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.out_has), std::string::npos)
        << c.args[1] << ":\n" << r.out << r.err;
    // A failing command prints nothing on standard output.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Without flags, impact goes up to depth 3.
TEST_F(QueryCommands, ImpactByDepthAndDirection) {
  const auto up = run_json({"impact", "helper"});
  EXPECT_EQ(up["target"], "pkg/a.py:helper");
  EXPECT_EQ(up["direction"], "up");
  EXPECT_EQ(up["depth"], 3);
  std::vector<std::string> depth1;
  std::vector<std::string> depth2;
  // Anything not at depth 1 is put in the second list. That list holds exactly one entry because
  // nothing calls Order.price, so the walk ends at depth 2.
  for (const auto& r : up["reached"]) {
    (r["depth"] == 1 ? depth1 : depth2).push_back(r["id"].get<std::string>() + "<-" + r["via"].get<std::string>());
  }
  std::sort(depth1.begin(), depth1.end());
  // "via" names the symbol through which each item was reached.
  EXPECT_EQ(depth1, (std::vector<std::string>{"pkg/a.py:total<-pkg/a.py:helper", "pkg/b.py:run<-pkg/a.py:helper",
                                              "tests/test_a.py:test_helper<-pkg/a.py:helper"}));
  EXPECT_EQ(depth2, (std::vector<std::string>{"pkg/b.py:Order.price<-pkg/a.py:total"}));
  EXPECT_EQ(ids(up["tests"]), (std::vector<std::string>{"tests/test_a.py::test_helper"}));
  // The three depth-1 symbols lie in a.py, b.py and test_a.py, hence "3 symbols in 3 files".
  EXPECT_EQ(up["summary"], "depth 1: 3 symbols in 3 files; depth 2: 1 symbol in 1 file; 1 test; 1 flow");

  const auto shallow = run_json({"impact", "helper", "--depth", "1"});
  for (const auto& r : shallow["reached"]) EXPECT_EQ(r["depth"], 1);

  // Downward follows callees: Order.price calls total (depth 1), and total calls helper (depth 2).
  const auto down = run_json({"impact", "Order.price", "--direction", "down", "--depth", "2"});
  std::vector<std::string> reached;
  for (const auto& r : down["reached"]) reached.push_back(r["id"].get<std::string>() + "@" + r["depth"].dump());
  EXPECT_EQ(reached, (std::vector<std::string>{"pkg/a.py:total@1", "pkg/a.py:helper@2"}));

  // A file: what reaches it or any of its definitions.
  const auto file = run_json({"impact", "pkg/a.py", "--depth", "1"});
  // total is absent from the expected list: it lies in pkg/a.py itself, and only the files and
  // symbols outside it that reach it are listed.
  EXPECT_EQ(file["target"], "pkg/a.py");
  EXPECT_EQ(ids(file["reached"]), (std::vector<std::string>{"pkg/b.py", "pkg/b.py:Order.price", "pkg/b.py:run",
                                                            "tests/test_a.py", "tests/test_a.py:test_helper"}));

  // A limit leaves items out and says how many at each depth.
  const auto limited = run_json({"impact", "helper", "--limit", "2"});
  // Four items are reached, three at depth 1 and one at depth 2. With a limit of 2, two depth-1
  // items are shown; one depth-1 item and the only depth-2 item are left out.
  EXPECT_EQ(limited["reached"].size(), 2u);
  EXPECT_EQ(limited["left_out"]["reached_by_depth"]["1"], 1);
  EXPECT_EQ(limited["left_out"]["reached_by_depth"]["2"], 1);
  const auto text = run({"impact", "helper", "--limit", "2"});
  EXPECT_NE(text.out.find("  ... 1 more at depth 1 (--limit)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("depth 2: 1 left out (--limit)\n"), std::string::npos) << text.out;
}

TEST_F(QueryCommands, ChangesMapLinesToSymbols) {
  // helper modified, total deleted, fresh added, a new file not indexed.
  std::string a(kA);
  // Changing the body modifies helper.
  a.replace(a.find("x * 2"), 5, "x * 3");
  // erase with one argument cuts everything from the blank lines before total to the end, so total
  // is deleted.
  a.erase(a.find("\n\ndef total"));
  a += "\n\n\ndef fresh():\n    return 1\n";
  write_file(repo_ / "pkg/a.py", a);
  // new.py is untracked, so it shows under not_indexed rather than as a change.
  write_file(repo_ / "new.py", "x = 1\n");
  const auto all = run_json({"changes"});
  std::vector<std::string> changed;
  for (const auto& c : all["changed"]) changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  // Compared without sorting, so the order of the listed changes is checked too.
  const std::vector<std::string> expected{"added pkg/a.py:fresh", "modified pkg/a.py:helper", "deleted pkg/a.py:total"};
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(all["base"], "HEAD");
  EXPECT_EQ(ids(all["not_indexed"]), (std::vector<std::string>{"new.py"}));
  EXPECT_EQ(ids(all["tests"]), (std::vector<std::string>{"tests/test_a.py::test_helper"}));
  // The working tree differs from the indexed commit, so the index is stale.
  EXPECT_TRUE(all["index"]["stale"].get<bool>());
  std::vector<std::string> reached = ids(all["reached"]);
  // Order.price is reached because it calls the deleted total.
  EXPECT_NE(std::find(reached.begin(), reached.end(), "pkg/b.py:Order.price"), reached.end());  // called total
  // Even though the default impact depth is 3, changes reach no further than depth 2.
  for (const auto& r : all["reached"]) EXPECT_LE(r["depth"].get<int>(), 2);

  // Nothing staged yet; once staged, the same, and the untracked file is no change of the index.
  EXPECT_TRUE(run_json({"changes", "--staged"})["changed"].empty());
  // Staging a.py alone leaves new.py untracked, so the staged view lists no unindexed file.
  testenv::git(repo_, {"add", "pkg/a.py"});
  const auto staged = run_json({"changes", "--staged"});
  changed.clear();
  for (const auto& c : staged["changed"]) changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  EXPECT_EQ(changed, expected);
  EXPECT_TRUE(staged["not_indexed"].empty());

  // Against a ref: commit, then change b.py; against the first commit both files show.
  testenv::git(repo_, {"commit", "-qm", "second"});
  std::string b(kB);
  // After a.py's changes are committed, HEAD differs from the working tree only in run.
  b.replace(b.find("helper(1)"), 9, "helper(7)");
  write_file(repo_ / "pkg/b.py", b);
  const auto head = run_json({"changes"});
  EXPECT_EQ(ids(head["changed"]), (std::vector<std::string>{"pkg/b.py:run"}));
  // HEAD~1 is the commit made by init_repo, so a.py's committed changes and b.py's uncommitted one
  // all show.
  const auto first = run_json({"changes", "--base", "HEAD~1"});
  EXPECT_EQ(first["base"], "HEAD~1");
  EXPECT_EQ(ids(first["changed"]),
            (std::vector<std::string>{"pkg/a.py:fresh", "pkg/a.py:helper", "pkg/a.py:total", "pkg/b.py:run"}));
  const auto text = run({"changes"});
  EXPECT_NE(text.out.find("changes against HEAD:\n  modified  pkg/b.py:run  pkg/b.py:18\n"), std::string::npos) << text.out;
}

// A change of docstrings and comments only is listed as such and reaches
// nothing; a change of code beside it still does.
TEST_F(QueryCommands, ChangesTellDocstringsAndCommentsFromCode) {
  std::string b(kB);
  // Only the first docstring line of Order.price changes, and a replace of length 0 inserts a
  // comment line above its return statement.
  b.replace(b.find("Sum the order."), 14, "Add up the order.");
  b.replace(b.find("        return total(self.items)"), 0, "        # the items' prices\n");
  write_file(repo_ / "pkg/b.py", b);
  std::string a(kA);
  // 15 is the length of the whole docstring literal, quotes included. It becomes a comment, a new
  // docstring and a trailing comment, with no code changed.
  a.replace(a.find("\"\"\"Double x.\"\"\""), 15, "# twice\n    \"\"\"Twice x.\"\"\"  # as before");
  write_file(repo_ / "pkg/a.py", a);
  const auto docs = run_json({"changes"});
  std::vector<std::string> changed;
  for (const auto& c : docs["changed"]) changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  // A change of docstrings and comments only is listed with the kind "docs".
  EXPECT_EQ(changed, (std::vector<std::string>{"docs pkg/a.py:helper", "docs pkg/b.py:Order.price"})) << docs.dump();
  EXPECT_TRUE(docs["reached"].empty()) << docs.dump();
  EXPECT_TRUE(docs["tests"].empty()) << docs.dump();
  const auto text = run({"changes"});
  EXPECT_NE(text.out.find("  docs      pkg/a.py:helper"), std::string::npos) << text.out;

  // The same docstring edit with a change of code is a modification.
  a.replace(a.find("x * 2"), 5, "x * 3");
  // `a` still holds the docstring edit, and the changed body now makes helper "modified", which
  // brings back its test and reached symbols.
  write_file(repo_ / "pkg/a.py", a);
  const auto code = run_json({"changes"});
  changed.clear();
  for (const auto& c : code["changed"]) changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  EXPECT_EQ(changed, (std::vector<std::string>{"modified pkg/a.py:helper", "docs pkg/b.py:Order.price"}));
  EXPECT_EQ(ids(code["tests"]), (std::vector<std::string>{"tests/test_a.py::test_helper"}));
  EXPECT_FALSE(code["reached"].empty());
}

// A moved file is a rename, not a deletion and an addition; a moved test
// file asks for no test to run.
TEST_F(QueryCommands, ChangesShowAMoveAsARename) {
  // git mv stages the moves, so both the working-tree view and the staged view list them.
  testenv::git(repo_, {"mv", "pkg/b.py", "pkg/orders.py"});
  testenv::git(repo_, {"mv", "tests/test_a.py", "tests/test_helper.py"});
  for (const auto& args : std::vector<std::vector<std::string>>{{"changes"}, {"changes", "--staged"}}) {
    const auto moved = run_json(args);
    std::vector<std::string> changed;
    for (const auto& c : moved["changed"]) {
      changed.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>() + " from " +
                        (c.contains("from") ? c["from"].get<std::string>() : std::string("-")));
    }
    EXPECT_EQ(changed, (std::vector<std::string>{"renamed pkg/orders.py from pkg/b.py",
                                                 "renamed tests/test_helper.py from tests/test_a.py"}))
        << args.size() << moved.dump();
    EXPECT_TRUE(moved["tests"].empty()) << moved.dump();
  }
  const auto text = run({"changes"});
  // A renamed file is shown with its first line and the path it came from.
  EXPECT_NE(text.out.find("  renamed   pkg/orders.py         pkg/orders.py:1  (from pkg/b.py)\n"), std::string::npos)
      << text.out;
}

// A file whose name is not UTF-8 is shown escaped, never a crash.
TEST_F(QueryCommands, ChangesShowANameThatIsNotUtf8Escaped) {
  // The name holds a lone byte 0xE9, which is not valid UTF-8. The expected ids spell it as the
  // four characters \xe9.
  write_file(repo_ / "pkg/caf\xe9.py", "def fresh():\n    return 1\n");
  // a.py changes too, so the changed list holds one entry from an indexed file beside the new one.
  write_file(repo_ / "pkg/a.py", std::string(kA) + "\n\ndef more():\n    return 2\n");
  const auto r = run({"changes", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(ids(doc->root["not_indexed"]), (std::vector<std::string>{"pkg/caf\\xe9.py"}));
  EXPECT_EQ(ids(doc->root["changed"]), (std::vector<std::string>{"pkg/a.py:more", "pkg/caf\\xe9.py:fresh"}));
  const auto text = run({"changes"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  added     pkg/caf\\xe9.py:fresh"), std::string::npos) << text.out;
  // Stale: says what refreshes the index.
  EXPECT_NE(text.out.find("(files have changed since: run `quorvel-code build --repo-path "), std::string::npos)
      << text.out;
}

// The command that the stale note names, run as a user would run it from
// the note, refreshes the index.
TEST_F(QueryCommands, TheStaleNoteNamesACommandThatRefreshesTheIndex) {
  // The change is committed but not built, so the index is stale.
  write_file(repo_ / "pkg/a.py", std::string(kA) + "\n\ndef more():\n    return helper()\n");
  testenv::git(repo_, {"commit", "-qam", "more"});
  const auto stale = run({"context", "helper"});
  ASSERT_EQ(stale.code, 0) << stale.err;
  const std::string opening = "(files have changed since: run `";
  const size_t at = stale.out.find(opening);
  ASSERT_NE(at, std::string::npos) << stale.out;
  const size_t from = at + opening.size();
  // The command is the text between "run `" and the next backquote; the JSON "refresh" field must
  // name the same command.
  const std::string command = stale.out.substr(from, stale.out.find('`', from) - from);
  EXPECT_EQ(run_json({"context", "helper"})["index"]["refresh"], command);
  process::RunOptions opts;
  opts.env = testenv::isolated_env(tmp_.path());
  const char* path = std::getenv("PATH");
  // The built binary's directory is put first on PATH, so the bare quorvel-code in the command
  // runs the binary under test.
  opts.env.emplace_back("PATH", fs::path(testenv::bin_path()).parent_path().string() + ":" + (path ? path : ""));
  opts.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
  // The command runs from outside the repository, so it must name the repository itself.
  opts.cwd = tmp_.path().string();
  opts.deadline = std::chrono::seconds(60);
  const auto refreshed = process::run({"/bin/sh", "-c", command}, opts);
  ASSERT_TRUE(refreshed && refreshed->success()) << command << ": " << (refreshed ? refreshed->err : refreshed.error().chain());
  const auto fresh = run({"context", "helper"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out.find("files have changed since"), std::string::npos) << fresh.out;
  // The refreshed index knows the new function more, a caller of helper.
  EXPECT_NE(fresh.out.find("pkg/a.py:more"), std::string::npos) << fresh.out;
}

// A symbol with many callers and no callees: the callers fill the bound.
TEST(QueryCommandsBound, ContextGivesTheRoomOfAnEmptyListToTheOthers) {
  testenv::TempDir tmp;
  const fs::path repo = tmp / "repo";
  std::string callers = "from pkg.core import target\n";
  // 400 callers of target, each in its own function.
  for (int i = 0; i < 400; ++i) callers += "\n\ndef caller_" + std::to_string(i) + "():\n    return target()\n";
  write_file(repo / "pkg/__init__.py", "");
  write_file(repo / "pkg/core.py", "def target():\n    return 1\n");
  write_file(repo / "pkg/callers.py", callers);
  testenv::init_repo(repo);
  testenv::RunSpec how;
  how.env = testenv::isolated_env(tmp.path());
  how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
  how.cwd = repo.string();
  how.args = {"build", "--repo-path", repo.string(), "--out-dir", (repo / ".git/quorvel-code").string()};
  ASSERT_EQ(testenv::run_cli(how).code, 0);
  how.args = {"context", "target", "--json"};
  const auto r = testenv::run_cli(how);
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc);
  const json::Value& a = doc->root;
  EXPECT_TRUE(a["callees"].empty());
  const size_t shown = a["callers"].size();
  // Every caller is either shown or counted as left out.
  EXPECT_EQ(shown + a["left_out"]["callers"].get<size_t>(), 400u);
  // The document stays within its bound, and the callers take most of it.
  const size_t whole = json::dump(a).size();
  // The whole JSON stays under 8300 bytes. With callees empty, the callers list takes more than
  // 6000 of them.
  EXPECT_LE(whole, 8300u);
  EXPECT_GT(json::dump(a["callers"]).size(), 6000u) << shown << " callers";
}

// No build is made, so every query command fails with exit 1, a one-line message on standard error
// and nothing on standard output.
TEST(QueryCommandsNoIndex, SaysHowToMakeOne) {
  testenv::TempDir tmp;
  const fs::path repo = tmp / "repo";
  write_file(repo / "a.py", "def f():\n    pass\n");
  testenv::init_repo(repo);
  for (const auto& args : std::vector<std::vector<std::string>>{{"context", "f"}, {"impact", "f"}, {"changes"}}) {
    testenv::RunSpec how;
    how.args = args;
    how.env = testenv::isolated_env(tmp.path());
    how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    how.cwd = repo.string();
    const auto r = testenv::run_cli(how);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "quorvel-code " + args[0] + ": no index for this repository: run `quorvel-code enable`\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
