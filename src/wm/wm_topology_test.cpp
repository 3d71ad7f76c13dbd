/*
 * Exercises the topology module: the parser's output and errors, schema_version, url_after, the
 * content-type check, describe, and both kinds of source. MockSource cases run against files in a
 * temporary directory. HttpSource cases run against a scripted TopologyServer on 127.0.0.1. Its
 * routes set status, headers, body size, stalls and drips, and its recorded requests show what
 * actually reached the wire. Outcomes are read through error().chain(), which holds the outer
 * message followed by its causes, joined by ": ".
 */
#include "wm/wm_topology.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "testenv/test_env.hpp"
#include "testenv/topology_server.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;
using testenv::TopologyServer;
using wm_topology::HttpSource;
using wm_topology::Topology;

// Parses with the strict reader. On bad text the test fails and a null Value is returned, so the
// later comparison fails instead of dereferencing an empty result.
json::Value obj(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc ? doc->root : json::Value();
}

// Each workload must come out exactly as the strict reader and the pretty
// writer would render it, whichever way the parser took.
TEST(WmTopology, WorkloadsComeOutAsTheStrictReaderRendersThem) {
  // 110 opening brackets then 110 closing ones give an array nested 110 deep, the deepest case in
  // this list.
  const std::string deep = std::string(110, '[') + std::string(110, ']');
  const std::vector<std::string> workloads = {
      R"({"id":"a","n":1,"neg":-7,"f":1.5,"e":1e2,"big":18446744073709551615,"t":true,"z":null})",
      R"({"id":"b","s":"quote \" slash \\ nl \n tab \t ctl \u0001 uni \u00e9 \ud83d\ude00","k\u00e9y":"v"})",
      R"({"id":"c","empty_obj":{},"empty_arr":[],"nested":{"x":[1,[2,{}],[]]},"order":{"z":1,"a":2}})",
      R"({"id":"d","huge":123456789012345678901234567890,"nz":-0,"nzf":-0.0,"small":1e-7})",
      R"({"id":"e","deep":)" + deep + "}",
      R"({"id":"f","many":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17}})",
  };
  // Padded so that the deep one's many indented lines stay within the
  // bound on stored text.
  std::string doc = R"({"version":"v1","pad":")" + std::string(4000, 'p') + R"(","workloads":[)";
  // Joins the workloads with commas, with none before the first.
  for (size_t i = 0; i < workloads.size(); ++i) doc += (i ? "," : "") + workloads[i];
  doc += "]}";
  auto t = wm_topology::parse_topology(doc);
  ASSERT_TRUE(t.ok()) << t.error().chain();
  ASSERT_EQ(t->workloads.size(), workloads.size());
  for (size_t i = 0; i < workloads.size(); ++i) {
    auto strict = json::parse(workloads[i]);
    ASSERT_TRUE(strict.ok()) << workloads[i];
    // The stored text must equal dump_pretty of the same object parsed on its own. So escapes,
    // surrogate pairs, -0, integers past 64 bits and key order must all come out as the strict
    // path renders them.
    EXPECT_EQ(t->workloads[i].text, json::dump_pretty(strict->root)) << workloads[i];
    // Every case here has a string id, so the id must be set and equal to it.
    EXPECT_EQ(t->workloads[i].id, strict->root["id"].get<std::string>());
  }
}

TEST(WmTopology, StoredTextsTakeAtMostAFixedMultipleOfTheDocument) {
  // Builds a document with one workload holding an array nested depth deep. The document grows by
  // two bytes per level.
  const auto nested = [](size_t depth) {
    return R"({"version":"v","workloads":[{"id":"a","deep":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]}";
  };
  // Two hundred small shallow workloads, showing that breadth alone does not trip the bound.
  const std::string wide = [] {
    std::string doc = R"({"version":"v","workloads":[)";
    for (int i = 0; i < 200; ++i) doc += (i ? "," : "") + std::string(R"({"id":"w)") + std::to_string(i) + R"(","n":[1,2,3]})";
    return doc + "]}";
  }();
  struct Case {
    std::string doc;
    bool refused;
  };
  const Case cases[] = {
      {nested(10), false},
      {nested(90), true},   // read by simdjson
      {nested(120), true},  // past its depth: read by the strict reader
      {wide, false},
  };
  for (const Case& c : cases) {
    auto t = wm_topology::parse_topology(c.doc);
    if (!c.refused) {
      EXPECT_TRUE(t.ok()) << c.doc.size() << ": " << t.error().chain();
      continue;
    }
    ASSERT_FALSE(t.ok()) << c.doc.size();
    // The bound is 8 times the input length. nested(90) is 228 bytes, so its pretty text may take
    // at most 1824 bytes and is refused. Depth 10 stays under its own bound.
    EXPECT_EQ(t.error().chain(), "topology refused: pretty-printed it would take more than " +
                                     std::to_string(8 * c.doc.size()) + " bytes (8 times its " +
                                     std::to_string(c.doc.size()) + " bytes)");
  }
}

TEST(WmTopology, DocumentFieldsDefaultsAndWorkloadsWithoutIds) {
  // The keys come in a different order from the struct's, and an unknown key holds a nested value
  // that is skipped.
  auto t = wm_topology::parse_topology(
      R"({"edges":[{"from":"a","to":"b","w":2}],"unknown":{"x":[1]},"metadata":{"updated_at":"2024"},
          "workloads":[{"id":"a"},"bare",{"name":"no id"},{"id":7},{"id":"a","v":2}],"version":"v9"})");
  ASSERT_TRUE(t.ok()) << t.error().chain();
  EXPECT_EQ(t->version, "v9");
  EXPECT_EQ(t->metadata, obj(R"({"updated_at":"2024"})"));
  EXPECT_EQ(json::dump(t->edges), R"([{"from":"a","to":"b","w":2}])");
  ASSERT_EQ(t->workloads.size(), 5u);
  // Only an object with a string id gets an id: a bare string, an object without an id and a
  // numeric id all give nullopt. The repeated id "a" is kept as a fifth workload, not refused.
  const std::vector<std::optional<std::string>> ids = {"a", std::nullopt, std::nullopt, std::nullopt, "a"};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(t->workloads[i].id, ids[i]) << i;

  // Surrounding whitespace is allowed. An empty object yields every default: no workloads, null
  // metadata, an empty edges array and an empty version.
  auto empty = wm_topology::parse_topology(" {} ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->workloads.empty());
  EXPECT_TRUE(empty->metadata.is_null());
  EXPECT_TRUE(empty->edges.is_array() && empty->edges.empty());
  EXPECT_EQ(empty->version, "");
  // A null metadata is accepted, unlike a null workloads or version in the next test.
  EXPECT_TRUE(wm_topology::parse_topology(R"({"metadata":null})").ok());
}

TEST(WmTopology, InvalidDocumentsNameLineAndColumn) {
  // Each pair is an input and a fragment its message must contain. Empty input ends early and a
  // non-object top level is refused. A repeated key is refused inside a workload too, and 1e400
  // lies beyond the range of a double.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {"[]", "expected struct Topology"},
      {R"({"workloads":null})", "invalid type: null"},
      {R"({"workloads":"x"})", "expected a sequence"},
      {R"({"edges":{}})", "expected a sequence"},
      {R"({"version":1})", "expected a string"},
      {R"({"version":null})", "invalid type: null"},
      {R"({"version":"a","version":"b"})", "duplicate"},
      {R"({"workloads":[{"id":"a","x":1,"x":2}]})", "duplicate"},
      {R"({"workloads":[]} x)", "trailing"},
      {"{\"workloads\":[{\"id\":\"\xff\"}]}", "at line"},
      {R"({"workloads":[{"id":"a","n":1e400}]})", "out of range"},
  };
  for (const auto& [text, part] : cases) {
    auto t = wm_topology::parse_topology(text);
    ASSERT_FALSE(t.ok()) << text;
    const std::string message = t.error().chain();
    // Every failure, whatever its cause, carries this prefix and a position.
    EXPECT_TRUE(message.starts_with("failed to parse topology JSON: ")) << message;
    EXPECT_NE(message.find(part), std::string::npos) << text << " -> " << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(WmTopology, SchemaVersionIsATopLevelString) {
  // Only a string version on a top-level object counts. A number, an array holding the word, text
  // that is not JSON and a version nested one level down all give nullopt, never an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"version":"1.0","x":1})", "1.0"},
      {R"({"version":2})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"(["version"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"a":{"version":"3"}})", std::nullopt},
  };
  for (const auto& [schema, version] : cases) EXPECT_EQ(wm_topology::schema_version(schema), version) << schema;
}

TEST(WmTopology, AfterQueryIsPercentEncodedAndPlacedBeforeTheFragment) {
  // Reserved characters are percent-encoded (':' as %3A, ' ' as %20), other bytes outside ASCII
  // one byte at a time, while ~ . _ - are kept. The parameter joins an existing query with '&' and
  // goes before the first '#', so a '?' inside the fragment is left alone.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://h/t", "2024-01-01T00:00:00Z", "https://h/t?after=2024-01-01T00%3A00%3A00Z"},
      {"https://h/t?x=1", "a b", "https://h/t?x=1&after=a%20b"},
      {"https://h/t#frag", "v", "https://h/t?after=v#frag"},
      {"https://h/t?x#f?g", "\xC3\xA9~._-", "https://h/t?x&after=%C3%A9~._-#f?g"},
  };
  for (const auto& [url, version, expected] : cases) EXPECT_EQ(wm_topology::url_after(url, version), expected);
}

TEST(WmTopology, ContentTypeMustBeJson) {
  // The media type before ';' is trimmed and compared without regard to case, and
  // application/...+json passes. An empty media type is let through, and a missing header is
  // reported as text/plain. jsonx fails, so the match is exact, not a prefix.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      // header value, the media type quoted in the error (nullopt: accepted)
      {"application/json", std::nullopt},
      {"application/json; charset=utf-8", std::nullopt},
      {" Application/JSON ", std::nullopt},
      {"application/vnd.topology+json", std::nullopt},
      {"; charset=utf-8", std::nullopt},
      {"text/html; charset=utf-8", "\"text/html\""},
      {"application/jsonx", "\"application/jsonx\""},
      {std::nullopt, "\"text/plain\""},
  };
  for (const auto& [header, shown] : cases) {
    http::Response r;
    // The check applies to 2xx responses, so a success status is set.
    r.status = 200;
    r.content_type = header;
    const auto s = wm_topology::check_content_type(r, "https://u:p@h/t?token=secret");
    if (!shown) {
      EXPECT_TRUE(s.ok()) << header.value_or("(none)");
      continue;
    }
    ASSERT_FALSE(s.ok());
    // The URL in the message loses its user info and its query, so neither the password nor the
    // query token appears.
    EXPECT_EQ(s.error().message(), "https://h/t?<redacted> returned Content-Type " + *shown +
                                       " (expected application/json) \xE2\x80\x94 likely an HTML login page from an "
                                       "upstream auth proxy. Run `quorvel login`.");
  }
}

TEST(WmTopology, DescribeNamesTheSourceWithoutCredentials) {
  HttpSource s;
  s.topology_url = "https://user:pw@wm.example/t?token=abc";
  // A token of only whitespace counts as none, here and when sending, as the Authorization test
  // below shows.
  for (const auto& [token, state] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "none"}, {std::string(" \t "), "none"}, {std::string("tok"), "configured"}}) {
    s.bearer_token = token;
    EXPECT_EQ(s.describe(), "http:https://wm.example/t?<redacted> bearer:" + state);
  }
  wm_topology::MockSource m;
  m.topology_path = "/tmp/t.json";
  EXPECT_EQ(m.describe(), "mock:/tmp/t.json");
}

TEST(WmTopology, MockSourcesReadTheirFiles) {
  TempDir tmp;
  testenv::write_file(tmp / "t.json", R"({"workloads":[{"id":"a"}],"version":"v"})");
  testenv::write_file(tmp / "s.json", R"({"version":"1.0"})");
  testenv::write_file(tmp / "bad.json", "{\"x\":\"\xff\"}");
  wm_topology::MockSource m;
  m.topology_path = (tmp / "t.json").string();
  // The current version matches the file's, yet a document comes back.
  auto t = m.fetch_topology("v");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->has_value()) << "a mock source never reports no change";
  EXPECT_EQ((*t)->workloads.size(), 1u);
  auto no_schema = m.fetch_schema();
  ASSERT_TRUE(no_schema.ok());
  // With no schema path the schema is absent, not an error.
  EXPECT_FALSE(*no_schema);
  m.schema_path = (tmp / "s.json").string();
  EXPECT_EQ(m.fetch_schema()->value_or(""), R"({"version":"1.0"})");

  // A missing file and one holding a raw \xff byte fail with the same outer message; the cause
  // sits further down the chain.
  for (const auto& [topology, schema, context] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"missing.json", "s.json", "reading mock topology "}, {"bad.json", "s.json", "reading mock topology "}}) {
    m.topology_path = (tmp / topology).string();
    auto r = m.fetch_topology("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), context + m.topology_path);
  }
  m.schema_path = (tmp / "missing-schema.json").string();
  auto s = m.fetch_schema();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "reading mock schema " + *m.schema_path);

  // Files past the caps of an HTTP source (sparse: no disk is used) are
  // refused before anything is read.
  fs::resize_file(tmp / "t.json", wm_topology::kTopologyCap + 1);
  m.topology_path = (tmp / "t.json").string();
  auto large = m.fetch_topology("");
  ASSERT_FALSE(large.ok());
  // resize_file makes the file 64 << 20 plus 1 = 67108865 bytes, one past kTopologyCap, and the
  // refusal names both numbers.
  EXPECT_EQ(large.error().chain(), "reading mock topology " + m.topology_path + ": the file holds 67108865 bytes, "
                                   "more than the cap of 67108864");
  fs::resize_file(tmp / "s.json", wm_topology::kSchemaCap + 1);
  m.schema_path = (tmp / "s.json").string();
  auto large_schema = m.fetch_schema();
  ASSERT_FALSE(large_schema.ok());
  // Likewise one past the schema cap of 16 << 20 = 16777216 bytes.
  EXPECT_EQ(large_schema.error().chain(), "reading mock schema " + *m.schema_path + ": the file holds 16777217 bytes, "
                                          "more than the cap of 16777216");
}

// ---- Against a scripted server on 127.0.0.1. ----

class WmTopologyHttp : public testing::Test {
 protected:
  // Each test gets its own server, so routes and recorded requests start fresh.
  TopologyServer server;

  // Points both URLs at the server and cuts the connect and I/O waits from 15 s to 10 s. The
  // transfer deadline keeps its five-minute default.
  HttpSource source() const {
    HttpSource s;
    s.topology_url = server.url("/topology");
    s.schema_url = server.url("/schema");
    s.limits.connect_timeout = std::chrono::seconds(10);
    s.limits.io_timeout = std::chrono::seconds(10);
    return s;
  }
};

TEST_F(WmTopologyHttp, StatusesDecideTheOutcome) {
  const std::string body = R"({"workloads":[{"id":"a"}],"version":"v2"})";
  struct Case {
    int status;
    std::string result;  // "topology", "not modified" or the error's beginning
  };
  const std::string url = server.url("/topology");
  // A 204 is not taken as no change: its empty body fails to parse, and only 304 gives nullopt.
  // 401 and 403 get a re-login hint with no endpoint prefix. Any other status, a redirect
  // included, is reported as the endpoint returning it.
  const Case cases[] = {
      {200, "topology"},
      {204, "failed to parse topology JSON"},
      {304, "not modified"},
      {401,
       url + " returned HTTP 401 \xE2\x80\x94 session expired or invalid. Run `quorvel login` to re-authenticate."},
      {403,
       url + " returned HTTP 403 \xE2\x80\x94 session expired or invalid. Run `quorvel login` to re-authenticate."},
      {302, "topology endpoint " + url + " returned HTTP 302"},
      {404, "topology endpoint " + url + " returned HTTP 404"},
      {500, "topology endpoint " + url + " returned HTTP 500"},
  };
  for (const Case& c : cases) {
    server.route("/topology", {{"status", c.status},
                               {"content_type", "application/json"},
                               {"body", c.status == 204 || c.status == 304 ? "" : body}});
    auto r = wm_topology::fetch_topology_http(source(), "");
    if (c.result == "topology") {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, "v2");
    } else if (c.result == "not modified") {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      EXPECT_TRUE(r.error().chain().starts_with(c.result)) << r.error().chain();
    }
  }
}

TEST_F(WmTopologyHttp, SchemaStatusesIncludingNotModifiedAreErrors) {
  const std::string url = server.url("/schema");
  // The +json suffix lets application/schema+json through.
  server.route("/schema",
               {{"status", 200}, {"content_type", "application/schema+json"}, {"body", R"({"version":"1.0"})"}});
  auto ok = wm_topology::fetch_schema_http(source());
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->value_or(""), R"({"version":"1.0"})");
  // Unlike the topology, a schema answered with 304 is an error, as is any other non-2xx status;
  // 401 gets the same re-login hint.
  for (const auto& [status, message] :
       std::vector<std::pair<int, std::string>>{{304, "schema endpoint " + url + " returned HTTP 304"},
                                                {500, "schema endpoint " + url + " returned HTTP 500"},
                                                {401, url + " returned HTTP 401 \xE2\x80\x94 session expired or "
                                                            "invalid. Run `quorvel login` to re-authenticate."}}) {
    server.route("/schema", {{"status", status}, {"content_type", "application/json"}, {"body", ""}});
    auto r = wm_topology::fetch_schema_http(source());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), message);
  }
  HttpSource without = source();
  without.schema_url.reset();
  // Comparing the request count before and after shows that no schema URL means no request at all.
  const size_t before = server.requests().size();
  auto none = wm_topology::fetch_schema_http(without);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.requests().size(), before) << "no schema URL, no request";
}

TEST_F(WmTopologyHttp, ContentTypeIsCheckedOnTheWire) {
  // A null type makes the route send no Content-Type, which is then judged as text/plain and
  // refused. A route with no status answers with success, as the passing row shows.
  for (const auto& [type, ok] : std::vector<std::pair<json::Value, bool>>{
           {"application/json; charset=utf-8", true}, {"text/html", false}, {nullptr, false}}) {
    server.route("/topology", {{"content_type", type}, {"body", R"({"workloads":[]})"}});
    auto r = wm_topology::fetch_topology_http(source(), "");
    EXPECT_EQ(r.ok(), ok) << json::dump(type) << (r.ok() ? "" : r.error().chain());
  }
}

TEST_F(WmTopologyHttp, AfterQueryAndAuthorizationHeader) {
  // A 304 keeps every fetch successful, leaving only the request itself to inspect.
  server.route("/topology", {{"status", 304}});
  struct Case {
    std::optional<std::string> token;
    std::string current;
    std::string request_line;
    std::optional<std::string> authorization;
  };
  // The token is trimmed, a trailing newline included, before it goes into the header. A
  // whitespace-only token sends no Authorization header, and an empty current version adds no
  // after parameter.
  const Case cases[] = {
      {std::nullopt, "", "GET /topology HTTP/1.1", std::nullopt},
      {std::string("  secret-token \n"), "2024-01-01T00:00:00Z",
       "GET /topology?after=2024-01-01T00%3A00%3A00Z HTTP/1.1", "Bearer secret-token"},
      {std::string(" \t"), "v 1", "GET /topology?after=v%201 HTTP/1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpSource s = source();
    s.bearer_token = c.token;
    const size_t before = server.requests().size();
    auto r = wm_topology::fetch_topology_http(s, c.current);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()["request_line"], c.request_line);
    EXPECT_EQ(TopologyServer::header(requests.back(), "Authorization"), c.authorization);
  }
}

TEST_F(WmTopologyHttp, TokenIsNeverSentOverPlainHttpToAnotherHost) {
  HttpSource s = source();
  // The .invalid domain never resolves, so the fetch fails. The check is that the error redacts
  // the query and that neither secret appears anywhere in the chain.
  s.topology_url = "http://wm.example.invalid/topology?token=query-secret";
  s.bearer_token = "bearer-secret";
  auto r = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(r.ok());
  const std::string message = r.error().chain();
  EXPECT_TRUE(message.starts_with("HTTP GET http://wm.example.invalid/topology?<redacted> failed: ")) << message;
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST_F(WmTopologyHttp, ProxiesFromTheEnvironmentAreNotUsed) {
  server.route("/topology", {{"content_type", "application/json"}, {"body", R"({"workloads":[{"id":"a"}]})"}});
  // Port 1 on loopback stands as a dead proxy, so the fetch would fail if any of these variables
  // were honoured. Unsetting no_proxy keeps it from exempting 127.0.0.1.
  const std::string dead = "http://127.0.0.1:1";
  testenv::ScopedEnv env({{"http_proxy", dead}, {"HTTP_PROXY", dead}, {"https_proxy", dead}, {"HTTPS_PROXY", dead},
                          {"ALL_PROXY", dead}, {"all_proxy", dead}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  auto r = wm_topology::fetch_topology_http(source(), "");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // Exactly one request reached the scripted server directly.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WmTopologyHttp, RedirectsAreNotFollowed) {
  // A 307 pointing at a route that would answer with a valid topology.
  server.route("/topology", {{"status", 307},
                             {"content_type", "application/json"},
                             {"headers", {{"Location", server.url("/elsewhere")}}},
                             {"body", ""}});
  server.route("/elsewhere", {{"content_type", "application/json"}, {"body", R"({"workloads":[{"id":"a"}]})"}});
  HttpSource s = source();
  s.bearer_token = "redirect-secret";
  auto r = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "topology endpoint " + server.url("/topology") + " returned HTTP 307");
  const auto requests = server.requests();
  // Only the first request is recorded, so /elsewhere was never asked for.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request_line"], "GET /topology HTTP/1.1");
}

TEST_F(WmTopologyHttp, BodiesAreCappedAtExactlyTheCap) {
  const std::string url = server.url("/topology");
  // A body of exactly cap bytes passes and cap + 1 fails, since at most cap + 1 bytes are kept.
  // With cap 100, a 10000-byte body is reported as having read at least 101. The last two rows
  // send full 64 MiB bodies.
  for (const auto& [cap, size, ok] : std::vector<std::tuple<size_t, size_t, bool>>{
           {100, 100, true},
           {100, 101, false},
           {100, 10000, false},
           {wm_topology::kTopologyCap, wm_topology::kTopologyCap, true},
           {wm_topology::kTopologyCap, wm_topology::kTopologyCap + 1, false}}) {
    server.route("/topology", {{"content_type", "application/json"}, {"body_size", size}});
    HttpSource s = source();
    s.limits.topology_cap = cap;
    auto r = wm_topology::fetch_topology_http(s, "");
    if (ok) {
      EXPECT_TRUE(r.ok()) << size << ": " << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error().chain(), "topology response from " + url + " exceeded " + std::to_string(cap) +
                                     "-byte cap (read at least " + std::to_string(cap + 1) +
                                     " bytes); increase the cap or check the backend for a runaway response");
  }
  server.route("/schema", {{"content_type", "application/json"}, {"body_size", 65}});
  HttpSource s = source();
  s.limits.schema_cap = 64;
  auto schema = wm_topology::fetch_schema_http(s);
  ASSERT_FALSE(schema.ok());
  EXPECT_TRUE(schema.error().chain().starts_with("schema response from " + server.url("/schema") +
                                                 " exceeded 64-byte cap (read at least 65 bytes)"));
  // 16 MiB, written out as 16 × 1024 × 1024.
  EXPECT_EQ(wm_topology::kSchemaCap, 16u * 1024 * 1024);
}

TEST_F(WmTopologyHttp, SilentServersTimeOut) {
  const std::string url = server.url("/topology");
  HttpSource s = source();
  // Only the per-read wait is shortened, to 300 ms.
  s.limits.io_timeout = std::chrono::milliseconds(300);
  server.route("/topology", {{"content_type", "application/json"}, {"stall", "before_headers"}});
  auto before_headers = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(before_headers.ok());
  // A stall before the headers leaves no response, so the GET itself fails.
  EXPECT_TRUE(before_headers.error().chain().starts_with("HTTP GET " + url + " failed: timed out"))
      << before_headers.error().chain();

  server.route("/topology", {{"content_type", "application/json"}, {"body_size", 1000}, {"stall", "after_headers"}});
  auto mid_body = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(mid_body.ok());
  // After the headers the response exists, so the timeout surfaces under the body-reading message.
  EXPECT_EQ(mid_body.error().message(), "reading topology body from " + url) << mid_body.error().chain();
  EXPECT_NE(mid_body.error().chain().find("timed out"), std::string::npos) << mid_body.error().chain();
}

TEST_F(WmTopologyHttp, DrippingServersRunIntoTheTransferDeadline) {
  const std::string url = server.url("/topology");
  // I/O waits stay at 10 s, so only the 300 ms deadline over the whole request can end these
  // fetches.
  HttpSource s = source();  // no read waits long enough to run out
  s.limits.transfer_timeout = std::chrono::milliseconds(300);
  const std::string body = R"({"version":"v","workloads":[{"id":"a","pad":")" + std::string(1000, 'x') + "\"}]}";
  // Before the status line is whole: no response at all.
  server.route("/topology", {{"content_type", "application/json"}, {"body", body}, {"drip", "all"}, {"drip_ms", 25}});
  auto early = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(early.ok());
  // When everything drips, the status line is not complete by the deadline, so the error comes
  // from the GET.
  EXPECT_EQ(early.error().chain(),
            "HTTP GET " + url + " failed: timed out: the transfer did not finish within 300 ms");
  // Mid-body.
  server.route("/topology", {{"content_type", "application/json"}, {"body", body}, {"drip", "body"}, {"drip_ms", 25}});
  auto late = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(late.ok());
  // When only the body drips, the same deadline ends the body read instead.
  EXPECT_EQ(late.error().chain(),
            "reading topology body from " + url + ": timed out: the transfer did not finish within 300 ms");
}

TEST(WmTopologyTls, SelfSignedServerFailsTheFetch) {
  TempDir tmp;
  const std::string cert = (tmp / "cert.pem").string();
  const std::string key = (tmp / "key.pem").string();
  auto made = process::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error().chain());
  // Given the certificate and key, the server speaks TLS.
  TopologyServer server(std::make_pair(cert, key));
  server.route("/topology", {{"content_type", "application/json"}, {"body", R"({"workloads":[{"id":"a"}]})"}});
  HttpSource s;
  s.topology_url = server.url("/topology", "https");
  s.bearer_token = "tls-secret";
  s.limits.connect_timeout = std::chrono::seconds(10);
  s.limits.io_timeout = std::chrono::seconds(10);
  auto r = wm_topology::fetch_topology_http(s, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().chain().starts_with("HTTP GET " + s.topology_url + " failed: ")) << r.error().chain();
  // The handshake fails before any request line arrives, so the bearer token set above is never
  // sent.
  EXPECT_TRUE(server.requests().empty()) << "no request may reach an unverified server";
}

}  // namespace
