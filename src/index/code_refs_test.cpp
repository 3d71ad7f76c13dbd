#include "index/code_refs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "graph/python_facts.hpp"
#include "graph/tree_facts.hpp"
#include "index/code_layer.hpp"
#include "testenv/test_env.hpp"

namespace {

// A layer of a few files whose symbols have signatures, docs and kinds of
// their language's own (a TypeScript interface).
code_refs::Layer layer_of_files() {
  std::vector<code_layer::FileInput> inputs;
  const auto python = [&](std::string path, std::string_view text) {
    auto facts = python_facts::of_text(text, std::move(path));
    EXPECT_TRUE(facts);
    inputs.push_back({std::move(*facts), {}, true});
  };
  python("pkg/a.py",
         "\"\"\"The module.\"\"\"\n"
         "class Session:\n"
         "    \"\"\"A session.\"\"\"\n"
         "    def get(self, url: str) -> str:\n"
         "        \"\"\"Gets url.\"\"\"\n"
         "        return helper(url)\n"
         "\n"
         "def helper(x):\n"
         "    return x\n");
  python("tests/test_a.py",
         "from pkg.a import Session\n"
         "def test_get():\n"
         "    Session().get('u')\n");
  inputs.push_back({tree_facts::of_text("/** Shapes. */\nexport interface Shape { area(): number; }\n"
                                        "export function area(s: Shape) { return s.area(); }\n",
                                        "web/shape.ts"),
                    {},
                    true});
  return code_layer::make(code_layer::Settings{}, std::move(inputs));
}

TEST(CodeRefs, EncodingTheFactsBeforeWritingChangesNoByteAndNoSymbol) {
  const code_refs::Layer decoded = layer_of_files();
  code_refs::Layer encoded = layer_of_files();
  code_refs::encode_facts(encoded);
  EXPECT_TRUE(encoded.facts.empty());
  ASSERT_EQ(encoded.files.size(), decoded.files.size());
  for (const code_refs::FileEntry& e : encoded.files) {
    EXPECT_EQ(e.facts, nullptr) << e.path;
    const auto facts = code_facts::decode(e.stored_facts);
    ASSERT_TRUE(facts) << e.path;
    EXPECT_EQ(facts->path, e.path);
  }
  ASSERT_EQ(encoded.symbols.size(), decoded.symbols.size());
  bool any_signature = false;
  bool any_doc = false;
  bool any_own_kind = false;
  for (size_t s = 0; s < decoded.symbols.size(); ++s) {
    const code_refs::Symbol& a = decoded.symbols[s];
    const code_refs::Symbol& b = encoded.symbols[s];
    const std::string id = code_refs::symbol_id(decoded, static_cast<uint32_t>(s));
    EXPECT_EQ(id, code_refs::symbol_id(encoded, static_cast<uint32_t>(s)));
    EXPECT_EQ(a.qualified, b.qualified) << id;
    EXPECT_EQ(a.kind, b.kind) << id;
    EXPECT_EQ(a.signature, b.signature) << id;
    EXPECT_EQ(a.doc, b.doc) << id;
    // The texts are the stored bytes' now, not the facts let go.
    const std::string_view bytes = encoded.files[b.file].stored_facts;
    for (const std::string_view text : {b.qualified, b.signature, b.doc}) {
      if (text.empty()) continue;
      EXPECT_TRUE(text.data() >= bytes.data() && text.data() + text.size() <= bytes.data() + bytes.size()) << id;
    }
    any_signature = any_signature || !a.signature.empty();
    any_doc = any_doc || !a.doc.empty();
    any_own_kind = any_own_kind || a.kind == "interface";
  }
  EXPECT_TRUE(any_signature && any_doc && any_own_kind);
  EXPECT_EQ(code_refs::serialize(encoded, "c0ffee"), code_refs::serialize(decoded, "c0ffee"));
  // A layer with nothing decoded is left as it is.
  code_refs::encode_facts(encoded);
  EXPECT_EQ(code_refs::serialize(encoded, "c0ffee"), code_refs::serialize(decoded, "c0ffee"));
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

code_layer::FileInput python_input(const std::string& path, std::string_view text) {
  auto facts = python_facts::of_text(text, path);
  EXPECT_TRUE(facts);
  return {std::move(*facts), {}, true};
}

// After a change, the files whose symbols, edges and facts stay as they were
// keep their stored bytes (copied from the layer stored before, which the
// update reads as it writes the new one over it), and the layer is the one a
// full build writes: changed symbols before and after the kept ones, and
// edges into a file whose symbols moved, among them.
TEST(CodeRefs, AnUpdateKeepsTheBytesOfTheFilesItKeepsAndWritesTheFullBuilds) {
  const std::string a_before = "def first():\n    return 1\n\ndef helper(x):\n    return x\n";
  // One function more before `helper`: its place in the file moves.
  const std::string a_after = "def zero():\n    return 0\n\n" + a_before + "\ndef last():\n    return helper(2)\n";
  std::vector<std::pair<std::string, std::string>> kept = {
      {"pkg/b.py", "from pkg.a import first\ndef calls_first():\n    return first()\n"},
      {"pkg/c.py", "from pkg.a import helper\ndef calls_helper():\n    return helper(1)\n"},
  };
  // Files that read nothing of pkg/a.py, enough of them that the resolver
  // (which resolves files a run at a time) leaves some as they were.
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(100 + i);
    kept.push_back({"pkg/z" + n + ".py", "from pkg.d import alone\nclass E" + n + ":\n    def m(self):\n        return alone()\n"});
  }
  kept.push_back({"pkg/d.py", "def alone():\n    return 4\n"});
  std::sort(kept.begin(), kept.end());
  const auto inputs = [&](const std::string& a) {
    std::vector<code_layer::FileInput> out;
    out.push_back(python_input("pkg/a.py", a));
    for (const auto& [path, text] : kept) out.push_back(python_input(path, text));
    return out;
  };
  testenv::TempDir root;
  const auto dir = root / "index";
  {
    code_refs::Layer before = code_layer::make(root.path(), inputs(a_before));
    code_refs::encode_facts(before);
    ASSERT_TRUE(code_refs::write(dir, before, "c1"));
  }
  auto stored = code_refs::Refs::open(dir);
  ASSERT_TRUE(stored) << stored.error().chain();
  std::vector<code_layer::FileInput> read_now;
  read_now.push_back(python_input("pkg/a.py", a_after));
  const std::string a_bytes = code_facts::encode(read_now[0].facts);
  read_now[0].stored = a_bytes;
  auto updated = code_layer::update(root.path(), read_now, {}, *stored);
  ASSERT_TRUE(updated);
  // The files that read pkg/a.py are written anew, and so are those the
  // resolver resolved again with them; the last ones keep their bytes.
  ASSERT_EQ(updated->same_section.size(), updated->files.size());
  for (size_t f = 0; f < updated->files.size(); ++f) {
    const std::string& path = updated->files[f].path;
    if (path == "pkg/a.py" || path == "pkg/b.py" || path == "pkg/c.py") {
      EXPECT_EQ(updated->same_section[f], 0) << path;
    }
  }
  EXPECT_EQ(updated->same_section.back(), 1) << updated->files.back().path;
  ASSERT_TRUE(code_refs::write(dir, *updated, "c2"));
  code_refs::Layer full = code_layer::make(root.path(), inputs(a_after));
  code_refs::encode_facts(full);
  const std::string written = read_bytes(dir / code_refs::kFileName);
  EXPECT_EQ(written, code_refs::serialize(full, "c2"));
  // Read back, it answers as the full build's layer.
  const auto again = code_refs::Refs::from_bytes(written);
  ASSERT_TRUE(again) << again.error().chain();
  ASSERT_EQ(again->symbol_count(), full.symbols.size());
  for (uint32_t s = 0; s < full.symbols.size(); ++s) {
    EXPECT_EQ(again->symbol(s).id, code_refs::symbol_id(full, s));
    EXPECT_EQ(again->find_id(code_refs::symbol_id(full, s)), s);
  }
  const auto helper = again->find_id("pkg/a.py:helper");
  ASSERT_TRUE(helper);
  std::set<std::string> callers;
  for (const auto& e : again->in(*helper, code_refs::Relation::Calls)) callers.insert(std::string(again->symbol(e.other).id));
  EXPECT_EQ(callers, (std::set<std::string>{"pkg/a.py:last", "pkg/c.py:calls_helper"}));
  EXPECT_EQ(again->named("E159.m"), (std::vector<uint32_t>{*again->find_id("pkg/z159.py:E159.m")}));
  EXPECT_EQ(again->named("m").size(), 60u);
}

// A damaged or cut stored layer is refused on opening, or answers from
// within its bytes: every byte of a small layer set to another value, and
// the layer cut at every length.
TEST(CodeRefs, ADamagedLayerIsRefusedOrReadWithinItsBytes) {
  code_refs::Layer layer = layer_of_files();
  const std::string bytes = code_refs::serialize(layer, "c0ffee");
  ASSERT_TRUE(code_refs::Refs::from_bytes(bytes));
  const auto read_all = [](const code_refs::Refs& refs) {
    size_t seen = refs.commit().size();
    for (uint32_t f = 0; f < refs.file_count(); ++f) {
      seen += refs.file_path(f).size() + refs.file_facts(f).size() + refs.file_guessed(f).size();
      const auto [begin, end] = refs.file_symbols(f);
      seen += end - begin;
      (void)refs.find_file(refs.file_path(f));
    }
    for (uint32_t s = 0; s < refs.symbol_count(); ++s) {
      const auto v = refs.symbol(s);
      seen += v.id.size() + v.kind.size() + v.signature.size() + v.doc.size() + v.test_id.size();
      for (const auto r : {code_refs::Relation::Calls, code_refs::Relation::Imports}) {
        seen += refs.out(s, r).size() + refs.in(s, r).size() + refs.out_count(s, r) + refs.in_count(s, r);
      }
      (void)refs.find_id(v.id);
    }
    for (uint32_t i = 0; i < refs.name_count(); ++i) seen += refs.named(refs.name_at(i)).size();
    return seen;
  };
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (const char value : {'\xff', '\x01'}) {
      std::string damaged = bytes;
      if (damaged[at] == value) continue;
      damaged[at] = value;
      if (const auto refs = code_refs::Refs::from_bytes(damaged)) (void)read_all(*refs);
    }
  }
  for (size_t size = 0; size < bytes.size(); ++size) EXPECT_FALSE(code_refs::Refs::from_bytes(bytes.substr(0, size)));
}

TEST(CodeFacts, TheStringTableLiesInTheStoredBytes) {
  auto facts = python_facts::of_text("def f(x):\n    \"\"\"Doc.\"\"\"\n    return g(x)\n", "m.py");
  ASSERT_TRUE(facts);
  const std::string bytes = code_facts::encode(*facts);
  const std::string_view strings = code_facts::strings_in(bytes);
  EXPECT_EQ(strings, facts->strings);
  EXPECT_GE(strings.data(), bytes.data());
  EXPECT_LE(strings.data() + strings.size(), bytes.data() + bytes.size());
  EXPECT_TRUE(code_facts::strings_in("").empty());
  EXPECT_TRUE(code_facts::strings_in(bytes.substr(0, 3)).empty());
}

}  // namespace
