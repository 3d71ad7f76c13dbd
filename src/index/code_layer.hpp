// Making the reference layer (code_refs.hpp) from every file's code facts:
// a symbol for each scope of each file, then each language's resolver adds
// the edges between them and marks the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/code_facts.hpp"
#include "index/code_refs.hpp"
#include "index/c_resolver.hpp"
#include "index/go_resolver.hpp"
#include "index/js_resolver.hpp"
#include "index/python_resolver.hpp"

namespace code_layer {

// One file of the layer: its facts, and their stored bytes when they are
// at hand already (a file the build did not read again keeps the bytes of
// the layer stored before, which the caller keeps until the layer is
// written).
struct FileInput {
  code_facts::Facts facts;
  std::string_view stored;  // empty: encoded when written
  bool read_now = false;    // read from the file by this build (stored: those bytes), not taken from the last layer
};

// A file as a resolver sees it: its facts and the symbol of each scope.
struct ResolvedFile {
  uint32_t file = 0;  // in Layer::files
  const code_facts::Facts* facts = nullptr;
  std::vector<uint32_t> scope_symbol;  // by scope; a name defined twice gives its first symbol
};

// What a resolver found in one file: its edges, and the test ids of its
// symbols that are tests.
struct FileFindings {
  std::vector<code_refs::Edge> edges;
  std::vector<std::pair<uint32_t, std::string>> tests;  // symbol, test id
};
// Puts each file's findings into the layer, in file order.
void add_findings(std::vector<FileFindings>& found, code_refs::Layer& layer);

// After a change, what a resolver that notes what each file's resolution
// read (the files whose facts it read, the names it looked up in the
// tables every file adds to) is told, and what it answers: it resolves
// again the changed files, the files whose stored notes hold a changed
// file or a name whose definitions differ now, and those its own tables
// reach from them (a file whose entries in the tables may differ now).
struct Again {
  const code_refs::Refs* stored = nullptr;
  std::vector<bool> changed;                     // by layer file
  std::vector<code_refs::FileReads::Key> keys;   // of the changed files
  std::unordered_set<uint32_t> names;            // keys of the names whose definitions differ
  std::vector<uint8_t> files;                    // by layer file: resolved again (the resolver sets them)
  // Whether a file's stored notes hold one of `keys` or one of `names`.
  bool noted(uint32_t file, const std::vector<code_refs::FileReads::Key>& keys,
             const std::unordered_set<uint32_t>& names) const;
  // Whether a file is resolved again (a changed one, or one whose stored
  // notes hold a changed file or name), marked so in `files`.
  bool again(uint32_t file) {
    files[file] = changed[file] || noted(file, keys, names) ? 1 : 0;
    return files[file] != 0;
  }
};
// Clears the test marks of a file's symbols, before a resolver marks its
// tests again.
void clear_tests(const ResolvedFile& file, code_refs::Layer& layer);
// A file's names in the tables a resolver shares between files, each with
// what it is there (`detail`): two sets that differ in a name's entries
// tell which files may find something else by that name.
using Definitions = std::vector<std::pair<std::string, std::string>>;  // name, detail; sorted
// An expression as text (its kinds, names and parts), for a definition's
// detail: two texts differ when the expressions do.
std::string expr_text(const code_facts::Facts& facts, uint32_t expr);

// What the resolvers take from a repository's own settings files
// (pyproject.toml, ...), read once per build.
struct Settings {
  python_resolver::Project python;
  js_resolver::Project js;
  go_resolver::Project go;
  c_resolver::Project c;
};
Settings read_settings(const std::filesystem::path& root);
// The settings with the package.json files above the JavaScript and
// TypeScript files and the go.mod files above the Go files.
Settings settings_of(const std::filesystem::path& root,
                     const std::vector<std::pair<std::string_view, code_facts::Language>>& files);

// The layer of a repository from its files' facts (in any order; the layer
// lists them by path). The first form reads the settings, the package.json
// files above the JavaScript and TypeScript files and the go.mod files
// above the Go files.
code_refs::Layer make(const std::filesystem::path& root, std::vector<FileInput> files);
code_refs::Layer make(const Settings& settings, std::vector<FileInput> files);

// The layer after a change, from the layer stored before it and the facts
// of the files read again (`read_now`; `gone`: the files whose stored facts
// no longer hold). A Python file read again whose facts changed is
// resolved again, and so is every file whose resolution read one of them
// or looked up a method name one of them defines or defined; a JavaScript
// or TypeScript file likewise, by the files it read and the member names it
// looked up (js_resolver::resolve); a Go, C, C++, Java, C#, Ruby, PHP or
// Rust file likewise, by the files and names its resolver noted (Again);
// the other files keep their symbols, edges and test marks, and their
// facts are read from the stored layer only when a resolution needs them
// (all of a language's, for a resolver that builds its tables from every
// file). The result is the layer make() gives for the same files. nullopt
// when it cannot be told so (files added or removed, other settings): then
// the layer is made whole. `read_now` is left sorted by path, its facts
// moved out.
std::optional<code_refs::Layer> update(const std::filesystem::path& root, std::vector<FileInput>& read_now,
                                       const std::unordered_set<std::string>& gone, const code_refs::Refs& stored);

}  // namespace code_layer
