/*
 * Tests for a refresh of the workload store. The first group drives wm_sync::sync_from with a
 * scripted FakeSource and checks the summary string, the file names in the store's snapshot and
 * the captured standard-error lines step by step, so each case sees the snapshot the one before it
 * left. The WmSyncUser fixture points the cache, home and connector file at a temporary directory.
 * There, full wm_sync::sync picks its source from config.json or the connector account, then
 * writes the priming files. The last tests check one-time reporting of repeated priming failures,
 * concurrent syncs into one store and the versionless-schema warning.
 */
#include "wm/wm_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/state.hpp"
#include "testenv/test_env.hpp"
#include "support/text.hpp"
#include "testenv/topology_server.hpp"
#include "wm/priming.hpp"
#include "wm/wm_skill.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;
using wm_sync::SyncOptions;

// A scripted source: the topology and schema texts it serves, and counts.
class FakeSource : public wm_topology::TopologySource {
 public:
  // An empty topology makes fetch_topology return an empty TopologyFetch, which sync_from reports
  // as "not modified". An empty schema is a successful fetch with no value: load_schema then
  // returns "" and leaves the new snapshot without a schema.
  std::optional<std::string> topology;  // nullopt: not modified
  std::optional<std::string> schema;    // nullopt: no schema
  // Each failing fetch gives an error whose message() is "outer". The retry log lines print only
  // that, while the final line prints the whole chain.
  bool schema_fails = false;
  // Counts every call, retries included: a sync whose schema keeps failing adds schema_attempts (5
  // by default) to it.
  int schema_fetches = 0;
  // The version sync_from passes in, which is the current snapshot's version, "" for a store that
  // has installed nothing.
  std::vector<std::string> currents;

  support::Result<wm_topology::TopologyFetch> fetch_topology(const std::string& current) override {
    currents.push_back(current);
    if (!topology) return wm_topology::TopologyFetch();
    auto t = wm_topology::parse_topology(*topology);
    // A parse error goes back unchanged as the error of sync_from, and the store keeps its
    // snapshot.
    if (!t) return std::move(t).error();
    return wm_topology::TopologyFetch(std::move(*t));
  }
  support::Result<std::optional<std::string>> fetch_schema() override {
    ++schema_fetches;
    if (schema_fails) return support::Error("schema endpoint down").context("outer");
    return schema;
  }
  std::string describe() const override { return "fake"; }
};

// schema_retry_wait is shortened to 1 ms, so five failing attempts wait about 4 ms instead of 800
// ms; schema_attempts stays at 5.
SyncOptions quick() {
  SyncOptions o;
  o.schema_retry_wait = std::chrono::milliseconds(1);
  return o;
}

std::vector<std::string> lines_of(const std::string& text) {
  // Empty pieces are dropped, so the newline that ends each log line adds no empty entry.
  std::vector<std::string> out;
  for (auto piece : text::split(text, '\n')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// A sync from the fake source with its standard error captured.
struct Outcome {
  support::Result<std::string> result;
  std::vector<std::string> log;
};

Outcome run_sync(wm_fs::WorkloadFs& store, FakeSource& source) {
  // Only this sync's output is captured; every log_line writes one "quorvel-code wm: ..." line to
  // standard error.
  testing::internal::CaptureStderr();
  auto r = wm_sync::sync_from(store, source, quick());
  return {std::move(r), lines_of(testing::internal::GetCapturedStderr())};
}

// Folds an error into "error: <chain>" so that success and failure are checked with one string
// comparison.
std::string summary(const Outcome& o) { return o.result ? *o.result : "error: " + o.result.error().chain(); }

TEST(WmSync, SummariesAndFilesFromOneSourceAcrossSyncs) {
  struct Step {
    std::optional<std::string> topology;
    std::string summary;
    std::vector<std::string> files;  // of the current snapshot afterwards
    size_t skipped = 0;              // "skipping workload with no id" lines
  };
  // Traced: v1 installs a and b. The same version again is "unchanged" and keeps a and b. No
  // workloads, or only workloads without a string id (3 "no id" lines), keeps v1. An empty
  // updated_at falls back to "v3", a duplicate "a" keeps the later one and "bare" is skipped. A
  // non-empty updated_at becomes the version. With no version the version is "". A map where a
  // list is expected fails to parse and leaves f.json.
  const Step steps[] = {
      {R"({"version":"v1","workloads":[{"id":"b","x":1},{"id":"a"}]})",
       "installed version=v1 (2 workloads)",
       {"a.json", "b.json"}},
      {R"({"version":"v1","workloads":[{"id":"c"}]})", "unchanged version=v1", {"a.json", "b.json"}},
      {std::nullopt, "not modified (current=v1, source=fake)", {"a.json", "b.json"}},
      {R"({"version":"v2","workloads":[]})", "empty response, kept current=v1", {"a.json", "b.json"}},
      {R"({"version":"v2"})", "empty response, kept current=v1", {"a.json", "b.json"}},
      {R"({"version":"v2","workloads":["bare",{"name":"x"},{"id":3}]})",
       "empty response, kept current=v1",
       {"a.json", "b.json"},
       3},
      {R"({"version":"v3","metadata":{"updated_at":""},"workloads":[{"id":"a","n":1},"bare",{"id":"a","n":2}]})",
       "installed version=v3 (1 workloads)",
       {"a.json"},
       1},
      {R"({"version":"v3","metadata":{"updated_at":"2024-05-01"},"workloads":[{"id":"d"}]})",
       "installed version=2024-05-01 (1 workloads)",
       {"d.json"}},
      {R"({"workloads":[{"id":"e"}]})", "installed version= (1 workloads)", {"e.json"}},
      {R"({"workloads":[{"id":"f"}]})", "installed version= (1 workloads)", {"f.json"}},
      {R"({"workloads":{}})",
       "error: failed to parse topology JSON: invalid type: map, expected a sequence",
       {"f.json"}},
  };
  // One store and one source across all steps: each step's expectations depend on the snapshot the
  // previous steps installed.
  wm_fs::WorkloadFs store;
  FakeSource source;
  for (const Step& step : steps) {
    source.topology = step.topology;
    const Outcome o = run_sync(store, source);
    EXPECT_TRUE(summary(o).starts_with(step.summary)) << summary(o);
    std::vector<std::string> names;
    for (const auto& [name, text] : store.snapshot()->files) names.push_back(name);
    EXPECT_EQ(names, step.files) << step.summary;
    EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "quorvel-code wm: skipping workload with no id"),
              static_cast<long>(step.skipped))
        << step.summary;
  }
  // The first fetch is asked for what is newer than "" (an empty store), the second for what is
  // newer than v1.
  EXPECT_EQ(source.currents.front(), "");
  EXPECT_EQ(source.currents[1], "v1");
  EXPECT_EQ(store.versions(), (std::vector<std::string>{"", "2024-05-01", "v3"}));
}

// When two workloads share an id, the file holds the later one, pretty-printed with two-space
// indents, and edges and metadata are kept as parsed JSON.
TEST(WmSync, FilesArePrettyJsonOfTheLastWorkloadWithTheId) {
  wm_fs::WorkloadFs store;
  FakeSource source;
  source.topology =
      R"({"version":"v","edges":[{"from":"a"}],"metadata":{"k":1},"workloads":[{"id":"a","n":1},{"id":"a","z":[1,{}],"y":"s"}]})";
  ASSERT_TRUE(run_sync(store, source).result.ok());
  const auto snap = store.snapshot();
  EXPECT_EQ(snap->files.at("a.json"), "{\n  \"id\": \"a\",\n  \"z\": [\n    1,\n    {}\n  ],\n  \"y\": \"s\"\n}");
  EXPECT_EQ(json::dump(*snap->edges), R"([{"from":"a"}])");
  EXPECT_EQ(json::dump(*snap->metadata), R"({"k":1})");
}

TEST(WmSync, SchemaIsLoadedReusedRetriedOrSkipped) {
  wm_fs::WorkloadFs store;
  FakeSource source;
  source.schema = R"({"version":"s1","fields":[1]})";
  // Topology and schema share version s1, which the later steps use for reuse.
  source.topology = R"({"version":"s1","workloads":[{"id":"a"}]})";
  auto first = run_sync(store, source);
  EXPECT_EQ(summary(first), "installed version=s1 (1 workloads, schema loaded)");
  EXPECT_EQ(*store.snapshot()->schema, "{\n  \"version\": \"s1\",\n  \"fields\": [\n    1\n  ]\n}");
  EXPECT_EQ(source.schema_fetches, 1);

  // The topology's own version matches the stored schema's: no fetch, even
  // when the snapshot's version comes from the metadata.
  source.topology = R"({"version":"s1","metadata":{"updated_at":"t2"},"workloads":[{"id":"a"}]})";
  EXPECT_EQ(summary(run_sync(store, source)), "installed version=t2 (1 workloads, schema loaded)");
  EXPECT_EQ(source.schema_fetches, 1);

  const std::string s1 = *store.snapshot()->schema;
  source.topology = R"({"version":"s2","workloads":[{"id":"a"}]})";
  // Topology s2 does not match s1, so the schema is fetched: 5 failing attempts bring the count
  // from 1 to 6. The snapshot keeps the current schema, and the note is empty, so no "schema
  // loaded" appears.
  source.schema_fails = true;
  auto failing = run_sync(store, source);
  EXPECT_EQ(summary(failing), "installed version=s2 (1 workloads)");
  EXPECT_EQ(*store.snapshot()->schema, s1) << "the last good schema stays";
  EXPECT_EQ(source.schema_fetches, 6);
  EXPECT_EQ(failing.log,
            (std::vector<std::string>{
                "quorvel-code wm: schema fetch attempt 1/5 failed: outer",
                "quorvel-code wm: schema fetch attempt 2/5 failed: outer",
                "quorvel-code wm: schema fetch attempt 3/5 failed: outer",
                "quorvel-code wm: schema fetch attempt 4/5 failed: outer",
                "quorvel-code wm: schema fetch failed: schema fetch failed after 5 attempts: outer: schema "
                "endpoint down",
            }));

  source.schema_fails = false;
  // Text that is not JSON is fetched fine but refused by store_schema: the summary says "schema
  // invalid" and the last good schema stays.
  source.schema = "{not json";
  source.topology = R"({"version":"s3","workloads":[{"id":"a"}]})";
  auto invalid = run_sync(store, source);
  EXPECT_EQ(summary(invalid), "installed version=s3 (1 workloads, schema invalid)");
  EXPECT_EQ(invalid.log, std::vector<std::string>{"quorvel-code wm: schema is not valid JSON, skipping"});
  EXPECT_EQ(*store.snapshot()->schema, s1);

  // Deep nesting whose indented lines would take many times the schema's bytes.
  source.schema = R"({"version":"s4","deep":)" + std::string(100, '[') + std::string(100, ']') + "}";
  source.topology = R"({"version":"s4","workloads":[{"id":"a"}]})";
  auto refused = run_sync(store, source);
  EXPECT_EQ(summary(refused), "installed version=s4 (1 workloads, schema invalid)");
  EXPECT_EQ(refused.log, std::vector<std::string>{
                             "quorvel-code wm: schema refused: pretty-printed it would take more than 1792 bytes (8 "
                             "times its 224 bytes), skipping"});
  EXPECT_EQ(*store.snapshot()->schema, s1);

  // A fetch that succeeds with no schema returns before next.schema is set, so unlike a failure
  // the old schema is not carried over.
  source.schema.reset();
  source.topology = R"({"version":"s5","workloads":[{"id":"a"}]})";
  EXPECT_EQ(summary(run_sync(store, source)), "installed version=s5 (1 workloads)");
  EXPECT_FALSE(store.snapshot()->schema) << "a source without a schema has none";
}

TEST(WmSync, ALaterSyncOfTheSameVersionFillsInAMissingSchema) {
  wm_fs::WorkloadFs store;
  FakeSource source;
  source.topology = R"({"version":"v1","workloads":[{"id":"a"}]})";
  // The first install gets no schema, and the same version synced again while the fetch still
  // fails leaves it missing.
  source.schema_fails = true;
  EXPECT_EQ(summary(run_sync(store, source)), "installed version=v1 (1 workloads)");
  EXPECT_FALSE(store.snapshot()->schema);
  // Still failing: nothing changes.
  EXPECT_EQ(summary(run_sync(store, source)), "unchanged version=v1");
  EXPECT_FALSE(store.snapshot()->schema);

  // Now the fetch works: install reports the version unchanged, and fill_schema adds the schema to
  // the existing v1 snapshot instead of installing a new one.
  source.schema_fails = false;
  source.schema = R"({"version":"x"})";
  EXPECT_EQ(summary(run_sync(store, source)), "unchanged version=v1, schema loaded");
  ASSERT_TRUE(store.snapshot()->schema);
  EXPECT_EQ(store.versions(), (std::vector<std::string>{"v1"})) << "filled in place, no history entry";

  // A source that reports no change fills it in as well.
  wm_fs::WorkloadFs other;
  source.schema_fails = true;
  ASSERT_TRUE(run_sync(other, source).result.ok());
  source.schema_fails = false;
  source.topology.reset();
  EXPECT_EQ(summary(run_sync(other, source)), "not modified (current=v1, source=fake), schema loaded");
  EXPECT_EQ(*other.snapshot()->schema, "{\n  \"version\": \"x\"\n}");
  // Once the snapshot has a schema, fill_missing_schema returns before fetching.
  const int fetches = source.schema_fetches;
  EXPECT_EQ(summary(run_sync(other, source)), "not modified (current=v1, source=fake)");
  EXPECT_EQ(source.schema_fetches, fetches) << "a snapshot with its schema asks for none";
}

TEST(WmSync, IdsThatCannotNameAFileAreSkippedAndRepeatedOnesReported) {
  wm_fs::WorkloadFs store;
  FakeSource source;
  // Rejected: newline, NUL, empty, DEL (0x7F), the C1 code point U+0085 (inside 0x7F–0x9F) and
  // tab. A slash and a non-ASCII letter pass, because why_unusable checks only for emptiness and
  // control code points.
  source.topology =
      R"({"version":"v1","workloads":[{"id":"ok"},{"id":"line\nbreak"},{"id":"nul\u0000"},{"id":""},)"
      R"({"id":"del\u007f"},{"id":"c1\u0085"},{"id":"tab\t"},{"id":"ok","n":2},{"id":"caf\u00e9 / x"}]})";
  const Outcome o = run_sync(store, source);
  EXPECT_EQ(summary(o), "installed version=v1 (2 workloads)");
  std::vector<std::string> names;
  for (const auto& [name, text] : store.snapshot()->files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xC3\xA9 / x.json", "ok.json"}));
  EXPECT_NE(store.snapshot()->files.at("ok.json").find("\"n\": 2"), std::string::npos) << "the later one stays";
  const std::string rule = ": an id must be a non-empty text without control characters";
  // Log lines follow workload order: the six rejections first, then the warning for the second
  // "ok", which comes after the tab entry.
  EXPECT_EQ(o.log, (std::vector<std::string>{
                       "quorvel-code wm: skipping workload with id \"line\\nbreak\"" + rule,
                       "quorvel-code wm: skipping workload with id \"nul\\0\"" + rule,
                       "quorvel-code wm: skipping workload with id \"\"" + rule,
                       "quorvel-code wm: skipping workload with id \"del\\u{7f}\"" + rule,
                       "quorvel-code wm: skipping workload with id \"c1\xC2\x85\"" + rule,
                       "quorvel-code wm: skipping workload with id \"tab\\t\"" + rule,
                       "quorvel-code wm: WARNING duplicate workload id \"ok\": the later one is kept",
                   }));

  // Only unusable ids: as empty as no workloads.
  source.topology = R"({"version":"v2","workloads":[{"id":""},{"id":"a\rb"}]})";
  const Outcome empty = run_sync(store, source);
  EXPECT_EQ(summary(empty), "empty response, kept current=v1");
  EXPECT_EQ(empty.log.size(), 2u);
}

// An isolated user: cache, home and connector file under one directory.
class WmSyncUser : public testing::Test {
 protected:
  TempDir root;
  // Declared after root, which it is built from; members initialize in declaration order.
  fs::path cache = root / "cache";
  // Every location sync reads (cache dir, home, connector file) points inside root, and
  // USERPROFILE is unset. The source tree's tests/data/keychain is put first on PATH, keeping the
  // existing PATH or /usr/bin:/bin after it.
  ScopedEnv env{testenv::EnvChanges{
      {"QUORVEL_CACHE_DIR", cache.string()},
      {"HOME", (root / "home").string()},
      {"USERPROFILE", std::nullopt},
      {"QUORVEL_HOME", (root / "qhome").string()},
      {"QUORVEL_CONNECTOR_CONFIG", (root / "connector.json").string()},
      {"PATH", std::string(QUORVEL_SOURCE_DIR) +
                   "/tests/data/keychain:" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"FAKE_SECRET_TOOL_MODE", "none"},
  }};

  void write_connector(const std::string& content) {
    testenv::write_file(root / "connector.json", content);
    ::chmod((root / "connector.json").c_str(), 0600);
  }
  void write_config(const json::Value& config) { testenv::write_file(cache / "config.json", json::dump(config)); }
  // Unlike run_sync, this goes through wm_sync::sync, which loads config.json, selects the source
  // and writes the priming files after the fetch.
  Outcome sync() {
    testing::internal::CaptureStderr();
    auto r = wm_sync::sync(store, quick());
    return {std::move(r), lines_of(testing::internal::GetCapturedStderr())};
  }
  // Built the same way as priming_content in wm_sync.cpp, so tests can compare the written file
  // byte for byte.
  static std::string envelope() { return priming::session_start_envelope(std::string(wm_skill::skill_text())) + "\n"; }

  wm_fs::WorkloadFs store;
};

TEST_F(WmSyncUser, MockFilesFromTheSettingsWarnOnceAndWriteTheUserPrimingFile) {
  testenv::write_file(root / "t.json", R"({"version":"m1","workloads":[{"id":"a"},{"id":"b"}]})");
  // select_source checks mockTopologyPath first, so the topologyUrl here is never contacted.
  write_config({{"mockTopologyPath", (root / "t.json").string()}, {"topologyUrl", "http://127.0.0.1:9/ignored"}});
  const std::string warning =
      "quorvel-code wm: WARNING using non-production source (mock:" + (root / "t.json").string() +
      "). To restore the live HTTP source, clear `mockTopologyPath` from " + cache.string() +
      "/config.json \xE2\x80\x94 the daemon picks up the new source on the next refresh tick "
      "(no `daemon shutdown` needed).";
  const std::string written =
      "quorvel-code wm: claude priming written (user) to " + (cache / "session-priming.json").string();
  auto first = sync();
  EXPECT_EQ(summary(first), "installed version=m1 (2 workloads)");
  EXPECT_EQ(first.log, (std::vector<std::string>{warning, written}));
  EXPECT_EQ(testenv::read_file(cache / "session-priming.json"), envelope());

  // The mock warning is guarded by a process-wide flag, and the priming content is unchanged, so
  // the second sync prints nothing.
  auto second = sync();
  EXPECT_EQ(summary(second), "unchanged version=m1");
  EXPECT_TRUE(second.log.empty()) << second.log.front();
}

TEST_F(WmSyncUser, FailedFetchOrNoSourceStillWritesThePrimingFile) {
  // With neither settings nor a connector account, select_source fails. sync_now still calls
  // write_priming_files afterwards, so the priming file appears.
  auto none = sync();
  EXPECT_EQ(summary(none),
            "error: no topology source configured. Either:\n  - run `quorvel login` to authenticate against your "
            "portal, OR\n  - set `mockTopologyPath` or `topologyUrl` in " +
                (cache / "config.json").string());
  EXPECT_EQ(testenv::read_file(cache / "session-priming.json"), envelope());

  fs::remove(cache / "session-priming.json");
  write_config({{"mockTopologyPath", (root / "missing.json").string()}});
  auto missing = sync();
  EXPECT_TRUE(summary(missing).starts_with("error: reading mock topology " + (root / "missing.json").string() + ": "))
      << summary(missing);
  EXPECT_EQ(testenv::read_file(cache / "session-priming.json"), envelope());

  // A connector file that cannot be parsed fails through the connector branch once config.json is
  // gone, with its error wrapped in the connector context.
  write_connector("{broken");
  fs::remove(cache / "config.json");
  auto broken = sync();
  EXPECT_TRUE(summary(broken).starts_with("error: loading WM credentials from connector: ")) << summary(broken);
}

TEST_F(WmSyncUser, ConnectorAccountSelectsTheWorldModelWithItsToken) {
  testenv::TopologyServer server;
  server.route("/wm/api/wm-agent/v1/topology",
               {{"content_type", "application/json"}, {"body", R"({"version":"c1","workloads":[{"id":"a"}]})"}});
  server.route("/wm/api/wm-agent/v1/topology/schema", {{"status", 500}});
  const std::string token = "conn-secret-token";
  // base comes from worldModelUrl, so the requests go to "<server>/wm/api/wm-agent/v1/topology";
  // portalUrl is ignored whenever worldModelUrl is set.
  write_connector(json::dump(json::Value{
      {"connections",
       {{"default",
         {{"portalUrl", "https://portal.invalid/"}, {"worldModelUrl", server.url("/wm")}, {"accessToken", token}}}}}}));
  auto r = sync();
  EXPECT_EQ(summary(r), "installed version=c1 (1 workloads)");
  const auto requests = server.requests();
  // 1 topology request plus 5 schema attempts against the 500 route; every request carries the
  // bearer token, and no log line may contain it.
  ASSERT_EQ(requests.size(), 6u) << "one topology request and five schema attempts";
  EXPECT_EQ(requests[0]["request_line"], "GET /wm/api/wm-agent/v1/topology HTTP/1.1");
  for (const auto& req : requests) {
    EXPECT_EQ(testenv::TopologyServer::header(req, "Authorization"), "Bearer " + token);
  }
  for (const std::string& line : r.log) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_NE(
      r.log.front().find("schema endpoint " + server.url("/wm") + "/api/wm-agent/v1/topology/schema returned HTTP 500"),
      std::string::npos)
      << r.log.front();

  // The next sync asks for what is newer than c1.
  server.route("/wm/api/wm-agent/v1/topology", {{"status", 304}});
  const size_t before = server.requests().size();
  EXPECT_EQ(summary(sync()), "not modified (current=c1, source=http:" + server.url("/wm") +
                                 "/api/wm-agent/v1/topology bearer:configured)");
  EXPECT_EQ(server.requests().at(before)["request_line"], "GET /wm/api/wm-agent/v1/topology?after=c1 HTTP/1.1");

  server.route("/wm/api/wm-agent/v1/topology", {{"status", 401}});
  auto expired = sync();
  EXPECT_EQ(summary(expired), "error: " + server.url("/wm") +
                                  "/api/wm-agent/v1/topology returned HTTP 401 \xE2\x80\x94 session expired or "
                                  "invalid. Run `quorvel login` to re-authenticate.");
  for (const std::string& line : expired.log) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// A topologyUrl in the settings wins over the connector account, whose token is then never sent.
TEST_F(WmSyncUser, TopologyUrlFromTheSettingsGoesWithoutToken) {
  testenv::TopologyServer server;
  server.route("/t", {{"content_type", "application/json"}, {"body", R"({"version":"u1","workloads":[{"id":"a"}]})"}});
  server.route("/s", {{"content_type", "application/json"}, {"body", R"({"version":"1.0"})"}});
  write_connector(R"({"connections":{"default":{"portalUrl":"https://p.invalid","accessToken":"unused"}}})");
  write_config({{"topologyUrl", server.url("/t")}, {"schemaUrl", server.url("/s")}});
  EXPECT_EQ(summary(sync()), "installed version=u1 (1 workloads, schema loaded)");
  for (const auto& req : server.requests()) EXPECT_FALSE(testenv::TopologyServer::header(req, "Authorization"));
}

TEST_F(WmSyncUser, RegisteredRepositoriesGetTheirPrimingFileAndFailuresAreLoggedOnce) {
  const fs::path good = root / "good";
  const fs::path blocked = root / "blocked";
  fs::create_directories(good);
  fs::create_directories(blocked);
  testenv::init_repo(good);
  testenv::init_repo(blocked);
  // A file where the index directory should be: the write fails (also for root).
  testenv::write_file(blocked / ".git" / "quorvel-code", "not a directory");
  state::QuorvelState st;
  // The missing "gone" repository is skipped without a log line, because repo::locate fails for
  // it.
  st.enabledRepos = {good.string(), (root / "gone").string(), blocked.string()};
  fs::create_directories(cache);
  testenv::write_file(cache / "state.json", state::serialize(st));

  const std::string good_file = (good / ".git" / "quorvel-code" / "session-priming.json").string();
  const std::string blocked_file = (blocked / ".git" / "quorvel-code" / "session-priming.json").string();
  const std::string user_line =
      "quorvel-code wm: claude priming written (user) to " + (cache / "session-priming.json").string();
  const std::string good_line = "quorvel-code wm: claude priming written (repo=" + good.string() + ") to " + good_file;
  const std::string failed_prefix =
      "quorvel-code wm: claude priming write failed (repo=" + blocked.string() + ") for " + blocked_file + ": ";

  auto first = sync();
  ASSERT_EQ(first.log.size(), 3u);
  EXPECT_EQ(first.log[0], user_line);
  EXPECT_EQ(first.log[1], good_line);
  EXPECT_TRUE(first.log[2].starts_with(failed_prefix)) << first.log[2];
  EXPECT_EQ(testenv::read_file(good_file), envelope());
  // Failures are remembered per (path, error chain), so the same failure is not reported again.
  // The user and good files are unchanged, so nothing is written either.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sync().log.empty()) << "a repeated failure is reported once";

  // Written in between: a later failure is reported again.
  fs::remove(blocked / ".git" / "quorvel-code");
  auto fixed = sync();
  EXPECT_EQ(fixed.log, std::vector<std::string>{"quorvel-code wm: claude priming written (repo=" + blocked.string() +
                                                ") to " + blocked_file});
  fs::remove_all(blocked / ".git" / "quorvel-code");
  testenv::write_file(blocked / ".git" / "quorvel-code", "not a directory");
  auto again = sync();
  ASSERT_EQ(again.log.size(), 1u);
  EXPECT_TRUE(again.log[0].starts_with(failed_prefix));
}

TEST_F(WmSyncUser, ReadOnlyPrimingDirectoryIsReportedOnce) {
  // Root ignores the 0555 mode, so the write would succeed and the test has nothing to observe.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path repo = root / "ro";
  fs::create_directories(repo / ".git");
  testenv::init_repo(repo);
  fs::create_directories(repo / ".git" / "quorvel-code");
  ::chmod((repo / ".git" / "quorvel-code").c_str(), 0555);
  state::QuorvelState st;
  st.enabledRepos = {repo.string()};
  fs::create_directories(cache);
  testenv::write_file(cache / "state.json", state::serialize(st));
  size_t failures = 0;
  for (int i = 0; i < 4; ++i) {
    for (const std::string& line : sync().log)
      failures += line.find("claude priming write failed") != std::string::npos;
  }
  ::chmod((repo / ".git" / "quorvel-code").c_str(), 0755);
  EXPECT_EQ(failures, 1u);
}

// Eight threads alternate between p1 and p2 and hammer one store. Every snapshot they see must
// hold exactly the one file named after its version, and no sync may fail.
TEST_F(WmSyncUser, ConcurrentSyncsInstallWholeSnapshotsAndWriteCompletePrimingFiles) {
  for (const char* v : {"p1", "p2"}) {
    testenv::write_file(root / (std::string(v) + ".json"),
                        std::string(R"({"version":")") + v + R"(","workloads":[{"id":")" + v + R"("}]})");
  }
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      wm_topology::MockSource source;
      source.topology_path = (root / (t % 2 ? "p1.json" : "p2.json")).string();
      for (int i = 0; i < 5; ++i) {
        if (!wm_sync::sync_from(store, source, quick())) ++failures;
        wm_sync::write_priming_files(store);
        const auto snap = store.snapshot();
        if (snap->files.size() != 1 || snap->files.begin()->first != snap->version + ".json") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testenv::read_file(cache / "session-priming.json"), envelope());
  // The concurrent priming writes must leave no file with ".tmp-" in its name in the cache
  // directory.
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// The missing-version warning is guarded by a process-wide exchange, so the second call prints
// nothing.
TEST_F(WmSyncUser, SchemaWithoutVersionIsReportedOncePerProcess) {
  wm_fs::WorkloadSnapshot snap;
  ASSERT_TRUE(wm_fs::store_schema(snap, R"({"fields":[]})").ok());
  testing::internal::CaptureStderr();
  wm_sync::check_skill_version(snap);
  wm_sync::check_skill_version(snap);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvel-code wm: schema loaded but has no `version` field; serving latest SKILL.md '1.0' \xE2\x80\x94 "
            "schema and skill field sets may drift\n");
}

}  // namespace
