// `quorvel-code mcp` spoken to as a client speaks to it: the real program
// over pipes, on a real repository with a built index.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// Accepted requests may be up to this many bytes, 1048576, not counting the "\n".
// RefusesALinePastItsBound pads pings to this size and also looks for the literal "1048576" in the
// error message, so both places must change together.
constexpr size_t kMaxLine = size_t{1} << 20;  // the bound the usage states

// A repository whose calls, classes and tests are known, its index built.
struct IndexedRepo {
  // Declared before `root` so that it is constructed first: members are initialized in declaration
  // order, and `root` is built from `tmp`.
  TempDir tmp;
  fs::path root = tmp / "repo";

  // order.py gives Order.total, which calls price. checkout.py calls order.total(), so checkout is
  // a caller of Order.total. The test file calls Order().total(). Tests below look these ids up,
  // such as "shop/order.py:Order.total" and "shop/checkout.py:checkout".
  IndexedRepo() {
    testenv::write_file(root / "shop/order.py",
                        "class Order:\n"
                        "    \"\"\"An order of items.\"\"\"\n"
                        "\n"
                        "    def total(self):\n"
                        "        \"\"\"The sum of the prices.\"\"\"\n"
                        "        return sum(price(i) for i in self.items)\n"
                        "\n"
                        "\n"
                        "def price(item):\n"
                        "    return item.cost\n");
    testenv::write_file(root / "shop/checkout.py",
                        "from shop.order import Order\n"
                        "\n"
                        "\n"
                        "def checkout(order):\n"
                        "    return order.total()\n");
    testenv::write_file(root / "tests/test_order.py",
                        "from shop.order import Order\n"
                        "\n"
                        "\n"
                        "def test_total():\n"
                        "    assert Order().total() == 0\n");
    // The repository is set up before the build, which writes its index inside root/.git.
    testenv::init_repo(root);
    build();
  }

  // Each CLI run and each served session of this repository uses this environment, rooted at
  // `tmp`. That is why tests that enable repositories write `tmp / "cache/state.json"`.
  testenv::EnvChanges env() const { return testenv::isolated_env(tmp.path()); }

  // Const and public so a test can rebuild after editing files, as ARunningServerSeesARebuiltIndex
  // does while a server is running. An ASSERT failure here returns only from build; the failure is
  // still recorded against the test.
  void build() const {
    // The run_cli fields are: arguments, environment, no standard input, and the repository root
    // as working directory. The out-dir .git/quorvel-code is the index location the server reports
    // in SaysWhatRebuildsADeletedIndex.
    const auto r = testenv::run_cli({{"build", "--repo-path", root.string(), "--out-dir",
                                      (root / ".git/quorvel-code").string()},
                                     env(), std::nullopt, root.string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }

};

// The value at a JSON pointer, null when there is none.
json::Value member(const json::Value& v, const std::string& pointer) {
  // For example, "/limit/maximum" reaches v["limit"]["maximum"]. The contains check means a
  // missing path gives null and `at` is never reached.
  const json::Value::json_pointer at(pointer);
  return v.contains(at) ? v.at(at) : json::Value();
}

// The server reads one message per line, so the trailing "\n" is what ends each request. `params`
// defaults to an empty object, as ping and tools/list send it.
std::string request(int id, std::string_view method, const json::Value& params = json::Value::object()) {
  json::Value m = json::Value::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = params;
  return json::dump(m) + "\n";
}

// A tool invocation is a tools/call request whose params name the tool and carry its arguments
// object.
std::string call(int id, std::string_view tool, const json::Value& arguments) {
  return request(id, "tools/call", json::Value::object({{"name", std::string(tool)}, {"arguments", arguments}}));
}

// Options for process::run, used where a test starts something other than through run_cli: a
// cleared environment via `env -i`, or node scripts.
process::RunOptions run_in(const fs::path& cwd, testenv::EnvChanges env, std::optional<std::string> input) {
  process::RunOptions options;
  options.cwd = cwd.string();
  options.env = std::move(env);
  options.input = std::move(input);
  return options;
}

// A notification carries no id, so it gets no reply. NegotiatesTheRevisionTheClientAsksFor relies
// on this when it expects exactly one reply to initialize followed by this line.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";

// `revision` goes out unchanged as protocolVersion, so tests can offer revisions the server does
// not know.
std::string initialize(int id, std::string_view revision) {
  return request(id, "initialize",
                 json::Value::object({{"protocolVersion", std::string(revision)},
                                      {"capabilities", json::Value::object()},
                                      {"clientInfo", json::Value::object({{"name", "test"}, {"version", "1"}})}}));
}

// Every line the server wrote, each parsed; a line that is not JSON fails
// the test (standard output carries only protocol messages).
std::vector<json::Value> replies_of(const std::string& out) {
  // Walks `out` one "\n" at a time. `start` moves just past each newline, so every complete line
  // is parsed once.
  std::vector<json::Value> replies;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    auto doc = json::parse(std::string_view(out).substr(start, nl - start));
    if (!doc) {
      // The bad line is reported, cut to 200 bytes, and skipped, so the replies after it still
      // come back in their order.
      ADD_FAILURE() << "not a JSON line: " << out.substr(start, std::min<size_t>(nl - start, 200));
      continue;
    }
    replies.push_back(std::move(doc->root));
  }
  // `start` reaches out.size() only when the output ends in "\n" or is empty. For "a\nb", `start`
  // stops at 2 while the size is 3, so the trailing "b" fails this check.
  EXPECT_EQ(start, out.size()) << "output does not end in a whole line";
  return replies;
}

// What one server run produced: its exit status and streams, plus each stdout line parsed in
// order.
struct Served {
  process::Outcome outcome;
  std::vector<json::Value> replies;
};

// Runs the server on `input` to its end.
Served serve(const IndexedRepo& repo, const std::string& input, std::vector<std::string> extra_args = {},
             testenv::EnvChanges env = {}) {
  // Extra arguments, such as "--repo <path>", follow "mcp". The extra environment entries are
  // appended after the repository's isolated environment.
  std::vector<std::string> args = {"mcp"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  testenv::EnvChanges all = repo.env();
  all.insert(all.end(), env.begin(), env.end());
  Served s;
  // The whole `input` is given as standard input and the working directory is the repository root.
  // The server therefore sees end of input after the last line and, unless --repo or a `repo`
  // argument says otherwise, serves this repository.
  s.outcome = testenv::run_cli({args, all, input, repo.root.string()});
  s.replies = replies_of(s.outcome.out);
  return s;
}

// The result of the reply to request `id`, failing the test without one.
const json::Value& result_of(const std::vector<json::Value>& replies, int id) {
  // Static, so the reference returned when there is no reply, or no result, still refers to a live
  // value that callers can index.
  static const json::Value kNone;
  for (const auto& r : replies) {
    // Takes the first reply whose id equals `id`. An error reply for that id fails the expectation
    // and yields the null value.
    if (r.contains("id") && r["id"] == id) {
      EXPECT_TRUE(r.contains("result")) << json::dump(r);
      return r.contains("result") ? r["result"] : kNone;
    }
  }
  ADD_FAILURE() << "no reply to request " << id;
  return kNone;
}

TEST(McpServer, NegotiatesTheRevisionTheClientAsksFor) {
  IndexedRepo repo;
  // Each pair is the revision asked and the revision agreed. Known revisions are echoed. An
  // unknown one, whether a later date or "draft", is answered with "2025-11-25".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"draft", "2025-11-25"},
  };
  for (const auto& [asked, agreed] : cases) {
    const Served s = serve(repo, initialize(1, asked) + kInitialized);
    EXPECT_EQ(s.outcome.code, 0) << s.outcome.err;
    // Only the initialize request gets a reply; the initialized notification gets none.
    ASSERT_EQ(s.replies.size(), 1u) << asked;
    const json::Value& r = s.replies[0];
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["result"]["protocolVersion"], agreed) << asked;
    EXPECT_EQ(r["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":false}})")->root);
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "quorvel-code");
  }
}

TEST(McpServer, ListsEveryToolWithItsSchemas) {
  IndexedRepo repo;
  const Served s = serve(repo, initialize(1, "2025-11-25") + kInitialized + request(2, "tools/list"));
  const json::Value& tools = result_of(s.replies, 2)["tools"];
  std::set<std::string> names;
  for (const auto& t : tools) {
    names.insert(t["name"].get<std::string>());
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["inputSchema"]["properties"]["repo"]["type"], "string") << t["name"];
    EXPECT_EQ(t["outputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true) << t["name"];
    // The limits the server checks are stated.
    const json::Value& properties = t["inputSchema"]["properties"];
    // Each check applies only where the tool has that property, so a tool without `limit` or
    // `symbol` is not held to it.
    if (properties.contains("limit")) {
      EXPECT_EQ(member(properties, "/limit/maximum"), 100000) << t["name"];
    }
    for (const char* name : {"symbol", "target", "query"}) {
      if (properties.contains(name)) {
        EXPECT_EQ(member(properties, "/" + std::string(name) + "/minLength"), 1) << t["name"];
      }
    }
  }
  // Exactly these five tools. One more or one fewer fails, as do the tool counts of 5 in
  // StartsAsEachClientStartsIt.
  EXPECT_EQ(names, (std::set<std::string>{"changes", "context", "find_symbol", "impact", "related"}));
  for (const auto& t : tools) {
    if (t["name"] != "changes") continue;
    // In JSON Schema, "not" with "required" [staged, base] forbids giving both at once. This is
    // what the server's "`staged` and `base` exclude each other" error enforces.
    EXPECT_EQ(member(t, "/inputSchema/not"), json::parse(R"({"required":["staged","base"]})")->root);
    EXPECT_EQ(member(t, "/outputSchema/properties/reached/items/properties/certainty/enum"),
              json::parse(R"(["resolved","override","guess"])")->root);
  }
}

// The server checks what the schemas state, and only that.
TEST(McpServer, ChecksTheArgumentsItsSchemasState) {
  IndexedRepo repo;
  struct Case {
    std::string tool;
    json::Value arguments;
    std::string error;  // empty: an answer
  };
  // Limits at their edges: 100000 is answered and 100001 is refused. A `limit` of null is answered
  // like an absent one, as the last case expects.
  const std::vector<Case> cases = {
      {"context", {{"symbol", ""}}, "`symbol` must not be empty"},
      {"context", {{"symbol", "Order.total"}, {"limit", 100001}}, "`limit` must be an integer from 1 to 100000"},
      {"context", {{"symbol", "Order.total"}, {"limit", 100000}}, ""},
      {"find_symbol", {{"query", ""}}, "`query` must not be empty"},
      {"impact", {{"target", ""}}, "`target` must not be empty"},
      {"impact", {{"target", "Order.total"}, {"direction", "sideways"}}, "`direction` must be up or down"},
      {"changes", {{"staged", true}, {"base", "HEAD"}}, "`staged` and `base` exclude each other"},
      {"changes", {{"base", ""}}, "`base` must not be empty"},
      {"changes", {{"staged", "yes"}}, "`staged` must be true or false"},
      {"related", {{"paths", json::Value::array()}}, "`paths` must name at least 1"},
      {"related", {{"paths", {""}}}, "`paths` must hold no empty string"},
      {"context", {{"symbol", "Order.total"}, {"limit", nullptr}}, ""},
  };
  // No initialized notification is sent here, and the tool calls are still expected to be
  // answered.
  std::string input = initialize(1, "2025-11-25");
  // Case i is sent with id 10 + i, so its reply is found by id, not by position.
  for (size_t i = 0; i < cases.size(); ++i) input += call(static_cast<int>(10 + i), cases[i].tool, cases[i].arguments);
  const Served s = serve(repo, input);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + json::dump(cases[i].arguments));
    const json::Value& r = result_of(s.replies, static_cast<int>(10 + i));
    // isError must be true exactly when the case expects an error text, and false when it expects
    // an answer.
    EXPECT_EQ(r["isError"], !cases[i].error.empty()) << json::dump(r);
    if (!cases[i].error.empty()) {
      EXPECT_EQ(r["content"][0]["text"], cases[i].error);
    }
  }
}

// Every id comes back exactly as it was sent, however large.
TEST(McpServer, EchoesEveryIdAsSent) {
  IndexedRepo repo;
  // 18446744073709551616 is 2^64 and -9223372036854775809 is one below the smallest signed 64-bit
  // integer, so neither fits a 64-bit integer. "1.50", "1E3" and "-0" have other spellings of the
  // same number. The last id is a string.
  const std::vector<std::string> ids = {"123456789012345678901234567890", "18446744073709551616", "-9223372036854775809",
                                        "1.50", "1E3", "-0", "7", "\"x\""};
  std::string input;
  // Written as raw text, not through request(), so each id reaches the server spelled exactly as
  // listed.
  for (const auto& id : ids) input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n";
  input += R"({"jsonrpc":"2.0","id":98765432109876543210,"method":"tools/call","params":{"name":"find_symbol","arguments":{"query":"total"}}})" "\n";
  const Served s = serve(repo, input);
  ASSERT_EQ(s.replies.size(), ids.size() + 1) << s.outcome.out;
  for (const auto& id : ids) {
    // Searched for in the raw stdout, not in the parsed replies, because parsing would lose each
    // id's spelling. The match also fixes the member order and the absence of spaces.
    EXPECT_NE(s.outcome.out.find(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"), std::string::npos)
        << id << "\n" << s.outcome.out;
  }
  EXPECT_NE(s.outcome.out.find(R"({"jsonrpc":"2.0","id":98765432109876543210,"result":{"content")"), std::string::npos)
      << s.outcome.out;
}

// Each tool answers with the command's JSON as structured content and its
// text form as text content.
TEST(McpServer, AnswersEachToolAsTheCommandDoes) {
  IndexedRepo repo;
  // Written after the index was built, so the working tree differs and `changes` (id 12) reports
  // checkout as changed.
  testenv::write_file(repo.root / "shop/checkout.py",
                      "from shop.order import Order\n\n\ndef checkout(order):\n    return order.total() + 1\n");
  struct Case {
    std::string tool;
    json::Value arguments;
  };
  const std::vector<Case> cases = {
      {"context", {{"symbol", "Order.total"}}},
      {"impact", {{"target", "Order.total"}, {"depth", 2}}},
      {"changes", json::Value::object()},
      {"related", {{"paths", {"shop/order.py"}}}},
      {"find_symbol", {{"query", "tot"}}},
  };
  std::string input = initialize(1, "2025-11-25") + kInitialized;
  for (size_t i = 0; i < cases.size(); ++i) input += call(static_cast<int>(10 + i), cases[i].tool, cases[i].arguments);
  const Served s = serve(repo, input);
  EXPECT_EQ(s.outcome.code, 0) << s.outcome.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool);
    const json::Value& r = result_of(s.replies, static_cast<int>(10 + i));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["isError"], false) << json::dump(r);
    ASSERT_TRUE(r["structuredContent"].is_object()) << json::dump(r);
    ASSERT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    EXPECT_FALSE(r["content"][0]["text"].get<std::string>().empty());
  }
  // Reply 10 is `context` for Order.total. Its callers must include checkout, through
  // order.total().
  const json::Value& context = result_of(s.replies, 10)["structuredContent"];
  EXPECT_EQ(context["symbol"]["id"], "shop/order.py:Order.total");
  std::set<std::string> callers;
  for (const auto& c : context["callers"]) callers.insert(c["id"].get<std::string>());
  EXPECT_TRUE(callers.contains("shop/checkout.py:checkout")) << json::dump(context["callers"]);
  std::set<std::string> changed;
  for (const auto& c : result_of(s.replies, 12)["structuredContent"]["changed"]) {
    changed.insert(c["id"].get<std::string>());
  }
  EXPECT_TRUE(changed.contains("shop/checkout.py:checkout"));

  // The same document as each command's --json.
  const std::vector<std::pair<int, std::vector<std::string>>> commands = {
      {10, {"context", "Order.total", "--json"}},
      {11, {"impact", "Order.total", "--depth", "2", "--json"}},
      {12, {"changes", "--json"}},
  };
  // For ids 10 to 12, the command line gets the same arguments as the tool call, including depth 2
  // for impact. Its --json output must equal structuredContent member for member.
  for (const auto& [id, args] : commands) {
    const auto r = testenv::run_cli({args, repo.env(), std::nullopt, repo.root.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(result_of(s.replies, id)["structuredContent"], doc->root) << args[0];
  }
}

// What a failed command says after its prefix, its last line end dropped.
std::string command_message(const fs::path& cwd, const testenv::EnvChanges& env, const std::vector<std::string>& args) {
  // A failing command must exit 1 and write "quorvel-code <command>: " first. For example, an
  // stderr of "quorvel-code context: X\n" gives "X". Without the prefix, the whole stderr is
  // returned after the expectation fails.
  const auto command = testenv::run_cli({args, env, std::nullopt, cwd.string()});
  EXPECT_EQ(command.code, 1) << command.err;
  const std::string prefix = "quorvel-code " + args[0] + ": ";
  EXPECT_TRUE(command.err.starts_with(prefix)) << command.err;
  std::string message = command.err.starts_with(prefix) ? command.err.substr(prefix.size()) : command.err;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// Tool failures come back as results with isError true, not as JSON-RPC errors. Their text matches
// what the CLI prints.
TEST(McpServer, AToolThatCannotAnswerIsAToolError) {
  IndexedRepo repo;
  TempDir plain;
  testenv::init_repo(plain.path());
  const Served s = serve(repo, initialize(1, "2025-11-25") + call(2, "context", {{"symbol", "no_such_thing_xyz"}}) +
                                   call(3, "impact", {{"target", "Order.total"}, {"depth", "deep"}}));
  const json::Value& unknown = result_of(s.replies, 2);
  EXPECT_EQ(unknown["isError"], true) << json::dump(unknown);
  // A failed call carries text only, no structuredContent.
  EXPECT_FALSE(unknown.contains("structuredContent"));
  EXPECT_EQ(unknown["content"][0]["text"], command_message(repo.root, repo.env(), {"context", "no_such_thing_xyz"}));
  // An argument out of its range: the engine's message, as a tool error the model can act on.
  const json::Value& bad = result_of(s.replies, 3);
  EXPECT_EQ(bad["isError"], true) << json::dump(bad);
  EXPECT_NE(bad["content"][0]["text"].get<std::string>().find("depth"), std::string::npos);
  // No index: the message the commands give.
  const auto none = testenv::run_cli({{"mcp"}, repo.env(), initialize(1, "2025-11-25") + call(2, "context", {{"symbol", "x"}}),
                                      plain.path().string()});
  const auto replies = replies_of(none.out);
  const json::Value& r = result_of(replies, 2);
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["content"][0]["text"], command_message(plain.path(), repo.env(), {"context", "x"}));
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("no index for this repository: run `quorvel-code enable`"),
            std::string::npos)
      << json::dump(r);
}

// Each line below gets the reply given (its id and error code), or none;
// a ping after them all is answered.
TEST(McpServer, AnswersMalformedAndUnknownMessagesAndServesOn) {
  // Cases are listed in input order. Replies are expected in that same order, one for each case
  // with an id.
  IndexedRepo repo;
  struct Case {
    std::string line;
    std::optional<json::Value> id;  // nullopt: no reply
    int code = 0;
  };
  // A default json::Value is null. It is the id expected where the server cannot read one:
  // unparsable text, an array (a batch), a non-object, or an id of the wrong type (true).
  const json::Value null_id;
  // The codes are JSON-RPC 2.0's: -32700 parse error, -32600 invalid request, -32601 method not
  // found, -32602 invalid params. Notifications (no id) and replies sent to the server (result or
  // error) get no reply, even a tools/call without an id, and so does an empty line.
  const std::vector<Case> cases = {
      {"{not json", null_id, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", null_id, -32700},
      {"[]", null_id, -32600},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", null_id, -32600},
      {R"("ping")", null_id, -32600},
      {R"({"jsonrpc":"2.0","id":2})", 2, -32600},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
      {R"({"id":4,"method":"ping"})", 4, -32600},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", null_id, -32600},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", 5, -32600},
      {R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})", 6, -32601},
      {R"({"jsonrpc":"2.0","id":"s7","method":"resources/list"})", "s7", -32601},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", 8, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"no_such_tool"}})", 9, -32602},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"context","arguments":"x"}})", 10, -32602},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{}})", 11, -32602},
      {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{}})", 12, -32602},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"context"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":13,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":14,"error":{"code":1,"message":"m"}})", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", null_id, -32700},
  };
  // Each case becomes one line. The empty case gives a bare "\n".
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  input += request(99, "ping");
  const Served s = serve(repo, input);
  EXPECT_EQ(s.outcome.code, 0) << s.outcome.err;
  // `at` walks the parsed replies in step with the cases that expect one. A missing reply makes
  // the ASSERT stop the test before it reads past the end.
  size_t at = 0;
  for (const auto& c : cases) {
    if (!c.id) continue;
    SCOPED_TRACE(c.line);
    ASSERT_LT(at, s.replies.size());
    const json::Value& r = s.replies[at++];
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["id"], *c.id) << json::dump(r);
    EXPECT_EQ(r["error"]["code"], c.code) << json::dump(r);
    EXPECT_TRUE(r["error"]["message"].is_string());
  }
  // After the error replies comes exactly one more: the closing ping, answered normally. This
  // shows the server kept serving through every bad line.
  ASSERT_EQ(s.replies.size(), at + 1);
  EXPECT_EQ(s.replies[at], json::parse(R"({"jsonrpc":"2.0","id":99,"result":{}})")->root);
}

// A ping padded to `bytes` bytes, its "\n" not counted.
std::string padded_ping(int id, size_t bytes) {
  // `bytes` counts everything but the "\n". The pad of 'x' fills whatever the fixed start and the
  // closing "\"}}" leave, so `bytes` must be at least their combined length.
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
  const std::string end = "\"}}";
  line.append(bytes - line.size() - end.size(), 'x');
  return line + end + "\n";
}

TEST(McpServer, RefusesALinePastItsBoundAndServesOn) {
  IndexedRepo repo;
  const Served s = serve(repo, padded_ping(1, kMaxLine) + padded_ping(2, kMaxLine + 1) + padded_ping(3, 3 * kMaxLine) +
                                   request(4, "ping"));
  EXPECT_EQ(s.outcome.code, 0) << s.outcome.err;
  ASSERT_EQ(s.replies.size(), 4u);
  EXPECT_EQ(s.replies[0]["id"], 1);
  EXPECT_TRUE(s.replies[0].contains("result"));
  for (int i : {1, 2}) {
    EXPECT_TRUE(s.replies[i]["id"].is_null());
    EXPECT_EQ(s.replies[i]["error"]["code"], -32600);
    EXPECT_NE(s.replies[i]["error"]["message"].get<std::string>().find("1048576"), std::string::npos);
  }
  EXPECT_EQ(s.replies[3]["id"], 4);
}

TEST(McpServer, EndsWithZeroAtTheEndOfInput) {
  IndexedRepo repo;
  // Each pair is the input and the number of replies. The server must exit 0 when input ends: on
  // nothing, on a blank line, after a reply, after a last line with no "\n", and after a line cut
  // short, which gets one parse-error reply.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"\n", 0},
      {initialize(1, "2025-11-25"), 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 1},  // a last line without its "\n"
      {R"({"jsonrpc":"2.0","id":1,"meth)", 1},             // cut short: a parse error
  };
  for (const auto& [input, replies] : cases) {
    const Served s = serve(repo, input);
    EXPECT_TRUE(s.outcome.exited);
    EXPECT_EQ(s.outcome.code, 0) << input;
    EXPECT_EQ(s.replies.size(), replies) << input;
  }
}

// Codex starts the server in the repository with HOME, PATH and LC_CTYPE
// alone; Claude Code with the whole environment, after a probe.
TEST(McpServer, StartsAsEachClientStartsIt) {
  IndexedRepo repo;
  // HOME is a folder under the test's temporary directory. It is passed as the only home in the
  // cleared environment.
  const std::string home = (repo.tmp / "home").string();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string session =
      kInitialized + request(2, "tools/list") + call(3, "impact", {{"target", "Order.total"}, {"depth", 1}});

  // `env -i` clears the environment, so the server gets only these three variables. It must find
  // the repository and its index from the working directory alone.
  const auto codex = process::run({"env", "-i", "HOME=" + home, "PATH=" + path, "LC_CTYPE=C.UTF-8",
                                   testenv::bin_path(), "mcp"},
                                  run_in(repo.root, {}, initialize(1, "2025-06-18") + session));
  ASSERT_TRUE(codex);
  const auto codex_replies = replies_of(codex->out);
  EXPECT_EQ(codex->code, 0) << codex->err;
  EXPECT_EQ(result_of(codex_replies, 1)["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result_of(codex_replies, 2)["tools"].size(), 5u);
  EXPECT_EQ(result_of(codex_replies, 3)["isError"], false) << codex->out;

  // This start first sends a probe, server/discover with id 0. The probe must get method-not-found
  // (-32601), and the session after it must go on normally.
  const Served claude = serve(repo, R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{}})" "\n" +
                                        initialize(1, "2025-11-25") + session);
  EXPECT_EQ(claude.outcome.code, 0) << claude.outcome.err;
  ASSERT_FALSE(claude.replies.empty());
  EXPECT_EQ(claude.replies[0]["id"], 0);
  EXPECT_EQ(claude.replies[0]["error"]["code"], -32601);
  EXPECT_EQ(result_of(claude.replies, 1)["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result_of(claude.replies, 2)["tools"].size(), 5u);
  EXPECT_EQ(result_of(claude.replies, 3)["isError"], false);
}

// Another repository is served when it is enabled, by a call's `repo`
// argument or by --repo.
TEST(McpServer, ServesAnotherRepositoryOnlyWhenEnabled) {
  IndexedRepo repo;
  IndexedRepo other;
  // Asks for the other repository through the `repo` argument while the server runs in `repo`.
  const std::string find = initialize(1, "2025-11-25") + call(2, "find_symbol", {{"query", "checkout"}, {"repo", other.root.string()}});
  const Served refused = serve(repo, find);
  const json::Value& r = result_of(refused.replies, 2);
  EXPECT_EQ(r["isError"], true);
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("not enabled"), std::string::npos) << json::dump(r);
  // With --repo naming a repository that is not enabled, the server exits 2, writes nothing to
  // stdout and reports "not enabled" on stderr.
  const auto flag = testenv::run_cli({{"mcp", "--repo", other.root.string()}, repo.env(), "", repo.root.string()});
  EXPECT_EQ(flag.code, 2);
  EXPECT_NE(flag.err.find("not enabled"), std::string::npos) << flag.err;
  EXPECT_EQ(flag.out, "");

  // Enables `other` by listing its canonical path in the state file under the isolated
  // environment's cache folder. After this, both the argument and the flag are served.
  json::Value st = json::Value::object();
  st["schemaVersion"] = 0;
  st["enabledRepos"] = json::Value::array({fs::canonical(other.root).string()});
  testenv::write_file(repo.tmp / "cache/state.json", json::dump(st));
  const Served served = serve(repo, find);
  EXPECT_EQ(result_of(served.replies, 2)["isError"], false) << served.outcome.out;
  const Served by_flag = serve(repo, initialize(1, "2025-11-25") + call(2, "find_symbol", {{"query", "checkout"}}),
                               {"--repo", other.root.string()});
  EXPECT_EQ(by_flag.outcome.code, 0) << by_flag.outcome.err;
  EXPECT_EQ(result_of(by_flag.replies, 2)["isError"], false);
}

// A linked worktree of an enabled repository is served by its own index.
TEST(McpServer, ServesALinkedWorktreeOfAnEnabledRepository) {
  IndexedRepo repo;
  IndexedRepo other;
  const fs::path worktree = other.tmp / "side";
  // A linked worktree on a new branch "side". The file added next exists only there, not in
  // `other`.
  testenv::git(other.root, {"worktree", "add", "-q", "-b", "side", worktree.string()});
  testenv::write_file(worktree / "shop/refund.py", "def refund(order):\n    return 0\n");
  // The worktree's own git directory, not `other`'s .git. Its index is built there, in a
  // quorvel-code folder.
  const std::string worktree_git_dir =
      std::string(text::trim(testenv::git(worktree, {"rev-parse", "--absolute-git-dir"})));
  const auto built = testenv::run_cli({{"build", "--repo-path", worktree.string(), "--out-dir",
                                        worktree_git_dir + "/quorvel-code"},
                                       repo.env(), std::nullopt, worktree.string()});
  ASSERT_EQ(built.code, 0) << built.err;
  // Only the main repository is enabled. The worktree is served through it.
  json::Value st = json::Value::object();
  st["schemaVersion"] = 0;
  st["enabledRepos"] = json::Value::array({fs::canonical(other.root).string()});
  testenv::write_file(repo.tmp / "cache/state.json", json::dump(st));
  const Served s = serve(repo, initialize(1, "2025-11-25") +
                                   call(2, "find_symbol", {{"query", "refund"}, {"repo", worktree.string()}}));
  const json::Value& r = result_of(s.replies, 2);
  EXPECT_EQ(r["isError"], false) << json::dump(r);
  // "refund" exists only in the worktree, so this match shows that the worktree's index answered.
  EXPECT_EQ(r["structuredContent"]["matches"][0]["id"], "shop/refund.py:refund") << json::dump(r);
}

// The index of an enabled repository gone: the answer says what builds it again.
TEST(McpServer, SaysWhatRebuildsADeletedIndex) {
  IndexedRepo repo;
  json::Value st = json::Value::object();
  st["schemaVersion"] = 0;
  st["enabledRepos"] = json::Value::array({fs::canonical(repo.root).string()});
  testenv::write_file(repo.tmp / "cache/state.json", json::dump(st));
  // Deletes the index of an enabled repository.
  fs::remove_all(repo.root / ".git/quorvel-code");
  const Served s = serve(repo, initialize(1, "2025-11-25") + call(2, "context", {{"symbol", "Order.total"}}));
  const json::Value& r = result_of(s.replies, 2);
  EXPECT_EQ(r["isError"], true);
  const fs::path top = fs::canonical(repo.root);
  // The expected message names the exact build command, with both paths quoted by shell_word. It
  // must also match what the CLI prints (next check).
  EXPECT_EQ(r["content"][0]["text"], "no index for this repository: run `quorvel-code build --repo-path " +
                                         text::shell_word(top.string()) + " --out-dir " +
                                         text::shell_word((top / ".git/quorvel-code").string()) + "` to build it again");
  EXPECT_EQ(r["content"][0]["text"], command_message(repo.root, repo.env(), {"context", "Order.total"}));
}

// A server kept running, spoken to one request at a time.
class LiveServer {
 public:
  // Creates a stdout pipe and starts the server with a piped stdin, whose write end is returned.
  // On failure of either step, the matching fd stays -1.
  LiveServer(const fs::path& cwd, const testenv::EnvChanges& env) {
    int out[2];
    if (::pipe(out) != 0) return;
    process::DetachedOptions options;
    options.cwd = cwd.string();
    options.stdin_pipe = true;
    options.stdout_fd = out[1];
    options.env = env;
    auto started = process::spawn_detached({testenv::bin_path(), "mcp"}, options);
    ::close(out[1]);
    out_ = out[0];
    if (started) in_ = *started;
  }
  // Closes both ends. Closing `in_` also gives the server end of input, if ends() has not already
  // done so.
  ~LiveServer() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // Not copyable: two copies would close the same descriptors.
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Sends one line and reads the one reply line (a hang is the test's time-out).
  json::Value ask(const std::string& line) {
    send(line);
    return next();
  }
  void send(const std::string& line) {
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next reply line.
  json::Value next() {
    // Reads one byte at a time and stops at the first "\n", so no byte of the following reply is
    // taken. End of file also stops the loop, and whatever was read is then parsed.
    std::string reply;
    for (char c; reply.empty() || reply.back() != '\n';) {
      if (::read(out_, &c, 1) != 1) break;
      reply.push_back(c);
    }
    auto doc = json::parse(reply);
    EXPECT_TRUE(doc) << reply;
    return doc ? doc->root : json::Value();
  }
  // Ends the input; true when the server then closes its output with
  // nothing more written.
  bool ends() {
    ::close(in_);
    in_ = -1;
    char c;
    return ::read(out_, &c, 1) == 0;
  }

 private:
  // The server's stdin write end, -1 once ends() closes it.
  int in_ = -1;
  // The read end of the server's stdout.
  int out_ = -1;
};

TEST(McpServer, ARunningServerSeesARebuiltIndex) {
  IndexedRepo repo;
  LiveServer server(repo.root, repo.env());
  server.ask(initialize(1, "2025-11-25"));
  // Before any refund.py exists, `context` for "refund" is a tool error.
  const json::Value before = server.ask(call(2, "context", {{"symbol", "refund"}}));
  EXPECT_EQ(before["result"]["isError"], true) << json::dump(before);
  testenv::write_file(repo.root / "shop/refund.py",
                      "from shop.checkout import checkout\n\n\ndef refund(order):\n    return -checkout(order)\n");
  // Rebuilt while the same server process keeps running. Call 3 must see the new index without a
  // restart.
  repo.build();
  const json::Value after = server.ask(call(3, "context", {{"symbol", "refund"}}));
  EXPECT_EQ(after["result"]["isError"], false) << json::dump(after);
  EXPECT_EQ(after["result"]["structuredContent"]["symbol"]["id"], "shop/refund.py:refund");
  // A changed file shows in the next answer, as the server's watches see it.
  EXPECT_EQ(server.ask(call(4, "context", {{"symbol", "refund"}}))["result"]["structuredContent"]["index"]["stale"], false);
  testenv::write_file(repo.root / "shop/order.py", "def price(item):\n    return 0\n");
  EXPECT_EQ(server.ask(call(5, "context", {{"symbol", "refund"}}))["result"]["structuredContent"]["index"]["stale"], true);
  EXPECT_TRUE(server.ends());
}

// ping and tools/list are answered while a tool call is still at work: here
// a `changes` held inside git (a diff driver that waits for a file) until
// the test has its other replies. The hold ends by itself after
// kReleaseAfter, so that a server answering in turn fails the test rather
// than hanging it.
TEST(McpServer, AnswersPingWhileAToolCallWorks) {
  constexpr auto kReleaseAfter = std::chrono::seconds(30);
  IndexedRepo repo;
  const fs::path gate = repo.tmp / "gate";
  const fs::path hold = repo.tmp / "hold.sh";
  // A textconv driver that polls every 0.05 s until the gate file exists, then prints the file.
  // Any diff that runs through it blocks until then.
  testenv::write_file(hold, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexec cat \"$1\"\n");
  fs::permissions(hold, fs::perms::owner_all);
  // Sends every .py file through the "hold" diff driver. The change to checkout.py that follows
  // gives `changes` a diff to wait on.
  testenv::write_file(repo.root / ".git/info/attributes", "*.py diff=hold\n");
  testenv::git(repo.root, {"config", "diff.hold.textconv", hold.string()});
  testenv::write_file(repo.root / "shop/checkout.py",
                      "from shop.order import Order\n\n\ndef checkout(order):\n    return order.total() + 2\n");
  LiveServer server(repo.root, repo.env());
  server.ask(initialize(1, "2025-11-25"));
  // Opens the gate after at most kReleaseAfter, checked in 50 ms steps, or at once when the test
  // has already opened it. Writing the gate a second time is harmless.
  std::thread release([&] {
    for (auto waited = std::chrono::milliseconds(0); waited < kReleaseAfter && !fs::exists(gate);
         waited += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    testenv::write_file(gate, "");
  });
  // All three requests go out before any reply is read, so `changes` (id 2) is at work when ping
  // (3) and tools/list (4) arrive.
  server.send(call(2, "changes", json::Value::object()));
  server.send(request(3, "ping"));
  server.send(request(4, "tools/list"));
  // These two replies must arrive while the gate is still shut. Only then is the gate opened and
  // the `changes` reply read.
  const json::Value first = server.next();
  const json::Value second = server.next();
  testenv::write_file(gate, "");
  const json::Value third = server.next();
  // Joined only after the third reply. By then the gate exists, so the thread's loop ends at its
  // next check.
  release.join();
  EXPECT_EQ(first["id"], 3) << json::dump(first);
  EXPECT_EQ(second["id"], 4);
  EXPECT_EQ(third["id"], 2);
  EXPECT_EQ(third["result"]["isError"], false) << json::dump(third);
  EXPECT_TRUE(server.ends());
}

}  // namespace

namespace {

// The MCP protocol's own tools (scripts/fetch-mcp-tools.sh), run with node;
// nullopt when they were not fetched.
std::optional<std::string> mcp_tools_dir() {
  // Both packages must be in the fetched folder's node_modules, or the tests using them are
  // skipped.
  const fs::path dir = QUORVEL_MCP_TOOLS_DIR;
  if (!fs::exists(dir / "node_modules/@modelcontextprotocol/conformance") ||
      !fs::exists(dir / "node_modules/@modelcontextprotocol/sdk")) {
    return std::nullopt;
  }
  return dir.string();
}

// Path of a helper script kept in the source tree's tests/data.
std::string data_script(const std::string& name) { return std::string(QUORVEL_SOURCE_DIR) + "/tests/data/" + name; }

TEST(McpProtocolTools, TheConformanceSuitePassesForTheFeaturesServed) {
  const auto tools = mcp_tools_dir();
  if (!tools) GTEST_SKIP() << "MCP conformance suite not fetched (scripts/fetch-mcp-tools.sh)";
  IndexedRepo repo;
  // The script gets the tools folder, the server binary and the repository. It runs in the
  // repository with its isolated environment.
  const auto run = process::run({"node", data_script("mcp_conformance.mjs"), *tools, testenv::bin_path(),
                                 repo.root.string()},
                                run_in(repo.root, repo.env(), std::nullopt));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->code, 0) << run->out << run->err;
  // Each scenario named must be reported as passed in the script's stdout.
  for (const char* scenario : {"server-initialize: passed", "ping: passed", "tools-list: passed"}) {
    EXPECT_NE(run->out.find(scenario), std::string::npos) << run->out;
  }
}

TEST(McpProtocolTools, TheReferenceClientListsAndCallsEveryTool) {
  const auto tools = mcp_tools_dir();
  if (!tools) GTEST_SKIP() << "MCP reference client not fetched (scripts/fetch-mcp-tools.sh)";
  IndexedRepo repo;
  // Each tool name maps to the arguments the reference client calls it with.
  const json::Value calls = json::parse(R"({
    "context": {"symbol": "Order.total"},
    "impact": {"target": "Order.total", "depth": 3},
    "changes": {},
    "related": {"paths": ["shop/order.py"]},
    "find_symbol": {"query": "total"}
  })")->root;
  const auto run = process::run({"node", data_script("mcp_sdk_client.mjs"), *tools, testenv::bin_path(),
                                 repo.root.string(), json::dump(calls)},
                                run_in(repo.root, repo.env(), std::nullopt));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->code, 0) << run->out << run->err;
  // Only the first stdout line is read, as one JSON document holding the listed tool names and
  // each call's result.
  auto doc = json::parse(run->out.substr(0, run->out.find('\n')));
  ASSERT_TRUE(doc) << run->out;
  const json::Value& out = doc->root;
  std::set<std::string> listed;
  for (const auto& t : out["tools"]) listed.insert(t.get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"changes", "context", "find_symbol", "impact", "related"}));
  // Every call made through the reference client must succeed with object structuredContent.
  for (const auto& [name, result] : out["calls"].items()) {
    EXPECT_EQ(result["isError"], false) << name << ": " << json::dump(result);
    EXPECT_TRUE(result["structuredContent"].is_object()) << name;
  }
  EXPECT_EQ(out["calls"]["context"]["structuredContent"]["symbol"]["id"], "shop/order.py:Order.total");
}

}  // namespace
