#include "graph/imports.hpp"

#include <sys/stat.h>

#include "support/text.hpp"

namespace graph {

namespace {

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
  if (regular_file_exists(as_file)) return text::decode_lossy(as_file.native());
  const std::filesystem::path as_package = root / p / "__init__.py";
  if (regular_file_exists(as_package)) return text::decode_lossy(as_package.native());
  return std::nullopt;
}

std::string repo_relative_path(std::string_view path, const std::filesystem::path& root) {
  const std::string root_text = text::decode_lossy(root.native());
  const auto below = ast::path_below(path, root_text);
  if (!below) return std::string(path);
  std::string out(*below);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Attrs import_edge_attrs(std::optional<std::string_view> alias) {
  Attrs a = type_attrs("imports");
  a["alias"] = alias ? Attrs(std::string(*alias)) : Attrs(nullptr);
  return a;
}

std::vector<ImportLink> resolve_python_imports(const CodeGraph& g, const std::vector<ast::PyImport>& imports,
                                               const std::filesystem::path& root) {
  std::vector<ImportLink> out;
  const auto node = [&](std::string_view id) { return g.find(id); };
  const auto link = [&](NodeRef target, const std::optional<std::string>& alias) { out.push_back({target, alias}); };
  for (const ast::PyImport& imp : imports) {
    if (!imp.is_from) {
      if (!imp.module || imp.module->empty()) continue;
      if (const auto id = module_file_id(*imp.module, root)) {
        if (const auto t = node(*id)) link(*t, imp.alias);
      }
      continue;
    }
    if (imp.names.size() == 1 && imp.names[0].name == "*") {
      if (!imp.module) continue;
      if (const auto id = module_file_id(*imp.module, root)) {
        if (const auto t = node(*id)) link(*t, std::nullopt);
      }
      continue;
    }
    for (const ast::PyImportName& name : imp.names) {
      if (!imp.module) {
        if (const auto id = module_file_id(name.name, root)) {
          if (const auto t = node(*id)) link(*t, name.alias);
        }
        continue;
      }
      // The submodule m.n wins; nothing else is tried when its file exists.
      if (const auto sub = module_file_id(*imp.module + "." + name.name, root)) {
        if (const auto t = node(*sub)) link(*t, name.alias);
        continue;
      }
      const auto module_id = module_file_id(*imp.module, root);
      if (!module_id) continue;
      if (const auto t = node(*module_id + ":" + name.name)) {
        link(*t, name.alias);
      } else if (const auto f = node(*module_id)) {
        link(*f, name.alias);
      }
    }
  }
  return out;
}

void add_import_links(CodeGraph& g, NodeRef source, const std::vector<ImportLink>& links) {
  for (const ImportLink& l : links) g.add_edge(source, l.target, g.intern_edge_attrs(import_edge_attrs(l.alias)));
}

void add_python_import_edges(CodeGraph& g, std::string_view source, const std::vector<ast::PyImport>& imports,
                             const std::filesystem::path& root) {
  const std::vector<ImportLink> links = resolve_python_imports(g, imports, root);
  if (links.empty()) return;
  add_import_links(g, g.ensure_node(source), links);
}

}  // namespace graph
