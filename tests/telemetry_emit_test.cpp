// The `telemetry-emit` command against a local listener standing in for the
// portal, and the hand-off that starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "account/telemetry_event.hpp"
#include "testenv/telemetry_listener.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TelemetryListener;
using testenv::TempDir;

// Runs the CLI's telemetry-emit command against a local TelemetryListener, then checks the
// one-line debug output on stderr and the requests the listener recorded. Each test builds an
// Account: an isolated home whose connector file points at the listener. It feeds a raw hook event
// on stdin through Account::emit. The cases cover a successful POST with its headers and event
// body, responses that end the attempt, a stalled listener, and inputs or credentials that drop
// the event before any request. The last test covers the background hand-off started by an rg-shim
// run. The listener reports each request as JSON with request_line, headers and body fields.
const std::string kArrow = "\xE2\x86\x92";
const std::string kPrefix = "quorvel-code telemetry: ";

// Builds stdin for telemetry-emit from fixed counts so the body checks can trace them:
// files_surfaced 2 comes back as kg_hits 2, and latency_ms 120 lands in the "gte100" bucket.
std::string raw_event(const std::string& cwd) {
  telemetry::RawHookEvent e;
  e.cmd = "codex-hook";
  e.agent = "codex";
  e.cwd = cwd;
  e.session_id = "sess-9";
  e.files_surfaced = 2;
  e.relationship_callers = 1;
  e.relationship_callees = 0;
  e.relationship_imports = 3;
  e.tokens_processed = 17;
  e.latency_ms = 120;
  return telemetry::encode_raw_event(e);
}

// A logged-in user whose keychain has no entry, so the file's token is used.
struct Account {
  // root has to be declared before env, because members are initialised in declaration order and
  // env is built from root.path().
  TempDir root;
  testenv::EnvChanges env = testenv::isolated_env(root.path());

  explicit Account(const std::string& portal, const std::string& token = "tok-123") {
    const char* path = std::getenv("PATH");
    // The fake keychain directory goes first in PATH so its tool is found before any real one, and
    // the caller's PATH is kept after it.
    env.push_back({"PATH", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/keychain:" + (path != nullptr ? path : "")});
    // Mode "none" makes the fake keychain report no entry, so the token has to come from the
    // connector file.
    env.push_back({"FAKE_SECRET_TOOL_MODE", "none"});
    env.push_back({"QUORVEL_TELEMETRY_DEBUG", "1"});
    // nullopt unsets the variable, so a disabled switch in the caller's environment cannot silence
    // these tests.
    env.push_back({"QUORVEL_TELEMETRY_DISABLED", std::nullopt});
    write_connector(R"({"connections":{"default":{"portalUrl":")" + portal + R"(","accessToken":")" + token + R"("}}})");
  }
  // Rewrites the connector with owner-only read and write permissions, and tests call it again to
  // replace the constructor's file with a case's own content.
  void write_connector(const std::string& content) const {
    testenv::write_file(root / "home/.quorvel/connector.json", content);
    fs::permissions(root / "home/.quorvel/connector.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Merges extra over the account's env: a variable named in extra drops the base entry of that
  // name instead of sitting beside it, and extra entries come last.
  process::Outcome emit(const std::string& input, const testenv::EnvChanges& extra = {}) const {
    testenv::EnvChanges all;
    for (const auto& change : env) {
      bool overridden = false;
      for (const auto& e : extra) overridden = overridden || e.first == change.first;
      if (!overridden) all.push_back(change);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return testenv::run_cli({{"telemetry-emit"}, all, input, {}});
  }
};

// On a parse failure it records a non-fatal failure showing the error chain and the text, then
// returns a default Value, so later comparisons fail instead of the test crashing.
json::Value parse_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    ADD_FAILURE() << doc.error().chain() << " in " << text;
    return {};
  }
  return std::move(doc->root);
}

TEST(TelemetryEmitTest, PostsTheUsageEventToThePortal) {
  TelemetryListener portal("ok");
  // The trailing slash checks that the printed and requested URL has a single slash before
  // v1/telemetry.
  Account account(portal.url() + "/");
  const fs::path repo = account.root / "repo";
  testenv::init_repo(repo);
  // An origin remote makes the event carry a repo_hash, which is recomputed below from the salt
  // saved in the state file.
  testenv::git(repo, {"remote", "add", "origin", "https://git.example/team/app.git"});

  const process::Outcome out = account.emit(raw_event(repo.string()));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, kPrefix + "POST " + portal.url() + "/v1/telemetry " + kArrow + " 200\n");

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& request = requests[0];
  EXPECT_EQ(request["request_line"], "POST /v1/telemetry HTTP/1.1");
  std::vector<std::string> ours;
  // Only these three headers are compared, in this order; any other header the client sends is
  // ignored.
  for (const auto& h : request["headers"]) {
    const std::string name = h[0].get<std::string>();
    if (name == "Authorization" || name == "Content-Type" || name == "Accept") ours.push_back(name + ": " + h[1].get<std::string>());
  }
  EXPECT_THAT(ours, testing::ElementsAre("Authorization: Bearer tok-123", "Content-Type: application/json",
                                         "Accept: application/json"));

  const json::Value body = parse_json(request["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["events"].size(), 1u);
  const json::Value& e = body["events"][0];
  // Requiring 21 fields pins the event's whole shape, so a field added or removed fails here even
  // though only some values are checked below.
  ASSERT_EQ(e.size(), 21u);
  // installation_id and repo_salt are created by the command and stored in the isolated home, so
  // the test reads them back instead of fixing them.
  const json::Value state = parse_json(testenv::read_file(account.root / "home/.quorvel/telemetry-state.json"));
  EXPECT_EQ(e["installation_id"], state["installation_id"]);
  EXPECT_EQ(e["repo_hash"], telemetry::repo_hash(state["repo_salt"].get<std::string>(), "https://git.example/team/app.git"));
  EXPECT_EQ(e["session_id"], "sess-9");
  EXPECT_EQ(e["cmd"], "codex-hook");
  EXPECT_EQ(e["agent"], "codex");
  EXPECT_EQ(e["enriched"], true);
  EXPECT_EQ(e["kg_hits"], 2);
  EXPECT_EQ(e["relationship_imports"], 3);
  EXPECT_EQ(e["tokens_processed"], 17);
  EXPECT_EQ(e["latency_bucket"], "gte100");
  EXPECT_EQ(e["repo_language"], "");
  EXPECT_EQ(e["exit_code"], 0);
}

TEST(TelemetryEmitTest, AnyResponseEndsTheAttempt) {
  // Neither an error status nor a redirect is retried or followed.
  for (const auto& [mode, status] : {std::pair{"500", "500"}, std::pair{"redirect", "307"}}) {
    // Each pair is the listener mode and the status expected in the debug line; the exit code is 0
    // either way.
    TelemetryListener portal(mode);
    Account account(portal.url());
    const process::Outcome out = account.emit(raw_event("/"));
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.err, kPrefix + "POST " + portal.url() + "/v1/telemetry " + kArrow + " " + status + "\n");
    EXPECT_EQ(portal.requests().size(), 1u) << mode;
  }
}

TEST(TelemetryEmitTest, StalledPortalTimesOut) {
  // A stalled listener yields a "failed … drop" line instead of a status, after exactly one
  // request, and still exit code 0.
  TelemetryListener portal("stall");
  Account account(portal.url());
  const process::Outcome out = account.emit(raw_event("/"));
  EXPECT_EQ(out.code, 0);
  EXPECT_THAT(out.err, testing::StartsWith(kPrefix + "POST to " + portal.url() + " failed " + kArrow + " drop: "));
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST(TelemetryEmitTest, DropsTheEventWithoutSending) {
  TelemetryListener portal("ok");
  const std::string event = raw_event("/");
  // what labels the trace, input is stdin, env overrides the account's variables, a non-empty
  // connector replaces the file, and debug is the expected message after the prefix.
  struct Case {
    const char* what;
    std::string input;
    testenv::EnvChanges env;
    std::string connector;  // empty: the account's own file
    std::string debug;
  };
  const std::string tail = "\n";
  // Every case must stop before sending. The header-ending token uses the PORTAL placeholder so
  // its CR LF is the only fault, and plain http is refused for a non-loopback host.
  const std::vector<Case> cases = {
      {"disabled", event, {{"QUORVEL_TELEMETRY_DISABLED", "1"}}, "", "disabled via QUORVEL_TELEMETRY_DISABLED"},
      {"not UTF-8", "{\"cmd\":\"\xff\"}", {}, "", "failed to read stdin"},
      {"missing key", R"({"cmd":"c","agent":"a","cwd":"/"})", {}, "",
       "bad event JSON: missing field `files_surfaced` at line 1 column 33"},
      {"logged out", event, {}, R"({"connections":{}})", "no active connection (logged out) " + kArrow + " drop"},
      {"no token", event, {}, R"({"connections":{"default":{"portalUrl":"http://127.0.0.1:9"}}})",
       "credential load error " + kArrow + " drop: connection 'default' has no accessToken \xE2\x80\x94 run `quorvel login`"},
      {"blank token", event, {{"FAKE_SECRET_TOOL_MODE", "blob"}, {"FAKE_SECRET_TOOL_BLOB", R"({"accessToken":" \t"})"}}, "",
       "empty access token " + kArrow + " drop"},
      {"token that could end a header", event, {}, R"({"connections":{"default":{"portalUrl":"PORTAL","accessToken":"a\r\nX-Evil: 1"}}})",
       "access token holds control characters " + kArrow + " drop"},
      {"plain http to another host", event, {}, R"({"connections":{"default":{"portalUrl":"http://portal.example","accessToken":"t"}}})",
       "POST to http://portal.example refused " + kArrow +
           " drop: the access token is sent only over https, or over http to a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Account account(portal.url());
    if (!c.connector.empty()) {
      std::string text = c.connector;
      // Only the first PORTAL is replaced; 6 is its length.
      if (const size_t at = text.find("PORTAL"); at != std::string::npos) text.replace(at, 6, portal.url());
      account.write_connector(text);
    }
    const process::Outcome out = account.emit(c.input, c.env);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, kPrefix + c.debug + tail);
    // Without the debug switch nothing is printed at all.
    testenv::EnvChanges quiet = c.env;
    // Setting "true" instead of removing the variable shows that only "1" enables debug output;
    // emit's merge replaces the account's "1".
    quiet.push_back({"QUORVEL_TELEMETRY_DEBUG", "true"});
    EXPECT_EQ(account.emit(c.input, quiet).err, "");
  }
  // The listener is shared by every case and by both runs of each, so zero here covers them all.
  EXPECT_EQ(portal.requests().size(), 0u);
}

// A connector file that is a FIFO nobody writes to is unreadable: the
// event is dropped at once, no process is left waiting on it.
TEST(TelemetryEmitTest, ConnectorFileThatIsAFifoDropsTheEvent) {
  TelemetryListener portal("ok");
  Account account(portal.url());
  const fs::path connector = account.root / "home/.quorvel/connector.json";
  fs::remove(connector);
  // A FIFO with mode 0600 takes the regular file's place at the same path, so only the file type
  // differs.
  ASSERT_EQ(::mkfifo(connector.c_str(), 0600), 0);
  const process::Outcome out = account.emit(raw_event("/"));
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.err.starts_with(kPrefix + "credential load error " + kArrow + " drop: ")) << out.err;
  // The reason is found by search because the rest of the message after "drop: " is not pinned.
  EXPECT_NE(out.err.find("not a regular file"), std::string::npos) << out.err;
  EXPECT_EQ(portal.requests().size(), 0u);
}

// The hand-off after a hook run: switched off only by "1", and only when a
// connector file exists where the account would be looked for.
TEST(TelemetryEmitTest, HookRunsHandTheirUsageOverWhenAnAccountExists) {
  TelemetryListener portal("ok");
  Account account(portal.url());
  struct Case {
    std::string session;  // tags the run's event: rg-shim has no session id of its own
    testenv::EnvChanges env;
  };
  // Each session id doubles as the case name. Only "not-disabled" and "empty-overrides" are
  // expected to send, so "true" does not disable, and empty overrides fall back to the account's
  // connector.
  const std::vector<Case> cases = {
      {"disabled", {{"QUORVEL_TELEMETRY_DISABLED", "1"}}},
      {"no-account", {{"QUORVEL_CONNECTOR_CONFIG", (account.root / "missing.json").string()}}},
      {"not-disabled", {{"QUORVEL_TELEMETRY_DISABLED", "true"}}},
      {"empty-overrides", {{"QUORVEL_CONNECTOR_CONFIG", ""}, {"QUORVEL_HOME", ""}}},
  };
  for (const auto& c : cases) {
    testenv::EnvChanges env = c.env;
    env.push_back({"QUORVEL_SESSION_ID", c.session});
    // Starts from the account's env and replaces any variable of the same name, as Account::emit
    // does.
    testenv::EnvChanges all = account.env;
    for (const auto& change : env) {
      std::erase_if(all, [&](const auto& old) { return old.first == change.first; });
      all.push_back(change);
    }
    // rg-shim passes its input to stdout and returns the given exit code with empty stderr, while
    // the usage is sent by a separate telemetry-emit process waited for below.
    const process::Outcome out = testenv::run_cli({{"rg-shim", "--exit-code", "1"}, all, "x.py:1:y\n", {}});
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out, "x.py:1:y\n");
    EXPECT_EQ(out.err, "");
  }
  // Every child has ended: the portal has all it will ever get.
  testenv::wait_until_ended("telemetry-emit", "HOME=" + (account.root / "home").string());
  std::vector<std::string> sessions;
  for (const auto& request : portal.requests()) {
    // Each request holds one event whose session_id names the case that sent it; the unordered
    // match lets the background children finish in any order.
    sessions.push_back(parse_json(request["body"].get<std::string>())["events"][0]["session_id"].get<std::string>());
  }
  EXPECT_THAT(sessions, testing::UnorderedElementsAre("not-disabled", "empty-overrides"));
}

}  // namespace
