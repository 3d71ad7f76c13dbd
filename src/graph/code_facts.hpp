// What one source file says about names, as its parse shows it: its scopes
// (the module, classes, functions), the names each scope binds and how (an
// import, an assignment, a parameter), and the calls it makes, each with
// enough of the callee's shape (`self.session.get`) for a language's
// resolver to find which definition the call reaches. A file's facts depend
// on that file alone, so a changed file changes its own facts only; the
// resolver joins all files' facts (index/code_refs.hpp).
//
// The model is shared by the languages: a JavaScript `import {a as b}` is an
// Import as a Python `from m import a as b` is; what a form means is the
// resolver's business, per language.
//
// Facts are flat: arrays of small records whose texts are runs of one string
// table, so that a repository's facts cost a few allocations a file and
// their stored form is the arrays themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/ref_table.hpp"
#include "support/error.hpp"

namespace code_facts {

enum class Language : uint8_t {
  Python, JavaScript, TypeScript, Go, Rust, Java, C, Cpp, CSharp, Ruby, Php,
};
std::string_view language_name(Language l);  // "python", "typescript", ...

inline constexpr uint32_t kNone = UINT32_MAX;

// A text of the file's string table.
struct Str {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool empty() const { return size == 0; }
  bool operator==(const Str&) const = default;
};

// A run of Facts::lists: indices of expressions.
struct List {
  uint32_t begin = 0;
  uint32_t count = 0;
  bool operator==(const List&) const = default;
};

// Module: the file itself (scope 0 of every file). Class: a class, struct,
// interface, trait, enum or union; the `flavor` says which. Function: a
// function or method.
enum class ScopeKind : uint8_t { Module, Class, Function };

enum ScopeFlag : uint32_t {
  kStatic = 1u << 0,       // a static method (Python's @staticmethod, `static` elsewhere)
  kClassMethod = 1u << 1,  // Python's @classmethod
  kProperty = 1u << 2,     // read as an attribute, not called (@property, getters)
  kAsync = 1u << 3,
  kAbstract = 1u << 4,
  kTestMark = 1u << 5,     // marked as a test by the language (#[test], @Test, TEST(...))
  kExported = 1u << 6,     // visible outside its module by the language's rule (export, pub, Upper)
  kOverload = 1u << 7,     // a typing.overload stub, a declaration of one of a function's signatures
  // A member defined apart from what it belongs to (`app.get = function`,
  // an object literal's method, Go's `func (t T) m()`): it binds no name
  // where it stands; `receiver` names what it belongs to, when known.
  kMember = 1u << 8,
  // A member assigned under a name of its own (`a.b = function c() {}`):
  // named c, it is no member of that name; the property is a binding.
  kOwnName = 1u << 9,
  // A class that is a function too (JavaScript's `function F() {}` with
  // prototype members): called without `new` as well.
  kCallable = 1u << 10,
};

struct Scope {
  Str name;       // empty for the module
  Str qualified;  // dotted within the file: "Session.get", "outer.inner"; empty for the module
  Str flavor;     // "class", "struct", "interface", "trait", "enum", ...; empty for functions
  Str signature;  // the header's first line, trimmed at the end
  Str doc;        // the first line of its docstring or doc comment
  uint32_t parent = kNone;  // the enclosing scope; kNone for the module
  ScopeKind kind = ScopeKind::Module;
  uint32_t flags = 0;       // ScopeFlag bits
  uint32_t start_line = 1;  // the line of the `def`/`class` keyword (decorators before it)
  uint32_t end_line = 1;
  List decorators;          // expressions, evaluated in the parent scope
  List bases;               // a class's base classes (expressions, in the parent scope)
  List returned;            // the expressions its return statements give (the first few)
  uint32_t returns = kNone;   // the declared return type (an expression naming a type)
  uint32_t receiver = kNone;  // Go, Rust, kMember: the type or object a method belongs to (an expression)
  bool operator==(const Scope&) const = default;
};

// The shape of an expression, as far as names are concerned. Each kind
// uses the fields shown.
enum class ExprKind : uint8_t {
  Name,       // name
  Attribute,  // base . name
  Call,       // base ( args )      args: the positional arguments, when kept
  Subscript,  // base [ args ]      args: the slice's elements
  Super,      // super(args)        the parent class, seen from the scope
  Union,      // args, one of them  (`A | B` in a type, `a or b`, `a if c else b`)
  Literal,    // name: the literal's type, "str", "int", "dict", "list", "None", ...
  New,        // new base ( args )  a constructor call in languages with `new`
  Other,      // anything else: its value is unknown
  Definition, // name: the qualified name of a function or class defined right there (`x = function f() {}`)
  // A parameter of a function passed to a call, its type to be told by the
  // callee's: base is the callee, name "<argument>.<parameter>" ("0.1": the
  // second parameter of the function passed first). `new C(f)`: base is the
  // New expression.
  CallbackParameter,
};

struct Expr {
  ExprKind kind = ExprKind::Other;
  uint32_t base = kNone;  // always an earlier expression
  Str name;
  List args;
  bool operator==(const Expr&) const = default;
};

enum class BindingKind : uint8_t {
  Assign,     // name = value (value: the expression; annotation: a declared type, or kNone)
  Parameter,  // a parameter (annotation: its declared type; value: a known kind of value; index: its position)
  Loop,       // the target of a for loop or comprehension (value: the iterable)
  With,       // `with value as name`
  Except,     // `except annotation as name`
  Unknown,    // bound in a way that says nothing of the value (unpacking, a lambda's parameter, ...)
  Global,     // `global name`: the scope's name is the module's
  Nonlocal,   // `nonlocal name`: an enclosing function's
};

// A name bound in a scope; for an attribute of the receiver (`self.x = v`
// in a method), `target` holds that attribute expression and `name` the
// attribute's name.
struct Binding {
  uint32_t scope = 0;
  Str name;
  BindingKind kind = BindingKind::Assign;
  uint32_t target = kNone;  // the Attribute expression assigned to, when not a plain name
  uint32_t value = kNone;
  uint32_t annotation = kNone;
  uint32_t index = 0;       // a parameter's position
  uint32_t line = 0;
  bool operator==(const Binding&) const = default;
};

enum class ImportKind : uint8_t {
  Module,    // `import a.b` (binds `a`) / `import a.b as c` (binds `c`); a namespace import elsewhere
  Name,      // `from m import n [as a]`; a named import elsewhere
  Star,      // `from m import *`; `export * from`
  Include,   // C and C++: `#include "m"`
  Default,   // JavaScript: `import a from "m"`
  ReExport,  // `export { n as a } from "m"`; module empty: `export { n as a }` of the file's own names
  Package,   // the package or namespace the file's code is in (`package a.b;`): module holds it
};

struct Import {
  uint32_t scope = 0;
  ImportKind kind = ImportKind::Module;
  Str module;  // as written ("a.b", "./x", "github.com/o/r/pkg"); Python relative: without its dots
  Str name;    // the imported name (Name, ReExport)
  Str alias;   // the local name when given
  uint32_t level = 0;  // Python: leading dots of a relative import
  uint32_t line = 0;
  bool operator==(const Import&) const = default;
};

enum class ReferenceKind : uint8_t {
  Call,       // expr is the callee
  Decorator,  // expr decorates the next definition without being called (`@cache`)
};

struct Reference {
  uint32_t scope = 0;  // where the call is made: a class body's calls are the class's
  ReferenceKind kind = ReferenceKind::Call;
  uint32_t expr = kNone;  // the callee
  uint32_t line = 0;
  uint32_t column = 0;    // of the callee's last name, in bytes from the line's start
  bool operator==(const Reference&) const = default;
};

struct Facts {
  std::string path;  // "/"-separated, below the repository root
  Language language = Language::Python;
  bool parsed = true;  // false: the file did not parse; its scopes only are known
  std::string strings;              // the string table
  std::vector<Scope> scopes;        // scope 0 is the module; a scope comes before those it holds
  std::vector<Expr> exprs;
  std::vector<uint32_t> lists;      // runs of expression indices
  std::vector<Binding> bindings;
  std::vector<Import> imports;
  std::vector<Reference> references;
  std::vector<Str> exports;         // Python's __all__, when it is a literal list
  bool has_exports = false;
  bool operator==(const Facts&) const = default;

  std::string_view str(Str s) const { return std::string_view(strings).substr(s.offset, s.size); }
  uint32_t list_item(List l, uint32_t i) const { return lists[l.begin + i]; }
};

// Builds the facts of one file: texts go into the string table once each,
// and an expression of the same shape as one made before is that one.
class Builder {
 public:
  Facts facts;
  Str text(std::string_view s);
  List list(const std::vector<uint32_t>& items);
  uint32_t expr(ExprKind kind, uint32_t base, std::string_view name, const std::vector<uint32_t>& args = {});
  // The facts, their arrays no larger than they need be.
  Facts take();
  // The same, copied out: the builder is left as a fresh one, its arrays
  // and indices keeping their room for the next file it builds.
  Facts take_copy();
  // Back to a fresh builder's state, keeping the room as take_copy does.
  void reset();

 private:
  // Indices of what is made: the texts (their handles index texts_made_)
  // and the expressions, each found by the content it stands for.
  graph::RefTable texts_;
  std::vector<Str> texts_made_;
  graph::RefTable shapes_;
};

// The stored form: a byte string that says the same (encode then decode
// gives an equal Facts). decode fails on bytes encode did not make, and
// checks every index: a resolver can trust what it gets.
std::string encode(const Facts& f);
support::Result<Facts> decode(std::string_view bytes);
// Where in the stored form its string table lies (what decode gives as
// Facts::strings); empty when the bytes are no facts of this format.
std::string_view strings_in(std::string_view bytes);

}  // namespace code_facts
