// The code facts (code_facts.hpp) of a Python file, read off the syntax tree
// the build parses it into: every scope (the module, each class, each
// function or method, `__init__` and nested functions included), what each
// binds, its imports and its calls, with the shape of each callee.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/ast.hpp"
#include "graph/code_facts.hpp"

namespace python_syntax {
class Tree;
}

namespace python_facts {

// The facts of a parsed file; text is the text the tree was parsed from.
code_facts::Facts of_tree(const python_syntax::Tree& tree, std::string_view text, std::string path);

// The facts of a file the Python parser rejected: the scopes its
// definitions give (as tree-sitter read them), nothing else.
code_facts::Facts of_definitions(const std::vector<ast::PyDefinition>& definitions, std::string_view text,
                                 std::string path);

// The facts of any Python text: parsed when it parses, else as above;
// nothing when tree-sitter gives no tree either.
support::Result<code_facts::Facts> of_text(std::string_view text, std::string path);

}  // namespace python_facts
