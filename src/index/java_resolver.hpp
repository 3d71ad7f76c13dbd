// Which definition each Java, C#, PHP and Ruby call reaches, by the
// languages' rules for names of types and members (PHP's `A\B` read as
// A.B; Ruby's constants by their nesting, `self` as `this`, `@x` a field
// of the class): a type name is the enclosing classes'
// member type, a single-type import's (`import a.b.C;`, `using X = A.B;`),
// one of the file's package (or C#'s enclosing namespaces), or one of a
// star import's (`import a.b.*;`, `using A.B;`); a qualified name is its
// full name. Calls: an unqualified `m()` is a method of the enclosing
// classes or their superclasses (or a static import's); `C.m()` a static
// method of C; `x.m()` a method of the declared type of x (a local, a
// parameter, a field, what `new` or a method gives), found in the class
// or its superclasses and interfaces, marked dispatched as an override may
// run instead; `super.m()` and `super(...)` the superclass's; `new C()` its
// constructor (`__construct`, `initialize`). A function outside classes is
// the file's own (or, in PHP, its namespace's); one defined elsewhere is a
// guess. A method overriding one of a superclass or an interface has
// an Overrides edge to it. A method call whose receiver cannot be told
// reaches nothing, except a method name defined in few places, kept as a
// guess.
//
// Tests: JUnit's `@Test` methods ("<path>::<package.Class>#<method>", run
// with `mvn test -Dtest=Class#method`), C#'s `[Test]`, `[Fact]`,
// `[TestMethod]` ("<path>::<Namespace.Class.Method>", run with
// `dotnet test --filter FullyQualifiedName=...`), minitest's `test_*`
// methods in Ruby test files and PHPUnit's `test*` methods of `*Test`
// classes ("<path>::<Class>#<method>", run with `ruby -Itest` and
// `phpunit --filter`).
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

namespace java_resolver {

// Adds the edges between the Java, C#, PHP and Ruby files' symbols to the
// layer and marks their tests.
// Adds the edges between the files' symbols to the layer, marks their
// tests and notes what each file's resolution read. After a change
// (`again`), only the files it reaches are resolved.
void resolve(const std::vector<const code_layer::ResolvedFile*>& files, code_refs::Layer& layer,
             code_layer::Again* again = nullptr);
// A file's names in the tables the resolver shares between files.
code_layer::Definitions definitions(const code_facts::Facts& facts);

// The command that runs one test, by its id.
std::string run_command(std::string_view test_id);

}  // namespace java_resolver
