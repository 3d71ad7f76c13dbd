// The incremental patch of a stored graph: the nodes of changed Python files
// are removed and re-created from disk, then the import, call and
// inheritance edges of those files and of the files that depend on them are
// derived again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/ast.hpp"
#include "graph/graph.hpp"

namespace graph_patch {

using FileSet = std::unordered_set<std::string>;

// The nodes of each file (ids "file:..."), found by one walk of the graph
// and kept current by the patch, so that no lookup walks all nodes. A file's
// nodes are the ones it had when made, in node order, then those noted since,
// in the order noted; each is listed while its id is in the graph. Nodes are
// held by handle: a listed node that is removed must be reported first, as
// its handle may be given to another node.
class FileNodes {
 public:
  explicit FileNodes(const graph::CodeGraph& g);
  // The class and function nodes of file f, in node order.
  std::vector<std::string> nodes_of_file(const graph::CodeGraph& g, std::string_view f) const;
  // Every node id of file f other than f itself, of any type.
  std::vector<std::string> ids_of_file(const graph::CodeGraph& g, std::string_view f) const;
  void forget(std::string_view f) { by_file_.erase(std::string(f)); }
  // Notes a new node; each is noted once.
  void add(const graph::CodeGraph& g, graph::NodeRef n);
  // Removes the node from the graph; where it is listed, its id stays
  // (listed again should a node of that id come back).
  void remove_node(graph::CodeGraph& g, graph::NodeRef n);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A listed node: its handle, or with kGone set, the index of its id in gone_.
  static constexpr uint32_t kGone = 0x80000000u;
  std::optional<std::string_view> id_of(const graph::CodeGraph& g, uint32_t entry) const;

  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> by_file_;
  std::vector<std::string> gone_;
};

// A changed Python file as read and parsed before the patch, which needs
// the stored graph, takes it: the parse can run while the graph is read.
struct ParsedFile {
  std::optional<std::string> content;  // nullopt: it could not be read
  ast::FileAnalysis analysis;           // with its code facts
};
using ParsedFiles = std::unordered_map<std::string, ParsedFile>;
// Reads and parses the files on the pool, as the patch would.
ParsedFiles parse_files(const std::string& repo_root, const std::vector<std::string>& files, bool tree_sitter_only,
                        ast::FallbackNotes& notes);

// Brings the graph up to date with the changed Python files. Never fails:
// a file that cannot be read leaves the graph, one that cannot be analysed
// keeps only its file node.
// The code facts of the files it reads go to code_facts, when given. The
// files in `parsed` are taken from there (their code facts already taken
// out or not), not read again.
void apply_changes(graph::CodeGraph& g, const std::string& repo_root, const FileSet& added, const FileSet& modified,
                   const FileSet& deleted, bool tree_sitter_only, ast::FallbackNotes& notes,
                   std::vector<code_facts::Facts>* code_facts = nullptr, ParsedFiles* parsed = nullptr);

// Files (other than those given) with "imports", "inherits" or "invokes"
// edges into the given files or their nodes.
FileSet dependent_files(const graph::CodeGraph& g, const FileNodes& nodes, const FileSet& files);

// Drops the "imports", "inherits" and "invokes" edges leaving the given
// Python files and their definitions and derives them again from the files'
// current text.
void rederive_edges(graph::CodeGraph& g, FileNodes& nodes, const std::string& repo_root, const FileSet& files,
                    bool tree_sitter_only, ast::FallbackNotes& notes);

}  // namespace graph_patch
