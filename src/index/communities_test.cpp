/*
 * Exercises community detection end to end: file_graph_of folds a code graph into weighted file
 * pairs, leiden_request turns those pairs into the JSON sent to leiden_helper, and
 * parse_leiden_output reads the helper's reply. communities_from_partition then turns a membership
 * vector into labelled communities with a cohesion score. Tests that need a helper point
 * QUORVEL_LEIDEN_BIN at a shell script through a ScopedEnv, so each case decides what the "helper"
 * reads, prints and returns. The reply-cache test depends on the order of its calls, because its
 * run counter only grows. The LeidenHelper tests run the real helper binary instead.
 */
#include "index/communities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <random>

#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace communities {
namespace {

namespace fs = std::filesystem;
using graph::add_edge;
using support::Result;
using graph::type_attrs;

// A shell script standing in for leiden_helper.
std::string fake_helper(const testenv::TempDir& dir, const std::string& body) {
  // Every call writes the same file name, so a later call rewrites the script in place; the cache
  // test relies on this to present another helper file at the same path.
  const auto path = dir / "fake_helper";
  testenv::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Cross-file records here are the two imports from a.py to b.py and the invokes from b.py:f to
// a.py:A, so the pair gets weight 3 whatever the edge direction; the contains edges add nothing.
graph::CodeGraph pair_graph() {
  graph::CodeGraph g;
  add_edge(g, "a.py", "b.py", type_attrs("imports"));
  // The repeated call adds a second record between the same nodes, and each record counts, which
  // the weight of 3 needs.
  add_edge(g, "a.py", "b.py", type_attrs("imports"));
  add_edge(g, "a.py", "a.py:A", type_attrs("contains"));
  add_edge(g, "b.py:f", "a.py:A", type_attrs("invokes"));
  add_edge(g, "b.py", "b.py:f", type_attrs("contains"));
  return g;
}

// Empty params give resolution 1.0 and seed 42, as the expected text shows; the resolution is
// always printed with a decimal point.
TEST(Communities, RequestCountsRecordsBetweenFiles) {
  EXPECT_EQ(file_graph_of(pair_graph()).leiden_request({}),
            R"({"n_vertices":2,"edges":[[0,1]],"weights":[3],"resolution":1.0,"seed":42})");

  // Pairs met as (b, c) then (a, c): vertices b, c, a.
  graph::CodeGraph g;
  add_edge(g, "c.py", "b.py", type_attrs("imports"));
  add_edge(g, "a.py:f", "c.py:g", type_attrs("invokes"));
  // The pair (c.py, a.py) collects this record and the invokes above, giving the weight 2 in
  // [1,2].
  add_edge(g, "a.py:f", "c.py:g", graph::Attrs::object());  // a record without type counts too
  const FileGraph files = file_graph_of(g);
  ASSERT_EQ(files.vertex_count(), 3u);
  EXPECT_EQ(files.vertex(0), "b.py");
  EXPECT_EQ(files.vertex(2), "a.py");
  // The {2.5, 7} params appear verbatim as resolution and seed.
  EXPECT_EQ(files.leiden_request({2.5, 7}),
            R"({"n_vertices":3,"edges":[[0,1],[1,2]],"weights":[1,2],"resolution":2.5,"seed":7})");
}

TEST(Communities, LargeGraphCountsPairsInTheOrderANodeWalkMeetsThem) {
  // Enough nodes for the count to be split in blocks; pairs recur across them.
  graph::CodeGraph g;
  // A fixed seed builds the same 30000-edge graph on every run.
  std::mt19937 random(7);
  for (int i = 0; i < 30000; ++i) {
    // Each source name is unique (its suffix is i), while targets come from 300 files times 5000
    // names, so target nodes and file pairs recur.
    const std::string a = "m" + std::to_string(random() % 300) + ".py:f" + std::to_string(i);
    const std::string b = "m" + std::to_string(random() % 300) + ".py:g" + std::to_string(random() % 5000);
    // About one edge in four is contains and adds no weight; one in three also gets an imports
    // record on the same node pair.
    add_edge(g, a, b, type_attrs(random() % 4 == 0 ? "contains" : "invokes"));
    if (random() % 3 == 0) add_edge(g, a, b, type_attrs("imports"));
  }
  FileGraph expected;
  for (const graph::NodeRef n : g.nodes()) {
    for (const graph::Neighbor to : g.succ(n)) {
      uint64_t records = 0;
      // A neighbour whose records are all contains sums to 0 and is skipped below.
      for (size_t i = 0; i < to.edges.size(); ++i) records += to.edges.kind(i) != graph::EdgeKind::Contains;
      const std::string_view a = graph::file_part(g.id(n));
      const std::string_view b = graph::file_part(g.id(to.node));
      // Pairs inside one file are dropped, matching the rule that only edges between files count.
      if (records > 0 && a != b) expected.count_pair(a, b, records);
    }
  }
  const FileGraph files = file_graph_of(g);
  ASSERT_EQ(files.vertex_count(), expected.vertex_count());
  for (uint32_t v = 0; v < files.vertex_count(); ++v) EXPECT_EQ(files.vertex(v), expected.vertex(v));
  EXPECT_EQ(files.leiden_request({}), expected.leiden_request({}));
  // Counting more into a merged graph goes on as in one counted pair by pair.
  FileGraph more = file_graph_of(g);
  // The pair is given in reverse order to `more` and forward to `expected`; the equal requests
  // show that argument order does not change the pair, and that a counted graph keeps counting
  // like one built pair by pair.
  more.count_pair(expected.vertex(1), expected.vertex(0), 5);
  expected.count_pair(expected.vertex(0), expected.vertex(1), 5);
  EXPECT_EQ(more.leiden_request({}), expected.leiden_request({}));
}

// No edge joins two different files, so the result must be empty without starting the helper; the
// nonexistent binary path would make any attempt to start it fail.
TEST(Communities, NoHelperNeededWithoutCrossFileEdges) {
  testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", "/nonexistent/leiden_helper");
  graph::CodeGraph g;
  add_edge(g, "/", "a.py", type_attrs("contains"));
  add_edge(g, "/", "b.py", type_attrs("contains"));
  add_edge(g, "a.py:f", "a.py:g", type_attrs("invokes"));
  auto r = detect_communities(g, {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->empty());
}

TEST(Communities, DisplayNames) {
  // The expectations show that "_" and "-" split words and disappear, while "." is kept; a word is
  // lower-cased and then capitalised, and a digit ends a word ("API2server" gives "Api2Server").
  // Empty input stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"graph_index", "GraphIndex"}, {"my-API2server", "MyApi2Server"}, {"__init__", "Init"},
      {"src", "Src"},                {"x.py", "X.Py"},                  {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(display_name(in), want) << in;
}

TEST(Communities, Labels) {
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{"src/a/x.py", "src/a/y.py", "src/b/z.py"}, "SrcA"},
      {{"tests/unit/t1.py", "tests/unit/t2.py"}, "TestsUnit"},
      {{"conftest.py", "setup.py"}, "Root"},
      {{"docs/a.py", "pkg/x.py"}, "Pkg"},                     // excluded words lose to any other
      {{"a/x.py", "b/y.py"}, "A"},                            // equal counts: first counted wins
      {{"pkg/tests/t.py", "pkg/core/c.py"}, "PkgCore"},       // excluded second component skipped
      {{"DOCS/x.py", "DOCS/y.py", "lib.py"}, "Docs"},         // excluded (case-insensitively), then overall
  };
  for (const auto& [members, want] : cases) EXPECT_EQ(community_label(members), want) << want;
}

// count_pair is used with its default weight; vertices are numbered in the order their names first
// appear across the pairs.
FileGraph graph_of_pairs(const std::vector<std::pair<const char*, const char*>>& pairs) {
  FileGraph g;
  for (const auto& [a, b] : pairs) g.count_pair(a, b);
  return g;
}

TEST(Communities, PartitionOrderLabelsAndCohesion) {
  // Vertices: x/a.py, x/b.py, y/c.py; membership [7, 2, 7].
  const FileGraph g = graph_of_pairs({{"x/a.py", "x/b.py"}, {"x/b.py", "y/c.py"}});
  // Entries come ordered by community id (2 before 7), with members in vertex order inside a
  // community; a community with one member has cohesion 0.
  const CommunityMap m = communities_from_partition(g, {7, 2, 7});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "x/b.py");
  EXPECT_EQ(m[0].second.id, 2u);
  EXPECT_EQ(m[0].second.cohesion, 0.0);
  EXPECT_EQ(m[1].first, "x/a.py");
  EXPECT_EQ(m[2].first, "y/c.py");
  EXPECT_EQ(m[1].second.id, 7u);
  EXPECT_EQ(m[1].second.cohesion, 0.0);  // a and c are not neighbours

  // Three members with two neighbouring pairs: 0.67.
  const FileGraph chain = graph_of_pairs({{"p/a.py", "p/b.py"}, {"p/b.py", "p/c.py"}});
  // The members form 3 possible pairs and 2 of them are neighbours; 2/3 rounded to two places
  // gives 0.67.
  EXPECT_EQ(communities_from_partition(chain, {0, 0, 0})[0].second.cohesion, 0.67);

  // A membership shorter than the vertex list leaves the rest out.
  EXPECT_EQ(communities_from_partition(chain, {0}).size(), 1u);
}

TEST(Communities, DuplicateLabelsGetTheSmallestMembersName) {
  const FileGraph g = graph_of_pairs({{"src/a/__init__.py", "src/a/x.py"},
                                      {"src/a/util.py", "src/a/y.py"},
                                      {"src/a/x.py", "src/a/util.py"},
                                      {"__init__.py", "other/q.py"}});
  // Vertices: src/a/__init__.py, src/a/x.py, src/a/util.py, src/a/y.py, __init__.py, other/q.py
  const CommunityMap m = communities_from_partition(g, {0, 0, 1, 1, 2, 3});
  std::map<std::string, std::string> label;
  for (const auto& [file, info] : m) label[file] = info.label;
  EXPECT_EQ(label["src/a/x.py"], "SrcAA");
  EXPECT_EQ(label["src/a/y.py"], "SrcAUtil");
  EXPECT_EQ(label["__init__.py"], "Root");
  EXPECT_EQ(label["other/q.py"], "Other");
}

// The object form accepts extra fields, a trailing newline and an integer modularity; the array
// form is [membership, modularity, n_clusters]. Membership values must fit in uint32, so
// 4294967296 (2^32) and -1 are refused.
TEST(Communities, ReplyParsing) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"membership":[1,0],"modularity":0.25,"n_clusters":2})", nullptr},
      {R"({"membership":[1,0],"modularity":1,"n_clusters":2,"extra":[true]})" "\n", nullptr},
      {R"([[1,0],0.5,2])", nullptr},
      {R"({"membership":[1,0],"modularity":0.25})", "parse leiden_helper output: missing field `n_clusters`"},
      {R"([[1,0],0.5])", "parse leiden_helper output: invalid length 2, expected struct LeidenOutput with 3 elements"},
      {R"(5)", "parse leiden_helper output: invalid type: integer, expected struct LeidenOutput"},
      {R"({"membership":[1],"membership":[2],"modularity":0,"n_clusters":1})",
       "parse leiden_helper output: duplicate field `membership` at line 1 column 30"},
      {R"({"membership":[4294967296],"modularity":0,"n_clusters":1})", "parse leiden_helper output: invalid value"},
      {R"({"membership":[-1],"modularity":0,"n_clusters":1})", "parse leiden_helper output: invalid value"},
      {R"({"membership":[1],"modularity":null,"n_clusters":1})", "parse leiden_helper output: invalid type: null"},
      {R"({"membership":[1],"modularity":0,"n_clusters":1} x)", "parse leiden_helper output: trailing characters"},
      {"", "parse leiden_helper output: EOF"},
  };
  for (const Case& c : cases) {
    auto r = parse_leiden_output(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // rfind(text, 0) == 0 checks only that the error chain begins with the expected text, so
      // more context may follow it.
      EXPECT_EQ(r.error().chain().rfind(c.error, 0), 0u) << r.error().chain();
    }
  }
  // The array form keeps the membership values as given, in order.
  auto array_form = parse_leiden_output(R"([[3,1],0.5,2])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->membership, (std::vector<uint32_t>{3, 1}));
}

TEST(Communities, HelperFailuresFailTheDetection) {
  testenv::TempDir dir;
  const graph::CodeGraph g = pair_graph();
  struct Case {
    std::string script;
    std::string chain;
  };
  const Case cases[] = {
      {"cat >/dev/null; echo boom >&2; exit 3", "leiden_helper exited with code 3: boom\n"},
      {"cat >/dev/null; kill -9 $$", "leiden_helper exited with code none (signal 9): "},
      {"cat >/dev/null; echo '{\"membership\":[0,0]}'", "parse leiden_helper output: missing field `modularity`"},
      {"cat >/dev/null; echo '{\"membership\":[0,0,0],\"modularity\":0,\"n_clusters\":1}'",
       "parse leiden_helper output: membership has 3 entries for 2 vertices"},
  };
  for (const Case& c : cases) {
    // A new ScopedEnv is set up in every iteration and the script file is rewritten each time.
    testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", fake_helper(dir, c.script));
    auto r = detect_communities(g, {});
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error().chain().rfind(c.chain, 0), 0u) << r.error().chain();
  }

  // A directory path fails while the helper is being located, before any run, with this exact
  // message.
  testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", dir.path().string());
  auto not_file = detect_communities(g, {});
  ASSERT_FALSE(not_file.ok());
  EXPECT_EQ(not_file.error().chain(),
            "locating leiden_helper: QUORVEL_LEIDEN_BIN=" + dir.path().string() + " is not a regular file");
}

TEST(Communities, HelperThatReadsNothingBreaksThePipe) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
  testenv::TempDir dir;
  // The script closes its stdin at once and replies only later, so writing the request hits a pipe
  // with no reader; the failure must win over the valid reply that follows.
  testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", fake_helper(dir, "exec 0<&-; sleep 0.2; echo '[[0,0],0,1]'"));
  FileGraph big;
  // 20000 pairs make a request of many kilobytes, so writing is still going on when the helper has
  // already closed its input.
  for (int i = 0; i < 20000; ++i) big.count_pair("f" + std::to_string(i) + ".py", "hub.py");
  auto r = partition_files(big, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "Broken pipe (os error 32)");
}

TEST(Communities, FakeHelperReplyBecomesTheCommunities) {
  testenv::TempDir dir;
  // The script saves the request it receives as "$0.request" beside itself and puts both files in
  // community 5.
  testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", fake_helper(dir, "cat > \"$0.request\"; echo '[[5,5],0.1,1]'"));
  auto r = detect_communities(pair_graph(), {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, "a.py");
  EXPECT_EQ((*r)[0].second.id, 5u);
  EXPECT_EQ((*r)[0].second.label, "Root");
  // Both files are at the top level, giving Root; the only possible pair is a neighbouring one, so
  // cohesion is 1.0.
  EXPECT_EQ((*r)[0].second.cohesion, 1.0);
  EXPECT_EQ(testenv::read_file(dir / "fake_helper.request"),
            R"({"n_vertices":2,"edges":[[0,1]],"weights":[3],"resolution":1.0,"seed":42})");
}

// The helper's reply is kept beside the index: the same request for the
// same helper gets it without a run; another request, another helper file,
// or a kept file that is damaged or not one runs the helper again; a
// failed run keeps nothing.
TEST(Communities, KeptReplyServesOnlyTheSameRequestAndHelper) {
  testenv::TempDir dir;
  // Every helper run appends one line to this file, and run_count counts those lines.
  const auto runs = dir / "runs";
  const auto script = [&](const std::string& reply) {
    return "cat >/dev/null; echo run >> '" + runs.string() + "'; echo '" + reply + "'";
  };
  const auto run_count = [&] {
    const std::string text = fs::exists(runs) ? testenv::read_file(runs) : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };
  const fs::path cache = dir / "idx" / "kg.leiden";
  fs::create_directories(cache.parent_path());
  FileGraph two;
  two.count_pair("a.py", "b.py");
  FileGraph three = two;
  three.count_pair("b.py", "c.py");
  const auto ids = [](const Result<CommunityMap>& r) {
    std::string out;
    for (const auto& [file, info] : *r) out += file + "=" + std::to_string(info.id) + " ";
    return out;
  };

  testenv::ScopedEnv bin("QUORVEL_LEIDEN_BIN", fake_helper(dir, script("[[5,6],0.1,2]")));
  EXPECT_EQ(ids(partition_files(two, {}, cache)), "a.py=5 b.py=6 ");
  EXPECT_EQ(ids(partition_files(two, {}, cache)), "a.py=5 b.py=6 ");
  EXPECT_EQ(run_count(), 1);
  // The reply still has two entries for three vertices; as with a short membership, c.py is left
  // out. The changed request causes the second run.
  EXPECT_EQ(ids(partition_files(three, {}, cache)), "a.py=5 b.py=6 ");  // a third file gets no cluster
  EXPECT_EQ(run_count(), 2);
  EXPECT_EQ(ids(partition_files(three, {}, cache)), "a.py=5 b.py=6 ");
  EXPECT_EQ(run_count(), 2);
  // An empty path turns caching off; the kept file still holds the reply for `three`.
  EXPECT_EQ(ids(partition_files(three, {}, {})), "a.py=5 b.py=6 ");  // no cache: always a run
  EXPECT_EQ(run_count(), 3);

  // Damaged kept files: cut short, a changed byte, or no such file at all.
  const std::string kept = testenv::read_file(cache);
  std::string flipped = kept;
  // Changes one byte near the end of the kept file to a different digit.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == '5' ? '7' : '5';
  // Each damaged form costs one run, and the cache is rewritten byte for byte as before, because
  // the same request and helper give the same reply.
  for (const std::string& damaged : {kept.substr(0, kept.size() - 1), flipped, std::string("garbage")}) {
    testenv::write_file(cache, damaged);
    const auto before = run_count();
    EXPECT_EQ(ids(partition_files(three, {}, cache)), "a.py=5 b.py=6 ");
    EXPECT_EQ(run_count(), before + 1);
    EXPECT_EQ(testenv::read_file(cache), kept);
  }

  // Another helper (its file rewritten) is run, and what it says is kept.
  testenv::ScopedEnv other("QUORVEL_LEIDEN_BIN", fake_helper(dir, script("[[1,1,2],0.1,2]") + " # another"));
  EXPECT_EQ(ids(partition_files(three, {}, cache)), "a.py=1 b.py=1 c.py=2 ");
  EXPECT_EQ(ids(partition_files(three, {}, cache)), "a.py=1 b.py=1 c.py=2 ");
  EXPECT_EQ(run_count(), 7);

  // A failing run fails and leaves the kept reply alone.
  const std::string good = testenv::read_file(cache);
  // A new request against a helper that exits 3 fails, and the cache keeps the last good reply.
  testenv::ScopedEnv failing("QUORVEL_LEIDEN_BIN", fake_helper(dir, "cat >/dev/null; exit 3"));
  FileGraph four = three;
  four.count_pair("c.py", "d.py");
  EXPECT_FALSE(partition_files(four, {}, cache).ok());
  EXPECT_EQ(testenv::read_file(cache), good);
}

// ---- leiden_helper itself ----

process::Outcome run_helper(const std::string& input) {
  process::RunOptions options;
  options.input = input;
  auto r = process::run({QUORVEL_LEIDEN_HELPER}, options);
  EXPECT_TRUE(r.ok());
  return r ? *r : process::Outcome{};
}

std::string random_request(uint64_t seed) {
  // The graph comes from a fixed generator seed of 1234, so `seed` changes only the seed field of
  // the request.
  std::mt19937_64 rng(1234);
  FileGraph g;
  // Four dense groups of 25 files with a few links between the groups.
  for (int i = 0; i < 600; ++i) {
    const int group = static_cast<int>(rng() % 4);
    const int a = group * 25 + static_cast<int>(rng() % 25);
    // About one edge in ten goes to a randomly chosen group, which may still be its own.
    const int b = (rng() % 10 == 0 ? static_cast<int>(rng() % 4) : group) * 25 + static_cast<int>(rng() % 25);
    if (a != b) g.count_pair("f" + std::to_string(a), "f" + std::to_string(b));
  }
  return g.leiden_request({1.0, seed});
}

TEST(LeidenHelper, SameRequestSameReply) {
  const auto first = run_helper(random_request(42));
  ASSERT_TRUE(first.success()) << first.err;
  // Four runs with the same request must print the same bytes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_helper(random_request(42)).out, first.out);
  auto parsed = parse_leiden_output(first.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
  EXPECT_EQ(parsed->membership.size(), 100u);
  EXPECT_GE(parsed->n_clusters, 3u);
  EXPECT_GT(parsed->modularity, 0.4);
}

TEST(LeidenHelper, SmallRequests) {
  const auto two = run_helper(R"({"n_vertices":2,"edges":[[0,1]],"weights":[3],"resolution":1.0,"seed":42})");
  ASSERT_TRUE(two.success()) << two.err;
  // Two joined vertices form one cluster with modularity 0.0; with no edges, each vertex is its
  // own cluster.
  EXPECT_EQ(two.out, R"({"membership":[0,0],"modularity":0.0,"n_clusters":1})");
  const auto lonely = run_helper(R"({"n_vertices":3,"edges":[],"weights":[],"resolution":1.0,"seed":1})");
  ASSERT_TRUE(lonely.success()) << lonely.err;
  EXPECT_EQ(lonely.out, R"({"membership":[0,1,2],"modularity":0.0,"n_clusters":3})");
}

TEST(LeidenHelper, BadInputIsRefused) {
  // Cases are: empty input, the wrong shape, vertex 2 among 2 vertices, a weights count that
  // differs from the edges count, a negative weight, zero resolution, a missing seed, a negative
  // vertex count, and a three-entry edge.
  const char* cases[] = {
      "",
      "[]",
      R"({"n_vertices":2,"edges":[[0,2]],"weights":[1],"resolution":1.0,"seed":42})",
      R"({"n_vertices":2,"edges":[[0,1]],"weights":[],"resolution":1.0,"seed":42})",
      R"({"n_vertices":2,"edges":[[0,1]],"weights":[-1],"resolution":1.0,"seed":42})",
      R"({"n_vertices":2,"edges":[[0,1]],"weights":[1],"resolution":0,"seed":42})",
      R"({"n_vertices":2,"edges":[[0,1]],"weights":[1],"resolution":1.0})",
      R"({"n_vertices":-2,"edges":[],"weights":[],"resolution":1.0,"seed":42})",
      R"({"n_vertices":2,"edges":[[0,1,1]],"weights":[1],"resolution":1.0,"seed":42})",
  };
  for (const char* input : cases) {
    const auto r = run_helper(input);
    // `exited` requires a normal exit, not death by a signal, and the code must be nonzero.
    EXPECT_TRUE(r.exited && r.code != 0) << input;
    EXPECT_TRUE(r.out.empty()) << input;
    EXPECT_EQ(r.err.rfind("leiden_helper: ", 0), 0u) << input << ": " << r.err;
  }
}

TEST(LeidenHelper, FoundBesideTheProgram) {
  ::unsetenv("QUORVEL_LEIDEN_BIN");
  auto found = locate_leiden_helper();
  ASSERT_TRUE(found.ok()) << found.error().chain();
  EXPECT_EQ(found->filename(), "leiden_helper");
}

}  // namespace
}  // namespace communities
