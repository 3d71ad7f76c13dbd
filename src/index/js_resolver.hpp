// Which definition each JavaScript and TypeScript call reaches, by the
// rules of the languages and of their module resolution: relative imports
// with the extension and `index` rules (a TypeScript import of "./x.js"
// finds x.ts), tsconfig.json's `paths` and `baseUrl`, the repository's own
// packages by their package.json (`exports`, `main`), default, named and
// namespace imports, re-exports (`export * from`, `export {x} from`),
// CommonJS (`require` of a literal, `module.exports`, `exports.x`);
// receivers through `this` (a class's methods, a prototype's or an
// object's members), class fields, constructor parameter properties,
// declared types, `new X()` and what functions return; class inheritance
// (Inherits and Overrides edges, and calls through a possible subclass
// marked dispatched). A call whose receiver cannot be told reaches
// nothing, except a method name defined in few places, kept as a guess.
//
// Tests: the callbacks of `it("name", ...)` and `test("name", ...)` in a
// test file (`*.test.*`, `*.spec.*`, a file under `__tests__/`, `test/`,
// `tests/` or `spec/`) are tests; a test's id is "<path>::<titles>", the
// titles of its `describe` blocks and its own joined by spaces, which is
// the full name the runners match (run_command).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "index/code_refs.hpp"

namespace code_layer {
struct ResolvedFile;
}

namespace js_resolver {

// A package of the repository's own (a workspace package), by its
// package.json.
struct Package {
  std::string name;  // "@org/lib"
  std::string dir;   // "/"-separated below the root; "" for the root
  // `exports`: subpath ("." or "./x", possibly with one "*") to the file it
  // names, the first of the conditions types, import, require, node, default.
  std::vector<std::pair<std::string, std::string>> exports;
  std::string main;  // `main`, else `module`, else `types`
};
// The package a package.json text describes, in the folder dir; nullopt
// when it names none.
std::optional<Package> package_of(std::string_view dir, std::string_view package_json);

struct Project {
  // tsconfig.json's (or jsconfig.json's) compilerOptions at the root.
  std::optional<std::string> base_url;  // "/"-separated below the root ("" is the root)
  std::vector<std::pair<std::string, std::vector<std::string>>> paths;  // pattern -> substitutions, below the root
  std::vector<Package> packages;
};
// The root's tsconfig.json (or jsconfig.json), comments and trailing
// commas allowed, and the package.json of the root.
Project read_project(const std::filesystem::path& root);
// Adds the packages whose package.json lies in one of these folders ("/"-
// separated below the root) or above one of them.
void add_packages(const std::filesystem::path& root, const std::vector<std::string>& dirs, Project& project);

// Adds the edges between the JavaScript and TypeScript files' symbols to
// the layer and marks their tests, and notes in each file's entry what its
// resolution read beyond its facts: the files whose facts it read, and the
// member names it looked up in the tables every file adds to. With
// `again` (by file), only the files marked there are resolved; every
// file's facts are read all the same.
void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, const std::vector<bool>* again = nullptr);
// The keys of the names a file may add to those tables (its classes'
// members, the members and attributes it assigns to some object), sorted,
// each once: a file that looked up none of them sees the same tables
// whatever this file holds.
std::vector<uint32_t> member_names(const code_facts::Facts& facts);

// Whether a path is a test file by the ecosystem's conventions.
bool is_test_file(std::string_view path);

// The command that runs one test, by the runner the test file's package
// uses (its package.json's scripts and devDependencies): jest, vitest,
// mocha or node's own runner (`node --test`).
enum class Runner { Jest, Vitest, Mocha, Node };
Runner runner_of(std::string_view package_json);
std::string run_command(std::string_view test_id, Runner runner);

}  // namespace js_resolver
