// Building a repository's code graph from its files: directories, Python
// files and their classes and functions with "contains" edges; the files'
// import edges; the calls and base classes of every definition, resolved
// on all processors; then the other languages. A build never fails: what
// cannot be read, parsed or resolved is passed over.
//
// The result depends only on the repository, never on the number of
// threads or their timing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <vector>

#include "graph/ast.hpp"
#include "graph/code_facts.hpp"
#include "graph/graph.hpp"
#include "graph/walk.hpp"

namespace build {

struct BuildGraphOptions {
  // Every visible node of a called name becomes a target (else only the last).
  bool all_candidates = true;
  // Names visible nowhere resolve to every node of that short name.
  bool short_name_fallback = false;
  // Run the passes of the other languages at the end.
  bool run_multilang = true;
  // Read Python with tree-sitter alone instead of the Python parser.
  bool tree_sitter_only = false;
  // Where the Python parser's fallbacks are counted and noted; null: each
  // call keeps notes of its own.
  ast::FallbackNotes* fallback_notes = nullptr;
  // The files the build reads, Python and other languages alike, among
  // those its walks find; empty: all of them.
  walk::FileFilter file_filter;
  // The tree as one walk found it, every directory of it the walks would
  // enter and at least every file that file_filter takes, read instead of
  // walking the tree again; null: the build walks it.
  const walk::Listing* listing = nullptr;
  // Where the code facts go: those of the Python files the graph holds, in
  // the order their nodes are added (made from the same parse), then those
  // of the files read with the other grammars (graph/tree_facts.hpp);
  // null: none.
  std::vector<code_facts::Facts>* code_facts = nullptr;
  // Which of the files read with the other grammars have their facts read,
  // among those file_filter takes; empty: all of them.
  walk::FileFilter code_facts_filter;
  // When set (with code_facts), every fact read goes to it instead, in
  // code_facts' order, once, as soon as the files are read: the graph's
  // resolution goes on meanwhile, and code_facts is left empty.
  std::function<void(std::vector<code_facts::Facts>&&)> facts_read;
  // When set (with code_facts), called with the paths below the root of
  // the files read with the other grammars, in code_facts' order, before
  // they are read.
  std::function<void(const std::vector<std::string>&)> facts_listed;
};

// The graph of the repository at root (used as given). With QUORVEL_PROFILE
// set, five "  [profile] ..." timing lines go to standard error (six when
// it reads code facts).
graph::CodeGraph build_graph(const std::filesystem::path& root, const BuildGraphOptions& options);

// Resolves the calls, base classes and local imports of the given class and
// function nodes (in their order) as build_graph does for all of them, and
// adds their edges. The graph's "contains" edges and the import edges of
// its files must be in place; no node may be added or removed meanwhile.
void resolve_definitions(graph::CodeGraph& g, const std::filesystem::path& root, const BuildGraphOptions& options,
                         const std::vector<graph::NodeRef>& definitions);

// The resolution of one definition, in its plain form: the definition's
// scope is listed whole and turned into a name table. build_graph gets the
// same results from an index of all scopes.
struct DefinitionTask {
  std::string id;
  std::string code;
  bool is_function = true;
};

struct ResolvedDefinition {
  std::string id;
  std::vector<ast::PyImport> imports;  // written inside the definition
  std::vector<std::string> calls;      // as the analysis reports them
  std::vector<std::string> bases;      // always empty for a function
  std::unordered_map<std::string, std::vector<std::string>> targets;  // name -> node ids
};

ResolvedDefinition resolve_definition(const DefinitionTask& task, const graph::CodeGraph& g,
                                      const std::filesystem::path& root, bool all_candidates,
                                      bool tree_sitter_only, ast::FallbackNotes& notes);

}  // namespace build
