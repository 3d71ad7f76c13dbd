#include "graph/build.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <unordered_set>

#include "graph/imports.hpp"
#include "graph/python_nodes.hpp"
#include "graph/multilang.hpp"
#include "graph/scope.hpp"
#include "graph/scope_index.hpp"
#include "graph/walk.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace build {

namespace fs = std::filesystem;
using graph::CodeGraph;
using graph::NodeRef;

namespace {

constexpr size_t kChunk = 512;

using Clock = std::chrono::steady_clock;

class Profile {
 public:
  Profile() : on_(env::get("QUORVEL_PROFILE").has_value()), start_(Clock::now()), mark_(start_) {}
  void mark() { mark_ = Clock::now(); }
  // One line: the time since the last mark and since the start.
  void line(const char* label, bool from_start = false) const {
    if (!on_) return;
    const auto now = Clock::now();
    const double total = std::chrono::duration<double>(now - start_).count();
    const double phase = from_start ? total : std::chrono::duration<double>(now - mark_).count();
    std::fprintf(stderr, "  [profile] %s (%.2fs elapsed total %.2fs)\n", label, phase, total);
  }

 private:
  bool on_;
  Clock::time_point start_;
  Clock::time_point mark_;
};

// One walked directory and the names of its Python files, in listing order.
struct DirectoryGroup {
  std::string id;  // relative path text, empty for the root
  std::vector<std::string> files;
};

std::vector<DirectoryGroup> walk_groups(const fs::path& root) {
  std::vector<DirectoryGroup> groups{{"", {}}};
  std::unordered_map<std::string, size_t> by_path;
  // Files are matched to their directory as paths, so that a root with a
  // trailing "/" is the same directory as one without.
  by_path.emplace((root / "x").parent_path().native(), 0);
  walk::walk_tree(root, [&](const walk::Entry& e) {
    if (e.kind == walk::Kind::Directory) {
      if (walk::has_git_component(e.rel)) return false;
      by_path.emplace(e.path.native(), groups.size());
      groups.push_back({std::string(e.rel), {}});
      return true;
    }
    if (e.kind == walk::Kind::File && e.name.ends_with(".py")) {
      const auto group = by_path.find(e.path.parent_path().native());
      if (group != by_path.end()) groups[group->second].files.emplace_back(e.name);
    }
    return false;
  });
  return groups;
}

// The facts of a definition read from its file's tree, kept for the
// resolution, with what identifies the text they are the facts of.
struct KnownFacts {
  uint64_t code_hash = 0;
  size_t code_size = 0;
  ast::DefinitionAnalysis facts;
};

uint64_t code_hash(std::string_view code) { return std::hash<std::string_view>{}(code); }

// A file id and what phase 2 needs of it.
struct SourceFile {
  std::string id;
  std::string path_text;
  support::Result<std::vector<ast::PyImport>> imports;
  std::optional<support::Error> parser_error;
};

// A definition as its node will be added.
struct PreparedDefinition {
  static constexpr size_t kFile = SIZE_MAX;       // contained by the file
  static constexpr size_t kElsewhere = SIZE_MAX - 1;  // by a node found by its id
  std::string id;
  std::string container;  // the file, or the enclosing definition
  size_t container_at = kFile;  // else the definition of the file with the container's id
  graph::NodeAttrs attrs;
  std::optional<KnownFacts> facts;
};

// A Python file of a group, read, analysed and made ready to be added to
// the graph, all on a worker.
struct SourceWork {
  fs::path path;
  std::string path_text;
  std::string file_id;
  bool read = false;
  graph::NodeAttrs file_attrs;
  std::vector<PreparedDefinition> definitions;
  support::Result<std::vector<ast::PyImport>> imports = std::vector<ast::PyImport>{};
  std::optional<support::Error> parser_error;
};

void prepare_source(SourceWork& w, const std::string& root_text, bool tree_sitter_only) {
  auto text = python_nodes::read_source(w.path);
  if (!text) return;
  w.read = true;
  ast::FileAnalysis analysis =
      ast::analyze_source(tree_sitter_only, w.path_text, root_text, *text, ast::Wanted{true, true, true});
  w.imports = std::move(analysis.imports);
  w.parser_error = std::move(analysis.parser_error);
  // Without definitions the file stays, alone.
  std::vector<ast::PyDefinition> defs;
  if (analysis.definitions.ok()) defs = std::move(*analysis.definitions);
  std::vector<std::optional<KnownFacts>> facts(defs.size());
  for (size_t i = 0; i < defs.size() && i < analysis.facts.size(); ++i) {
    if (analysis.facts[i]) facts[i] = KnownFacts{code_hash(defs[i].code), defs[i].code.size(), std::move(*analysis.facts[i])};
  }
  python_nodes::FileNodes made = python_nodes::of_file(w.file_id, std::move(*text), std::move(defs));
  w.file_attrs = std::move(made.file_attrs);
  w.definitions.reserve(made.definitions.size());
  // Each container is found here, among the file's own nodes, rather than
  // looked up in the graph.
  std::unordered_map<std::string_view, size_t> first_with_id;
  for (size_t i = 0; i < made.definitions.size(); ++i) first_with_id.emplace(made.definitions[i].id, i);
  for (size_t i = 0; i < made.definitions.size(); ++i) {
    python_nodes::DefinitionNode& d = made.definitions[i];
    size_t at = PreparedDefinition::kFile;
    if (d.container != w.file_id) {
      const auto it = first_with_id.find(d.container);
      at = it == first_with_id.end() ? PreparedDefinition::kElsewhere : it->second;
    }
    w.definitions.push_back({std::move(d.id), std::move(d.container), at, std::move(d.attrs), std::move(facts[i])});
  }
}

// Phase 1: directories, files and definitions with their "contains" edges.
std::vector<SourceFile> add_python_files(CodeGraph& g, const fs::path& root, const std::string& root_text,
                                         bool tree_sitter_only, std::vector<std::optional<KnownFacts>>& known) {
  const std::vector<DirectoryGroup> groups = walk_groups(root);
  std::vector<SourceWork> work;
  for (const DirectoryGroup& group : groups) {
    const fs::path dir = group.id.empty() ? root : root / group.id;
    for (const std::string& name : group.files) {
      SourceWork w;
      w.path = dir / name;
      w.path_text = text::decode_lossy(w.path.native());
      w.file_id = group.id.empty() ? name : group.id + "/" + name;
      work.push_back(std::move(w));
    }
  }
  // Reading and analysing the files is independent work; the graph is then
  // built from the results in walk order.
  tbb::parallel_for(size_t{0}, work.size(),
                    [&](size_t i) { prepare_source(work[i], root_text, tree_sitter_only); });

  size_t nodes = g.node_count() + groups.size();
  for (const SourceWork& w : work) nodes += 1 + w.definitions.size();
  g.reserve(nodes, nodes);
  if (known.size() < nodes) known.resize(nodes);
  const graph::AttrId contains = g.intern_edge_attrs(graph::type_attrs("contains"));
  const auto link = [&](std::string_view from, NodeRef to) { g.add_edge(g.ensure_node(from), to, contains); };
  std::vector<SourceFile> sources;
  struct Ancestor {
    std::string id;
    bool has_python;
  };
  std::vector<Ancestor> stack;
  const auto pop = [&] {
    if (!stack.back().has_python) graph::remove_node(g, stack.back().id);
    stack.pop_back();
  };
  size_t next = 0;
  for (const DirectoryGroup& group : groups) {
    const bool is_root = group.id.empty();
    const std::string dir_id = is_root ? "/" : group.id;
    NodeRef dir;
    if (!is_root) {
      if (walk::has_git_component(group.id)) {
        next += group.files.size();
        continue;
      }
      dir = g.add_node(dir_id, graph::NodeAttrs(graph::NodeType::Directory));
      link(python_nodes::directory_of(dir_id), dir);
    } else {
      dir = g.ensure_node(dir_id);
    }
    while (!stack.empty() && !(dir_id.starts_with(stack.back().id) && dir_id.size() > stack.back().id.size() &&
                               dir_id[stack.back().id.size()] == '/')) {
      pop();
    }
    if (!is_root) stack.push_back({dir_id, false});
    bool any_read = false;
    for (size_t f = 0; f < group.files.size(); ++f) {
      SourceWork& w = work[next++];
      if (!w.read) continue;
      any_read = true;
      const NodeRef file = g.add_node(w.file_id, std::move(w.file_attrs));
      if (w.parser_error) ast::note_parser_fallback("analyze_file", w.path_text, *w.parser_error);
      std::vector<NodeRef> def_nodes;
      def_nodes.reserve(w.definitions.size());
      for (PreparedDefinition& d : w.definitions) {
        const NodeRef n = g.add_node(d.id, std::move(d.attrs));
        if (known.size() <= n) known.resize(n + 1);
        known[n] = std::move(d.facts);  // a later definition of the same name replaces an earlier one
        def_nodes.push_back(n);
      }
      g.add_edge(dir, file, contains);
      for (size_t i = 0; i < w.definitions.size(); ++i) {
        const size_t at = w.definitions[i].container_at;
        const NodeRef container = at == PreparedDefinition::kFile        ? file
                                  : at == PreparedDefinition::kElsewhere ? g.ensure_node(w.definitions[i].container)
                                                                         : def_nodes[at];
        g.add_edge(container, def_nodes[i], contains);
      }
      sources.push_back({std::move(w.file_id), std::move(w.path_text), std::move(w.imports), w.parser_error});
      w = SourceWork{};
    }
    if (any_read) {
      for (Ancestor& a : stack) a.has_python = true;
    }
  }
  while (!stack.empty()) pop();
  return sources;
}

// ---- phase 3 ----

struct Task {
  NodeRef node;
  std::string_view id;
  std::string_view code;
  bool is_function;
  const ast::DefinitionAnalysis* facts;  // read from the file's tree, when they fit this code
};

// What the merge adds for one definition, in order.
struct Resolved {
  std::vector<graph::ImportLink> imports;
  std::vector<NodeRef> invokes;
  std::vector<NodeRef> inherits;
  std::optional<support::Error> parser_error;
  std::string path_text;  // for the fallback note
};

// The distinct names of a list, in the order of their first appearance.
std::vector<std::string_view> distinct(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& n : names) {
    if (out.size() < 32) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
      continue;
    }
    if (seen.empty()) seen.insert(out.begin(), out.end());
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

struct Chunk {
  size_t begin = 0;
  size_t end = 0;
  std::vector<Resolved> results;
};

class Resolution {
 public:
  // Resolves the given definitions (every definition of the graph when
  // only is null), with the facts phase 1 read where they fit.
  Resolution(CodeGraph& g, const fs::path& root, const std::string& root_text, const BuildGraphOptions& options,
             const std::vector<std::optional<KnownFacts>>& known, const std::vector<NodeRef>* only = nullptr)
      : g_(g), root_(root), root_text_(root_text), options_(options), index_(g) {
    for (const NodeRef n : only != nullptr ? std::span<const NodeRef>(*only) : g.nodes()) {
      const graph::NodeType type = g.type(n);
      if (type != graph::NodeType::Class && type != graph::NodeType::Function) continue;
      std::string scratch;
      auto code = g.code(n, scratch);
      if (!code) continue;
      // Code that had to be unescaped is kept here for the tasks.
      if (!scratch.empty() && code->data() == scratch.data()) code = unescaped_.emplace_back(std::move(scratch));
      tasks_.push_back({n, g.id(n), *code, type == graph::NodeType::Function, nullptr});
    }
    // Facts read in phase 1 serve a node whose text is still theirs.
    tbb::parallel_for(size_t{0}, tasks_.size(), [&](size_t i) {
      Task& t = tasks_[i];
      if (t.node >= known.size() || !known[t.node]) return;
      const KnownFacts& k = *known[t.node];
      if (k.code_size == t.code.size() && k.code_hash == code_hash(t.code)) t.facts = &k.facts;
    });
    if (options.short_name_fallback) {
      fallback_.resize(index_.name_count());
      for (const NodeRef n : g.nodes()) fallback_[index_.name_id(n)].push_back(n);
    }
  }

  void run() {
    if (tasks_.empty()) return;
    const size_t nodes_before = g_.ref_bound();
    invokes_ = g_.intern_edge_attrs(graph::type_attrs("invokes"));
    inherits_ = g_.intern_edge_attrs(graph::type_attrs("inherits"));
    size_t next = 0;
    // Chunks are resolved on the pool, a few at a time, and merged one after
    // another in task order on the calling thread's side of the pipeline.
    tbb::parallel_pipeline(
        4,
        tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Chunk* {
                                         if (next >= tasks_.size()) {
                                           fc.stop();
                                           return nullptr;
                                         }
                                         auto* c = new Chunk;
                                         c->begin = next;
                                         c->end = std::min(tasks_.size(), next + kChunk);
                                         next = c->end;
                                         return c;
                                       }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* c) {
                                               c->results.resize(c->end - c->begin);
                                               tbb::parallel_for(c->begin, c->end, [&](size_t i) {
                                                 c->results[i - c->begin] = resolve(tasks_[i]);
                                               });
                                               return c;
                                             }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::serial_in_order,
                                             [&](Chunk* c) {
                                               if (c->results.size() != c->end - c->begin) {
                                                 internal_error("chunk result count");
                                               }
                                               for (size_t i = c->begin; i < c->end; ++i) {
                                                 merge(tasks_[i], c->results[i - c->begin]);
                                               }
                                               // The workers read node texts and the index
                                               // while edges are added; no node may come or go.
                                               if (g_.ref_bound() != nodes_before) {
                                                 internal_error("a node was added during the resolution");
                                               }
                                               return c;
                                             }) &
            // Freed off the merging thread, which is the one that cannot be spread.
            tbb::make_filter<Chunk*, void>(tbb::filter_mode::parallel, [](Chunk* c) { delete c; }));
  }

 private:
  [[noreturn]] static void internal_error(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
  }

  Resolved resolve(const Task& t) const {
    Resolved r;
    const ast::DefinitionAnalysis* facts = t.facts;
    std::optional<ast::DefinitionAnalysis> analysed;
    if (facts == nullptr) {
      r.path_text = text::decode_lossy((root_ / std::string(graph::file_part(t.id))).native());
      analysed = ast::analyze_definition(options_.tree_sitter_only, t.is_function, t.code, short_name(t.id),
                                         r.path_text, root_text_);
      r.parser_error = std::move(analysed->parser_error);
      facts = &*analysed;
    }
    const graph::ScopeIndex::Lookup lookup = index_.lookup(t.node);
    std::vector<NodeRef> targets;
    const auto resolve_names = [&](const std::vector<std::string>& names, std::vector<NodeRef>& out) {
      for (const std::string_view n : distinct(names)) {
        lookup.targets(n, options_.all_candidates, targets);
        if (targets.empty() && options_.short_name_fallback) {
          if (const auto id = index_.name_id(n)) targets = fallback_[*id];
        }
        out.insert(out.end(), targets.begin(), targets.end());
      }
    };
    // Nodes are neither added nor removed while the chunks run, so the
    // imports resolve here, on the worker.
    if (t.is_function) {
      r.imports = graph::resolve_python_imports(g_, facts->function.imports, root_);
      resolve_names(facts->function.calls, r.invokes);
    } else {
      r.imports = graph::resolve_python_imports(g_, facts->cls.imports, root_);
      resolve_names(facts->cls.calls, r.invokes);
      resolve_names(facts->cls.bases, r.inherits);
    }
    return r;
  }

  void merge(const Task& t, const Resolved& r) {
    if (r.parser_error) {
      ast::note_parser_fallback(t.is_function ? "analyze_invokes" : "analyze_init", r.path_text, *r.parser_error);
    }
    graph::add_import_links(g_, t.node, r.imports);
    for (const NodeRef target : r.invokes) g_.add_edge(t.node, target, invokes_);
    for (const NodeRef target : r.inherits) g_.add_edge(t.node, target, inherits_);
  }

  CodeGraph& g_;
  const fs::path& root_;
  const std::string& root_text_;
  const BuildGraphOptions& options_;
  graph::ScopeIndex index_;
  std::vector<Task> tasks_;
  std::deque<std::string> unescaped_;
  std::vector<std::vector<NodeRef>> fallback_;  // by short name id, in node order
  graph::AttrId invokes_ = 0;
  graph::AttrId inherits_ = 0;
};

}  // namespace

void resolve_definitions(CodeGraph& g, const fs::path& root, const BuildGraphOptions& options,
                         const std::vector<NodeRef>& definitions) {
  Resolution(g, root, text::decode_lossy(root.native()), options, {}, &definitions).run();
}

CodeGraph build_graph(const fs::path& root, const BuildGraphOptions& options) {
  Profile profile;
  CodeGraph g;
  graph::add_node(g, "/", graph::type_attrs("directory"));
  const std::string root_text = text::decode_lossy(root.native());

  std::vector<std::optional<KnownFacts>> known;
  std::vector<SourceFile> sources = add_python_files(g, root, root_text, options.tree_sitter_only, known);
  profile.mark();
  profile.line("walk + analyze_file done", true);

  // Phase 2 adds edges only, so every file's imports resolve against the
  // same nodes: resolved in parallel, linked in reading order.
  std::vector<std::vector<graph::ImportLink>> links(sources.size());
  const graph::ModuleFiles module_files(root);
  tbb::parallel_for(size_t{0}, sources.size(), [&](size_t i) {
    if (sources[i].imports.ok()) {
      links[i] = graph::resolve_python_imports(g, sources[i].imports.value(), module_files);
    }
  });
  for (size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& s = sources[i];
    if (s.parser_error) ast::note_parser_fallback("find_imports", s.path_text, *s.parser_error);
    // The file's node may be gone: a directory whose id spells the same
    // text was removed after it. Its edges then make it again.
    if (!links[i].empty()) graph::add_import_links(g, g.ensure_node(s.id), links[i]);
  }
  // Freed on the pool: one thread alone takes long over that many small blocks.
  tbb::parallel_for(size_t{0}, sources.size(), [&](size_t i) {
    const SourceFile gone = std::move(sources[i]);
    const std::vector<graph::ImportLink> done = std::move(links[i]);
  });
  sources.clear();
  profile.line("file-level imports done");

  profile.mark();
  Resolution(g, root, root_text, options, known).run();
  known.clear();
  profile.line("invokes/inherits resolution done");

  profile.mark();
  if (options.run_multilang) multilang::add_multilang_edges(g, root, multilang::MultilangPasses{});
  profile.line("multilang done");
  profile.line("build_graph total", true);
  return g;
}

ResolvedDefinition resolve_definition(const DefinitionTask& task, const CodeGraph& g, const fs::path& root,
                                      bool all_candidates, bool tree_sitter_only) {
  ResolvedDefinition r;
  r.id = task.id;
  const std::string_view name = short_name(task.id);
  const std::string path = text::decode_lossy((root / std::string(graph::file_part(task.id))).native());
  const std::string root_text = text::decode_lossy(root.native());
  const graph::SymbolScope scope = graph::symbol_scope(g, task.id);
  if (all_candidates) {
    std::unordered_set<NodeRef> seen;
    for (const NodeRef c : scope.candidates) {
      if (seen.insert(c).second) r.targets[std::string(short_name(g.id(c)))].emplace_back(g.id(c));
    }
    for (const auto& [alias, target] : scope.aliases) r.targets[alias].emplace_back(g.id(target));
  } else {
    for (auto it = scope.candidates.rbegin(); it != scope.candidates.rend(); ++it) {
      r.targets.try_emplace(std::string(short_name(g.id(*it))), std::vector<std::string>{std::string(g.id(*it))});
    }
    for (const auto& [alias, target] : scope.aliases) r.targets[alias] = {std::string(g.id(target))};
  }
  if (task.is_function) {
    ast::FunctionFacts f = ast::analyze_invokes(tree_sitter_only, task.code, name, path, root_text);
    r.imports = std::move(f.imports);
    r.calls = std::move(f.calls);
  } else {
    ast::ClassFacts c = ast::analyze_init(tree_sitter_only, task.code, name, path, root_text);
    r.imports = std::move(c.imports);
    r.calls = std::move(c.calls);
    r.bases = std::move(c.bases);
  }
  return r;
}

}  // namespace build
