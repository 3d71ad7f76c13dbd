// The nodes one Python file gives the code graph, for the full build and
// the incremental patch alike: which files count, the file's node, each
// definition's id, container and attributes, and the directory that holds
// the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/ast.hpp"
#include "graph/graph.hpp"

namespace python_nodes {

// A class or function node: "<file>:<qualified name>", contained by the file
// or by its enclosing definition ("<file>:<enclosing name>").
struct DefinitionNode {
  std::string id;
  std::string container;
  graph::NodeAttrs attrs;  // type "class" or "function", code, start_line, end_line
};

// The definitions' code shares the file's text.
struct FileNodes {
  graph::NodeAttrs file_attrs;  // type "file", code: the whole text
  std::vector<DefinitionNode> definitions;  // in the analysis' order; a name may come twice
};

// The text of a Python file as the graph takes it: a regular file (a link
// is not followed) holding valid UTF-8; nullopt otherwise.
std::optional<std::string> read_source(const std::filesystem::path& path);

// The nodes of the file `file_id` with this text and these definitions.
FileNodes of_file(std::string_view file_id, std::string text, std::vector<ast::PyDefinition> definitions);

// The directory node that contains a file or directory: the id up to its
// last "/", or "/" at the top.
std::string_view directory_of(std::string_view id);

}  // namespace python_nodes
