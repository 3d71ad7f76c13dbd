#include "index/code_refs.hpp"

#include <gtest/gtest.h>

#include "graph/python_facts.hpp"
#include "graph/tree_facts.hpp"
#include "index/code_layer.hpp"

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
