#include "index/graph_patch.hpp"

#include <tbb/parallel_for.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>
#include <span>

#include "graph/ast.hpp"
#include "graph/build.hpp"
#include "graph/imports.hpp"
#include "graph/python_nodes.hpp"
#include "support/text.hpp"

namespace graph_patch {

using graph::EdgeKind;
using graph::NodeRef;
using graph::NodeType;

namespace fs = std::filesystem;

namespace {

bool is_python_path(std::string_view path) { return path.ends_with(".py"); }

bool is_package_file(std::string_view id) { return id.ends_with("__init__.py"); }

bool is_resolution_kind(EdgeKind k) {
  return k == EdgeKind::Imports || k == EdgeKind::Inherits || k == EdgeKind::Invokes;
}

std::string path_text(const std::string& repo_root, std::string_view file) {
  return text::decode_lossy((fs::path(repo_root) / file).string());
}

std::string directory_of(std::string_view file) { return std::string(python_nodes::directory_of(file)); }

// An edge that another file's pass gave a changed file, put back after the
// file's nodes were made again when both ends are still there.
struct KeptEdge {
  std::string source;
  std::string target;
  graph::Attrs attrs;
};

bool made_by_another_pass(const graph::CodeGraph& g, NodeRef source, EdgeKind kind) {
  switch (kind) {
    case EdgeKind::Documents:
    case EdgeKind::Configures:
    case EdgeKind::CythonImpl:
    case EdgeKind::NativeImpl:
    case EdgeKind::ShellInvokes: return true;
    // Imports from files of other languages (a Cython module importing this one).
    case EdgeKind::Imports: return !is_python_path(graph::file_part(g.id(source)));
    default: return false;
  }
}

std::vector<KeptEdge> edges_of_other_passes(const graph::CodeGraph& g, const std::vector<std::string>& removed) {
  std::vector<KeptEdge> out;
  std::unordered_set<std::string> seen_pairs;
  const auto keep = [&](NodeRef source, NodeRef target, const graph::EdgeList& edges) {
    std::string pair = std::string(g.id(source)) + '\0' + std::string(g.id(target));
    if (!seen_pairs.insert(std::move(pair)).second) return;
    for (size_t i = 0; i < edges.size(); ++i) {
      if (made_by_another_pass(g, source, edges.kind(i))) {
        out.push_back({std::string(g.id(source)), std::string(g.id(target)), edges[i]});
      }
    }
  };
  for (const auto& id : removed) {
    const auto n = g.find(id);
    if (!n) continue;
    for (const graph::Neighbor from : g.pred(*n)) keep(from.node, *n, from.edges);
    for (const graph::Neighbor to : g.succ(*n)) keep(*n, to.node, to.edges);
  }
  return out;
}

// Adds the directory nodes of a new file's directory and their "contains" edges.
void ensure_directory(graph::CodeGraph& g, const std::string& dir) {
  if (g.contains(dir)) return;
  if (dir == "/") {
    graph::add_node(g, "/", graph::type_attrs("directory"));
    return;
  }
  std::string path;
  std::string parent = "/";
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    path = dir.substr(0, end);
    if (path.empty()) path = "/";
    if (!g.contains(path)) graph::add_node(g, path, graph::type_attrs("directory"));
    if (const auto p = g.find(parent); p && path != parent) {
      const NodeRef child = *g.find(path);
      if (!g.edges(*p, child).has_kind(EdgeKind::Contains)) graph::add_edge(g, parent, path, graph::type_attrs("contains"));
    }
    parent = path;
    start = end + 1;
  }
}

ParsedFile parse_file(const std::string& repo_root, const std::string& file, bool tree_sitter_only,
                      ast::FallbackNotes& notes, bool want_facts) {
  ParsedFile out;
  out.content = python_nodes::read_source(fs::path(repo_root) / file);
  if (!out.content) return out;
  const std::string shown = path_text(repo_root, file);
  out.analysis =
      ast::analyze_source(tree_sitter_only, shown, "", *out.content, ast::Wanted{true, false, false, want_facts});
  if (out.analysis.parser_error) notes.note("analyze_file", shown, *out.analysis.parser_error);
  if (out.analysis.code_facts) out.analysis.code_facts->path = file;
  return out;
}

// Makes the file's nodes again from its current text (as parsed before,
// when it was); false when it cannot be read.
bool recreate_file(graph::CodeGraph& g, FileNodes& nodes, const std::string& repo_root, const std::string& file,
                   bool tree_sitter_only, ast::FallbackNotes& notes, std::vector<code_facts::Facts>* code_facts,
                   ParsedFiles* parsed) {
  ParsedFile here;
  ParsedFile* p = nullptr;
  if (parsed != nullptr) {
    if (const auto it = parsed->find(file); it != parsed->end()) p = &it->second;
  }
  if (p == nullptr) {
    here = parse_file(repo_root, file, tree_sitter_only, notes, code_facts != nullptr);
    p = &here;
  }
  auto& content = p->content;
  if (!content) return false;
  ast::FileAnalysis& analysis = p->analysis;
  if (code_facts != nullptr && analysis.code_facts) code_facts->push_back(std::move(*analysis.code_facts));
  auto& definitions = analysis.definitions;
  python_nodes::FileNodes made = python_nodes::of_file(
      file, std::move(*content), definitions ? std::move(*definitions) : std::vector<ast::PyDefinition>{});
  graph::add_node(g, file, std::move(made.file_attrs));
  const std::string dir = directory_of(file);
  ensure_directory(g, dir);
  graph::add_edge(g, dir, file, graph::type_attrs("contains"));
  for (python_nodes::DefinitionNode& d : made.definitions) {
    // A name defined twice is one node; a parent that was not reported is
    // made by the edge, without attributes.
    const bool new_node = !g.contains(d.id);
    graph::add_node(g, d.id, std::move(d.attrs));
    if (new_node) nodes.add(g, *g.find(d.id));
    const bool new_container = !g.contains(d.container);
    graph::add_edge(g, d.container, d.id, graph::type_attrs("contains"));
    if (new_container) nodes.add(g, *g.find(d.container));
  }
  return true;
}

// Whether some Python file lies in the directory or below it.
bool holds_python(const graph::CodeGraph& g, NodeRef dir) {
  for (const graph::Neighbor to : g.succ(dir)) {
    if (!to.edges.has_kind(EdgeKind::Contains)) continue;
    if (g.type(to.node) == NodeType::File && is_python_path(g.id(to.node))) return true;
    if (g.type(to.node) == NodeType::Directory && holds_python(g, to.node)) return true;
  }
  return false;
}

// Removes the directories that a removed file leaves without Python files,
// as a full build would not make them.
void remove_emptied_directories(graph::CodeGraph& g, FileNodes& nodes, const std::vector<std::string>& gone) {
  for (const auto& file : gone) {
    for (std::string dir = directory_of(file); dir != "/"; dir = directory_of(dir)) {
      const auto n = g.find(dir);
      if (!n || g.type(*n) != NodeType::Directory || holds_python(g, *n)) break;
      nodes.remove_node(g, *n);
    }
  }
}

bool is_identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Names whose meaning may have changed, and whether a text uses one of them
// as a whole identifier.
class NameSet {
 public:
  void add(std::string_view name) {
    if (!name.empty()) names_.emplace(name);
  }
  bool empty() const { return names_.empty(); }

  bool used_in(std::string_view text) const {
    if (names_.empty()) return false;
    if (names_.size() <= 8) {
      for (const auto& name : names_) {
        if (has_identifier(text, name)) return true;
      }
      return false;
    }
    size_t i = 0;
    while (i < text.size()) {
      if (!is_identifier_byte(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < text.size() && is_identifier_byte(static_cast<unsigned char>(text[i]))) ++i;
      if (names_.contains(text.substr(start, i - start))) return true;
    }
    return false;
  }

 private:
  static bool has_identifier(std::string_view text, std::string_view name) {
    size_t pos = 0;
    while (pos < text.size()) {
      const void* hit = ::memmem(text.data() + pos, text.size() - pos, name.data(), name.size());
      if (hit == nullptr) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      const size_t end = at + name.size();
      const bool before = at > 0 && is_identifier_byte(static_cast<unsigned char>(text[at - 1]));
      const bool after = end < text.size() && is_identifier_byte(static_cast<unsigned char>(text[end]));
      if (!before && !after) return true;
      pos = at + 1;
    }
    return false;
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

// The module name an import of a file would use last: "c" for a/b/c.py
// and for a/b/c/__init__.py.
std::string_view module_name(std::string_view file) {
  std::string_view stem = file.substr(0, file.size() - 3);  // without ".py"
  if (stem == "__init__" || stem.ends_with("/__init__")) {
    stem.remove_suffix(std::string_view("__init__").size());
    if (!stem.empty()) stem.remove_suffix(1);
  }
  const size_t slash = stem.rfind('/');
  return slash == std::string_view::npos ? stem : stem.substr(slash + 1);
}

// Python files that use one of the names.
FileSet files_using(const graph::CodeGraph& g, const NameSet& names) {
  FileSet out;
  if (names.empty()) return out;
  std::vector<NodeRef> files;
  for (const NodeRef n : g.nodes()) {
    if (g.type(n) == NodeType::File && is_python_path(g.id(n))) files.push_back(n);
  }
  // The texts are searched on the pool; the set is filled in node order.
  std::vector<char> using_names(files.size(), 0);
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    thread_local std::string scratch;
    const auto code = g.code(files[i], scratch);
    using_names[i] = code && names.used_in(*code);
  });
  for (size_t i = 0; i < files.size(); ++i) {
    if (using_names[i]) out.emplace(g.id(files[i]));
  }
  return out;
}

bool uses(const graph::CodeGraph& g, const std::string& file, const NameSet& names) {
  const auto n = g.find(file);
  if (!n) return false;
  std::string scratch;
  const auto code = g.code(*n, scratch);
  return code && names.used_in(*code);
}

// The node ids of a file with their types.
using Shape = std::unordered_map<std::string, NodeType>;

Shape shape_of(const graph::CodeGraph& g, const FileNodes& nodes, const std::string& file) {
  Shape out;
  for (const auto& id : nodes.ids_of_file(g, file)) out.emplace(id, g.type(*g.find(id)));
  return out;
}

// The targets and aliases of a package file's own import edges.
using ImportSignature = std::multiset<std::pair<std::string, std::string>>;

ImportSignature import_signature(const graph::CodeGraph& g, std::string_view file) {
  ImportSignature out;
  const auto n = g.find(file);
  if (!n) return out;
  for (const graph::Neighbor to : g.succ(*n)) {
    for (size_t i = 0; i < to.edges.size(); ++i) {
      if (to.edges.kind(i) != EdgeKind::Imports) continue;
      const auto& alias = to.edges[i].find("alias");
      const bool named = alias != to.edges[i].end() && alias->is_string();
      out.emplace(std::string(g.id(to.node)), named ? "=" + alias->get<std::string>() : std::string());
    }
  }
  return out;
}

// The names a scope gains from an import of this node: its own short name,
// its members, and for a package file what its own imports bring in (and
// so on through packages that import packages, however long the chain).
void add_names_seen_through(const graph::CodeGraph& g, const FileNodes& nodes, const std::string& start,
                            NameSet& names, std::unordered_set<std::string>& visited) {
  std::vector<std::string> pending{start};
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(id).second) continue;
    names.add(build::short_name(id));
    const auto n = g.find(id);
    if (!n) continue;
    const std::string_view file = graph::file_part(id);
    const std::string prefix = id + (g.type(*n) == NodeType::File ? ":" : ".");
    for (const auto& member : nodes.ids_of_file(g, file)) {
      if (member.starts_with(prefix)) names.add(build::short_name(member));
    }
    if (g.type(*n) != NodeType::File || !is_package_file(id)) continue;
    for (const auto& [target, alias] : import_signature(g, id)) {
      if (!alias.empty()) names.add(std::string_view(alias).substr(1));
      pending.push_back(target);
    }
  }
}

// The names whose meaning changes where a package's import edges went from
// `before` to `after`.
void add_import_changes(const graph::CodeGraph& g, const FileNodes& nodes, const ImportSignature& before,
                        const ImportSignature& after, NameSet& names) {
  std::vector<std::pair<std::string, std::string>> changed;
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::back_inserter(changed));
  std::unordered_set<std::string> visited;
  for (const auto& [target, alias] : changed) {
    if (!alias.empty()) names.add(std::string_view(alias).substr(1));
    add_names_seen_through(g, nodes, target, names, visited);
  }
}

// Files whose visible names come through a package file whose contents or
// imports may have changed: a file that imports a package (file to file)
// sees what the package holds and imports, and what the packages it imports
// hold and import.
FileSet importers_through_packages(const graph::CodeGraph& g, const FileNodes& nodes, const FileSet& touched) {
  std::unordered_set<NodeRef> packages;
  std::deque<NodeRef> queue;
  const auto reach = [&](NodeRef p) {
    if (g.type(p) == NodeType::File && is_package_file(g.id(p)) && packages.insert(p).second) queue.push_back(p);
  };
  // Packages that are touched themselves or import a node of a touched file.
  for (const auto& f : touched) {
    std::vector<std::string> ids = nodes.ids_of_file(g, f);
    ids.push_back(f);
    for (const auto& id : ids) {
      const auto n = g.find(id);
      if (!n) continue;
      reach(*n);
      for (const graph::Neighbor from : g.pred(*n)) {
        if (g.type(from.node) == NodeType::File && from.edges.has_kind(EdgeKind::Imports)) reach(from.node);
      }
    }
  }
  // Packages that reach those through their own imports.
  while (!queue.empty()) {
    const NodeRef p = queue.front();
    queue.pop_front();
    for (const graph::Neighbor from : g.pred(p)) {
      if (g.type(from.node) == NodeType::File && from.edges.has_kind(EdgeKind::Imports)) reach(from.node);
    }
  }
  FileSet out;
  for (const NodeRef p : packages) {
    for (const graph::Neighbor from : g.pred(p)) {
      if (g.type(from.node) == NodeType::File && from.edges.has_kind(EdgeKind::Imports)) out.emplace(g.id(from.node));
    }
  }
  return out;
}

}  // namespace

// ---- FileNodes ----

FileNodes::FileNodes(const graph::CodeGraph& g) {
  // Blocks of nodes are cut into runs of one file on the pool (a file's
  // nodes mostly follow one another); the runs are then listed in order.
  struct Run {
    std::string_view file;
    std::vector<uint32_t> nodes;
  };
  constexpr size_t kBlock = 16384;
  const std::span<const NodeRef> all = g.nodes();
  std::vector<std::vector<Run>> blocks((all.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    std::vector<Run>& runs = blocks[b];
    const size_t end = std::min(all.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      const std::string_view id = g.id(all[i]);
      const size_t colon = id.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view file = id.substr(0, colon);
      if (runs.empty() || runs.back().file != file) runs.push_back({file, {}});
      runs.back().nodes.push_back(all[i]);
    }
  });
  for (std::vector<Run>& runs : blocks) {
    for (Run& run : runs) {
      auto it = by_file_.find(run.file);
      if (it == by_file_.end()) {
        by_file_.emplace(std::string(run.file), std::move(run.nodes));
      } else {
        it->second.insert(it->second.end(), run.nodes.begin(), run.nodes.end());
      }
    }
  }
}

void FileNodes::add(const graph::CodeGraph& g, NodeRef n) {
  const std::string_view id = g.id(n);
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view file = id.substr(0, colon);
  auto it = by_file_.find(file);
  if (it == by_file_.end()) it = by_file_.emplace(std::string(file), std::vector<uint32_t>()).first;
  it->second.push_back(n);
}

void FileNodes::remove_node(graph::CodeGraph& g, NodeRef n) {
  const std::string_view id = g.id(n);
  const auto it = id.find(':') == std::string_view::npos ? by_file_.end() : by_file_.find(graph::file_part(id));
  if (it != by_file_.end()) {
    for (uint32_t& entry : it->second) {
      if (entry != n) continue;
      entry = kGone | static_cast<uint32_t>(gone_.size());
      gone_.emplace_back(id);
    }
  }
  g.remove_node(n);
}

std::optional<std::string_view> FileNodes::id_of(const graph::CodeGraph& g, uint32_t entry) const {
  if ((entry & kGone) == 0) return g.id(entry);
  const std::string& id = gone_[entry & ~kGone];
  if (!g.contains(id)) return std::nullopt;
  return id;
}

std::vector<std::string> FileNodes::ids_of_file(const graph::CodeGraph& g, std::string_view f) const {
  std::vector<std::string> out;
  const auto it = by_file_.find(f);
  if (it == by_file_.end()) return out;
  for (const uint32_t entry : it->second) {
    if (const auto id = id_of(g, entry)) out.emplace_back(*id);
  }
  return out;
}

std::vector<std::string> FileNodes::nodes_of_file(const graph::CodeGraph& g, std::string_view f) const {
  std::vector<std::pair<size_t, std::string>> found;
  const auto it = by_file_.find(f);
  if (it == by_file_.end()) return {};
  for (const uint32_t entry : it->second) {
    const auto id = id_of(g, entry);
    if (!id) continue;
    const NodeRef n = (entry & kGone) == 0 ? entry : *g.find(*id);
    if (g.type(n) == NodeType::Class || g.type(n) == NodeType::Function) found.emplace_back(g.position(n), *id);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [pos, id] : found) out.push_back(std::move(id));
  return out;
}

// ---- the patch ----

FileSet dependent_files(const graph::CodeGraph& g, const FileNodes& nodes, const FileSet& files) {
  FileSet out;
  for (const auto& f : files) {
    std::vector<std::string> targets = nodes.ids_of_file(g, f);
    targets.push_back(f);
    for (const auto& id : targets) {
      const auto n = g.find(id);
      if (!n) continue;
      for (const graph::Neighbor from : g.pred(*n)) {
        bool counted = false;
        for (size_t i = 0; i < from.edges.size() && !counted; ++i) counted = is_resolution_kind(from.edges.kind(i));
        if (!counted) continue;
        const std::string_view source_file = graph::file_part(g.id(from.node));
        if (!files.contains(std::string(source_file))) out.emplace(source_file);
      }
    }
  }
  return out;
}

namespace {

// Passes 1 and 2 of the re-derivation: the old import, call and inheritance
// edges leaving the files are dropped and the file-level imports made again.
void drop_and_import(graph::CodeGraph& g, const FileNodes& nodes, const std::string& repo_root, const FileSet& files,
                     bool tree_sitter_only, ast::FallbackNotes& notes) {
  for (const auto& f : files) {
    if (!g.contains(f)) continue;
    std::vector<std::string> sources = nodes.nodes_of_file(g, f);
    sources.push_back(f);
    for (const auto& id : sources) {
      const NodeRef s = *g.find(id);
      std::vector<NodeRef> targets;
      for (const graph::Neighbor to : g.succ(s)) targets.push_back(to.node);
      for (const NodeRef t : targets) g.remove_edges_if(s, t, is_resolution_kind);
    }
  }
  for (const auto& f : files) {
    const auto n = g.find(f);
    if (!n || g.type(*n) != NodeType::File) continue;
    auto content = python_nodes::read_source(fs::path(repo_root) / f);
    if (!content) continue;
    auto imports = ast::find_imports(tree_sitter_only, path_text(repo_root, f), repo_root, *content, notes);
    if (imports) graph::add_python_import_edges(g, f, *imports, fs::path(repo_root));
  }
}

// Pass 3: the calls, base classes and local imports of every definition,
// resolved in its scope as the full build does (a scope reads only
// "contains" edges and the import edges of files, all in place by now).
void resolve_files(graph::CodeGraph& g, const FileNodes& nodes, const std::string& repo_root, const FileSet& files,
                   bool tree_sitter_only, ast::FallbackNotes& notes) {
  std::vector<NodeRef> definitions;
  for (const auto& f : files) {
    for (const auto& id : nodes.nodes_of_file(g, f)) definitions.push_back(*g.find(id));
  }
  if (definitions.empty()) return;  // spares the scope index of the whole graph
  build::BuildGraphOptions options;
  options.tree_sitter_only = tree_sitter_only;
  options.fallback_notes = &notes;
  build::resolve_definitions(g, fs::path(repo_root), options, definitions);
}

// An import, call or inheritance edge from an unchanged file into a changed one.
struct IncomingEdge {
  std::string source;
  std::string target;
  graph::Attrs attrs;
};

std::vector<IncomingEdge> incoming_edges(const graph::CodeGraph& g, const std::vector<std::string>& removed,
                                         const FileSet& changed) {
  std::vector<IncomingEdge> out;
  for (const auto& id : removed) {
    const auto n = g.find(id);
    if (!n) continue;
    for (const graph::Neighbor from : g.pred(*n)) {
      // Edges of other languages' files are kept as their passes made them.
      const std::string_view source_file = graph::file_part(g.id(from.node));
      if (changed.contains(std::string(source_file)) || !is_python_path(source_file)) continue;
      for (size_t i = 0; i < from.edges.size(); ++i) {
        if (is_resolution_kind(from.edges.kind(i))) out.push_back({std::string(g.id(from.node)), id, from.edges[i]});
      }
    }
  }
  return out;
}

}  // namespace

void rederive_edges(graph::CodeGraph& g, FileNodes& nodes, const std::string& repo_root, const FileSet& files,
                    bool tree_sitter_only, ast::FallbackNotes& notes) {
  drop_and_import(g, nodes, repo_root, files, tree_sitter_only, notes);
  resolve_files(g, nodes, repo_root, files, tree_sitter_only, notes);
}

ParsedFiles parse_files(const std::string& repo_root, const std::vector<std::string>& files, bool tree_sitter_only,
                        ast::FallbackNotes& notes) {
  std::vector<ParsedFile> made(files.size());
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { made[i] = parse_file(repo_root, files[i], tree_sitter_only, notes, true); });
  ParsedFiles out;
  for (size_t i = 0; i < files.size(); ++i) out.emplace(files[i], std::move(made[i]));
  return out;
}

void apply_changes(graph::CodeGraph& g, const std::string& repo_root, const FileSet& added, const FileSet& modified,
                   const FileSet& deleted, bool tree_sitter_only, ast::FallbackNotes& notes,
                   std::vector<code_facts::Facts>* code_facts, ParsedFiles* parsed) {
  FileNodes nodes(g);
  // Files made from disk: those that have nodes are made again (an added
  // path with nodes was in the working tree at the last build and has been
  // committed since); the others are new to the graph.
  FileSet remade;
  FileSet fresh;
  for (const FileSet* set : {&added, &modified}) {
    for (const auto& f : *set) (g.contains(f) || !nodes.ids_of_file(g, f).empty() ? remade : fresh).insert(f);
  }
  FileSet changed = remade;
  changed.insert(deleted.begin(), deleted.end());

  // What the changed files were: their nodes, and a package's imports.
  FileSet candidates = dependent_files(g, nodes, changed);
  std::unordered_map<std::string, Shape> old_shapes;
  std::unordered_map<std::string, ImportSignature> old_imports;
  std::vector<std::string> removed;
  for (const auto& f : changed) {
    old_shapes[f] = shape_of(g, nodes, f);
    if (is_package_file(f)) old_imports[f] = import_signature(g, f);
    removed.push_back(f);
    for (auto& id : nodes.ids_of_file(g, f)) removed.push_back(std::move(id));
  }
  const std::vector<KeptEdge> kept = edges_of_other_passes(g, removed);
  const std::vector<IncomingEdge> incoming = incoming_edges(g, removed, changed);
  // Forgotten first, the changed files' lists need no word of their removals.
  for (const auto& f : changed) nodes.forget(f);
  for (const auto& id : removed) {
    if (const auto n = g.find(id)) nodes.remove_node(g, *n);
  }

  FileSet appeared;     // new to the graph
  FileSet disappeared;  // no longer in it
  for (const auto& f : deleted) {
    if (!remade.contains(f) && !fresh.contains(f)) disappeared.insert(f);
  }
  for (const FileSet* set : {&remade, &fresh}) {
    for (const auto& f : *set) {
      if (recreate_file(g, nodes, repo_root, f, tree_sitter_only, notes, code_facts, parsed)) {
        if (set == &fresh) appeared.insert(f);
      } else if (set == &remade) {
        disappeared.insert(f);
      }
    }
  }
  remove_emptied_directories(g, nodes, std::vector<std::string>(disappeared.begin(), disappeared.end()));
  // Edges into the new nodes are as they were until their source files are
  // derived again (which drops them first).
  for (const IncomingEdge& e : incoming) {
    if (g.contains(e.source) && g.contains(e.target)) graph::add_edge(g, e.source, e.target, e.attrs);
  }

  // Names whose meaning may have changed: definitions that came, went or
  // changed kind, and modules that came or went.
  NameSet names;
  for (const auto& f : changed) {
    const Shape now = shape_of(g, nodes, f);
    for (const auto& [id, type] : old_shapes[f]) {
      const auto it = now.find(id);
      if (it == now.end() || it->second != type) names.add(build::short_name(id));
    }
    for (const auto& [id, type] : now) {
      if (!old_shapes[f].contains(id)) names.add(build::short_name(id));
    }
  }
  NameSet modules;
  for (const FileSet* set : {&appeared, &disappeared}) {
    for (const auto& f : *set) {
      names.add(module_name(f));
      modules.add(module_name(f));
    }
  }
  for (const auto& f : appeared) {
    for (const auto& id : nodes.ids_of_file(g, f)) names.add(build::short_name(id));
  }

  // Files that may see a difference: those with edges into the changed
  // files, those naming modules that came or went, and those that see
  // through a package what changed. Only those that use a changed name are
  // derived again; the others get their edges back as they were.
  const FileSet added_dependents = dependent_files(g, nodes, fresh);
  candidates.insert(added_dependents.begin(), added_dependents.end());
  const FileSet naming = files_using(g, modules);
  candidates.insert(naming.begin(), naming.end());
  FileSet touched = changed;
  touched.insert(fresh.begin(), fresh.end());
  for (const auto& f : candidates) {
    if (is_package_file(f)) touched.insert(f);
  }
  const FileSet through_packages = importers_through_packages(g, nodes, touched);
  candidates.insert(through_packages.begin(), through_packages.end());
  std::erase_if(candidates, [&](const std::string& f) { return !is_python_path(f) || !g.contains(f); });

  FileSet rederived;
  for (const FileSet* set : {&remade, &fresh}) {
    for (const auto& f : *set) {
      if (g.contains(f)) rederived.insert(f);
    }
  }
  for (const auto& f : candidates) {
    if (uses(g, f, names)) rederived.insert(f);
  }
  // A package whose imports now differ changes what its importers see:
  // derive the file-level imports batch by batch until no package changes.
  NameSet import_changes;
  for (const auto& f : disappeared) {
    if (old_imports.contains(f)) add_import_changes(g, nodes, old_imports[f], {}, import_changes);
  }
  FileSet done;
  while (true) {
    FileSet batch;
    for (const auto& f : rederived) {
      if (!done.contains(f)) batch.insert(f);
    }
    std::unordered_map<std::string, ImportSignature> before;
    for (const auto& f : batch) {
      if (!is_package_file(f)) continue;
      const auto old = old_imports.find(f);
      before[f] = old != old_imports.end() ? old->second : import_signature(g, f);
    }
    drop_and_import(g, nodes, repo_root, batch, tree_sitter_only, notes);
    for (const auto& [f, signature] : before) add_import_changes(g, nodes, signature, import_signature(g, f), import_changes);
    done.insert(batch.begin(), batch.end());
    size_t grown = 0;
    for (const auto& f : candidates) {
      if (!rederived.contains(f) && uses(g, f, import_changes)) grown += rederived.insert(f).second;
    }
    if (grown == 0) break;
  }
  resolve_files(g, nodes, repo_root, rederived, tree_sitter_only, notes);

  // The test relations of re-derived test files are made again by the caller's pass.
  for (const auto& f : rederived) {
    const NodeRef n = *g.find(f);
    std::vector<NodeRef> sources;
    for (const graph::Neighbor from : g.pred(n)) sources.push_back(from.node);
    for (const NodeRef s : sources) g.remove_edges_if(s, n, [](EdgeKind k) { return k == EdgeKind::TestedBy; });
  }
  for (const KeptEdge& e : kept) {
    if (g.contains(e.source) && g.contains(e.target)) graph::add_edge(g, e.source, e.target, e.attrs);
  }
}

}  // namespace graph_patch
