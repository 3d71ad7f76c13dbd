// What context and impact answer for Python code whose names a name match
// gets wrong, run as a user runs them on a repository built by the real
// build: methods named as builtins' (`get`, `join`, `run`), a module's own
// definition beside another module's, a `src/` layout with tests beside
// it, `import a.b.c`, calls from module level, class bodies and `__init__`,
// and tests nearest first by the ids their runner takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::write_file;

class PythonAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testenv::TempDir();
    repo_ = tmp_->path() / "repo";
    write_file(repo_ / "pyproject.toml", "[project]\nname = \"shop\"\n");
    write_file(repo_ / "src/shop/__init__.py", "");
    write_file(repo_ / "src/shop/session.py",
               "class Session:\n"
               "    def __init__(self, url):\n"
               "        self.url = url\n"
               "        self.headers = make_headers()\n"
               "\n"
               "    def get(self, path):\n"
               "        return fetch(self.url + path)\n"
               "\n"
               "\n"
               "def make_headers():\n"
               "    return {}\n"
               "\n"
               "\n"
               "def fetch(url):\n"
               "    return url\n"
               "\n"
               "\n"
               "DEFAULT = make_headers()\n"
               "\n"
               "\n"
               "class Client:\n"
               "    session = Session(\"x\")\n"
               "\n"
               "    def run(self):\n"
               "        return self.session.get(\"/\")\n");
    write_file(repo_ / "src/shop/util/__init__.py", "");
    write_file(repo_ / "src/shop/util/text.py", "def join(*parts):\n    return \"/\".join(parts)\n");
    // Its own fetch, beside session's.
    write_file(repo_ / "src/shop/cache.py",
               "def fetch(url):\n    return None\n\n\ndef cached(url):\n    return fetch(url)\n");
    write_file(repo_ / "src/shop/app.py",
               "import os\n"
               "import subprocess\n"
               "import shop.util.text\n"
               "from shop.session import Session\n"
               "\n"
               "\n"
               "def main(**kwargs):\n"
               "    s = Session(os.environ.get(\"URL\"))\n"
               "    kwargs.get(\"x\")\n"
               "    {}.get(\"y\")\n"
               "    subprocess.run([\"true\"])\n"
               "    return shop.util.text.join(\"a\", s.get(\"/\"), \", \".join([]))\n");
    write_file(repo_ / "tests/helpers.py",
               "from shop.session import Session\n\n\ndef make():\n    return Session(\"h\")\n");
    write_file(repo_ / "tests/conftest.py",
               "from shop.session import Session\n\n\ndef session():\n    return Session(\"c\").get(\"/\")\n");
    write_file(repo_ / "tests/test_session.py",
               "from shop.app import main\n"
               "from shop.session import Session\n"
               "\n"
               "\n"
               "def test_main():\n"
               "    main()\n"
               "\n"
               "\n"
               "class TestSession:\n"
               "    def test_get(self):\n"
               "        assert Session(\"u\").get(\"/p\")\n");
    testenv::init_repo(repo_);
    const auto built = run({"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()});
    ASSERT_EQ(built.code, 0) << built.err;
  }
  static void TearDownTestSuite() { delete tmp_; }

  static process::Outcome run(std::vector<std::string> args) {
    testenv::RunSpec how;
    how.args = std::move(args);
    how.env = testenv::isolated_env(tmp_->path());
    how.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    how.cwd = repo_.string();
    return testenv::run_cli(how);
  }

  static json::Value context(const std::string& symbol) {
    const auto r = run({"context", symbol, "--json"});
    EXPECT_EQ(r.code, 0) << symbol << ": " << r.err;
    auto doc = json::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? doc->root : json::Value();
  }

  // "id certainty" of each item, in the answer's order.
  static std::vector<std::string> items(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      out.push_back(c["id"].get<std::string>() +
                    (c.contains("certainty") ? " " + c["certainty"].get<std::string>() : std::string()));
    }
    return out;
  }
  static std::vector<std::string> tests(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["id"].get<std::string>() + " @" + t["depth"].dump());
    return out;
  }

  static inline testenv::TempDir* tmp_ = nullptr;
  static inline fs::path repo_;
};

using Items = std::vector<std::string>;

TEST_F(PythonAnswers, CallersAreTheCallsThatReachTheDefinition) {
  struct Case {
    std::string symbol;
    Items callers;  // in the answer's order: resolved first, then by id
  };
  const std::vector<Case> cases = {
      // dict.get, os.environ.get and kwargs.get are no callers; the
      // receivers a constructor, a class attribute and a fixture tell are.
      {"Session.get",
       {"src/shop/app.py:main resolved", "src/shop/session.py:Client.run resolved", "tests/conftest.py:session resolved",
        "tests/test_session.py:TestSession.test_get resolved"}},
      // `import shop.util.text`, then the whole dotted name; str.join is not it.
      {"src/shop/util/text.py:join", {"src/shop/app.py:main resolved"}},
      // Each module's own fetch.
      {"src/shop/session.py:fetch", {"src/shop/session.py:Session.get resolved"}},
      {"src/shop/cache.py:fetch", {"src/shop/cache.py:cached resolved"}},
      // From __init__, from the module's top level (the file).
      {"make_headers", {"src/shop/session.py resolved", "src/shop/session.py:Session.__init__ resolved"}},
      // Constructions reach __init__, a class body's among them.
      {"Session.__init__",
       {"src/shop/app.py:main resolved", "src/shop/session.py:Client resolved", "tests/conftest.py:session resolved",
        "tests/helpers.py:make resolved", "tests/test_session.py:TestSession.test_get resolved"}},
      // subprocess.run is not Client.run.
      {"Client.run", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items(context(c.symbol)["callers"]), c.callers) << c.symbol;
  }
  // The callees of main: the repository's functions it calls, none of the builtins'.
  EXPECT_EQ(items(context("main")["callees"]),
            (Items{"src/shop/session.py:Session resolved", "src/shop/session.py:Session.__init__ resolved",
                   "src/shop/session.py:Session.get resolved", "src/shop/util/text.py:join resolved"}));
}

// Tests are what pytest collects (not conftest's fixtures, not helpers in
// the tests folder), nearest first, by the ids pytest takes.
TEST_F(PythonAnswers, TestsNearestFirstByTheirRunnersIds) {
  EXPECT_EQ(tests(context("Session.get")["tests"]),
            (Items{"tests/test_session.py::TestSession::test_get @1", "tests/test_session.py::test_main @2"}));
  EXPECT_EQ(tests(context("src/shop/session.py:fetch")["tests"]),
            (Items{"tests/test_session.py::TestSession::test_get @2", "tests/test_session.py::test_main @3"}));
  EXPECT_TRUE(context("src/shop/cache.py:fetch")["tests"].empty());

  const auto text = run({"impact", "Session.get", "--depth", "1"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("tests to run:\n"
                          "  tests/test_session.py::TestSession::test_get  (calls it)\n"
                          "  tests/test_session.py::test_main              (2 calls away)\n"),
            std::string::npos)
      << text.out;
}

TEST_F(PythonAnswers, DunderMethodsAndAmbiguousNamesAreAskedFor) {
  const auto init = run({"context", "__init__"});
  EXPECT_EQ(init.code, 0) << init.err;  // the only __init__ method
  EXPECT_NE(init.out.find("src/shop/session.py:Session.__init__  (function"), std::string::npos) << init.out;
  const auto fetch = run({"context", "fetch"});
  EXPECT_EQ(fetch.code, 1);
  EXPECT_NE(fetch.err.find("  src/shop/cache.py:fetch  (src/shop/cache.py:1)\n  src/shop/session.py:fetch  (src/shop/session.py:14)\n"),
            std::string::npos)
      << fetch.err;
}

}  // namespace
