/*
 * Tests build_enhanced_index, which turns a graph::CodeGraph into a KgIndex: a sequence of (file
 * id, FileIndex) pairs whose optional lists hold dependencies, dependents, callers, callees, a
 * community and process memberships. The helpers build small graphs from file nodes, top-level
 * definitions tied to their file by a "contains" edge, and typed edges. index_of builds with an
 * empty community map unless given options, and entry finds one file's entry. The expectations fix
 * the key order, which edge records count for a pair of files, the fixed confidences, the list
 * caps, the test-file filter when full is off, and identical output on one thread and on many.
 */
#include "index/enhanced_index.hpp"

#include "graph/confidence.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <random>

namespace enhanced_index {
namespace {

using graph::add_edge;
using graph::add_node;
using graph::type_attrs;
using kg_index::CommunityInfo;
using kg_index::FileIndex;
using kg_index::KgIndex;
using kg_index::serialize_kg_json;

void file(graph::CodeGraph& g, const std::string& id) { add_node(g, id, type_attrs("file")); }

// A top-level definition of its file.
void def(graph::CodeGraph& g, const std::string& id, const char* type = "function") {
  // The "contains" edge from the id's file part makes this a top-level definition of that file;
  // only such definitions speak for the file, as NestedDefinitionsDoNotSpeakForTheFile shows.
  add_node(g, id, type_attrs(type));
  add_edge(g, std::string(graph::file_part(id)), id, type_attrs("contains"));
}

void edge(graph::CodeGraph& g, const std::string& a, const std::string& b, const char* kind) {
  add_edge(g, a, b, type_attrs(kind));
}

IndexOptions no_communities() {
  IndexOptions o;
  // An engaged but empty community map, so no file gets a community and the tests compare the
  // other fields alone.
  o.communities = communities::CommunityMap{};
  return o;
}

KgIndex index_of(const graph::CodeGraph& g, IndexOptions o = no_communities()) {
  auto r = build_enhanced_index(g, o);
  // A failed build is reported with its error chain and yields an empty index, so the test goes on
  // and fails on its own expectations instead of dereferencing an error.
  EXPECT_TRUE(r.ok()) << r.error().chain();
  return r ? *r : KgIndex{};
}

// A linear scan of the index's pairs by key. The pointer points into `index`, so the index must
// outlive it; nullptr means the file has no entry.
const FileIndex* entry(const KgIndex& index, std::string_view key) {
  for (const auto& [k, e] : index) {
    if (k == key) return &e;
  }
  return nullptr;
}

TEST(EnhancedIndex, EmptyAndSilentFiles) {
  graph::CodeGraph g;
  add_node(g, "/", type_attrs("directory"));
  // Neither a directory node nor a file without edges gets an entry.
  EXPECT_TRUE(index_of(g).empty());
  file(g, "lonely.py");
  EXPECT_TRUE(index_of(g).empty());
}

TEST(EnhancedIndex, KeysInByteOrderWithBothDirections) {
  graph::CodeGraph g;
  for (const char* f : {"b.py", "a.py", "a/x.py", "B.py"}) file(g, f);
  def(g, "b.py:g");
  def(g, "a.py:f");
  edge(g, "a.py", "b.py", "imports");
  edge(g, "a.py:f", "b.py:g", "invokes");
  edge(g, "B.py", "a/x.py", "imports");
  const KgIndex index = index_of(g);
  std::vector<std::string> keys;
  for (const auto& [k, e] : index) keys.push_back(k);
  // Keys compare as bytes: 'B' (0x42) sorts before 'a' (0x61), and "a.py" comes before "a/x.py"
  // because '.' (0x2E) is below '/' (0x2F).
  EXPECT_EQ(keys, (std::vector<std::string>{"B.py", "a.py", "a/x.py", "b.py"}));

  const FileIndex* a = entry(index, "a.py");
  ASSERT_TRUE(a && a->dependencies && a->callees);
  // The file node's own edge comes first: b.py once, through the import.
  ASSERT_EQ(a->dependencies->size(), 1u);
  EXPECT_EQ((*a->dependencies)[0].rel, "imports");
  EXPECT_EQ((*a->dependencies)[0].entity, "b.py");
  // Confidences are compared exactly, so they are fixed values: an import gets 0.95.
  EXPECT_EQ((*a->dependencies)[0].confidence, 0.95);
  ASSERT_EQ(a->callees->size(), 1u);
  EXPECT_EQ((*a->callees)[0].symbol, "g");
  EXPECT_EQ((*a->callees)[0].confidence, 0.9);  // a.py imports b.py
  // a.py is only ever a source here, so its dependents and callers stay unset rather than empty.
  EXPECT_FALSE(a->dependents || a->callers);

  const FileIndex* b = entry(index, "b.py");
  ASSERT_TRUE(b && b->dependents && b->callers);
  EXPECT_EQ((*b->dependents)[0].file, "a.py");
  EXPECT_EQ((*b->callers)[0].symbol, "f");
  // The reverse lists name the other side: b.py's dependent is a.py, and its caller is the
  // definition f in a.py.
  EXPECT_EQ((*b->callers)[0].file, "a.py");
}

TEST(EnhancedIndex, FirstQualifyingRecordOfAPairCounts) {
  graph::CodeGraph g;
  file(g, "a.py");
  file(g, "b.py");
  def(g, "a.py:f");
  def(g, "b.py:g");
  edge(g, "a.py:f", "b.py:g", "contains");  // not counted: the next record decides
  edge(g, "a.py:f", "b.py:g", "imports");
  edge(g, "a.py:f", "b.py:g", "invokes");
  edge(g, "a.py:f", "b.py", "native_impl");
  edge(g, "a.py:f", "b.py", "shell_invokes");
  const KgIndex a_index = index_of(g);
  const FileIndex* a = entry(a_index, "a.py");
  ASSERT_TRUE(a && a->dependencies);
  // Of the five records from a.py:f towards b.py, only the import is listed, and only once.
  EXPECT_EQ(a->dependencies->size(), 1u);
  EXPECT_EQ((*a->dependencies)[0].rel, "imports");
  // The later invokes record of the same pair of files adds no callee, so the callee list stays
  // unset.
  EXPECT_FALSE(a->callees);
}

TEST(EnhancedIndex, FixedConfidencesAndSorting) {
  graph::CodeGraph g;
  for (const char* f : {"m.py", "t.py", "d.md", "c.cfg", "x.pyx", "i.py", "k.py"}) file(g, f);
  edge(g, "m.py", "t.py", "tested_by");
  edge(g, "m.py", "d.md", "documents");
  edge(g, "m.py", "c.cfg", "configures");
  edge(g, "m.py", "x.pyx", "cython_impl");
  edge(g, "m.py", "k.py", "invokes");  // no import between them: 0.5
  edge(g, "m.py", "i.py", "imports");
  const KgIndex m_index = index_of(g);
  const FileIndex* m = entry(m_index, "m.py");
  ASSERT_TRUE(m && m->dependencies);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& r : *m->dependencies) got.emplace_back(r.file, r.confidence);
  // The list is sorted by confidence, highest first: imports 0.95, cython_impl 0.85, tested_by
  // 0.75, documents 0.6. The two 0.5 entries keep graph order, so configures comes before the
  // unimported invokes.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"i.py", 0.95}, {"x.pyx", 0.85}, {"t.py", 0.75}, {"d.md", 0.6}, {"c.cfg", 0.5}, {"k.py", 0.5}}));

  IndexOptions plain = no_communities();
  // Without extra kinds only the import and the invokes edge remain; tested_by, documents,
  // configures and cython_impl drop out.
  plain.extra_kinds = false;
  const KgIndex m2_index = index_of(g, plain);
  const FileIndex* m2 = entry(m2_index, "m.py");
  ASSERT_TRUE(m2 && m2->dependencies);
  EXPECT_EQ(m2->dependencies->size(), 2u);
}

TEST(EnhancedIndex, CallConfidenceFollowsImports) {
  // a.py:f calls b.py:g; what else links the two files decides.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> imports;
    double want;
  } cases[] = {
      {"no import", {}, 0.5},
      {"the file imports the definition", {{"a.py", "b.py:g"}}, 0.9},
      {"another node of the file imports it", {{"a.py:h", "b.py:g"}}, 0.9},
      {"the file imports the other file", {{"a.py", "b.py"}}, 0.9},
      {"the file imports something else there", {{"a.py", "b.py:k"}}, 0.9},
      {"a definition imports the other file", {{"a.py:h", "b.py"}}, 0.5},
      {"a third file imports it", {{"c.py", "b.py:g"}}, 0.5},
  };
  // An import from any node of the calling file into the callee lifts the call to 0.9, and so does
  // an import from the calling file node into anything in the callee's file. A definition
  // importing the other file, or a third file importing the callee, leaves it at 0.5.
  for (const auto& c : cases) {
    graph::CodeGraph g;
    for (const char* f : {"a.py", "b.py", "c.py"}) file(g, f);
    for (const char* d : {"a.py:f", "a.py:h", "b.py:g", "b.py:k"}) def(g, d);
    edge(g, "a.py:f", "b.py:g", "invokes");
    for (const auto& [from, to] : c.imports) edge(g, from, to, "imports");
    const KgIndex index = index_of(g);
    const FileIndex* a = entry(index, "a.py");
    ASSERT_TRUE(a && a->callees) << c.name;
    EXPECT_EQ((*a->callees)[0].confidence, c.want) << c.name;
    // edge_confidence on the graph must give the same number as the index does.
    EXPECT_EQ(confidence::edge_confidence(g, "a.py:f", "b.py:g", "invokes"), c.want) << c.name;
  }
}

TEST(EnhancedIndex, ListsKeepTheFirstTwentyInGraphOrder) {
  graph::CodeGraph g;
  file(g, "a.py");
  for (int i = 0; i < 25; ++i) {
    const std::string other = "o" + std::to_string(i) + ".py";
    file(g, other);
    // The last ones have the highest confidence but come too late.
    edge(g, "a.py", other, i >= 20 ? "imports" : "invokes");
  }
  const KgIndex a_index = index_of(g);
  const FileIndex* a = entry(a_index, "a.py");
  ASSERT_TRUE(a && a->dependencies);
  // The cap of twenty is taken in graph order before sorting. o20 to o24 carry imports at 0.95 yet
  // are cut, and o0 leads because all twenty kept are invokes at one confidence.
  ASSERT_EQ(a->dependencies->size(), 20u);
  EXPECT_EQ((*a->dependencies)[0].file, "o0.py");
  EXPECT_EQ((*a->dependencies)[19].file, "o19.py");
  // The same twenty invokes edges from the file node also fill the callee list.
  EXPECT_EQ(a->callees->size(), 20u);
}

TEST(EnhancedIndex, NestedDefinitionsDoNotSpeakForTheFile) {
  graph::CodeGraph g;
  file(g, "a.py");
  file(g, "b.py");
  def(g, "a.py:C", "class");
  add_node(g, "a.py:C.m", type_attrs("function"));
  edge(g, "a.py:C", "a.py:C.m", "contains");
  def(g, "b.py:g");
  edge(g, "a.py:C.m", "b.py:g", "invokes");
  // The call comes from a.py:C.m, which a.py does not contain directly, so a.py gets no entry. The
  // temporary index is only compared with nullptr, so the pointer is never dereferenced.
  EXPECT_EQ(entry(index_of(g), "a.py"), nullptr);
  // Once the top-level class C calls g, the call counts for a.py.
  edge(g, "a.py:C", "b.py:g", "invokes");
  const KgIndex a_index = index_of(g);
  const FileIndex* a = entry(a_index, "a.py");
  ASSERT_TRUE(a && a->callees);
  EXPECT_EQ((*a->callees)[0].symbol, "g");
}

TEST(EnhancedIndex, CommunitiesAndFlows) {
  graph::CodeGraph g;
  file(g, "a.py");
  file(g, "b.py");
  IndexOptions o;
  // gone.py is not in the graph and gets no entry; b.py has neither an edge nor a community, so it
  // gets none either.
  o.communities = communities::CommunityMap{{"a.py", CommunityInfo{2, "Root", 0.0}}, {"gone.py", {}}};
  const KgIndex index = index_of(g, o);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].first, "a.py");
  ASSERT_TRUE(index[0].second.community);
  EXPECT_EQ(index[0].second.community->id, 2u);
  // a.py's entry holds a community and nothing else.
  EXPECT_FALSE(index[0].second.dependents || index[0].second.processes);

  // A file id with a ":" finds its community too (the last one given for
  // a key holds); it is no file part, so no edge is within it.
  file(g, "c:odd.py");
  edge(g, "c:odd.py", "c", "imports");
  o.communities->push_back({"c:odd.py", CommunityInfo{4, "Old", 0.0}});
  o.communities->push_back({"c:odd.py", CommunityInfo{5, "Odd", 0.0}});
  const KgIndex odd_index = index_of(g, o);
  const FileIndex* odd = entry(odd_index, "c:odd.py");
  ASSERT_TRUE(odd && odd->community && odd->dependencies);
  EXPECT_EQ(odd->community->id, 5u);
  EXPECT_EQ((*odd->dependencies)[0].file, "c");
  EXPECT_EQ(odd_index.back().first, "c:odd.py");

  // Seven flows through one file: the first five are kept.
  graph::CodeGraph f;
  file(f, "hub.py");
  for (int i = 0; i < 7; ++i) {
    const std::string s = std::to_string(i);
    // Each main<i> in e<i>.py has no incoming invokes, so it is an entry. Its flow passes main<i>,
    // hub.py:h<i> and z<i>.py:z, which is three files, with hub.py second.
    add_node(f, "e" + s + ".py:main" + s, type_attrs("function"));
    edge(f, "e" + s + ".py:main" + s, "hub.py:h" + s, "invokes");
    edge(f, "hub.py:h" + s, "z" + s + ".py:z", "invokes");
  }
  const KgIndex hub_index = index_of(f);
  const FileIndex* hub = entry(hub_index, "hub.py");
  ASSERT_TRUE(hub && hub->processes);
  // Seven flows pass through hub.py, but its list keeps five, in candidate order. main0 comes
  // first because every entry scores one outgoing call and ties keep node order.
  ASSERT_EQ(hub->processes->size(), 5u);
  EXPECT_EQ((*hub->processes)[0].name, "main0");
  EXPECT_EQ((*hub->processes)[0].step, 2u);
  EXPECT_EQ((*hub->processes)[0].total_steps, 3u);
}

TEST(EnhancedIndex, WithoutFullTestFilesAreLeftOut) {
  graph::CodeGraph g;
  file(g, "src/a.py");
  file(g, "src/b.py");
  file(g, "tests/test_a.py");
  for (int i = 0; i < 12; ++i) {
    file(g, "src/o" + std::to_string(i) + ".py");
    edge(g, "src/a.py", "src/o" + std::to_string(i) + ".py", "imports");
  }
  edge(g, "src/a.py", "src/b.py", "imports");
  edge(g, "src/a.py", "tests/test_a.py", "tested_by");
  edge(g, "tests/test_a.py", "src/a.py", "imports");
  IndexOptions o = no_communities();
  o.full = false;
  const KgIndex index = index_of(g, o);
  EXPECT_EQ(entry(index, "tests/test_a.py"), nullptr);
  const FileIndex* a = entry(index, "src/a.py");
  ASSERT_TRUE(a && a->dependencies);
  // With full off the lists are shorter: thirteen imports give ten dependencies.
  EXPECT_EQ(a->dependencies->size(), 10u);
  // The only dependent of src/a.py is the test file, which is left out, so dependents stay unset.
  EXPECT_FALSE(a->dependents);
  // With the default options the test file keeps its entry.
  EXPECT_NE(entry(index_of(g), "tests/test_a.py"), nullptr);
}

TEST(EnhancedIndex, TestLikePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"tests/test_x.py", true}, {"pkg/testing/util.py", true}, {"pkg/my_tests.py", true},
      {"Test_Api.py", true},     {"conftest.py", false},         {"latest/x.py", false},
      {"attest.py", false},      {"test.py", true},              {"a b/testx:f", true},
      {"pkg/x.py:test_it", false}, {"TEST", true},               {"tes", false},
  };
  // Upper-case forms count ("TEST", "Test_Api.py"), and so does "a b/testx:f". "pkg/x.py:test_it",
  // "attest.py", "latest/x.py" and "conftest.py" do not; the flow detector's pattern, unlike this
  // one, treats conftest.py as a test file.
  for (const auto& [path, want] : cases) EXPECT_EQ(is_test_like_path(path), want) << path;
}

TEST(EnhancedIndex, SameBytesOnOneThreadAndMany) {
  // Many files calling and importing one another, some of them test files.
  graph::CodeGraph g;
  // A fixed seed makes the graph the same on every run. Every seventh file lives under tests/, so
  // the runs with full on and off differ.
  std::mt19937 random(11);
  const auto name = [&](uint32_t f) { return (f % 7 == 0 ? "tests/t" : "pkg/m") + std::to_string(f) + ".py"; };
  for (uint32_t f = 0; f < 400; ++f) {
    file(g, name(f));
    for (int d = 0; d < 20; ++d) def(g, name(f) + ":f" + std::to_string(d));
  }
  for (int e = 0; e < 20000; ++e) {
    const uint32_t a = random() % 400;
    const uint32_t b = random() % 400;
    const char* kinds[] = {"invokes", "imports", "inherits", "tested_by"};
    const char* kind = kinds[random() % 4];
    edge(g, name(a) + ":f" + std::to_string(random() % 20), name(b) + ":f" + std::to_string(random() % 20), kind);
    // One edge in five also adds a file-level import between the two files.
    if (random() % 5 == 0) edge(g, name(a), name(b), "imports");
  }
  for (const bool full : {true, false}) {
    IndexOptions o = no_communities();
    o.full = full;
    std::string one;
    {
      // The limit holds only inside this block, so the first build runs on one thread and the
      // second with default parallelism.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      one = serialize_kg_json(index_of(g, o));
    }
    EXPECT_EQ(serialize_kg_json(index_of(g, o)), one);
    // This guards against the two outputs being equal only because both are empty.
    EXPECT_GT(one.size(), 1000u);
  }
}

}  // namespace
}  // namespace enhanced_index
