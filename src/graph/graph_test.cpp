#include "graph/graph.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/files.hpp"
#include "testenv/test_env.hpp"

namespace graph {
namespace {

// The whole observable state: nodes in order with attributes, then each
// node's successors and predecessors in order with their edge lists.
std::string describe(const CodeGraph& g) {
  std::string out;
  for (const NodeRef n : g.nodes()) {
    out += std::string(g.id(n)) + " " + json::dump(g.attrs(n)) + "\n";
    for (const Neighbor nb : g.succ(n)) {
      out += "  -> " + std::string(g.id(nb.node));
      for (const Attrs& a : nb.edges) out += " " + json::dump(a);
      out += "\n";
    }
    for (const Neighbor nb : g.pred(n)) {
      out += "  <- " + std::string(g.id(nb.node));
      for (const Attrs& a : nb.edges) out += " " + json::dump(a);
      out += "\n";
    }
  }
  return out;
}

std::vector<std::string> ids(const CodeGraph& g) {
  std::vector<std::string> out;
  for (const NodeRef n : g.nodes()) out.emplace_back(g.id(n));
  return out;
}

std::vector<std::string> targets(const CodeGraph& g, std::string_view id) {
  std::vector<std::string> out;
  for (const Neighbor nb : g.succ(*g.find(id))) out.emplace_back(g.id(nb.node));
  return out;
}

std::vector<std::string> sources(const CodeGraph& g, std::string_view id) {
  std::vector<std::string> out;
  for (const Neighbor nb : g.pred(*g.find(id))) out.emplace_back(g.id(nb.node));
  return out;
}

Attrs import_attrs(std::optional<std::string> alias) {
  Attrs a = type_attrs("imports");
  a["alias"] = alias ? Attrs(*alias) : Attrs(nullptr);
  return a;
}

TEST(CodeGraph, AddEdgeCreatesMissingEndpointsSourceFirst) {
  CodeGraph g;
  add_edge(g, "b.py", "a.py", type_attrs("imports"));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"b.py", "a.py"}));
  EXPECT_EQ(g.attrs(*g.find("a.py")), Attrs::object());
  EXPECT_EQ(g.type(*g.find("a.py")), NodeType::None);
  EXPECT_TRUE(g.pred(*g.find("b.py")).empty());
  EXPECT_TRUE(g.succ(*g.find("a.py")).empty());
  EXPECT_EQ(serialize_graph(g),
            R"({"v":1,"nodes":[["b.py",{}],["a.py",{}]],"edges":[["b.py","a.py",{"type":"imports"}]]})");
}

TEST(CodeGraph, ParallelEdgesAccumulateInBothDirections) {
  CodeGraph g;
  add_edge(g, "a", "b", type_attrs("invokes"));
  add_edge(g, "a", "b", type_attrs("imports"));
  add_edge(g, "a", "a", type_attrs("invokes"));
  const EdgeList e = g.edges(*g.find("a"), *g.find("b"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e.kind(0), EdgeKind::Invokes);
  EXPECT_EQ(e.kind(1), EdgeKind::Imports);
  const Neighbor back = g.pred(*g.find("b"))[0];
  ASSERT_EQ(back.edges.size(), 2u);
  EXPECT_EQ(back.edges[0], type_attrs("invokes"));
  EXPECT_EQ(back.edges[1], type_attrs("imports"));
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.edges(*g.find("b"), *g.find("a")).size(), 0u);
  EXPECT_EQ(serialize_graph(g),
            R"({"v":1,"nodes":[["a",{}],["b",{}]],"edges":[["a","b",{"type":"invokes"}],)"
            R"(["a","b",{"type":"imports"}],["a","a",{"type":"invokes"}]]})");
}

TEST(CodeGraph, AddNodeMergesAttributesInPlace) {
  CodeGraph g;
  Attrs f = type_attrs("function");
  f["code"] = "def f(): pass";
  f["start_line"] = 3;
  f["end_line"] = 4;
  add_node(g, "a.py:f", f);
  add_edge(g, "a.py", "a.py:f", type_attrs("contains"));
  const std::string edges_before = describe(g).substr(describe(g).find('\n'));
  Attrs update = Attrs::object();
  update["code"] = "def f(): return 1";
  update["extra"] = true;
  add_node(g, "a.py:f", update);
  EXPECT_EQ(json::dump(g.attrs(*g.find("a.py:f"))),
            R"({"type":"function","code":"def f(): return 1","start_line":3,"end_line":4,"extra":true})");
  EXPECT_EQ(describe(g).substr(describe(g).find('\n')), edges_before);
  add_node(g, "a.py:f", type_attrs("class"));
  EXPECT_EQ(g.type(*g.find("a.py:f")), NodeType::Class);
}


// The phase that adds a file's definitions hashes their ids on the workers:
// either way of adding a node must meet the other's.
TEST(CodeGraph, AddNodeWithItsHashWorkedOutBeforeMeetsThePlainOne) {
  CodeGraph g;
  const NodeRef f = g.add_node("a.py:f", CodeGraph::id_hash("a.py:f"), NodeAttrs(NodeType::Function));
  EXPECT_EQ(g.find("a.py:f"), f);
  EXPECT_EQ(g.add_node("a.py:f", NodeAttrs(NodeType::Class)), f);
  const NodeRef c = g.add_node("a.py:C", NodeAttrs(NodeType::Class));
  EXPECT_EQ(g.add_node("a.py:C", CodeGraph::id_hash("a.py:C"), NodeAttrs(NodeType::Function)), c);
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.type(f), NodeType::Class);
  EXPECT_EQ(g.type(c), NodeType::Function);
}
TEST(CodeGraph, RemovalMovesTheLastEntryIntoTheFreedPlace) {
  CodeGraph g;
  for (const char* id : {"A", "B", "C", "D"}) add_node(g, id, type_attrs("file"));
  add_edge(g, "A", "B", type_attrs("imports"));
  add_edge(g, "A", "C", type_attrs("imports"));
  add_edge(g, "A", "D", type_attrs("imports"));
  add_edge(g, "D", "A", type_attrs("imports"));
  add_edge(g, "C", "A", type_attrs("imports"));
  add_edge(g, "B", "A", type_attrs("imports"));
  add_edge(g, "B", "B", type_attrs("invokes"));
  remove_node(g, "B");
  EXPECT_EQ(ids(g), (std::vector<std::string>{"A", "D", "C"}));
  EXPECT_EQ(targets(g, "A"), (std::vector<std::string>{"D", "C"}));
  EXPECT_EQ(sources(g, "A"), (std::vector<std::string>{"D", "C"}));
  EXPECT_EQ(g.edge_count(), 4u);
  EXPECT_FALSE(g.contains("B"));
  // Removing the last node changes no other position.
  remove_node(g, "C");
  EXPECT_EQ(ids(g), (std::vector<std::string>{"A", "D"}));
  // An absent id changes nothing, even when it occurs inside other ids.
  const std::string before = describe(g);
  remove_node(g, "");
  remove_node(g, "A:");
  EXPECT_EQ(describe(g), before);
  // The freed slot serves a new node, which comes last.
  add_edge(g, "E", "A", type_attrs("invokes"));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"A", "D", "E"}));
  EXPECT_EQ(sources(g, "A"), (std::vector<std::string>{"D", "E"}));
}

TEST(CodeGraph, RemovingSomeParallelEdgesKeepsTheOthersInOrder) {
  CodeGraph g;
  for (const char* id : {"A", "B", "C", "D"}) add_node(g, id, type_attrs("file"));
  add_edge(g, "A", "B", type_attrs("imports"));
  add_edge(g, "A", "B", type_attrs("tested_by"));
  add_edge(g, "A", "B", type_attrs("invokes"));
  add_edge(g, "A", "B", type_attrs("documents"));
  add_edge(g, "A", "C", type_attrs("invokes"));
  add_edge(g, "A", "D", type_attrs("imports"));
  const auto calls_and_imports = [](EdgeKind k) { return k == EdgeKind::Invokes || k == EdgeKind::Imports; };
  const NodeRef a = *g.find("A");
  EXPECT_EQ(g.remove_edges_if(a, *g.find("B"), calls_and_imports), 2u);
  EXPECT_EQ(g.remove_edges_if(a, *g.find("C"), calls_and_imports), 1u);
  EXPECT_EQ(g.remove_edges_if(a, *g.find("D"), [](EdgeKind) { return false; }), 0u);
  EXPECT_EQ(g.remove_edges_if(*g.find("B"), a, calls_and_imports), 0u);  // no such pair
  // A -> C is gone from both maps; A -> D took its place (swap removal).
  EXPECT_EQ(targets(g, "A"), (std::vector<std::string>{"B", "D"}));
  EXPECT_TRUE(sources(g, "C").empty());
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_NE(describe(g).find(R"(-> B {"type":"tested_by"} {"type":"documents"})"), std::string::npos);
  EXPECT_NE(describe(g).find(R"(<- A {"type":"tested_by"} {"type":"documents"})"), std::string::npos);
}

// A patch that took a pair out and put it back restores the target's
// predecessors to a build's order; a list that is not exactly the
// predecessors changes nothing.
TEST(CodeGraph, PredecessorsTakeTheOrderGivenWhenItListsThemAll) {
  CodeGraph g;
  for (const char* from : {"A", "B", "C"}) add_edge(g, from, "T", type_attrs("imports"));
  add_edge(g, "B", "T", type_attrs("tested_by"));  // a second edge of the same pair
  const auto refs = [&](std::initializer_list<const char*> ids) {
    std::vector<NodeRef> out;
    for (const char* id : ids) out.push_back(g.find(id).value());
    return out;
  };
  const NodeRef t = *g.find("T");
  const std::pair<std::vector<NodeRef>, bool> cases[] = {
      {refs({"C", "A", "B"}), true},
      {refs({"C", "A"}), false},            // one missing
      {refs({"C", "A", "A"}), false},       // one twice
      {refs({"C", "A", "B", "T"}), false},  // one too many
      {refs({"C", "A", "T"}), false},       // not a predecessor
  };
  for (const auto& [order, takes] : cases) {
    EXPECT_EQ(g.order_predecessors(t, order), takes);
    EXPECT_EQ(sources(g, "T"), (std::vector<std::string>{"C", "A", "B"}));
  }
  // The pairs keep their places in both maps: one removed by swap removal
  // moves the last into its place, as for any pair.
  EXPECT_EQ(g.remove_edges_if(*g.find("C"), t, [](EdgeKind) { return true; }), 1u);
  EXPECT_EQ(sources(g, "T"), (std::vector<std::string>{"B", "A"}));
  EXPECT_NE(describe(g).find(R"(<- B {"type":"imports"} {"type":"tested_by"})"), std::string::npos);
}

// Room made up front whose unused pages are given back still holds the
// nodes already in it, and takes more: the graph is the one made without it.
TEST(CodeGraph, NodeRoomGivenBackKeepsItsNodesAndTakesMore) {
  const auto fill = [](CodeGraph& g, int from, int to) {
    for (int i = from; i < to; ++i) {
      add_edge(g, "f" + std::to_string(i / 10) + ".py", "f" + std::to_string(i) + ".py:def", type_attrs("contains"));
    }
  };
  CodeGraph plain;
  fill(plain, 0, 3000);
  CodeGraph reserved;
  reserved.reserve(100000, 100000, /*make_pages=*/true);
  fill(reserved, 0, 1000);
  reserved.release_unused_node_room();
  fill(reserved, 1000, 3000);
  EXPECT_EQ(serialize_graph(reserved), serialize_graph(plain));
}

TEST(CodeGraph, ShortNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"pkg/mod.py:Outer.inner", "inner"}, {"pkg/mod.py:run", "run"}, {"pkg/mod.py", "py"},
      {"pkg/sub", "pkg/sub"},              {"/", "/"},                 {"a.b/c", "b/c"},
      {"pkg/mod.py:Outer.__init__", "__init__"}, {"mod.py:", ""},      {"x:y:z.w", "w"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(build::short_name(id), want) << id;
  EXPECT_EQ(file_part("a.py:C.m"), "a.py");
  EXPECT_EQ(file_part("pkg"), "pkg");
}

TEST(StoredGraph, ExactBytes) {
  CodeGraph g;
  add_node(g, "/", type_attrs("directory"));
  EXPECT_EQ(serialize_graph(g), R"({"v":1,"nodes":[["/",{"type":"directory"}]],"edges":[]})");
  EXPECT_EQ(serialize_graph(CodeGraph()), R"({"v":1,"nodes":[],"edges":[]})");

  Attrs file = type_attrs("file");
  file["code"] = "s = \"q\\\\\"\tx\n\x01\x1f\x7f é\r\b\f";
  add_node(g, "a.py", file);
  add_edge(g, "a.py", "b.py", import_attrs(std::nullopt));
  add_edge(g, "a.py", "b.py", import_attrs("m"));
  EXPECT_EQ(serialize_graph(g),
            "{\"v\":1,\"nodes\":[[\"/\",{\"type\":\"directory\"}],"
            "[\"a.py\",{\"type\":\"file\",\"code\":\"s = \\\"q\\\\\\\\\\\"\\tx\\n\\u0001\\u001f\x7f é\\r\\b\\f\"}],"
            "[\"b.py\",{}]],\"edges\":[[\"a.py\",\"b.py\",{\"type\":\"imports\",\"alias\":null}],"
            "[\"a.py\",\"b.py\",{\"type\":\"imports\",\"alias\":\"m\"}]]}");
}

TEST(StoredGraph, ReloadRebuildsTheGraphWithReplayedPredecessorOrder) {
  CodeGraph g;
  add_node(g, "/", type_attrs("directory"));
  add_node(g, "a.py", type_attrs("file"));
  add_node(g, "pkg", type_attrs("directory"));
  add_node(g, "pkg/b.py", type_attrs("file"));
  Attrs def = type_attrs("function");
  def["code"] = "def g():\n    return \"é\\\\\"\n";
  def["start_line"] = 1;
  def["end_line"] = 2;
  add_node(g, "pkg/b.py:g", def);
  add_edge(g, "/", "a.py", type_attrs("contains"));
  add_edge(g, "pkg", "pkg/b.py", type_attrs("contains"));
  add_edge(g, "/", "pkg", type_attrs("contains"));
  add_edge(g, "a.py", "pkg/b.py", import_attrs(std::nullopt));
  add_edge(g, "a.py", "pkg/b.py:g", import_attrs("gg"));
  add_edge(g, "a.py", "pkg/b.py:g", import_attrs("gg"));
  add_edge(g, "a.py", "ghost", type_attrs("invokes"));
  remove_node(g, "pkg");  // "ghost" moves into its place

  const std::string bytes = serialize_graph(g);
  auto back = parse_serialized_graph(bytes);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(serialize_graph(*back), bytes);
  EXPECT_EQ(ids(*back), ids(g));
  EXPECT_EQ(back->attrs(*back->find("pkg/b.py:g")), def);
  EXPECT_TRUE(back->edges(*back->find("a.py"), *back->find("pkg/b.py")).size() == 1);
  EXPECT_TRUE(back->edges(*back->find("a.py"), *back->find("pkg/b.py"))[0]["alias"].is_null());
  EXPECT_EQ(back->edges(*back->find("a.py"), *back->find("pkg/b.py:g")).size(), 2u);

  // A subdirectory's file gets its directory's edge first; after a reload,
  // the predecessors follow the node order of the sources.
  CodeGraph h;
  add_node(h, "a.py", type_attrs("file"));
  add_node(h, "d", type_attrs("directory"));
  add_edge(h, "d", "d/x.py", type_attrs("contains"));
  add_edge(h, "a.py", "d/x.py", import_attrs(std::nullopt));
  EXPECT_EQ(sources(h, "d/x.py"), (std::vector<std::string>{"d", "a.py"}));
  auto h2 = parse_serialized_graph(serialize_graph(h));
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(sources(*h2, "d/x.py"), (std::vector<std::string>{"a.py", "d"}));
}

TEST(StoredGraph, ReaderAcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    const char* nodes = "";  // node ids of an accepted file, space-separated
  };
  const Case cases[] = {
      {R"({"v":1,"nodes":[],"edges":[]})", true},
      {" {\"v\":7,\"nodes\":[[\"a\",{}]],\"edges\":[]}\n ", true, "a"},
      {R"({"edges":[["a","b",{"type":"x"}]],"extra":[1,{"q":2}],"nodes":[["b",{}]],"v":0})", true, "b a"},
      {R"({"v":1,"nodes":[["a",{"k":1,"k":2}]],"edges":[]})", true, "a"},
      {R"({"v":4294967295,"nodes":[],"edges":[]})", true},
      {"", false},
      {"[]", false},
      {"5", false},
      {R"({"v":1,"nodes":[]})", false},
      {R"({"v":1,"nodes":[],"edges":[],"v":1})", false},
      {R"({"v":-1,"nodes":[],"edges":[]})", false},
      {R"({"v":1.5,"nodes":[],"edges":[]})", false},
      {R"({"v":4294967296,"nodes":[],"edges":[]})", false},
      {R"({"v":1,"nodes":[["a"]],"edges":[]})", false},
      {R"({"v":1,"nodes":[["a",{},1]],"edges":[]})", false},
      {R"({"v":1,"nodes":[[1,{}]],"edges":[]})", false},
      {R"({"v":1,"nodes":[["a",[]]],"edges":[]})", false},
      {R"({"v":1,"nodes":[],"edges":[["a","b"]]})", false},
      {R"({"v":1,"nodes":[],"edges":[["a","b",{},{}]]})", false},
      {R"({"v":1,"nodes":[],"edges":[]} x)", false},
      {R"({"v":1,"nodes":[],"edges":[]}})", false},
      {R"({"v":1,"nodes":[["a",{"code":"abc)", false},
      {R"({"v":1,"nodes":{},"edges":[]})", false},
  };
  for (const Case& c : cases) {
    auto g = parse_serialized_graph(c.text);
    EXPECT_EQ(g.ok(), c.ok) << c.text;
    if (!g.ok() || !c.ok) continue;
    std::string got;
    for (const auto& id : ids(*g)) got += (got.empty() ? "" : " ") + id;
    EXPECT_EQ(got, c.nodes) << c.text;
  }
  auto dup = parse_serialized_graph(R"({"v":1,"nodes":[["a",{"k":1,"j":0,"k":2}]],"edges":[]})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(json::dump(dup->attrs(*dup->find("a"))), R"({"k":2,"j":0})");
  auto wrong = parse_serialized_graph("[1]");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("struct SerializedGraph"), std::string::npos);
}

TEST(StoredGraph, AttributeValuesOfAnyKindSurvive) {
  const std::string text =
      R"({"v":1,"nodes":[["a",{"n":-3,"f":1.5,"g":1.0,"b":false,"z":null,"l":[1,"x",{"y":[]}],"o":{}}]],)"
      R"("edges":[["a","a",{"type":"t","w":2.5}],["a","a",{"type":"t","w":2.5}]]})";
  auto g = parse_serialized_graph(text);
  ASSERT_TRUE(g.ok()) << g.error().chain();
  EXPECT_EQ(serialize_graph(*g), text);
}

// Code read back from the stored graph is kept as stored and written back
// as it is; the bytes are those of the plain text, whatever the escapes.
TEST(StoredGraph, CodeTextsSurviveEveryEscape) {
  const std::string texts[] = {"plain",          "a\nb\r\n",       "q\"uote",    "back\\slash\\",
                               std::string("nul\0x", 5), "\x01\x1f\x7f", "tab\tff\fbs\b", "\xC3\xBC\xE2\x82\xAC",
                               "\\u0041",        ""};
  for (const std::string& text : texts) {
    CodeGraph g;
    g.add_node("m.py", NodeAttrs(NodeType::File, Text(text)));
    g.add_node("m.py:f", NodeAttrs(NodeType::Function, Text(text), 3, 4));
    g.add_node("d", NodeAttrs(NodeType::Directory));
    const std::string bytes = serialize_graph(g);
    auto back = parse_serialized_graph(bytes);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    for (const char* id : {"m.py", "m.py:f"}) EXPECT_EQ(back->code_text(*back->find(id)), text) << json::dump(text);
    EXPECT_EQ(back->type(*back->find("m.py:f")), NodeType::Function);
    EXPECT_EQ(serialize_graph(*back), bytes) << json::dump(text);
    // A stored text taken into a new node goes on being written as it was.
    CodeGraph copy;
    for (const NodeRef n : back->nodes()) copy.add_node(back->id(n), back->attrs(n));
    EXPECT_EQ(serialize_graph(copy), bytes);
  }
  // Escapes the writer does not make are read and written in its own way.
  struct Case {
    const char* stored;
    const char* code;
  };
  const Case foreign[] = {{R"(\u0041\/x)", "A/x"}, {R"(\u000a)", "\n"}, {R"(\u001F)", "\x1f"}, {R"(\u00e9)", "\xC3\xA9"}};
  for (const Case& c : foreign) {
    auto g = parse_serialized_graph(std::string(R"({"v":1,"nodes":[["a",{"type":"file","code":")") + c.stored +
                                    R"("}]],"edges":[]})");
    ASSERT_TRUE(g.ok()) << c.stored;
    EXPECT_EQ(g->code_text(*g->find("a")), c.code) << c.stored;
    std::string want = R"({"v":1,"nodes":[["a",{"type":"file","code":)";
    json::append_string(want, c.code);
    EXPECT_EQ(serialize_graph(*g), want + "}]],\"edges\":[]}") << c.stored;
  }
  for (const char* bad : {R"(\x)", "raw\x01", R"(\u00)", R"(\ud800)"}) {
    EXPECT_FALSE(parse_serialized_graph(std::string(R"({"v":1,"nodes":[["a",{"type":"file","code":")") + bad +
                                        R"("}]],"edges":[]})")
                     .ok())
        << bad;
  }
}

TEST(StoredGraph, WriteCreatesDirectoriesAndReplacesTheFile) {
  testenv::TempDir dir;
  CodeGraph g;
  add_node(g, "/", type_attrs("directory"));
  add_edge(g, "/", "a.py", type_attrs("contains"));
  const auto path = dir / "x" / "y" / "kg.graph.json";
  ASSERT_TRUE(write_serialized_graph(path, g).ok());
  EXPECT_EQ(testenv::read_file(path), serialize_graph(g));
  remove_node(g, "a.py");
  ASSERT_TRUE(write_serialized_graph(path, g).ok());
  EXPECT_EQ(testenv::read_file(path), serialize_graph(g));
  auto back = read_serialized_graph(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(describe(*back), describe(g));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  testenv::write_file(dir / "plain", "x");
  EXPECT_FALSE(write_serialized_graph(dir / "plain" / "kg.graph.json", g).ok());
  EXPECT_FALSE(read_serialized_graph(dir / "missing.json").ok());
}

// A graph with every node form, escapes, parallel edges and edges that reach
// back to earlier nodes.
CodeGraph graph_of_every_form() {
  CodeGraph g;
  g.add_node("/", NodeAttrs(NodeType::Directory));
  g.add_node("pkg/m.py", NodeAttrs(NodeType::File, Text("import os\n\"q\"\\\x01\n")));
  g.add_node("pkg/m.py:f", NodeAttrs(NodeType::Function, Text("def f():\n\treturn \"\\n\""), 2, 3));
  g.add_node("pkg/m.py:C", NodeAttrs(NodeType::Class, Text(""), 4, 4));
  add_node(g, "odd", Attrs{{"type", "module"}, {"n", -3}, {"f", 1.0}});
  add_node(g, "lines", Attrs{{"type", "function"}, {"code", "x"}, {"start_line", 1}});
  add_edge(g, "/", "pkg/m.py", type_attrs("contains"));
  add_edge(g, "pkg/m.py", "pkg/m.py:f", type_attrs("contains"));
  add_edge(g, "pkg/m.py:f", "pkg/m.py:C", type_attrs("invokes"));
  add_edge(g, "pkg/m.py:f", "pkg/m.py:C", type_attrs("invokes"));
  add_edge(g, "pkg/m.py:C", "pkg/m.py", Attrs{{"type", "imports"}, {"alias", "m"}});
  add_edge(g, "lines", "unlisted", Attrs{{"w", 2.5}});
  add_edge(g, "pkg/m.py:f", "/", type_attrs("invokes"));
  return g;
}

// Writes g as kg.graph.json and its image beside it.
void store_with_image(const CodeGraph& g, const std::filesystem::path& json, const std::filesystem::path& image) {
  std::vector<NodeSpans> spans;
  ASSERT_TRUE(write_serialized_graph(json, g, &spans).ok());
  ASSERT_TRUE(write_graph_image(image, json, g, spans).ok());
}

// The image gives the graph the text gives, shares the text's bytes, and is
// used only for the very file it was made for.
TEST(GraphImage, ReadsAsTheTextAndOnlyForItsOwnFile) {
  testenv::TempDir dir;
  const auto json = dir / "kg.graph.json";
  const auto image = dir / "kg.graph.image";
  const CodeGraph g = graph_of_every_form();
  std::vector<NodeSpans> spans;
  ASSERT_TRUE(write_serialized_graph(json, g, &spans).ok());
  ASSERT_TRUE(write_graph_image(image, json, g, spans).ok());
  auto from_image = read_graph_image(image, json);
  ASSERT_TRUE(from_image.has_value());
  auto from_text = read_serialized_graph(json);
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(describe(*from_image), describe(*from_text));
  EXPECT_EQ(serialize_graph(*from_image), testenv::read_file(json));
  // Changed after reading, the graph is written as the text would give it.
  remove_node(*from_image, "odd");
  remove_node(*from_text, "odd");
  add_edge(*from_image, "pkg/m.py", "new.py", type_attrs("imports"));
  add_edge(*from_text, "pkg/m.py", "new.py", type_attrs("imports"));
  EXPECT_EQ(serialize_graph(*from_image), serialize_graph(*from_text));

  // Another file in the same place, a file touched since, a damaged image
  // or none: no graph from the image.
  const std::string text = testenv::read_file(json);
  ASSERT_TRUE(write_serialized_graph(json, g).ok());
  EXPECT_FALSE(read_graph_image(image, json).has_value());
  ASSERT_TRUE(write_serialized_graph(json, g, &spans).ok());
  ASSERT_TRUE(write_graph_image(image, json, g, spans).ok());
  ASSERT_TRUE(read_graph_image(image, json).has_value());
  std::filesystem::last_write_time(json, std::filesystem::last_write_time(json) + std::chrono::seconds(1));
  EXPECT_FALSE(read_graph_image(image, json).has_value());
  ASSERT_TRUE(write_graph_image(image, json, g, spans).ok());
  const std::string bytes = testenv::read_file(image);
  for (const size_t cut : {size_t{0}, size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    testenv::write_file(image, bytes.substr(0, cut));
    EXPECT_FALSE(read_graph_image(image, json).has_value()) << cut;
  }
  testenv::write_file(image, bytes + "x");
  EXPECT_FALSE(read_graph_image(image, json).has_value());
  std::filesystem::remove(image);
  EXPECT_FALSE(read_graph_image(image, json).has_value());
}

// Whether this process still holds the file with inode ino, by a descriptor
// or a mapping.
bool process_holds(ino_t ino) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == ino) return true;
  }
  std::ifstream maps("/proc/self/maps");
  std::string range, perms, offset, device;
  unsigned long long inode = 0;
  std::string rest;
  while (maps >> range >> perms >> offset >> device >> inode) {
    std::getline(maps, rest);
    if (inode == ino) return true;
  }
  return false;
}

// A graph read from its image holds the file until it lets it go: then a
// replaced file is freed, and what was written from it stays whole.
TEST(GraphImage, ReleasingTheStoredFileLetsItGo) {
  testenv::TempDir dir;
  const auto json = dir / "kg.graph.json";
  const auto image = dir / "kg.graph.image";
  store_with_image(graph_of_every_form(), json, image);
  struct stat old_file{};
  ASSERT_EQ(::stat(json.c_str(), &old_file), 0);
  auto g = read_graph_image(image, json);
  ASSERT_TRUE(g.has_value());
  add_edge(*g, "pkg/m.py", "new.py", type_attrs("imports"));
  std::vector<NodeSpans> spans;
  ASSERT_TRUE(write_serialized_graph(json, *g, &spans).ok());
  ASSERT_TRUE(write_graph_image(image, json, *g, spans).ok());
  EXPECT_TRUE(process_holds(old_file.st_ino));

  g->release_stored_file();
  EXPECT_FALSE(process_holds(old_file.st_ino));
  g->release_stored_file();  // a second time does nothing
  auto reread = read_graph_image(image, json);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(serialize_graph(*reread), testenv::read_file(json));
  CodeGraph expected = graph_of_every_form();
  add_edge(expected, "pkg/m.py", "new.py", type_attrs("imports"));
  EXPECT_EQ(serialize_graph(*reread), serialize_graph(expected));
}

// graph_of_every_form and enough generated nodes for several chunks and
// windows of the writer, with code, escapes and edges in every direction.
CodeGraph large_graph_of_every_form() {
  CodeGraph g = graph_of_every_form();
  for (int i = 0; i < 17000; ++i) {
    const std::string file = "gen/f" + std::to_string(i) + ".py";
    if (i % 3 == 0) {
      g.add_node(file, NodeAttrs(NodeType::File, Text("x = \"" + std::to_string(i) + "\"\n\t\\")));
    } else {
      g.add_node(file, NodeAttrs(NodeType::Function, Text("def f():\n  pass"), i, i + 1));
    }
    if (i % 5 != 4) add_edge(g, "/", file, type_attrs("contains"));
    if (i % 7 == 0 && i > 0) {
      add_edge(g, file, "gen/f" + std::to_string(i / 2) + ".py", type_attrs("imports"));
      add_edge(g, file, "gen/f" + std::to_string(i / 2) + ".py", type_attrs("invokes"));
      add_edge(g, file, "pkg/m.py", type_attrs("invokes"));
    }
  }
  return g;
}

std::string describe_spans(const std::vector<NodeSpans>& spans) {
  std::string out;
  for (const NodeSpans& s : spans) {
    for (const TextSpan& t : {s.text, s.record, s.edges}) out += std::to_string(t.offset) + "+" + std::to_string(t.length) + " ";
    out += "\n";
  }
  return out;
}

// Collects the bytes; copies from a file only up to a limit per call, as a
// kernel that stops early or cannot copy at all would.
class StringSink : public files::Sink {
 public:
  explicit StringSink(uint64_t copy_limit) : copy_limit_(copy_limit) {}
  support::Status write(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  uint64_t copy_in(int fd, uint64_t offset, uint64_t length) override {
    ++copies;
    std::string buffer(std::min(length, copy_limit_), '\0');
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n <= 0) return 0;
    text.append(buffer.data(), static_cast<size_t>(n));
    return static_cast<uint64_t>(n);
  }
  std::string text;
  int copies = 0;

 private:
  uint64_t copy_limit_;
};

// A graph read through its image is written with what is unchanged copied
// from the file it was read from: the bytes and the places reported are
// those of serialising the changed graph, the kernel's copy or not, and the
// image written with them reads back to the same bytes.
TEST(GraphImage, AChangedGraphIsWrittenAsSerialisingItGives) {
  const auto drop_all = [](EdgeKind) { return true; };
  const auto ref = [](const CodeGraph& g, std::string_view id) { return g.find(id).value(); };
  struct Case {
    const char* name;
    std::function<void(CodeGraph&)> edit;
  };
  const Case cases[] = {
      {"nothing changed", [](CodeGraph&) {}},
      {"attributes merged", [](CodeGraph& g) { add_node(g, "gen/f13.py", Attrs{{"type", "class"}}); }},
      // A signed line number makes another form, which reads back as the
      // graph's own form.
      {"attributes merged into another form", [](CodeGraph& g) { add_node(g, "gen/f10.py", Attrs{{"end_line", 99}}); }},
      {"empty attributes merged", [](CodeGraph& g) { add_node(g, "gen/f11.py", Attrs::object()); }},
      {"code replaced", [](CodeGraph& g) { g.add_node("pkg/m.py:f", NodeAttrs(NodeType::Function, Text("new"), 1, 2)); }},
      {"node removed and its slot reused",
       [](CodeGraph& g) {
         remove_node(g, "gen/f700.py");
         g.add_node("gen/new.py", NodeAttrs(NodeType::File, Text("\"new\"")));
         add_edge(g, "gen/new.py", "pkg/m.py", type_attrs("imports"));
       }},
      {"edge added to an existing pair",
       [](CodeGraph& g) { add_edge(g, "gen/f14.py", "gen/f7.py", Attrs{{"type", "imports"}, {"alias", "x"}}); }},
      {"pair added",
       [&](CodeGraph& g) {
         g.add_edge(ref(g, "gen/f5.py"), ref(g, "gen/f6.py"), g.intern_edge_attrs(type_attrs("invokes")));
       }},
      {"pair dropped", [&](CodeGraph& g) { g.remove_edges_if(ref(g, "gen/f14.py"), ref(g, "pkg/m.py"), drop_all); }},
      {"first pair dropped, the last moved in its place",
       [&](CodeGraph& g) { g.remove_edges_if(ref(g, "/"), ref(g, "pkg/m.py"), drop_all); }},
      {"edge kinds removed",
       [&](CodeGraph& g) {
         g.remove_edges_if(ref(g, "gen/f700.py"), ref(g, "gen/f350.py"),
                           [](EdgeKind k) { return k == EdgeKind::Invokes; });
       }},
      {"edge kinds none removed",
       [&](CodeGraph& g) {
         g.remove_edges_if(ref(g, "gen/f700.py"), ref(g, "gen/f350.py"),
                           [](EdgeKind k) { return k == EdgeKind::Documents; });
       }},
      {"new nodes", [](CodeGraph& g) { add_edge(g, "gen/f21.py", "brand/new.py", type_attrs("imports")); }},
      {"node order changed by swap removal", [](CodeGraph& g) { remove_node(g, "gen/f3.py"); }},
      {"first node removed", [](CodeGraph& g) { remove_node(g, "/"); }},
      {"a target removed", [](CodeGraph& g) { remove_node(g, "pkg/m.py"); }},
  };
  const CodeGraph base = large_graph_of_every_form();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const auto json = dir / "kg.graph.json";
    const auto image = dir / "kg.graph.image";
    std::vector<NodeSpans> spans, want_spans;
    ASSERT_TRUE(write_serialized_graph(json, base, &spans).ok());
    ASSERT_TRUE(write_graph_image(image, json, base, spans).ok());
    auto g = read_graph_image(image, json);
    ASSERT_TRUE(g.has_value());
    c.edit(*g);
    const std::string want = serialize_graph(*g, &want_spans);
    for (const uint64_t limit : {uint64_t{0}, uint64_t{7}, UINT64_MAX}) {
      StringSink sink(limit);
      // The spans are complete once the bytes are all written.
      std::string placed_spans;
      size_t written_when_placed = SIZE_MAX;
      ASSERT_TRUE(write_serialized_graph(sink, *g, &spans, [&] {
                    placed_spans = describe_spans(spans);
                    written_when_placed = sink.text.size();
                  }).ok());
      EXPECT_EQ(placed_spans, describe_spans(want_spans)) << limit;
      EXPECT_EQ(written_when_placed, want.size()) << limit;
      EXPECT_TRUE(sink.text == want) << limit;
      EXPECT_EQ(describe_spans(spans), describe_spans(want_spans)) << limit;
      // Unchanged, the nodes and the edges are each one run of the file.
      if (std::string_view(c.name) == "nothing changed") {
        EXPECT_EQ(sink.copies, 2);
      }
    }
    // Two generations: each written through the kernel, its image read back
    // (where a node may now read as another form: the places are those of
    // serialising the graph as read).
    for (int generation = 0; generation < 2; ++generation) {
      ASSERT_TRUE(write_serialized_graph(json, *g, &spans).ok());
      EXPECT_TRUE(testenv::read_file(json) == want) << generation;
      EXPECT_EQ(describe_spans(spans), describe_spans(want_spans)) << generation;
      // An image whose graph file was not stored after all is not written.
      const std::string old_image = testenv::read_file(image);
      EXPECT_FALSE(
          write_graph_image(image, json, *g, spans, [] { return support::Status(support::Error("not stored")); }).ok());
      EXPECT_TRUE(testenv::read_file(image) == old_image) << generation;
      ASSERT_TRUE(write_graph_image(image, json, *g, spans).ok());
      g = read_graph_image(image, json);
      ASSERT_TRUE(g.has_value());
      EXPECT_TRUE(serialize_graph(*g, &want_spans) == want) << generation;
    }
  }
}

// Every handle, position, neighbour and edge attribute id, in order, and
// what a lookup of each node and each pair gives.
std::string structure(const CodeGraph& g) {
  std::string out;
  const auto list = [&](const char* arrow, NodeRef n, AdjacencyRange range, bool outgoing) {
    for (const Neighbor nb : range) {
      out += std::string(arrow) + std::to_string(nb.node) + ":";
      for (size_t i = 0; i < nb.edges.size(); ++i) out += " " + std::to_string(nb.edges.attr_id(i));
      const EdgeList found = outgoing ? g.edges(n, nb.node) : g.edges(nb.node, n);
      out += " #" + std::to_string(found.size()) + "\n";
    }
  };
  for (const NodeRef n : g.nodes()) {
    out += std::to_string(n) + "@" + std::to_string(g.position(n)) + " " + std::string(g.id(n)) + " found " +
           std::to_string(g.find(g.id(n)).value_or(UINT32_MAX)) + "\n";
    list("  -> ", n, g.succ(n), true);
    list("  <- ", n, g.pred(n), false);
  }
  return out + std::to_string(g.edge_count());
}

// The graph as read_serialized_graph builds it: the nodes, then the edges
// by source in node order, one by one.
CodeGraph added_one_by_one(const CodeGraph& g) {
  CodeGraph out;
  for (const NodeRef n : g.nodes()) add_node(out, g.id(n), g.attrs(n));
  for (const NodeRef n : g.nodes()) {
    for (const Neighbor nb : g.succ(n)) {
      for (const Attrs& a : nb.edges) add_edge(out, g.id(n), g.id(nb.node), a);
    }
  }
  return out;
}

// A graph loaded from its image is the one adding its nodes and edges one
// by one makes (same handles, orders, pairs and edge attribute ids), and it
// goes on changing as that one does.
TEST(GraphImage, LoadsWhatAddingOneByOneMakesAndChangesAlike) {
  std::mt19937 rng(5);
  // More nodes and edges than the loader's blocks hold, every node form,
  // parallel edges, self loops, nodes with many predecessors or no edges.
  CodeGraph g;
  constexpr size_t kNodes = 9000;
  const char* kinds[] = {"contains", "imports", "invokes", "tested_by"};
  const auto id_of = [](size_t i) { return "m" + std::to_string(i % 97) + ".py:f" + std::to_string(i); };
  for (size_t i = 0; i < kNodes; ++i) {
    switch (i % 4) {
      case 0: g.add_node(id_of(i), NodeAttrs(NodeType::File)); break;
      case 1: g.add_node(id_of(i), NodeAttrs(NodeType::Function, Text("def f():\n\t\"" + id_of(i) + "\""), i, i + 2)); break;
      case 2: g.add_node(id_of(i), NodeAttrs(NodeType::Class, Text("class C: pass"))); break;
      default: add_node(g, id_of(i), Attrs{{"type", "module"}, {"n", i}});
    }
  }
  for (size_t e = 0; e < 30000; ++e) {
    const NodeRef s = rng() % kNodes;
    const NodeRef t = e % 5 == 0 ? rng() % 40 : e % 997 == 0 ? s : rng() % kNodes;
    Attrs attrs = type_attrs(kinds[rng() % 4]);
    if (rng() % 10 == 0) attrs["alias"] = "a" + std::to_string(rng() % 3);
    g.add_edge(s, t, g.intern_edge_attrs(attrs));
  }

  testenv::TempDir dir;
  const auto json = dir / "kg.graph.json";
  const auto image = dir / "kg.graph.image";
  store_with_image(g, json, image);
  auto loaded = read_graph_image(image, json);
  ASSERT_TRUE(loaded.has_value());
  CodeGraph reference = added_one_by_one(g);
  ASSERT_EQ(structure(*loaded), structure(reference));
  EXPECT_EQ(describe(*loaded), describe(reference));
  EXPECT_EQ(serialize_graph(*loaded), testenv::read_file(json));

  // The same changes to both: removals, edges dropped by kind, edges added
  // to old and new pairs and new nodes taking freed handles.
  const auto some_node = [&](std::mt19937& r, const CodeGraph& x) { return x.nodes()[r() % x.node_count()]; };
  for (int step = 0; step < 600; ++step) {
    const unsigned op = rng() % 6;
    const unsigned seed = rng();
    for (CodeGraph* x : {&*loaded, &reference}) {
      std::mt19937 r(seed);
      const NodeRef n = some_node(r, *x);
      const std::string id(x->id(n));
      switch (op) {
        case 0: x->remove_node(n); break;
        case 1:
          if (!x->succ(n).empty()) {
            x->remove_edges_if(n, x->succ(n)[r() % x->succ(n).size()].node,
                               [](EdgeKind k) { return k == EdgeKind::Invokes || k == EdgeKind::Imports; });
          }
          break;
        case 2:
          if (!x->pred(n).empty()) add_edge(*x, x->id(x->pred(n)[0].node), id, type_attrs("invokes"));
          break;
        case 3: add_edge(*x, id, x->id(some_node(r, *x)), type_attrs("documents")); break;
        case 4: add_edge(*x, id, "new" + std::to_string(step), type_attrs("contains")); break;
        default: x->add_node("added" + std::to_string(step), NodeAttrs(NodeType::File)); break;
      }
    }
    if (step % 100 == 99) {
      ASSERT_EQ(structure(*loaded), structure(reference)) << "step " << step;
    }
  }
  EXPECT_EQ(structure(*loaded), structure(reference));
  EXPECT_EQ(serialize_graph(*loaded), serialize_graph(reference));
}

// An image whose records do not hold together is not used: the graph then
// comes from the text.
TEST(GraphImage, RecordsThatDoNotHoldTogetherAreRefused) {
  testenv::TempDir dir;
  const auto json = dir / "kg.graph.json";
  const auto image = dir / "kg.graph.image";
  const CodeGraph g = graph_of_every_form();
  store_with_image(g, json, image);
  const std::string bytes = testenv::read_file(image);
  // The header ends with the counts of nodes, edges, edge attribute objects,
  // id bytes and attribute bytes; the edges (source, target and attribute
  // numbers) follow the nodes, whose records start with their text's and
  // id's places.
  const auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  constexpr size_t kHeader = 96;
  const uint64_t nodes = u64(kHeader - 40), edges = u64(kHeader - 32), attrs = u64(kHeader - 24);
  const uint64_t tail = attrs * 8 + u64(kHeader - 16) + u64(kHeader - 8);
  const size_t node_size = (bytes.size() - kHeader - edges * 12 - tail) / nodes;
  const size_t edges_at = kHeader + nodes * node_size;
  const auto edge = [&](size_t i, size_t field) { return edges_at + i * 12 + field * 4; };
  const auto position = [&](std::string_view id) { return static_cast<uint32_t>(g.position(*g.find(id))); };
  // The edges of "pkg/m.py:f": two to "pkg/m.py:C", then one to "/".
  size_t f_edges = 0;
  while (f_edges < edges) {
    uint32_t source;
    std::memcpy(&source, bytes.data() + edge(f_edges, 0), 4);
    if (source == position("pkg/m.py:f")) break;
    ++f_edges;
  }
  ASSERT_LT(f_edges + 2, edges);

  struct Change {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const std::vector<Change> changes = {
      {"edge target past the nodes", edge(0, 1), static_cast<uint32_t>(nodes)},
      {"edge source past the nodes", edge(edges - 1, 0), static_cast<uint32_t>(nodes)},
      {"edge attributes past the objects", edge(1, 2), static_cast<uint32_t>(attrs)},
      {"sources out of order", edge(edges - 1, 0), 0},
      {"a pair in two runs", edge(f_edges + 1, 1), position("/")},  // C, C, / made C, /, C below
      {"node id past the ids", kHeader + 32, 1u << 30},
      {"node text past the file", kHeader + node_size + 8, 1u << 30},
      {"unknown node form", kHeader + 44, 9},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    std::memcpy(damaged.data() + c.at, &c.value, sizeof c.value);
    if (std::string_view(c.what) == "a pair in two runs") {
      const uint32_t to_c = position("pkg/m.py:C");
      std::memcpy(damaged.data() + edge(f_edges + 2, 1), &to_c, sizeof to_c);  // C, /, C
    }
    testenv::write_file(image, damaged);
    EXPECT_FALSE(read_graph_image(image, json).has_value());
  }
  testenv::write_file(image, bytes);
  EXPECT_TRUE(read_graph_image(image, json).has_value());
}

// The file is read in place: whatever its length against the page size, the
// parser's look-ahead past the last byte stays readable, and an empty or
// truncated file is an error, not a crash.
TEST(StoredGraph, FilesOfEveryLengthAroundAPageAreRead) {
  testenv::TempDir dir;
  CodeGraph g;
  add_node(g, "a.py", type_attrs("file"));
  add_edge(g, "/", "a.py", type_attrs("contains"));
  const std::string text = serialize_graph(g);
  for (const size_t length : {size_t{4096} - 64, size_t{4096} - 1, size_t{4096}, size_t{4096} + 1, size_t{8192} - 20}) {
    SCOPED_TRACE(length);
    std::string padded = text;
    padded.resize(length, ' ');  // white space after the object is allowed
    testenv::write_file(dir / "g.json", padded);
    auto back = read_serialized_graph(dir / "g.json");
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(describe(*back), describe(g));
  }
  testenv::write_file(dir / "empty.json", "");
  EXPECT_FALSE(read_serialized_graph(dir / "empty.json").ok());
  testenv::write_file(dir / "cut.json", text.substr(0, text.size() - 3));
  EXPECT_FALSE(read_serialized_graph(dir / "cut.json").ok());
  EXPECT_FALSE(read_serialized_graph(dir.path()).ok());  // a directory
}

// A literal model of the three ordered maps, to compare against under
// random operations.
class Model {
 public:
  using Inner = std::vector<std::pair<std::string, std::vector<Attrs>>>;

  void add_node(const std::string& id, const Attrs& attrs) {
    const size_t i = index(id);
    if (i != npos) {
      for (const auto& [k, v] : attrs.items()) nodes_[i].second[k] = v;
      return;
    }
    nodes_.emplace_back(id, attrs);
    succ_.emplace_back();
    pred_.emplace_back();
  }
  void add_edge(const std::string& s, const std::string& t, const Attrs& attrs) {
    if (index(s) == npos) add_node(s, Attrs::object());
    if (index(t) == npos) add_node(t, Attrs::object());
    entry(succ_[index(s)], t).push_back(attrs);
    entry(pred_[index(t)], s).push_back(attrs);
  }
  void remove_node(const std::string& id) {
    const size_t i = index(id);
    if (i == npos) return;
    const Inner in = pred_[i];
    for (const auto& [s, _] : in) erase(succ_[index(s)], id);
    const Inner out = succ_[i];
    for (const auto& [t, _] : out) {
      if (t != id) erase(pred_[index(t)], id);
    }
    swap_remove(nodes_, i);
    swap_remove(succ_, i);
    swap_remove(pred_, i);
  }
  std::string describe() const {
    std::string out;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      out += nodes_[i].first + " " + json::dump(nodes_[i].second) + "\n";
      for (const auto& [t, list] : succ_[i]) {
        out += "  -> " + t;
        for (const Attrs& a : list) out += " " + json::dump(a);
        out += "\n";
      }
      for (const auto& [s, list] : pred_[i]) {
        out += "  <- " + s;
        for (const Attrs& a : list) out += " " + json::dump(a);
        out += "\n";
      }
    }
    return out;
  }

 private:
  static constexpr size_t npos = SIZE_MAX;
  size_t index(const std::string& id) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].first == id) return i;
    }
    return npos;
  }
  static std::vector<Attrs>& entry(Inner& m, const std::string& k) {
    for (auto& e : m) {
      if (e.first == k) return e.second;
    }
    m.emplace_back(k, std::vector<Attrs>{});
    return m.back().second;
  }
  static void erase(Inner& m, const std::string& k) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].first == k) {
        swap_remove(m, i);
        return;
      }
    }
  }
  template <class V>
  static void swap_remove(V& v, size_t i) {
    if (i + 1 != v.size()) v[i] = std::move(v.back());
    v.pop_back();
  }
  std::vector<std::pair<std::string, Attrs>> nodes_;
  std::vector<Inner> succ_, pred_;
};

TEST(CodeGraph, MatchesTheOrderedMapModelUnderRandomChanges) {
  std::mt19937 rng(7);
  const char* kinds[] = {"contains", "imports", "invokes", "tested_by"};
  for (int round = 0; round < 20; ++round) {
    CodeGraph g;
    Model m;
    for (int step = 0; step < 400; ++step) {
      const std::string a = "n" + std::to_string(rng() % 25);
      const std::string b = "n" + std::to_string(rng() % 25);
      const unsigned op = rng() % 10;
      if (op < 2) {
        Attrs attrs = type_attrs(rng() % 2 ? "file" : "class");
        if (rng() % 2) attrs["code"] = std::to_string(step);
        add_node(g, a, attrs);
        m.add_node(a, attrs);
      } else if (op < 8) {
        const Attrs attrs = type_attrs(kinds[rng() % 4]);
        add_edge(g, a, b, attrs);
        m.add_edge(a, b, attrs);
      } else {
        remove_node(g, a);
        m.remove_node(a);
      }
      ASSERT_EQ(describe(g), m.describe()) << "round " << round << " step " << step;
    }
    size_t edges = 0;
    for (const NodeRef n : g.nodes()) {
      for (const Neighbor nb : g.succ(n)) edges += nb.edges.size();
    }
    EXPECT_EQ(g.edge_count(), edges);
    auto back = parse_serialized_graph(serialize_graph(g));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(serialize_graph(*back), serialize_graph(g));
  }
}

}  // namespace
}  // namespace graph
