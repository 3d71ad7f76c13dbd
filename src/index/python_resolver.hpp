// Which definition each Python call reaches, by Python's own rules: module
// roots as Python finds them (the repository root, src/, package folders the
// project declares, a script's own folder), absolute, relative and
// `import a.b` imports, re-exports, local scopes first (then enclosing
// functions, the module, builtins), receivers through `self`, `cls`,
// `super()`, constructors, annotations and return types, and the method
// resolution order. A call whose receiver cannot be told reaches nothing,
// except a method name defined in few places, which is kept as a guess.
// Tests are marked as pytest and unittest collect them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index/code_refs.hpp"

namespace code_layer {
struct ResolvedFile;
}

namespace python_resolver {

// How the project's test runner finds tests (pytest's python_files,
// python_classes and python_functions, with their defaults).
struct TestConventions {
  std::vector<std::string> file_globs{"test_*.py", "*_test.py"};
  std::vector<std::string> class_globs{"Test*"};
  std::vector<std::string> function_globs{"test*"};
};

// What the project's settings say: the folders its packages live in
// (besides the repository root), and its test conventions.
struct Project {
  std::vector<std::string> package_roots;  // "/"-separated below the root, e.g. "src"
  TestConventions tests;
};
Project read_project(const std::filesystem::path& root);

// Adds the edges between the Python files' symbols to the layer and marks
// their tests. With `again` (by file), of the files marked there only, and
// of those resolved in a row with them (a file's resolution may depend on
// what was worked out for the files before it in its row): those are
// marked too. Each file resolved gets the files its resolution read and
// the names it looked up among every file's methods (code_refs::FileEntry):
// what decides, after a change, whether its edges still hold.
// A file whose facts are left null is read, when first needed, by
// `load_facts` (given its index in the layer), which sets them and the
// symbol of each scope.
void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, std::vector<bool>* again = nullptr,
             const std::function<void(uint32_t)>& load_facts = {});

// Whether a name matches a pytest pattern: a glob ("test_*.py") or, without
// glob characters, a prefix ("test").
bool matches_convention(std::string_view name, std::string_view pattern, bool prefix_when_plain);

}  // namespace python_resolver
