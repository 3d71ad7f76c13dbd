// Which definition each Rust call reaches, by the language's rules: the
// module tree of each crate (src/lib.rs or src/main.rs at its root, a.rs or
// a/mod.rs for `mod a`, inline `mod m { }` blocks; each file of tests/ a
// crate of its own that names the library by its crate name), `use` paths
// from `crate`, `self`, `super` or the current module, glob imports, and
// paths through modules, types and traits (`Type::new`, `Self::f`); methods
// from the `impl` blocks of the receiver's type, found through `self`,
// declared types, struct fields, struct literals and what functions
// return; a trait's default methods for the types that implement it. A
// call through a trait object or a bound reaches the trait's method,
// marked dispatched, and each method of an `impl Trait for Type` block
// overrides the trait's (an Overrides edge). A method call whose receiver
// cannot be told reaches nothing, except a method name defined in few
// places, kept as a guess.
//
// Tests: `#[test]` functions, with the id "<path>::<module path>::<name>"
// ("src/lib.rs::tests::it_works") and the command `cargo test` takes.
#pragma once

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

namespace rust_resolver {

// Adds the edges between the Rust files' symbols to the layer, marks their
// tests and notes what each file's resolution read. After a change
// (`again`), only the files it reaches are resolved; the edges that
// made_whole() names are made for every file.
void resolve(const std::vector<const code_layer::ResolvedFile*>& files, code_refs::Layer& layer,
             code_layer::Again* again = nullptr);
// A file's names in the tables the resolver shares between files.
code_layer::Definitions definitions(const code_facts::Facts& facts);
// Whether the edges of this relation are made for every file whichever
// files are resolved (a type's to the traits its impl blocks implement).
bool made_whole(code_refs::Relation relation);

// The command that runs one test, by its id.
std::string run_command(std::string_view test_id);

}  // namespace rust_resolver
