#include "graph/multilang.hpp"

#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "graph/imports.hpp"
#include "graph/walk.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace multilang {

MultilangStats add_multilang_edges(graph::CodeGraph& g, const fs::path& root, const MultilangPasses& passes) {
  MultilangStats stats;
  const bool any_language = passes.cython || passes.native || passes.go || passes.js_ts || passes.docs ||
                            passes.configures || passes.shell;
  if (any_language || passes.tested_by) {
    const PassFiles files = any_language ? collect_pass_files(root) : PassFiles{};
    FileIds ids(g);
    if (passes.cython) stats.cython = extract_cython_files(g, root, files.cython, ids);
    if (passes.native) stats.native = extract_c_cpp_files(g, root, files.native, ids);
    if (passes.go) stats.go = extract_go_files(g, root, files.go, ids);
    if (passes.js_ts) stats.js_ts = extract_js_ts_files(g, root, files.js_ts, ids);
    if (passes.docs) stats.docs = extract_docs_files(g, root, files.docs, ids);
    if (passes.configures) stats.configures = extract_config_files(g, root, files.config, ids);
    if (passes.shell) stats.shell = extract_shell_files(g, root, files.shell, ids);
    if (passes.tested_by) stats.tested_by = add_tested_by_edges(g, ids.all());
  }
  stats.nodes = g.node_count();
  stats.edges = g.edge_count();
  return stats;
}

// Each pass alone: its files and the file nodes found for it only.
uint64_t extract_cython(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_cython_files(g, root, collect_pass_files(root).cython, ids);
}
uint64_t extract_c_cpp(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_c_cpp_files(g, root, collect_pass_files(root).native, ids);
}
uint64_t extract_go(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_go_files(g, root, collect_pass_files(root).go, ids);
}
uint64_t extract_js_ts(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_js_ts_files(g, root, collect_pass_files(root).js_ts, ids);
}
uint64_t extract_docs(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_docs_files(g, root, collect_pass_files(root).docs, ids);
}
uint64_t extract_config(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_config_files(g, root, collect_pass_files(root).config, ids);
}
uint64_t extract_shell(graph::CodeGraph& g, const fs::path& root) {
  FileIds ids(g);
  return extract_shell_files(g, root, collect_pass_files(root).shell, ids);
}

FileIds::FileIds(const graph::CodeGraph& g) {
  for (const graph::NodeRef n : g.nodes()) {
    if (g.type(n) == graph::NodeType::File) add(g.id(n));
  }
}

void FileIds::add(std::string_view id) {
  if (id.ends_with(".py")) python_.emplace(id);
  all_.emplace(id);
}

// ---- test relations ----

bool is_test_file(std::string_view path) {
  static const regex::Regex pattern = regex::Regex::fixed(
      R"((?i)(?:^|/)tests?/|test_[^/]+\.py$|[^/]+_test\.py$|conftest\.py$|[^/]+_test\.go$|[^/]+\.(?:test|spec)\.(?:j|t)sx?$)",
      "invalid regex");
  return pattern.is_match(path);
}

uint64_t add_tested_by_edges(graph::CodeGraph& g) { return add_tested_by_edges(g, file_node_ids(g)); }

uint64_t add_tested_by_edges(graph::CodeGraph& g, const std::unordered_set<std::string>& files) {
  // Whether each file is a test, asked once per file.
  std::unordered_map<std::string_view, bool> is_test;
  is_test.reserve(files.size());
  std::vector<std::string_view> tests;
  for (const auto& id : files) {
    const bool test = is_test_file(id);
    is_test.emplace(id, test);
    if (test) tests.push_back(id);
  }
  std::sort(tests.begin(), tests.end());
  const graph::AttrId tested_by = g.intern_edge_attrs(edge_attrs("tested_by"));
  uint64_t added = 0;
  std::vector<graph::NodeRef> imported;
  for (const std::string_view test : tests) {
    const graph::NodeRef t = *g.find(test);
    imported.clear();  // a snapshot: edges are added below
    for (const graph::Neighbor nb : g.succ(t)) {
      if (nb.edges.has_kind(graph::EdgeKind::Imports)) imported.push_back(nb.node);
    }
    for (const graph::NodeRef target : imported) {
      const auto known = is_test.find(graph::file_part(g.id(target)));
      if (known == is_test.end() || known->second) continue;
      const std::string_view file = known->first;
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

// Visits the full path text and the name of every regular file under root
// outside excluded directories.
template <class Visit>
void walk_files(const fs::path& root, Visit visit) {
  static const ExtensionSet excluded = excluded_dirs();
  walk::walk_tree(root, [&](const walk::Entry& e) {
    if (e.kind == walk::Kind::Directory) return !excluded.contains(e.name);
    if (e.kind == walk::Kind::File) visit(e.path, e.name);
    return false;
  });
}

template <class Wanted>
std::vector<std::string> collect(const fs::path& root, Wanted wanted) {
  std::vector<std::string> out;
  walk_files(root, [&](const fs::path& path, std::string_view name) {
    if (wanted(name)) out.push_back(text::decode_lossy(path.native()));
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

PassFiles collect_pass_files(const fs::path& root) {
  static const ExtensionSet cython = cython_extensions();
  static const ExtensionSet native = c_cpp_extensions();
  static const ExtensionSet go = go_extensions();
  static const ExtensionSet js_ts = js_ts_extensions();
  static const ExtensionSet docs = doc_extensions();
  static const ExtensionSet config = [] {
    ExtensionSet s = config_extensions();
    s.merge(make_extensions());
    return s;
  }();
  static const ExtensionSet shell = shell_extensions();
  static const regex::Regex dockerfile =
      regex::Regex::fixed(R"((?i)^Dockerfile(\..+)?$|.+\.dockerfile$)", "invalid regex");
  static const regex::Regex makefile = regex::Regex::fixed(R"(^(?:GNU)?[Mm]akefile(\..+)?$)", "invalid regex");
  PassFiles out;
  std::vector<std::string> dockerfiles;
  std::vector<std::string> makefiles;
  const std::pair<const ExtensionSet*, std::vector<std::string>*> by_extension[] = {
      {&cython, &out.cython}, {&native, &out.native}, {&go, &out.go},     {&js_ts, &out.js_ts},
      {&docs, &out.docs},     {&config, &out.config}, {&shell, &out.shell},
  };
  walk_files(root, [&](const fs::path& path, std::string_view name) {
    std::optional<std::string> text;  // decoded once, when some pass wants the file
    const auto take = [&](std::vector<std::string>& list) {
      if (!text) text = text::decode_lossy(path.native());
      list.push_back(*text);
    };
    const std::string_view ext = extension(name);
    if (!ext.empty()) {
      for (const auto& [extensions, list] : by_extension) {
        if (extensions->contains(ext)) take(*list);
      }
    }
    if (dockerfile.is_match(name)) take(dockerfiles);
    if (makefile.is_match(name)) take(makefiles);
  });
  for (std::vector<std::string>* list : {&out.cython, &out.native, &out.go, &out.js_ts, &out.docs, &out.config,
                                         &out.shell, &dockerfiles, &makefiles}) {
    std::sort(list->begin(), list->end());
  }
  out.config.insert(out.config.end(), dockerfiles.begin(), dockerfiles.end());
  out.config.insert(out.config.end(), makefiles.begin(), makefiles.end());
  return out;
}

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

graph::NodeRef add_file_node(graph::CodeGraph& g, std::string_view id, std::string_view code, FileIds* ids) {
  graph::Attrs attrs = graph::type_attrs("file");
  attrs["code"] = std::string(code);
  const graph::NodeRef n = g.add_node(id, std::move(attrs));
  if (ids != nullptr) ids->add(id);
  return n;
}

bool ensure_file_node(graph::CodeGraph& g, std::string_view id, std::string_view text, size_t limit, FileIds* ids) {
  if (g.contains(id)) return false;
  const graph::NodeRef n = add_file_node(g, id, cut_to_boundary(text, limit), ids);
  const size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) {
    if (const auto parent = g.find(id.substr(0, slash))) {
      g.add_edge(*parent, n, g.intern_edge_attrs(edge_attrs("contains")));
    }
  }
  return true;
}

std::vector<FileHead> add_file_nodes(graph::CodeGraph& g, const fs::path& root, const std::vector<std::string>& paths,
                                     size_t head_limit, size_t code_limit, uint64_t& added, FileIds* ids) {
  std::vector<FileHead> files(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    files[i] = {graph::repo_relative_path(paths[i], root), read_head(paths[i], head_limit)};
  });
  for (const FileHead& f : files) {
    if (ensure_file_node(g, f.id, f.head, code_limit, ids)) ++added;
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
