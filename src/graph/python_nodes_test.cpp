/*
 * Checks how python_nodes builds ids and containers from qualified names, the node types and line
 * attributes, code cut from the file's text or kept as given, parent directory ids, and which
 * files read_source accepts.
 */
#include "graph/python_nodes.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PythonNodes, IdsContainersAndAttributes) {
  std::vector<ast::PyDefinition> defs = {
      {"Config", "class Config: ...", 1, 3, ast::DefinitionKind::Class},
      {"Config.load", "def load(self): ...", 2, 3, ast::DefinitionKind::Function},
      {"outer.inner.deep", "def deep(): ...", 7, 7, ast::DefinitionKind::Function},
  };
  // The codes are not in this text: each definition keeps its own.
  const auto made = python_nodes::of_file("pkg/mod.py", "text", defs);
  // The file node carries only its type and the whole text, with no line attributes.
  EXPECT_EQ(made.file_attrs.to_json(), (graph::Attrs{{"type", "file"}, {"code", "text"}}));
  const struct {
    const char* id;
    const char* container;
    const char* type;
  } want[] = {{"pkg/mod.py:Config", "pkg/mod.py", "class"},
              {"pkg/mod.py:Config.load", "pkg/mod.py:Config", "function"},
              {"pkg/mod.py:outer.inner.deep", "pkg/mod.py:outer.inner", "function"}};
  ASSERT_EQ(made.definitions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(made.definitions[i].id, want[i].id);
    EXPECT_EQ(made.definitions[i].container, want[i].container);
    // Each definition's JSON shows its own code with the given start and end lines, because none
    // of the codes occurs in "text".
    EXPECT_EQ(made.definitions[i].attrs.to_json(), (graph::Attrs{{"type", want[i].type},
                                                                  {"code", defs[i].code},
                                                                  {"start_line", defs[i].start_line},
                                                                  {"end_line", defs[i].end_line}}));
  }
}

// The codes found in the file's text share it, wherever the line numbers point.
TEST(PythonNodes, CodeCutFromTheText) {
  const std::string text = "x = 1; def f(): pass\nclass C:\n    def f(): pass\n";
  std::vector<ast::PyDefinition> defs = {
      {"f", "def f(): pass", 1, 1, ast::DefinitionKind::Function},
      {"C", "class C:\n    def f(): pass", 2, 3, ast::DefinitionKind::Class},
      {"C.f", "def f(): pass", 3, 3, ast::DefinitionKind::Function},
      {"g", "def f(): pass", 99, 99, ast::DefinitionKind::Function},
      {"h", "", 1, 1, ast::DefinitionKind::Function},
  };
  const auto made = python_nodes::of_file("m.py", text, defs);
  std::string scratch;
  EXPECT_EQ(made.file_attrs.code(scratch), text);
  ASSERT_EQ(made.definitions.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    // Every code reads back as given, whether it was cut from the text (f, C, C.f, and g through
    // its out-of-range line) or is empty (h).
    EXPECT_EQ(made.definitions[i].attrs.code(scratch), defs[i].code) << i;
    // Only the definition at index 1 is a class.
    EXPECT_EQ(made.definitions[i].attrs.type(), i == 1 ? graph::NodeType::Class : graph::NodeType::Function);
  }
}

TEST(PythonNodes, DirectoryOf) {
  // The cases cover a top-level file, a path with a leading slash, nested files and a directory
  // id.
  const std::pair<const char*, const char*> cases[] = {
      {"a.py", "/"}, {"/a.py", "/"}, {"pkg/a.py", "pkg"}, {"pkg/sub/a.py", "pkg/sub"}, {"pkg/sub", "pkg"}};
  for (const auto& [id, dir] : cases) EXPECT_EQ(python_nodes::directory_of(id), dir) << id;
}

TEST(PythonNodes, ReadSourceTakesRegularUtf8FilesOnly) {
  testenv::TempDir dir;
  testenv::write_file(dir / "ok.py", "x = 1\n");
  // The byte 0xff never appears in valid UTF-8, so this file is rejected even though it is
  // regular.
  testenv::write_file(dir / "bad.py", "x = '\xff'\n");
  fs::create_symlink(dir / "ok.py", dir / "link.py");
  EXPECT_EQ(python_nodes::read_source(dir / "ok.py"), "x = 1\n");
  EXPECT_EQ(python_nodes::read_source(dir / "bad.py"), std::nullopt);
  // The link points at a valid file but is refused because it is not followed.
  EXPECT_EQ(python_nodes::read_source(dir / "link.py"), std::nullopt);
  EXPECT_EQ(python_nodes::read_source(dir / "missing.py"), std::nullopt);
}

}  // namespace
