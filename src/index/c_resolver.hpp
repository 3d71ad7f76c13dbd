// Which definition each C and C++ call reaches, by the languages' rules as
// far as a reader without the preprocessor can follow them: a name is
// looked up from the innermost enclosing namespace or class out (`f()` in
// `ns::W::run` tries ns::W::f, ns::f, f; `ns::f()` names ns::f; then a
// name a using-declaration of the file brings in); a
// definition is reached when it is visible to the calling file: in the
// file itself, in a header it includes (directly or through other
// headers), or in the source file that defines what such a header
// declares (a.h's a.c or a.cpp). An include is found beside the including
// file, in the include folders that compile_commands.json names when the
// repository has one, or else by the one file of the tree whose path ends
// with it. Member calls (`x.f()`, `p->f()`, `this->f()`) go by the declared
// type of the receiver (a local, a parameter, a data member, the declared
// return type of the function or method a call reaches) and the
// class's bases; `new T()` reaches the class T. A function visible nowhere
// but defined in one file only, and not `static` there, is the one the
// linker binds its name to (declared in a header named otherwise than its
// source: api.h for parser.c). A name defined in a few files but visible
// in none, or a method whose receiver is unknown, is a guess.
//
// Tests: gtest's TEST, TEST_F, TEST_P bodies, with the id
// "<path>::Suite.Name" and the filter `--gtest_filter=Suite.Name`.
#pragma once

#include <filesystem>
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

namespace c_resolver {

struct Project {
  // The include folders of compile_commands.json ("/"-separated below the
  // root); empty when the repository has none.
  std::vector<std::string> include_dirs;
};
// The include folders of the compile_commands.json at the root or in
// build/, those below the root.
Project read_project(const std::filesystem::path& root);
// The include folders (-I, -isystem, -iquote) a compile_commands.json text
// names, below root.
std::vector<std::string> include_dirs_of(std::string_view compile_commands, const std::filesystem::path& root);

// Adds the edges between the C and C++ files' symbols to the layer and
// marks their tests.
// Adds the edges between the C and C++ files' symbols to the layer, marks
// their tests and notes what each file's resolution read (the files it
// saw through its includes among them). After a change (`again`), only
// the files it reaches are resolved.
void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, code_layer::Again* again = nullptr);
// A file's names in the tables the resolver shares between files.
code_layer::Definitions definitions(const code_facts::Facts& facts);

// The command-line filter that runs one test, by its id ("t/a_test.cc::S.N").
std::string run_filter(std::string_view test_id);

}  // namespace c_resolver
