// The incremental patch of a stored graph: the nodes of changed Python files
// are removed and re-created from disk, then the import, call and
// inheritance edges of those files and of the files that depend on them are
// derived again.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.hpp"

namespace incremental {

using FileSet = std::unordered_set<std::string>;

// The ids of each file's class, function and other ":" nodes, found by one
// walk of the graph and kept current by the patch, so that no lookup walks
// all nodes.
class FileNodes {
 public:
  explicit FileNodes(const graph::CodeGraph& g);
  // The class and function nodes of file f, in node order.
  std::vector<std::string> nodes_of_file(const graph::CodeGraph& g, std::string_view f) const;
  // Every node id of file f other than f itself, of any type.
  std::vector<std::string> ids_of_file(const graph::CodeGraph& g, std::string_view f) const;
  void forget(std::string_view f) { by_file_.erase(std::string(f)); }
  // Notes a new node; each id is noted once.
  void add(std::string_view id);

 private:
  std::unordered_map<std::string, std::vector<std::string>> by_file_;
};

// Brings the graph up to date with the changed Python files. Never fails:
// a file that cannot be read leaves the graph, one that cannot be analysed
// keeps only its file node.
void apply_changes(graph::CodeGraph& g, const std::string& repo_root, const FileSet& added, const FileSet& modified,
                   const FileSet& deleted, bool tree_sitter_only);

// Files (other than those given) with "imports", "inherits" or "invokes"
// edges into the given files or their nodes.
FileSet dependent_files(const graph::CodeGraph& g, const FileNodes& nodes, const FileSet& files);

// Drops the "imports", "inherits" and "invokes" edges leaving the given
// Python files and their definitions and derives them again from the files'
// current text.
void rederive_edges(graph::CodeGraph& g, FileNodes& nodes, const std::string& repo_root, const FileSet& files,
                    bool tree_sitter_only);

}  // namespace incremental
