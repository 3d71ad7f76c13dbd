// Which definition each Go call reaches, by the language's rules: a
// package is a folder (its files of one package clause, a folder's
// `x_test` package apart), found from an import path through the go.mod
// of the module it lies in; an import binds the package's name (or the
// alias given), a dot import its names; methods belong to their receiver's
// type, found through the declared types of variables, parameters, struct
// fields and results, composite literals, `new`, conversions and type
// assertions, and promoted from embedded fields. A call through an
// interface reaches the interface's method, marked dispatched; each method
// of a type of the repository that has all of an interface's methods
// overrides the interface's (an Overrides edge), so its implementations
// are found. A method call whose receiver cannot be told reaches nothing,
// except a method name defined in few places, kept as a guess.
//
// Tests: `func TestXxx` in a `*_test.go` file, with the id
// "<path>::TestXxx" and the command `go test ./<folder> -run '^TestXxx$'`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/code_refs.hpp"

namespace code_layer {
struct ResolvedFile;
struct Again;
using Definitions = std::vector<std::pair<std::string, std::string>>;
}

namespace go_resolver {

// A module of the repository, by its go.mod.
struct Module {
  std::string dir;   // "/"-separated below the root; "" for the root
  std::string path;  // its `module` line: "github.com/o/r"; "std" for Go's own tree
};
// The module path a go.mod text declares; nullopt when it names none.
std::optional<std::string> module_path_of(std::string_view go_mod);

struct Project {
  std::vector<Module> modules;
};
// Adds the modules whose go.mod lies in one of these folders ("/"-separated
// below the root) or above one of them.
void add_modules(const std::filesystem::path& root, const std::vector<std::string>& dirs, Project& project);

// Adds the edges between the Go files' symbols to the layer, marks their
// tests and notes what each file's resolution read. After a change
// (`again`), only the files it reaches are resolved; the edges that
// made_whole() names are made for every file.
void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, code_layer::Again* again = nullptr);
// A file's names in the tables the resolver shares between files.
code_layer::Definitions definitions(const code_facts::Facts& facts);
// Whether the edges of this relation are made for every file whichever
// files are resolved (those a type's methods give).
bool made_whole(code_refs::Relation relation);

// The command that runs one test, by its id ("pkg/x_test.go::TestX").
std::string run_command(std::string_view test_id);

}  // namespace go_resolver
