// The scopes of all definitions of a graph, indexed by short name, for
// resolving many definitions' calls at once. Built once from a snapshot of
// the graph's "contains" edges and the "imports" edges of its files, it
// answers "which nodes may this definition mean by that name" with the
// same targets, in the same order, as a name table built from the whole
// symbol_scope of the definition, without listing that scope: the scopes
// of the definitions of one large file overlap almost entirely.
//
// An index of a part of the graph serves only the definitions it was made
// for, with the same answers as the whole graph's index, which is what
// re-resolving a few definitions of a large graph wants.
//
// After construction it never reads the graph again, so the graph may get
// edges meanwhile (nodes must not be added or removed while it is used).
// Any number of threads may query it at once, each through its own Lookup.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/ref_table.hpp"

namespace graph {

class ScopeIndex {
 public:
  explicit ScopeIndex(const CodeGraph& g);
  // Only what the given definitions' lookups meet: their containers, their
  // files' package files and imports, and what those hold. name_id(NodeRef)
  // then names only those nodes.
  ScopeIndex(const CodeGraph& g, std::span<const NodeRef> definitions);
  ~ScopeIndex();
  ScopeIndex(const ScopeIndex&) = delete;
  ScopeIndex& operator=(const ScopeIndex&) = delete;

  // What one definition sees. It keeps scratch space for its answers, so
  // one thread at a time uses it; look_from reuses it for another definition.
  class Lookup {
   public:
    // The nodes name can mean: with all_candidates, every visible node of
    // that short name in scope order (each once), then the node an import
    // alias of that text names; without it, the last such node in scope
    // order, or the alias's node when there is one. Empty: nothing.
    void targets(std::string_view name, bool all_candidates, std::vector<NodeRef>& out) const;
    // The same, for a caller that holds the name's id (name_id(name)).
    void targets(std::string_view name, std::optional<uint32_t> id, bool all_candidates,
                 std::vector<NodeRef>& out) const;
    // Whether some import alias is in scope: without one, a name that no
    // node has means nothing.
    bool has_aliases() const;

   private:
    friend class ScopeIndex;
    struct Segment {
      NodeRef container;
      NodeRef skip;
    };
    const ScopeIndex* index_ = nullptr;
    std::vector<Segment> climb_;
    std::optional<NodeRef> file_;
    mutable std::vector<NodeRef> found_;
    mutable std::vector<std::pair<uint32_t, uint32_t>> skipped_;
  };
  Lookup lookup(NodeRef definition) const;
  void look_from(NodeRef definition, Lookup& into) const;

  // The id of a short name, when some node has it; ids are below name_count().
  std::optional<uint32_t> name_id(std::string_view name) const;
  uint32_t name_id(NodeRef n) const { return short_id_[n]; }
  size_t name_count() const { return name_start_.size() - 1; }

 private:
  struct Contained;
  struct ContainedBlock;
  struct FileScope;
  struct Part;

  struct ContainerWalk;
  struct FileRuns;

  // Builds the index of nodes (of a part, when given), in the steps below.
  void index(const CodeGraph& g, std::span<const NodeRef> nodes, const Part* part);
  void name_short_ids(const CodeGraph& g, std::span<const NodeRef> nodes);
  void place_containers_and_files(std::span<const NodeRef> nodes, const Part* part, std::vector<NodeRef>& containers,
                                  std::vector<NodeRef>& files);
  void list_contained(const CodeGraph& g, std::span<const NodeRef> containers);
  void list_contained_block(const CodeGraph& g, std::span<const NodeRef> containers, size_t block);
  void walk_container(const CodeGraph& g, NodeRef container, ContainerWalk& walk) const;
  void scope_files(const CodeGraph& g, std::span<const NodeRef> files);
  void scope_file(const CodeGraph& g, NodeRef file, FileScope& fs) const;
  void add_import_runs(const CodeGraph& g, NodeRef container, FileRuns& runs, FileScope& fs) const;
  void add_run(FileRuns& runs, NodeRef target, NodeRef skip, bool contained, bool with_self) const;
  static void note_last_nodes(const FileRuns& runs, const std::vector<uint64_t>& keys, FileScope& fs);

  void matches_in(NodeRef container, NodeRef skip, uint32_t name, std::vector<NodeRef>& out,
                  std::vector<std::pair<uint32_t, uint32_t>>& skipped) const;
  std::string_view name_text(uint32_t id) const {
    return std::string_view(name_chars_).substr(name_start_[id], name_start_[id + 1] - name_start_[id]);
  }

  std::vector<uint32_t> short_id_;    // by NodeRef
  std::vector<NodeType> type_;        // by NodeRef
  std::vector<uint32_t> parent_;      // by NodeRef: first "contains" predecessor, or kNone
  std::vector<uint32_t> contained_;   // by NodeRef: index into contained_lists_, or kNone
  std::vector<Contained> contained_lists_;
  std::vector<ContainedBlock> contained_blocks_;  // what contained_lists_ point into
  std::vector<uint32_t> file_scope_;  // by NodeRef: index into file_scopes_, or kNone
  std::vector<FileScope> file_scopes_;
  // The short names, by id: their texts one after another, where each
  // starts (and, one further, where the last ends), and id by text.
  std::string name_chars_;
  std::vector<uint32_t> name_start_{0};
  RefTable name_index_;
};

}  // namespace graph
