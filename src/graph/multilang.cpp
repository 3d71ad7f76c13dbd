#include "graph/multilang.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "graph/imports.hpp"
#include "graph/walk.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace multilang {

MultilangStats add_multilang_edges(graph::CodeGraph& g, const fs::path& root, const MultilangPasses& passes) {
  MultilangStats stats;
  if (passes.cython) stats.cython = extract_cython(g, root);
  if (passes.native) stats.native = extract_c_cpp(g, root);
  if (passes.go) stats.go = extract_go(g, root);
  if (passes.js_ts) stats.js_ts = extract_js_ts(g, root);
  if (passes.docs) stats.docs = extract_docs(g, root);
  if (passes.configures) stats.configures = extract_config(g, root);
  if (passes.shell) stats.shell = extract_shell(g, root);
  if (passes.tested_by) stats.tested_by = add_tested_by_edges(g);
  stats.nodes = g.node_count();
  stats.edges = g.edge_count();
  return stats;
}

// ---- test relations ----

bool is_test_file(std::string_view path) {
  static const regex::Regex pattern = regex::Regex::fixed(
      R"((?i)(?:^|/)tests?/|test_[^/]+\.py$|[^/]+_test\.py$|conftest\.py$|[^/]+_test\.go$|[^/]+\.(?:test|spec)\.(?:j|t)sx?$)",
      "invalid regex");
  return pattern.is_match(path);
}

uint64_t add_tested_by_edges(graph::CodeGraph& g) {
  const std::unordered_set<std::string> files = file_node_ids(g);
  std::vector<std::string> tests;
  for (const auto& id : files) {
    if (is_test_file(id)) tests.push_back(id);
  }
  std::sort(tests.begin(), tests.end());
  const graph::AttrId tested_by = g.intern_edge_attrs(edge_attrs("tested_by"));
  uint64_t added = 0;
  for (const std::string& test : tests) {
    const graph::NodeRef t = *g.find(test);
    std::vector<graph::NodeRef> imported;  // a snapshot: edges are added below
    for (const graph::Neighbor nb : g.succ(t)) {
      if (nb.edges.has_kind(graph::EdgeKind::Imports)) imported.push_back(nb.node);
    }
    for (const graph::NodeRef target : imported) {
      const std::string_view file = graph::file_part(g.id(target));
      if (!files.contains(std::string(file)) || is_test_file(file)) continue;
      const graph::NodeRef x = *g.find(file);
      if (g.edges(x, t).size() > 0) continue;
      g.add_edge(x, t, tested_by);
      ++added;
    }
  }
  return added;
}

// ---- extension sets ----

ExtensionSet cython_extensions() { return {".pyx", ".pxd"}; }
ExtensionSet c_source_extensions() { return {".c", ".cpp", ".cc", ".cxx"}; }
ExtensionSet c_header_extensions() { return {".h", ".hpp", ".hh", ".hxx"}; }
ExtensionSet c_cpp_extensions() { return {".c", ".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".hxx"}; }
ExtensionSet go_extensions() { return {".go"}; }
ExtensionSet js_ts_extensions() { return {".js", ".jsx", ".ts", ".tsx", ".mjs", ".cjs"}; }
ExtensionSet doc_extensions() { return {".rst", ".md", ".txt"}; }
ExtensionSet config_extensions() { return {".cfg", ".yml", ".yaml", ".ini", ".toml"}; }
ExtensionSet make_extensions() { return {".mk"}; }
ExtensionSet shell_extensions() { return {".sh", ".bash", ".zsh", ".fish"}; }

ExtensionSet excluded_dirs() {
  return {".git",        ".github",           "node_modules", ".next",   ".nuxt",         ".svelte-kit",
          ".turbo",      "__pycache__",       ".tox",         ".eggs",   ".venv",         "venv",
          ".pytest_cache", ".mypy_cache",     ".ruff_cache",  "target",  "vendor",        "testdata",
          "build",       "dist",              "_output",      "_build",  ".terraform",    ".terragrunt-cache",
          ".gradle",     ".idea",             "coverage",     ".nyc_output"};
}

std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// ---- collection ----

namespace {

template <class Wanted>
std::vector<std::string> collect(const fs::path& root, Wanted wanted) {
  static const ExtensionSet excluded = excluded_dirs();
  std::vector<std::string> out;
  walk::walk_tree(root, [&](const walk::Entry& e) {
    if (e.kind == walk::Kind::Directory) return !excluded.contains(e.name);
    if (e.kind == walk::Kind::File && wanted(e.name)) out.push_back(text::decode_lossy(e.path.native()));
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> collect_files(const fs::path& root, const ExtensionSet& extensions) {
  return collect(root, [&](std::string_view name) {
    const std::string_view ext = extension(name);
    return !ext.empty() && extensions.contains(ext);
  });
}

std::vector<std::string> collect_files_by_name(const fs::path& root, const regex::Regex& name_pattern) {
  return collect(root, [&](std::string_view name) { return name_pattern.is_match(name); });
}

// ---- heads and nodes ----

std::string_view cut_to_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string read_head(const fs::path& path, size_t limit) {
  const auto opened = files::open_regular(path);
  if (!opened) return {};
  const int fd = *opened;
  std::string bytes(limit + 3, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return {};
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(done);
  std::string text = text::decode_lossy(bytes);
  text.resize(cut_to_boundary(text, limit).size());
  return text;
}

bool ensure_file_node(graph::CodeGraph& g, std::string_view id, std::string_view text, size_t limit) {
  if (g.contains(id)) return false;
  graph::Attrs attrs = graph::type_attrs("file");
  attrs["code"] = std::string(cut_to_boundary(text, limit));
  const graph::NodeRef n = g.add_node(id, std::move(attrs));
  const size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) {
    if (const auto parent = g.find(id.substr(0, slash))) {
      g.add_edge(*parent, n, g.intern_edge_attrs(edge_attrs("contains")));
    }
  }
  return true;
}

std::vector<FileHead> add_file_nodes(graph::CodeGraph& g, const fs::path& root, const std::vector<std::string>& paths,
                                     size_t head_limit, size_t code_limit, uint64_t& added) {
  std::vector<FileHead> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    FileHead f{graph::repo_relative_path(path, root), read_head(path, head_limit)};
    if (ensure_file_node(g, f.id, f.head, code_limit)) ++added;
    files.push_back(std::move(f));
  }
  return files;
}

std::unordered_set<std::string> file_node_ids(const graph::CodeGraph& g) {
  std::unordered_set<std::string> out;
  for (const graph::NodeRef n : g.nodes()) {
    if (g.type(n) == graph::NodeType::File) out.emplace(g.id(n));
  }
  return out;
}

std::unordered_set<std::string> python_file_ids(const graph::CodeGraph& g) {
  std::unordered_set<std::string> out;
  for (const graph::NodeRef n : g.nodes()) {
    if (g.type(n) == graph::NodeType::File && g.id(n).ends_with(".py")) out.emplace(g.id(n));
  }
  return out;
}

graph::Attrs edge_attrs(std::string_view kind) { return graph::type_attrs(kind); }

// ---- paths ----

std::string_view dirname(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty() || kept.back() == "..") {
        kept.push_back(part);
      } else {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const auto part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace multilang
