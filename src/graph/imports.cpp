/*
 * Resolves Python import statements to nodes of a CodeGraph and adds "imports" edges from a source
 * node to them. A module name becomes a path under the root by turning dots into slashes and
 * trying the module file, then the package's __init__.py. The file found is made root-relative
 * with forward slashes, and that text serves as its node id. resolve_imports links only targets
 * whose node already exists in the graph. ModuleFiles caches module-to-id lookups in a concurrent
 * map so that repeated or parallel lookups skip the filesystem.
 */
#include "graph/imports.hpp"

#include <sys/stat.h>
#include <tbb/concurrent_unordered_map.h>

#include "support/text.hpp"

namespace graph {

namespace {

// stat follows symlinks, so a link to a regular file counts, while a directory or a missing path
// gives false.
bool regular_file_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file of a module as a node id, when the file exists.
std::optional<std::string> module_file_id(std::string_view module, const std::filesystem::path& root) {
  auto file = module_to_file(module, root);
  if (!file) return std::nullopt;
  return repo_relative_path(*file, root);
}

}  // namespace

std::optional<std::string> module_to_file(std::string_view module, const std::filesystem::path& root) {
  if (module.empty()) return std::nullopt;
  std::string p(module);
  for (char& c : p) {
    if (c == '.') c = '/';
  }
  // A module text that starts with "." makes an absolute path here, which
  // replaces the root, as path joining does.
  const std::filesystem::path as_file = root / (p + ".py");
  // A module file wins over a package of the same name; for "a.b" this tries root/a/b.py first,
  // then root/a/b/__init__.py.
  if (regular_file_exists(as_file)) return text::decode_lossy(as_file.native());
  const std::filesystem::path as_package = root / p / "__init__.py";
  if (regular_file_exists(as_package)) return text::decode_lossy(as_package.native());
  return std::nullopt;
}

std::string repo_relative_path(std::string_view path, const std::filesystem::path& root) {
  const std::string root_text = text::decode_lossy(root.native());
  const auto below = ast::path_below(path, root_text);
  // A path not below the root is returned unchanged, so its id is then the full path text.
  if (!below) return std::string(path);
  std::string out(*below);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Attrs import_edge_attrs(std::optional<std::string_view> alias) {
  Attrs a = type_attrs("imports");
  // The alias key is always present, holding null when the import has no alias.
  a["alias"] = alias ? Attrs(std::string(*alias)) : Attrs(nullptr);
  return a;
}

namespace {

// The links of the imports, with file_id(module) giving the node id of a
// module's file when it exists.
template <class FileId>
std::vector<ImportLink> resolve_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                        FileId file_id) {
  std::vector<ImportLink> out;
  const auto node = [&](std::string_view id) { return g.find(id); };
  const auto link = [&](NodeRef target, const std::optional<std::string>& alias) { out.push_back({target, alias}); };
  for (const ast::PyImport& imp : imports) {
    if (!imp.is_from) {
      // For a plain "import m", a missing or empty module name gives no edge.
      if (!imp.module || imp.module->empty()) continue;
      if (const auto id = file_id(*imp.module)) {
        if (const auto t = node(*id)) link(*t, imp.alias);
      }
      continue;
    }
    // A star import links the module's file with no alias, since it binds no single name.
    if (imp.names.size() == 1 && imp.names[0].name == "*") {
      if (!imp.module) continue;
      if (const auto id = file_id(*imp.module)) {
        if (const auto t = node(*id)) link(*t, std::nullopt);
      }
      continue;
    }
    for (const ast::PyImportName& name : imp.names) {
      // With no module text, each imported name is itself resolved as a module.
      if (!imp.module) {
        if (const auto id = file_id(name.name)) {
          if (const auto t = node(*id)) link(*t, name.alias);
        }
        continue;
      }
      // The submodule m.n wins; nothing else is tried when its file exists.
      if (const auto sub = file_id(*imp.module + "." + name.name)) {
        if (const auto t = node(*sub)) link(*t, name.alias);
        continue;
      }
      // Otherwise the name is looked up as a symbol node "id:name", such as "pkg/mod.py:f" for
      // "from pkg.mod import f". If no such node exists, the edge falls back to the module file's
      // node.
      const auto module_id = file_id(*imp.module);
      if (!module_id) continue;
      if (const auto t = node(std::string(*module_id) + ":" + name.name)) {
        link(*t, name.alias);
      } else if (const auto f = node(*module_id)) {
        link(*f, name.alias);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<ImportLink> resolve_python_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                               const std::filesystem::path& root) {
  return resolve_imports(g, imports, [&](std::string_view module) { return module_file_id(module, root); });
}

std::vector<ImportLink> resolve_python_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                               const ModuleFiles& files) {
  return resolve_imports(g, imports, [&](std::string_view module) { return files.file_id(module); });
}

struct ModuleFiles::Known {
  tbb::concurrent_unordered_map<std::string, std::optional<std::string>> ids;
};

ModuleFiles::ModuleFiles(std::filesystem::path root) : root_(std::move(root)), known_(std::make_unique<Known>()) {}

ModuleFiles::~ModuleFiles() = default;

// Results, including misses, stay cached for the object's lifetime, so files created later are not
// seen. The returned view points into a map entry, which later insertions into the concurrent map
// do not move.
std::optional<std::string_view> ModuleFiles::file_id(std::string_view module) const {
  std::string key(module);
  auto it = known_->ids.find(key);
  // Two threads may look one module up at once; they find the same file.
  if (it == known_->ids.end()) it = known_->ids.emplace(std::move(key), module_file_id(module, root_)).first;
  if (!it->second) return std::nullopt;
  return std::string_view(*it->second);
}

void add_import_links(CodeGraph& g, NodeRef source, const std::vector<ImportLink>& links) {
  // One edge is added per link, so two imports of the same target give two edges.
  for (const ImportLink& l : links) g.add_edge(source, l.target, g.intern_edge_attrs(import_edge_attrs(l.alias)));
}

void add_python_import_edges(CodeGraph& g, std::string_view source, const std::vector<ast::PyImport>& imports,
                             const std::filesystem::path& root) {
  const std::vector<ImportLink> links = resolve_python_imports(g, imports, root);
  // Returning early keeps a source whose imports resolve to nothing from getting a node.
  if (links.empty()) return;
  add_import_links(g, g.ensure_node(source), links);
}

}  // namespace graph
