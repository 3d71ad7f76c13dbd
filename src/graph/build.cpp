#include "graph/build.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <malloc.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <unordered_set>

#include "graph/imports.hpp"
#include "graph/python_nodes.hpp"
#include "graph/multilang.hpp"
#include "graph/scope.hpp"
#include "graph/scope_index.hpp"
#include "graph/tree_facts.hpp"
#include "graph/walk.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/memory_use.hpp"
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
    std::fprintf(stderr, "  [profile] %s (%.2fs elapsed total %.2fs; %s)\n", label, phase, total,
                 memory_use::note().c_str());
  }
  // One line for a phase that ran beside the others: its own time.
  void line_of(const char* label, double seconds) const {
    if (!on_) return;
    const double total = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "  [profile] %s (%.2fs elapsed total %.2fs; %s)\n", label, seconds, total,
                 memory_use::note().c_str());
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

std::vector<DirectoryGroup> walk_groups(const fs::path& root, const walk::FileFilter& file_filter,
                                        const walk::Listing* listing) {
  std::vector<DirectoryGroup> groups{{"", {}}};
  if (listing != nullptr) {
    std::unordered_map<std::string_view, size_t> by_rel;
    by_rel.emplace("", 0);
    for (const std::string& rel : listing->directories) {
      if (walk::has_git_component(rel)) continue;
      by_rel.emplace(rel, groups.size());
      groups.push_back({rel, {}});
    }
    for (const std::string_view rel : listing->files) {
      if (!rel.ends_with(".py") || (file_filter && !file_filter(rel))) continue;
      const size_t slash = rel.rfind('/');
      const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
      const auto group = by_rel.find(dir);
      if (group != by_rel.end()) groups[group->second].files.emplace_back(rel.substr(dir.empty() ? 0 : slash + 1));
    }
    return groups;
  }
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
    if (e.kind == walk::Kind::File && e.name.ends_with(".py") && (!file_filter || file_filter(e.rel))) {
      const auto group = by_path.find(e.path.parent_path().native());
      if (group != by_path.end()) groups[group->second].files.emplace_back(e.name);
    }
    return false;
  });
  return groups;
}

// The facts of a definition the resolution reads: those of a function or
// those of a class, whichever it is. A large tree has hundreds of thousands
// of definitions, all of them read before any is resolved: each keeps the
// part of its analysis that is its kind's, no more.
struct DefinitionFacts {
  bool is_function = true;
  std::vector<std::string> calls;
  std::vector<std::string> bases;  // a class's
  std::vector<ast::PyImport> imports;
};

DefinitionFacts facts_of(bool is_function, ast::DefinitionAnalysis&& a) {
  if (is_function) return {true, std::move(a.function.calls), {}, std::move(a.function.imports)};
  return {false, std::move(a.cls.calls), std::move(a.cls.bases), std::move(a.cls.imports)};
}

// Facts of a definition read with its file, for the very text its node
// holds (which shares the file's text): the node's code is theirs while it
// is these bytes.
struct KnownFacts {
  const char* code_data = nullptr;
  size_t code_size = 0;
  DefinitionFacts facts;
};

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
  uint64_t id_hash = 0;  // CodeGraph::id_hash(id)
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
  std::optional<code_facts::Facts> code_facts;  // when wanted
};

void prepare_source(SourceWork& w, const std::string& root_text, bool tree_sitter_only, bool want_code_facts) {
  auto text = python_nodes::read_source(w.path);
  if (!text) return;
  w.read = true;
  ast::FileAnalysis analysis =
      ast::analyze_source(tree_sitter_only, w.path_text, root_text, *text, ast::Wanted{true, true, true, want_code_facts});
  w.imports = std::move(analysis.imports);
  // Handed to the reference layer as they are: they are encoded once, when it is written.
  if (analysis.code_facts) {
    analysis.code_facts->path = w.file_id;
    w.code_facts = std::move(analysis.code_facts);
  }
  w.parser_error = std::move(analysis.parser_error);
  // Without definitions the file stays, alone.
  std::vector<ast::PyDefinition> defs;
  if (analysis.definitions.ok()) defs = std::move(*analysis.definitions);
  const size_t known = std::min(defs.size(), analysis.facts.size());
  python_nodes::FileNodes made = python_nodes::of_file(w.file_id, std::move(*text), std::move(defs));
  std::vector<std::optional<KnownFacts>> facts(made.definitions.size());
  std::string scratch;
  for (size_t i = 0; i < known; ++i) {
    if (!analysis.facts[i]) continue;
    const auto code = made.definitions[i].attrs.code(scratch);
    const bool is_function = made.definitions[i].attrs.type() == graph::NodeType::Function;
    facts[i] = KnownFacts{code->data(), code->size(), facts_of(is_function, std::move(*analysis.facts[i]))};
  }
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
    const uint64_t hash = CodeGraph::id_hash(d.id);
    w.definitions.push_back({std::move(d.id), std::move(d.container), hash, at, std::move(d.attrs), std::move(facts[i])});
  }
}

// Phase 1: directories, files and definitions with their "contains" edges.
// The files are read and analysed on the workers while this thread adds
// them to the graph, one after another in walk order.
std::vector<SourceFile> add_python_files(CodeGraph& g, const fs::path& root, const std::string& root_text,
                                         const walk::FileFilter& file_filter, const walk::Listing* listing,
                                         bool tree_sitter_only, std::vector<std::optional<KnownFacts>>& known,
                                         ast::FallbackNotes& notes, std::vector<code_facts::Facts>* code_facts) {
  const std::vector<DirectoryGroup> groups = walk_groups(root, file_filter, listing);
  std::vector<SourceWork> work;
  std::vector<size_t> group_of;  // by file, in walk order
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const DirectoryGroup& group = groups[gi];
    const fs::path dir = group.id.empty() ? root : root / group.id;
    for (const std::string& name : group.files) {
      SourceWork w;
      w.path = dir / name;
      w.path_text = text::decode_lossy(w.path.native());
      w.file_id = group.id.empty() ? name : group.id + "/" + name;
      work.push_back(std::move(w));
      group_of.push_back(gi);
    }
  }
  // Room for the usual few dozen definitions a file; past that the arrays
  // grow as they fill. The room is made on the workers before they start:
  // left to the one thread that adds the nodes, making its fresh pages took
  // a good part of that thread's time.
  constexpr size_t kDefinitionsPerFile = 48;
  const size_t nodes = g.node_count() + groups.size() + work.size() * (1 + kDefinitionsPerFile);
  g.reserve(nodes, nodes, /*make_pages=*/true);
  known.reserve(nodes);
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
  // The directory of the group entered last, and whether a file of it was read.
  size_t entered = 0;
  NodeRef dir = 0;
  bool skipped = false;
  bool any_read = false;
  const auto leave_group = [&] {
    if (any_read) {
      for (Ancestor& a : stack) a.has_python = true;
    }
    any_read = false;
  };
  const auto enter_group = [&](size_t gi) {
    leave_group();
    const DirectoryGroup& group = groups[gi];
    const bool is_root = group.id.empty();
    const std::string dir_id = is_root ? "/" : group.id;
    skipped = !is_root && walk::has_git_component(group.id);
    if (skipped) return;
    if (!is_root) {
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
  };
  const auto add_file = [&](SourceWork& w) {
    if (skipped || !w.read) return;
    any_read = true;
    const NodeRef file = g.add_node(w.file_id, std::move(w.file_attrs));
    if (w.parser_error) notes.note("analyze_file", w.path_text, *w.parser_error);
    std::vector<NodeRef> def_nodes;
    def_nodes.reserve(w.definitions.size());
    for (PreparedDefinition& d : w.definitions) {
      const NodeRef n = g.add_node(d.id, d.id_hash, std::move(d.attrs));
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
    if (code_facts != nullptr && w.code_facts) code_facts->push_back(std::move(*w.code_facts));
    sources.push_back({std::move(w.file_id), std::move(w.path_text), std::move(w.imports), w.parser_error});
  };

  size_t next = 0;
  tbb::parallel_pipeline(
      16 * static_cast<size_t>(tbb::this_task_arena::max_concurrency()),
      tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                     [&](tbb::flow_control& fc) -> size_t {
                                       if (next >= work.size()) {
                                         fc.stop();
                                         return 0;
                                       }
                                       return next++;
                                     }) &
          tbb::make_filter<size_t, size_t>(tbb::filter_mode::parallel,
                                           [&](size_t i) {
                                             prepare_source(work[i], root_text, tree_sitter_only, code_facts != nullptr);
                                             return i;
                                           }) &
          tbb::make_filter<size_t, size_t>(tbb::filter_mode::serial_in_order,
                                           [&](size_t i) {
                                             // Groups with no Python file of their own are entered on the way.
                                             while (entered <= group_of[i]) enter_group(entered++);
                                             add_file(work[i]);
                                             return i;
                                           }) &
          // What is left of the file is freed off the adding thread.
          tbb::make_filter<size_t, void>(tbb::filter_mode::parallel, [&](size_t i) { work[i] = SourceWork{}; }));
  while (entered < groups.size()) enter_group(entered++);
  leave_group();
  while (!stack.empty()) pop();
  // Every file's nodes are in: the room made for more than came is not
  // kept (the pairs' room is, for the edges the resolution adds).
  g.release_unused_node_room();
  return sources;
}

// ---- phase 3 ----

// A definition to resolve; its id and code are the graph's, read where they
// are needed (a large tree has hundreds of thousands of tasks).
struct Task {
  NodeRef node;
  uint32_t reparsed;  // the index in Resolution::reparsed_ of facts read from the code, or kNotReparsed
  // Read from the file's tree when they fit this code, else from the code.
  const DefinitionFacts* facts;
  bool is_function;
};
constexpr uint32_t kNotReparsed = UINT32_MAX;

// The facts of a definition read from its own text, with its file's path
// for the note when the Python parser failed on it.
struct Reparsed {
  DefinitionFacts facts;
  std::optional<support::Error> parser_error;
  std::string path_text;
};

// What the merge adds for a run of definitions, in task order. The targets
// of all its definitions lie one after another in one list: each
// definition's "invokes" targets, then its "inherits" targets.
struct Chunk {
  size_t begin = 0;
  size_t end = 0;
  struct Ends {
    uint32_t invokes;   // where the definition's "invokes" targets end in targets
    uint32_t inherits;  // where its "inherits" targets end
  };
  std::vector<Ends> ends;  // by task - begin
  std::vector<NodeRef> targets;
  std::vector<std::pair<size_t, std::vector<graph::ImportLink>>> imports;  // (task, its links), for tasks with links
};

// What one thread reuses from one definition to the next.
struct Scratch {
  graph::ScopeIndex::Lookup lookup;
  std::vector<NodeRef> targets;
  // The names of one list already resolved: by short name id, the list's
  // number when the name came in it; and the names no node has, when
  // import aliases may give them a meaning.
  std::vector<uint32_t> seen_in;
  uint32_t list = 0;
  std::vector<std::string_view> unknown;
};

class Resolution {
 public:
  // Resolves the given definitions (every definition of the graph when
  // only is null), with the facts phase 1 read where they fit. Each
  // definition's facts are let go of once it is resolved.
  Resolution(CodeGraph& g, const fs::path& root, const std::string& root_text, const graph::ModuleFiles& modules,
             const BuildGraphOptions& options, ast::FallbackNotes& notes,
             std::vector<std::optional<KnownFacts>>& known, const std::vector<NodeRef>* only = nullptr)
      : g_(g), root_(root), root_text_(root_text), modules_(modules), options_(options), notes_(notes),
        known_(known) {
    // The index and the list of definitions are made side by side. A few
    // definitions need only the part of the graph they see, unless names
    // nobody sees are looked up anywhere.
    tbb::parallel_invoke([&] {
                           if (only != nullptr && !options.short_name_fallback) {
                             index_.emplace(g, std::span<const NodeRef>(*only));
                           } else {
                             index_.emplace(g);
                           }
                         },
                         [&] {
                           list_tasks(only != nullptr ? std::span<const NodeRef>(*only) : g.nodes());
                           reparse();
                         });
    if (options.short_name_fallback) {
      fallback_.resize(index_->name_count());
      for (const NodeRef n : g.nodes()) fallback_[index_->name_id(n)].push_back(n);
    }
  }

  void run() {
    if (tasks_.empty()) return;
    const size_t nodes_before = g_.ref_bound();
    invokes_ = g_.intern_edge_attrs(graph::type_attrs("invokes"));
    inherits_ = g_.intern_edge_attrs(graph::type_attrs("inherits"));
    size_t next = 0;
    // Chunks are resolved on the pool, many at a time, and merged one after
    // another in task order on the calling thread's side of the pipeline.
    const auto in_flight = static_cast<size_t>(4 * std::max(1, tbb::this_task_arena::max_concurrency()));
    tbb::parallel_pipeline(
        in_flight,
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
                                               resolve(*c);
                                               return c;
                                             }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::serial_in_order,
                                             [&](Chunk* c) {
                                               merge(*c);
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
  // The definitions among nodes, read on the pool a block at a time and
  // listed in the order given, each with the facts phase 1 read where they
  // fit.
  void list_tasks(std::span<const NodeRef> nodes) {
    constexpr size_t kBlock = 4096;
    std::vector<std::vector<Task>> blocks((nodes.size() + kBlock - 1) / kBlock);
    tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
      const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
      std::string scratch;
      for (size_t i = b * kBlock; i < end; ++i) {
        const NodeRef n = nodes[i];
        const graph::NodeType type = g_.type(n);
        if (type != graph::NodeType::Class && type != graph::NodeType::Function) continue;
        scratch.clear();
        const auto code = g_.code(n, scratch);
        if (!code) continue;
        Task t{n, kNotReparsed, nullptr, type == graph::NodeType::Function};
        // Facts read in phase 1 serve a node whose text is still theirs
        // (never code that had to be unescaped).
        if (n < known_.size() && known_[n]) {
          const KnownFacts& k = *known_[n];
          if (k.code_data == code->data() && k.code_size == code->size() && k.facts.is_function == t.is_function) {
            t.facts = &k.facts;
          }
        }
        blocks[b].push_back(t);
      }
    });
    size_t count = 0;
    for (const std::vector<Task>& b : blocks) count += b.size();
    tasks_.reserve(count);
    for (std::vector<Task>& b : blocks) {
      tasks_.insert(tasks_.end(), b.begin(), b.end());
      std::vector<Task>().swap(b);
    }
  }

  // The definitions without facts are read from their own text here, each
  // on its own, so that the few slow ones are spread over the pool instead
  // of holding up the chunk they fall in.
  void reparse() {
    std::vector<size_t> missing;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].facts == nullptr) missing.push_back(i);
    }
    reparsed_.resize(missing.size());
    tbb::parallel_for(size_t{0}, missing.size(), [&](size_t k) {
      Task& t = tasks_[missing[k]];
      Reparsed& r = reparsed_[k];
      const std::string_view id = g_.id(t.node);
      std::string scratch;
      const std::string_view code = g_.code(t.node, scratch).value_or(std::string_view());  // listed: it has code
      r.path_text = text::decode_lossy((root_ / std::string(graph::file_part(id))).native());
      ast::DefinitionAnalysis a = ast::analyze_definition(options_.tree_sitter_only, t.is_function, code,
                                                          short_name(id), r.path_text, root_text_);
      r.parser_error = std::move(a.parser_error);
      r.facts = facts_of(t.is_function, std::move(a));
      t.facts = &r.facts;
      t.reparsed = static_cast<uint32_t>(k);
    });
  }

  [[noreturn]] static void internal_error(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
  }

  void resolve(Chunk& c) {
    Scratch& s = scratch_.local();
    if (s.seen_in.empty()) s.seen_in.assign(index_->name_count(), 0);
    c.ends.reserve(c.end - c.begin);
    for (size_t i = c.begin; i < c.end; ++i) {
      resolve(i, c, s);
      // Each node is one task, so its facts are this worker's to let go of.
      if (tasks_[i].node < known_.size()) known_[tasks_[i].node].reset();
    }
  }

  void resolve(size_t task, Chunk& c, Scratch& s) const {
    const Task& t = tasks_[task];
    const DefinitionFacts* facts = t.facts;
    index_->look_from(t.node, s.lookup);
    const bool aliases = s.lookup.has_aliases();
    // Each distinct name of a list is resolved once, at its first place.
    const auto resolve_names = [&](const std::vector<std::string>& names) {
      ++s.list;
      s.unknown.clear();
      for (const std::string& n : names) {
        const std::optional<uint32_t> id = index_->name_id(n);
        if (id) {
          if (s.seen_in[*id] == s.list) continue;
          s.seen_in[*id] = s.list;
        } else {
          if (!aliases || std::find(s.unknown.begin(), s.unknown.end(), n) != s.unknown.end()) continue;
          s.unknown.push_back(n);
        }
        s.lookup.targets(n, id, options_.all_candidates, s.targets);
        const std::vector<NodeRef>* found = &s.targets;
        if (s.targets.empty() && options_.short_name_fallback && id) found = &fallback_[*id];
        c.targets.insert(c.targets.end(), found->begin(), found->end());
      }
    };
    // Nodes are neither added nor removed while the chunks run, so the
    // imports resolve here, on the worker.
    const std::vector<ast::PyImport>& imports = facts->imports;
    if (!imports.empty()) {
      std::vector<graph::ImportLink> links = graph::resolve_python_imports(g_, imports, modules_);
      if (!links.empty()) c.imports.emplace_back(task, std::move(links));
    }
    Chunk::Ends e{};
    resolve_names(facts->calls);
    e.invokes = static_cast<uint32_t>(c.targets.size());
    if (!t.is_function) resolve_names(facts->bases);
    e.inherits = static_cast<uint32_t>(c.targets.size());
    c.ends.push_back(e);
  }

  void merge(const Chunk& c) {
    if (c.ends.size() != c.end - c.begin) internal_error("chunk result count");
    size_t imports = 0;
    uint32_t target = 0;
    for (size_t i = c.begin; i < c.end; ++i) {
      const Task& t = tasks_[i];
      if (t.reparsed != kNotReparsed && reparsed_[t.reparsed].parser_error) {
        const Reparsed& r = reparsed_[t.reparsed];
        const char* operation = t.is_function ? "analyze_invokes" : "analyze_init";
        notes_.note(operation, r.path_text, *r.parser_error);
      }
      if (imports < c.imports.size() && c.imports[imports].first == i) {
        graph::add_import_links(g_, t.node, c.imports[imports++].second);
      }
      const Chunk::Ends& e = c.ends[i - c.begin];
      for (; target < e.invokes; ++target) g_.add_edge(t.node, c.targets[target], invokes_);
      for (; target < e.inherits; ++target) g_.add_edge(t.node, c.targets[target], inherits_);
    }
  }

  CodeGraph& g_;
  const fs::path& root_;
  const std::string& root_text_;
  const graph::ModuleFiles& modules_;
  const BuildGraphOptions& options_;
  ast::FallbackNotes& notes_;
  std::vector<std::optional<KnownFacts>>& known_;
  std::optional<graph::ScopeIndex> index_;
  std::vector<Task> tasks_;
  std::vector<Reparsed> reparsed_;
  std::vector<std::vector<NodeRef>> fallback_;  // by short name id, in node order
  tbb::enumerable_thread_specific<Scratch> scratch_;
  graph::AttrId invokes_ = 0;
  graph::AttrId inherits_ = 0;
};

}  // namespace

void resolve_definitions(CodeGraph& g, const fs::path& root, const BuildGraphOptions& options,
                         const std::vector<NodeRef>& definitions) {
  std::vector<std::optional<KnownFacts>> none;
  const graph::ModuleFiles modules(root);
  ast::FallbackNotes own_notes;
  ast::FallbackNotes& notes = options.fallback_notes != nullptr ? *options.fallback_notes : own_notes;
  Resolution(g, root, text::decode_lossy(root.native()), modules, options, notes, none, &definitions).run();
}

namespace {

// The graph of build_graph, without the other languages' facts.
// python_read: called once the Python files are read.
CodeGraph graph_of(const fs::path& root, const BuildGraphOptions& options, Profile& profile,
                   const std::function<void()>& python_read) {
  CodeGraph g;
  graph::add_node(g, "/", graph::type_attrs("directory"));
  const std::string root_text = text::decode_lossy(root.native());

  ast::FallbackNotes own_notes;
  ast::FallbackNotes& notes = options.fallback_notes != nullptr ? *options.fallback_notes : own_notes;
  std::vector<std::optional<KnownFacts>> known;
  std::vector<SourceFile> sources = add_python_files(g, root, root_text, options.file_filter, options.listing,
                                                     options.tree_sitter_only, known, notes, options.code_facts);
  python_read();
  // What reading Python held goes back to the system; with no Python file
  // there is nothing to give back, and trimming costs every thread's arena
  // (the more so while the facts' reader allocates beside it).
  const bool read_python = !sources.empty() && !(options.code_facts != nullptr && options.facts_read);
  if (read_python) ::malloc_trim(0);
  profile.mark();
  profile.line("walk + analyze_file done", true);

  // Phase 2 adds edges only, so every file's imports resolve against the
  // same nodes: resolved in parallel, linked in reading order. The module
  // files looked up serve the definitions' own imports in phase 3 too.
  std::vector<std::vector<graph::ImportLink>> links(sources.size());
  const graph::ModuleFiles module_files(root);
  tbb::parallel_for(size_t{0}, sources.size(), [&](size_t i) {
    if (sources[i].imports.ok()) {
      links[i] = graph::resolve_python_imports(g, sources[i].imports.value(), module_files);
    }
  });
  for (size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& s = sources[i];
    if (s.parser_error) notes.note("find_imports", s.path_text, *s.parser_error);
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
  Resolution(g, root, root_text, module_files, options, notes, known).run();
  known = {};
  if (read_python) ::malloc_trim(0);
  profile.line("invokes/inherits resolution done");

  // With the other languages' facts read beside, the passes follow them
  // and take the heads of the files they read.
  if (options.code_facts == nullptr) {
    profile.mark();
    if (options.run_multilang) {
      multilang::add_multilang_edges(g, root, multilang::MultilangPasses{}, options.file_filter, options.listing);
    }
    profile.line("multilang done");
  }
  return g;
}

}  // namespace

CodeGraph build_graph(const fs::path& root, const BuildGraphOptions& options) {
  Profile profile;
  CodeGraph g;
  // The other languages' facts need nothing of the graph: they are read on
  // the pool beside it, and follow the Python files' facts.
  std::vector<code_facts::Facts> more;
  double more_seconds = 0;
  multilang::FilePrefixes prefixes;  // of the files whose facts are read
  // With facts_read, whichever of the two reads ends last hands every fact over.
  std::atomic<int> reads_left{2};
  const auto read_done = [&] {
    if (options.code_facts == nullptr || !options.facts_read) return;
    if (reads_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::move(more.begin(), more.end(), std::back_inserter(*options.code_facts));
    std::vector<code_facts::Facts>().swap(more);
    std::vector<code_facts::Facts> all = std::move(*options.code_facts);
    options.code_facts->clear();
    options.facts_read(std::move(all));
  };
  tbb::parallel_invoke([&] { g = graph_of(root, options, profile, read_done); },
                       [&] {
                         if (options.code_facts == nullptr) return;
                         const auto start = Clock::now();
                         walk::FileFilter filter = options.file_filter;
                         if (options.code_facts_filter) {
                           filter = [&](std::string_view rel) {
                             return (!options.file_filter || options.file_filter(rel)) && options.code_facts_filter(rel);
                           };
                         }
                         const std::vector<std::string> paths = options.listing != nullptr
                                                                    ? tree_facts::input_paths(*options.listing, filter)
                                                                    : tree_facts::input_paths(root, filter);
                         if (options.facts_listed) options.facts_listed(paths);
                         // The JavaScript and TypeScript pass reads the heads of those files again
                         // unless they are kept as they are read.
                         std::vector<std::string> heads;
                         std::function<void(size_t, std::string_view)> keep_head;
                         if (options.run_multilang) {
                           heads.resize(paths.size());
                           keep_head = [&](size_t i, std::string_view text) {
                             if ((multilang::pass_lists_of(multilang::basename(paths[i])) &
                                  (1u << multilang::kJsTsList)) != 0) {
                               heads[i] = text.substr(0, multilang::FilePrefixes::kBytes);
                             }
                           };
                         }
                         more = tree_facts::of_files(root, paths, keep_head);
                         more_seconds = std::chrono::duration<double>(Clock::now() - start).count();
                         read_done();
                         // By the path texts the passes collect.
                         for (size_t i = 0; i < heads.size(); ++i) {
                           if (heads[i].empty()) continue;
                           prefixes.by_path.emplace(text::decode_lossy((root / paths[i]).native()), std::move(heads[i]));
                         }
                       });
  if (options.code_facts != nullptr) {
    std::move(more.begin(), more.end(), std::back_inserter(*options.code_facts));
    profile.line_of("code facts of the other languages done", more_seconds);
    profile.mark();
    if (options.run_multilang) {
      multilang::add_multilang_edges(g, root, multilang::MultilangPasses{}, options.file_filter, options.listing,
                                     &prefixes);
    }
    profile.line("multilang done");
  }
  profile.line("build_graph total", true);
  return g;
}

ResolvedDefinition resolve_definition(const DefinitionTask& task, const CodeGraph& g, const fs::path& root,
                                      bool all_candidates, bool tree_sitter_only, ast::FallbackNotes& notes) {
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
    ast::FunctionFacts f = ast::analyze_invokes(tree_sitter_only, task.code, name, path, root_text, notes);
    r.imports = std::move(f.imports);
    r.calls = std::move(f.calls);
  } else {
    ast::ClassFacts c = ast::analyze_init(tree_sitter_only, task.code, name, path, root_text, notes);
    r.imports = std::move(c.imports);
    r.calls = std::move(c.calls);
    r.bases = std::move(c.bases);
  }
  return r;
}

}  // namespace build
