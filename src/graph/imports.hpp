// Python import statements as "imports" edges: each import is resolved
// against the repository's files on disk and the nodes of the graph, and
// linked from the importing file or definition to the imported file,
// package or definition, with the imported name's alias.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/ast.hpp"
#include "graph/graph.hpp"

namespace graph {

// Adds one edge from source for each import that resolves to a node:
// `import a.b` -> a/b.py (or a/b/__init__.py); `from m import n` -> the
// submodule file m/n.py when it exists, else the definition m.py:n when it
// is a node, else m.py; `from m import *` -> m.py. No check for existing
// edges: the same import twice gives two edges.
void add_python_import_edges(CodeGraph& g, std::string_view source, const std::vector<ast::PyImport>& imports,
                             const std::filesystem::path& root);

// The same in two steps, so that the first can run on any thread while the
// graph is only read: the nodes the imports link to, in order, with their
// aliases; then the edges from source to them.
struct ImportLink {
  NodeRef target;
  std::optional<std::string> alias;
};
std::vector<ImportLink> resolve_python_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                               const std::filesystem::path& root);

// The files of modules as node ids, each module looked up on disk once: the
// files of a build import the same modules many times over. Safe to share
// between threads; the files are taken not to change while it lives.
class ModuleFiles {
 public:
  explicit ModuleFiles(std::filesystem::path root);
  ~ModuleFiles();
  ModuleFiles(const ModuleFiles&) = delete;
  ModuleFiles& operator=(const ModuleFiles&) = delete;
  // module_to_file's file as a node id (repo_relative_path), when it exists.
  std::optional<std::string_view> file_id(std::string_view module) const;

 private:
  struct Known;
  std::filesystem::path root_;
  std::unique_ptr<Known> known_;
};
// resolve_python_imports with the module files looked up through files.
std::vector<ImportLink> resolve_python_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                               const ModuleFiles& files);
void add_import_links(CodeGraph& g, NodeRef source, const std::vector<ImportLink>& links);

// root/a/b.py or else root/a/b/__init__.py for module "a.b", when it is a
// regular file (links followed); the path as text.
std::optional<std::string> module_to_file(std::string_view module, const std::filesystem::path& root);

// The path below root with "/" separators (root compared by whole
// components); the path unchanged when it is not under root.
std::string repo_relative_path(std::string_view path, const std::filesystem::path& root);

// {"type": "imports", "alias": alias or null}
Attrs import_edge_attrs(std::optional<std::string_view> alias);

}  // namespace graph
