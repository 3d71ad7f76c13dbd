/*
 * Checks the tree-facts extractor: each test feeds source text or files through tree_facts and
 * compares the Facts it returns, for TypeScript, JavaScript, Go, Rust, Java, C#, C, C++, Ruby and
 * PHP. The helpers in the anonymous namespace flatten Facts into sorted sets of one-line strings
 * for scopes, calls, imports and bindings, so a test compares whole sets and a failure prints
 * every line that differs. Expressions are indices into f.exprs and names are read back through
 * f.str, so the helpers recurse over indices, with kNone marking an absent link and scope 0
 * standing for the file itself. The last tests cover hostile inputs, results that must not depend
 * on what a thread parsed before, and which paths count as regular input files.
 */
#include "graph/tree_facts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "testenv/test_env.hpp"

namespace {

using code_facts::ExprKind;
using code_facts::Facts;
using code_facts::ImportKind;
using code_facts::kNone;
using code_facts::ScopeKind;
using Set = std::set<std::string>;

// An expression as text: `this.s.run`, `new Foo`, `super().m`, `f()`.
std::string shape(const Facts& f, uint32_t e) {
  // kNone marks an absent expression; printing `-` keeps an absent base or receiver visible in an
  // expected string instead of indexing past the table.
  if (e == kNone) return "-";
  const auto& x = f.exprs[e];
  // Read once before the switch; only Name, Attribute, Literal, Definition and CallbackParameter
  // print it.
  const std::string name(f.str(x.name));
  switch (x.kind) {
    case ExprKind::Name: return name;
    // Recursion prints the base first and then appends `.name`, so a chain of Attributes prints
    // left to right, as in `this.s.run`.
    case ExprKind::Attribute: return shape(f, x.base) + "." + name;
    // A call drops its arguments and prints only what is called, so `expect(add(1, 2)).toBe(3)`
    // shows as `expect().toBe`.
    case ExprKind::Call: return shape(f, x.base) + "()";
    case ExprKind::New: return "new " + shape(f, x.base);
    // Super ignores its base and name; TypeScript's `super.m()` and PHP's `parent::run` both come
    // out as `super().m` and `super().run` through the enclosing Attribute.
    case ExprKind::Super: return "super()";
    case ExprKind::Subscript: {
      // The type or index arguments live in args, so `Promise<void>` prints as `Promise[<void>]`,
      // the inner `<void>` being a Literal.
      std::string out = shape(f, x.base) + "[";
      for (uint32_t i = 0; i < x.args.count; ++i) out += (i > 0 ? "," : "") + shape(f, f.list_item(x.args, i));
      return out + "]";
    }
    case ExprKind::Union: {
      std::string out;
      // A Union has no base: its members, joined by `|`, are the whole text.
      for (uint32_t i = 0; i < x.args.count; ++i) out += (i > 0 ? "|" : "") + shape(f, f.list_item(x.args, i));
      return out;
    }
    // Angle brackets keep literals apart from names in the expected strings, as in `<object>` or
    // `k param 0 : <string>`.
    case ExprKind::Literal: return "<" + name + ">";
    case ExprKind::Other: return "?";
    // A Definition refers to a scope by its qualified name, as in `def Layer.handle` for a
    // function expression assigned to a property.
    case ExprKind::Definition: return "def " + name;
    // The base is printed first and the parameter's name follows in angle brackets.
    case ExprKind::CallbackParameter: return shape(f, x.base) + "<" + name + ">";
  }
  // Reached only when kind holds a value no case names.
  return "?";
}

std::string qualified(const Facts& f, uint32_t scope) {
  return scope == 0 ? "<file>" : std::string(f.str(f.scopes[scope].qualified));
}

// "Foo.get function 12-14 async": each scope but the file's.
Set scopes_of(const Facts& f) {
  // Collected into a set, so scope order does not matter and two identical lines would merge into
  // one.
  Set out;
  // Starts at 1 so the file scope never appears in the expected sets.
  for (uint32_t i = 1; i < f.scopes.size(); ++i) {
    const auto& s = f.scopes[i];
    // Only Class scopes print their flavor; every other kind prints `function`, so an expected `N
    // namespace` or `S impl` line proves that scope was stored with kind Class.
    std::string line = qualified(f, i) + " " +
                       (s.kind == ScopeKind::Class ? std::string(f.str(s.flavor)) : std::string("function")) + " " +
                       std::to_string(s.start_line) + "-" + std::to_string(s.end_line);
    // Flags print in this fixed order, not the order they were set, which is why a method reads
    // `static test exported`; kOverload prints as `declaration` and kOwnName as `own name`.
    const std::pair<uint32_t, const char*> flags[] = {
        {code_facts::kStatic, "static"},       {code_facts::kProperty, "property"}, {code_facts::kAsync, "async"},
        {code_facts::kAbstract, "abstract"},   {code_facts::kTestMark, "test"},     {code_facts::kExported, "exported"},
        {code_facts::kOverload, "declaration"}, {code_facts::kMember, "member"}, {code_facts::kOwnName, "own name"},
        {code_facts::kCallable, "callable"}};
    for (const auto& [bit, word] : flags) {
      if ((s.flags & bit) != 0) line += std::string(" ") + word;
    }
    // A receiver prints after the flags as `of X`, before any bases.
    if (s.receiver != kNone) line += " of " + shape(f, s.receiver);
    // Each base or implemented type adds its own ` <: X` in stored order, e.g. `Foo class 8-14 <:
    // Bar <: Baz`.
    for (uint32_t b = 0; b < s.bases.count; ++b) line += " <: " + shape(f, f.list_item(s.bases, b));
    out.insert(line);
  }
  return out;
}

// "Foo.get@12: this.s.run" for each call.
Set calls_of(const Facts& f) {
  Set out;
  // Each reference prints its enclosing scope, its line and the called expression; a decorator
  // reference gets a suffix so it reads apart from a plain call.
  for (const auto& r : f.references) {
    out.insert(qualified(f, r.scope) + "@" + std::to_string(r.line) + ": " + shape(f, r.expr) +
               (r.kind == code_facts::ReferenceKind::Decorator ? " (decorator)" : ""));
  }
  return out;
}

// The word that heads an imports_of line for each ImportKind.
std::string import_kind(ImportKind k) {
  switch (k) {
    case ImportKind::Module: return "module";
    case ImportKind::Name: return "name";
    case ImportKind::Star: return "star";
    case ImportKind::Include: return "include";
    case ImportKind::Default: return "default";
    case ImportKind::ReExport: return "reexport";
    case ImportKind::Package: return "package";
  }
  return "?";
}

// "name ./x a as b", "module fs as fs", "include a/b.h level 1".
Set imports_of(const Facts& f) {
  Set out;
  for (const auto& i : f.imports) {
    // The module is printed even when empty, which gives the double space in `reexport  Foo as
    // Foo` for an export that names no source module.
    std::string line = import_kind(i.kind) + " " + std::string(f.str(i.module));
    // Name and alias are left out when empty, as in `star ./z`.
    if (!i.name.empty()) line += " " + std::string(f.str(i.name));
    if (!i.alias.empty()) line += " as " + std::string(f.str(i.alias));
    // Zero is left out; a quoted include or a require_relative shows `level 1`, while `include
    // vector` shows none.
    if (i.level != 0) line += " level " + std::to_string(i.level);
    out.insert(line);
  }
  return out;
}

// "Foo: x = new Svc : Svc" for each binding (of a scope, or a target).
Set bindings_of(const Facts& f) {
  Set out;
  for (const auto& b : f.bindings) {
    // When target is set, the target expression (such as `this.cache`) replaces the bound name in
    // the line.
    std::string line = qualified(f, b.scope) + ": " + (b.target != kNone ? shape(f, b.target) : std::string(f.str(b.name)));
    // Parameters carry their position; a Go receiver takes position 0, which pushes `ctx` to
    // position 1.
    if (b.kind == code_facts::BindingKind::Parameter) line += " param " + std::to_string(b.index);
    // A loop binding prints ` in` and then the iterated value, giving `it in = items`.
    if (b.kind == code_facts::BindingKind::Loop) line += " in";
    if (b.kind == code_facts::BindingKind::Unknown) line += " unknown";
    // Value and annotation both print when present, value first: `x = new Svc : Svc`.
    if (b.value != kNone) line += " = " + shape(f, b.value);
    if (b.annotation != kNone) line += " : " + shape(f, b.annotation);
    out.insert(line);
  }
  return out;
}

// Uses the first scope whose qualified name matches and joins its doc and signature with ` | `;
// with no match it returns a message that fails any equality the test makes.
std::string doc_of(const Facts& f, std::string_view qualified_name) {
  for (const auto& s : f.scopes) {
    if (f.str(s.qualified) == qualified_name) return std::string(f.str(s.doc)) + " | " + std::string(f.str(s.signature));
  }
  return "no scope " + std::string(qualified_name);
}

TEST(TreeFacts, LanguagesByTheirFileNames) {
  using code_facts::Language;
  // `.h` maps to C while `.hpp` and `.cc` map to C++, `.d.ts` is TypeScript, and Python, Markdown,
  // a bare `.js` and a name with no extension give no language.
  const std::pair<const char*, std::optional<Language>> cases[] = {
      {"a/b.js", Language::JavaScript}, {"x.mjs", Language::JavaScript}, {"x.tsx", Language::TypeScript},
      {"x.d.ts", Language::TypeScript}, {"m.go", Language::Go},          {"lib.rs", Language::Rust},
      {"A.java", Language::Java},       {"a.c", Language::C},            {"a.h", Language::C},
      {"a.hpp", Language::Cpp},         {"a.cc", Language::Cpp},         {"P.cs", Language::CSharp},
      {"a.rb", Language::Ruby},         {"i.php", Language::Php},        {"a.py", std::nullopt},
      {"README.md", std::nullopt},      {".js", std::nullopt},           {"js", std::nullopt}};
  for (const auto& [path, language] : cases) EXPECT_EQ(tree_facts::language_of(path), language) << path;
  // is_input rejects a dependency directory at the start of the path and a vendor directory in its
  // middle, as well as a file of no supported language.
  EXPECT_TRUE(tree_facts::is_input("src/a.ts"));
  EXPECT_FALSE(tree_facts::is_input("node_modules/x/a.js"));
  EXPECT_FALSE(tree_facts::is_input("a/vendor/b.go"));
  EXPECT_FALSE(tree_facts::is_input("a/b.py"));
}

TEST(TreeFacts, TypeScriptDefinitionsImportsCallsAndReceivers) {
  // The trailing numbers are the source lines that the expected scopes, calls and bindings refer
  // to.
  const Facts f = tree_facts::of_text(
      "import def, { a as b, c } from \"./x\";\n"                              // 1
      "import * as ns from '../y';\n"                                          // 2
      "export * from \"./z\";\n"                                               // 3
      "export { q as r } from \"./w\";\n"                                      // 4
      "import fs = require(\"fs\");\n"                                         // 5
      "/** Doc line.\n"                                                        // 6
      " * more */\n"                                                           // 7
      "export class Foo<T> extends Bar implements Baz {\n"                     // 8
      "  private x: Svc = new Svc();\n"                                        // 9
      "  static make(): Foo { return new Foo(); }\n"                           // 10
      "  constructor(private readonly s: Svc, y?: number) { super(); this.s.run(); }\n"  // 11
      "  async get(k: string): Promise<void> { this.x.go(k); b(1); ns.f(); super.m(); }\n"  // 12
      "  get v() { return 1; }\n"                                              // 13
      "}\n"                                                                    // 14
      "export default function top(p: Foo) { p.get('x'); const q = new Foo(); q.get('y'); }\n"  // 15
      "export const arrow = (x: number) => x;\n"                               // 16
      "interface I extends J { m(a: number): void; p: Svc; }\n"                // 17
      "enum E { A }\n"                                                         // 18
      "namespace N { export function f() {} }\n"                              // 19
      "function over(a: string): void;\n",                                    // 20
      "src/a.ts");
  EXPECT_EQ(f.language, code_facts::Language::TypeScript);
  // Interface members are abstract, the bodiless `over` signature is a declaration, the getter `v`
  // is a property, and the constructor is a scope named `constructor`.
  EXPECT_EQ(scopes_of(f), (Set{"Foo class 8-14 <: Bar <: Baz",
                               "Foo.make function 10-10 static",
                               "Foo.constructor function 11-11",
                               "Foo.get function 12-12 async",
                               "Foo.v function 13-13 property",
                               "top function 15-15",
                               "arrow function 16-16",
                               "I interface 17-17 abstract <: J",
                               "I.m function 17-17 abstract",
                               "E enum 18-18",
                               "N namespace 19-19",
                               "N.f function 19-19",
                               "over function 20-20 declaration"}));
  // Each `export` of a local definition is a reexport with an empty module, a default export is
  // aliased `default`, and `import fs = require("fs")` is a module import aliased `fs`; the
  // function exported inside namespace N counts too.
  EXPECT_EQ(imports_of(f), (Set{"default ./x default as def", "name ./x a as b", "name ./x c as c",
                                "module ../y as ns", "star ./z", "reexport ./w q as r", "module fs as fs",
                                "reexport  Foo as Foo", "reexport  top as default", "reexport  arrow as arrow",
                                "reexport  f as f"}));
  EXPECT_EQ(calls_of(f), (Set{"Foo@9: new Svc", "Foo.make@10: new Foo", "Foo.constructor@11: super()",
                              "Foo.constructor@11: this.s.run", "Foo.get@12: this.x.go", "Foo.get@12: b",
                              "Foo.get@12: ns.f", "Foo.get@12: super().m", "top@15: p.get", "top@15: new Foo",
                              "top@15: q.get"}));
  // Bindings are checked by membership, so other bindings the extractor records do not fail the
  // test.
  const Set bindings = bindings_of(f);
  // The parameter property `private readonly s: Svc` yields both a constructor parameter and a
  // field `s` of Foo.
  for (const char* b : {"Foo: x = new Svc : Svc", "Foo: s : Svc", "Foo.constructor: s param 0 : Svc",
                        "top: p param 0 : Foo", "top: q = new Foo", "I: p : Svc", "Foo.get: k param 0 : <string>"}) {
    EXPECT_TRUE(bindings.contains(b)) << b;
  }
  // The doc keeps `Doc line.` and drops ` * more` on the next line; the signature stops before the
  // class body's brace.
  EXPECT_EQ(doc_of(f, "Foo"), "Doc line. | class Foo<T> extends Bar implements Baz");
  // An arrow function with no comment has an empty doc, and its signature ends at `=>`, before the
  // body.
  EXPECT_EQ(doc_of(f, "arrow"), " | const arrow = (x: number) =>");
  // Declared return types, for the receivers of what a call returns.
  for (const auto& s : f.scopes) {
    // Declared return types are stored as expressions; `Promise<void>` keeps its argument as a
    // Subscript.
    if (f.str(s.qualified) == "Foo.make") {
      EXPECT_EQ(shape(f, s.returns), "Foo");
    }
    if (f.str(s.qualified) == "Foo.get") {
      EXPECT_EQ(shape(f, s.returns), "Promise[<void>]");
    }
  }
}

TEST(TreeFacts, CommonJsMembersAndRequires) {
  const Facts f = tree_facts::of_text(
      "var app = exports = module.exports = {};\n"               // 1
      "app.init = function init() { this.cache = {}; this.defaultConfiguration(); };\n"  // 2
      "Foo.prototype.bar = function() { helper(); };\n"          // 3
      "const api = { get() {}, post: function () {}, put: (x) => x };\n"  // 4
      "module.exports.x = function x() {};\n"                    // 5
      "const { a, b: c } = require('./m');\n"                    // 6
      "const d = require('./d').sub;\n"                          // 7
      "var Router = require('router');\n"                        // 8
      "for (const it of items) it.run();\n"                      // 9
      "function helper() {}\n",                                  // 10
      "lib/app.js");
  // A function assigned to a property becomes a member scope named after the object, whether
  // `app`, `Foo.prototype` (named `Foo.bar`) or an object literal's keys; under `module.exports`
  // the scope keeps the function's own name `x`.
  EXPECT_EQ(scopes_of(f), (Set{"app.init function 2-2 member of app", "Foo.bar function 3-3 member of Foo.prototype",
                               "api.get function 4-4 member of api", "api.post function 4-4 member of api",
                               "api.put function 4-4 member of api", "x function 5-5 member of module.exports",
                               "helper function 10-10"}));
  // A destructured require gives one name import per key, a property read off a require names that
  // property, and a plain require is a module import aliased to its variable.
  EXPECT_EQ(imports_of(f), (Set{"name ./m a as a", "name ./m b as c", "name ./d sub as d", "module router as Router"}));
  EXPECT_EQ(calls_of(f),
            (Set{"app.init@2: this.defaultConfiguration", "Foo.bar@3: helper", "<file>@9: it.run"}));
  const Set bindings = bindings_of(f);
  for (const char* b : {"<file>: app = <object>", "<file>: exports = <object>", "<file>: module.exports = <object>",
                        "app.init: this.cache = <object>", "<file>: it in = items"}) {
    EXPECT_TRUE(bindings.contains(b)) << b;
  }
}

// Older JavaScript: constructors with prototype members are classes, and a
// function expression keeps its own name where it is assigned.
TEST(TreeFacts, CommonJsConstructorsAndFunctionsNamedApart) {
  const Facts f = tree_facts::of_text(
      "function Layer(path, fn) {\n"                                  // 1
      "  if (!(this instanceof Layer)) return new Layer(path, fn);\n"  // 2
      "  this.handle = fn;\n"                                         // 3
      "}\n"                                                           // 4
      "Layer.prototype.handle_request = function handle(req) {\n"     // 5
      "  this.handle(req);\n"                                         // 6
      "};\n"                                                          // 7
      "res.contentType = res.type = function contentType(t) {\n"      // 8
      "  return this.set(t);\n"                                       // 9
      "};\n"                                                          // 10
      "function render(done) {\n"                                     // 11
      "  done = done || function (err) { report(err); };\n"           // 12
      "  done();\n"                                                   // 13
      "}\n"                                                           // 14
      "function plain() { return Layer.prototype === Other.prototype; }\n"  // 15
      "var View = function (name) { this.name = name; };\n"           // 16
      "View.prototype['lookup'] = function () {};\n"                  // 17
      "app.get = function get() {};\n",                               // 18
      "lib/layer.js");
  // A function later given prototype members is a callable class plus a constructor scope over the
  // same lines; a named function expression takes its own name under the object it is assigned on.
  // `Other.prototype` is only read, and the anonymous function set through `prototype['lookup']`
  // gets no scope.
  EXPECT_EQ(scopes_of(f), (Set{"Layer class 1-4 callable", "Layer.constructor function 1-4",
                               "Layer.handle function 5-7 member own name of Layer.prototype",
                               "res.contentType function 8-10 member own name of res", "render function 11-14",
                               "render.done function 12-12", "plain function 15-15", "View class 16-16 callable",
                               "View.constructor function 16-16", "app.get function 18-18 member of app"}));
  EXPECT_EQ(calls_of(f), (Set{"Layer.constructor@2: new Layer", "Layer.handle@6: this.handle",
                              "res.contentType@9: this.set", "render.done@12: report", "render@13: done"}));
  const Set bindings = bindings_of(f);
  // Each property a function expression is assigned to gets a binding whose value is that
  // definition, so `handle_request`, `res.type` and `res.contentType` all lead to their scope.
  for (const char* b : {"<file>: Layer.prototype.handle_request = def Layer.handle",
                        "<file>: res.type = def res.contentType", "<file>: res.contentType = def res.contentType",
                        "render: done = def render.done", "Layer.constructor: this.handle = fn",
                        "View.constructor: this.name = name"}) {
    EXPECT_TRUE(bindings.contains(b)) << b;
  }
}

TEST(TreeFacts, TestBlocksAreScopesNamedByTheirTitles) {
  const Facts f = tree_facts::of_text(
      "import { add } from '../src/math';\n"
      "describe('math', () => {\n"
      "  it('adds 1.5', () => { expect(add(1, 2)).toBe(3); });\n"
      "  test.only('nested', async function () { await add(0, 0); });\n"
      "});\n"
      "test('top', () => add(1, 1));\n",
      "test/math.test.js");
  // describe, it and test calls with a title and a function become scopes named by the title; the
  // dot in `adds 1.5` becomes a space in the qualified name, only it, test and `test.only` are
  // flagged test, and all four are members.
  EXPECT_EQ(scopes_of(f), (Set{"math function 2-5 member", "math.adds 1 5 function 3-3 test member",
                               "math.nested function 4-4 test member", "top function 6-6 test member"}));
  // The describe, it and test calls themselves are not listed; only the calls inside their bodies
  // are.
  EXPECT_EQ(calls_of(f), (Set{"math.adds 1 5@3: expect", "math.adds 1 5@3: add", "math.adds 1 5@3: expect().toBe",
                              "math.nested@4: add", "top@6: add"}));
  for (const auto& s : f.scopes) {
    if (f.str(s.qualified) == "math.adds 1 5") {
      // The display name keeps the title as written; only the qualified name is rewritten.
      EXPECT_EQ(f.str(s.name), "adds 1.5");
    }
  }
}

TEST(TreeFacts, GoMethodsByReceiverTypeAndPackages) {
  const Facts f = tree_facts::of_text(
      "package main\n"                                              // 1
      "\n"                                                          // 2
      "import (\n"                                                  // 3
      "\t\"fmt\"\n"                                                 // 4
      "\tu \"net/url\"\n"                                           // 5
      ")\n"                                                         // 6
      "\n"                                                          // 7
      "// Server serves.\n"                                         // 8
      "type Server struct {\n"                                      // 9
      "\tclient *Client\n"                                          // 10
      "}\n"                                                         // 11
      "\n"                                                          // 12
      "type Handler interface {\n"                                  // 13
      "\tServe(x int) error\n"                                      // 14
      "}\n"                                                         // 15
      "\n"                                                          // 16
      "// Run runs.\n"                                              // 17
      "func (s *Server) Run(ctx context.Context) error {\n"         // 18
      "\tc := NewClient()\n"                                        // 19
      "\ts.client.Do()\n"                                           // 20
      "\tfmt.Println(u.Parse(\"x\"))\n"                             // 21
      "\treturn c.Close()\n"                                        // 22
      "}\n"                                                         // 23
      "\n"                                                          // 24
      "func NewClient() *Client { return &Client{} }\n",            // 25
      "cmd/main.go");
  // Every name here starts with a capital and each is flagged exported; the method is named under
  // its receiver's type without the pointer and is a member `of Server`, and interface methods are
  // abstract.
  EXPECT_EQ(scopes_of(f), (Set{"Server struct 9-11 exported", "Handler interface 13-15 abstract exported",
                               "Handler.Serve function 14-14 abstract exported",
                               "Server.Run function 18-23 exported member of Server",
                               "NewClient function 25-25 exported"}));
  // The package clause is an import of kind package, and an unaliased import has no alias part.
  EXPECT_EQ(imports_of(f), (Set{"package main", "module fmt", "module net/url as u"}));
  EXPECT_EQ(calls_of(f), (Set{"Server.Run@19: NewClient", "Server.Run@20: s.client.Do", "Server.Run@21: fmt.Println",
                              "Server.Run@21: u.Parse", "Server.Run@22: c.Close"}));
  const Set bindings = bindings_of(f);
  for (const char* b : {"Server: client : Client", "Server.Run: s param 0 : Server", "Server.Run: c = NewClient()",
                        "Server.Run: ctx param 1 : context.Context"}) {
    EXPECT_TRUE(bindings.contains(b)) << b;
  }
  // The doc is the `//` comment right above, stripped of its marker; Run's signature ends before
  // its body's brace, while the struct's keeps the `{` that opens its fields.
  EXPECT_EQ(doc_of(f, "Server.Run"), "Run runs. | func (s *Server) Run(ctx context.Context) error");
  EXPECT_EQ(doc_of(f, "Server"), "Server serves. | type Server struct {");
}

TEST(TreeFacts, RustImplBlocksUsesAndTests) {
  const Facts f = tree_facts::of_text(
      "use std::collections::{HashMap, hash_map::Entry as E};\n"   // 1
      "use crate::a::b as c;\n"                                    // 2
      "use super::*;\n"                                            // 3
      "mod inner;\n"                                               // 4
      "/// Doc of S.\n"                                            // 5
      "pub struct S { field: Client }\n"                           // 6
      "impl Trait for S {\n"                                       // 7
      "    pub fn new(x: i32) -> Self { let c: Client = Client::new(); self.field.run(); S { field: c } }\n"  // 8
      "}\n"                                                        // 9
      "trait Tr { fn m(&self); fn d(&self) { self.m(); } }\n"     // 10
      "#[cfg(test)]\n"                                             // 11
      "mod tests {\n"                                              // 12
      "    /// Works.\n"                                           // 13
      "    #[test]\n"                                              // 14
      "    fn it_works() { super::helper(); println!(\"x\"); }\n"  // 15
      "}\n",                                                       // 16
      "src/lib.rs");
  // The struct's scope stretches to the end of its impl block (6-9), the impl is its own scope `of
  // S` with the trait as base, and `new`, having no self parameter, is flagged static; `#[test]`
  // marks a test.
  EXPECT_EQ(scopes_of(f), (Set{"S struct 6-9 exported", "S impl 7-9 of S <: Trait", "S.new function 8-8 static exported",
                               "Tr trait 10-10 abstract", "Tr.m function 10-10 abstract", "Tr.d function 10-10",
                               "tests mod 12-16", "tests.it_works function 15-15 test"}));
  // A grouped use splits into one name import each, keeping the nested `hash_map` in the module;
  // `use super::*` is a star import and `mod inner;` an include.
  EXPECT_EQ(imports_of(f), (Set{"name std::collections HashMap as HashMap", "name std::collections::hash_map Entry as E",
                                "name crate::a b as c", "star super", "include inner as inner"}));
  // Paths with `::` print with dots, `Client::new` as `Client.new`, and the macro `println!` is
  // not listed as a call.
  EXPECT_EQ(calls_of(f), (Set{"S.new@8: Client.new", "S.new@8: self.field.run", "Tr.d@10: self.m",
                              "tests.it_works@15: super.helper"}));
  // Only the prefix is compared, leaving the signature part unchecked.
  EXPECT_EQ(doc_of(f, "S").substr(0, 12), "Doc of S. | ");
  EXPECT_EQ(doc_of(f, "tests.it_works").substr(0, 9), "Works. | ");
}

TEST(TreeFacts, JavaAndCSharpClassesMembersAndAnnotations) {
  const Facts java = tree_facts::of_text(
      "package com.ex.app;\n"                                      // 1
      "import java.util.List;\n"                                   // 2
      "import java.util.*;\n"                                      // 3
      "/** A doc. */\n"                                            // 4
      "public class A extends B implements I {\n"                  // 5
      "  private Svc svc = new Svc();\n"                           // 6
      "  public A(int x) { super(x); this.svc.run(); }\n"         // 7
      "  @Test\n"                                                  // 8
      "  public static List<Svc> m(Svc s) { Svc t = s; t.go(); helper(); return null; }\n"  // 9
      "  interface Inner { void x(); }\n"                          // 10
      "}\n",                                                       // 11
      "src/com/ex/app/A.java");
  EXPECT_EQ(scopes_of(java), (Set{"A class 5-11 exported <: B <: I", "A.A function 7-7 exported",
                                  "A.m function 8-9 static test exported", "A.Inner interface 10-10 abstract",
                                  "A.Inner.x function 10-10 abstract"}));
  EXPECT_EQ(imports_of(java), (Set{"package com.ex.app", "name java.util List as List", "star java.util"}));
  // `super(x)` is recorded as `super()` with its argument dropped, and `return null` adds no call.
  EXPECT_EQ(calls_of(java), (Set{"A@6: new Svc", "A.A@7: super()", "A.A@7: this.svc.run", "A.m@9: t.go", "A.m@9: helper"}));
  EXPECT_TRUE(bindings_of(java).contains("A: svc = new Svc : Svc"));
  // A local's initializer and declared type both go on its binding: `t = s : Svc`.
  EXPECT_TRUE(bindings_of(java).contains("A.m: t = s : Svc"));
  EXPECT_EQ(doc_of(java, "A"), "A doc. | public class A extends B implements I");

  const Facts cs = tree_facts::of_text(
      "using System;\n"                                            // 1
      "using Alias = Foo.Bar;\n"                                   // 2
      "namespace Ex.App {\n"                                       // 3
      "  /// <summary>Doc.</summary>\n"                            // 4
      "  public class A : B, I {\n"                                // 5
      "    private Svc svc = new Svc();\n"                         // 6
      "    [Fact]\n"                                               // 7
      "    public void M(Svc s) { var t = s; t.Go(); this.svc.Run(); }\n"  // 8
      "  }\n"                                                      // 9
      "}\n",                                                       // 10
      "A.cs");
  EXPECT_EQ(scopes_of(cs), (Set{"Ex.App namespace 3-10", "Ex.App.A class 5-9 exported <: B <: I",
                                "Ex.App.A.M function 7-8 test exported"}));
  // `using System;` counts as a star import and `using Alias = Foo.Bar;` as a module import with
  // an alias.
  EXPECT_EQ(imports_of(cs), (Set{"star System", "module Foo.Bar as Alias"}));
  EXPECT_EQ(calls_of(cs), (Set{"Ex.App.A@6: new Svc", "Ex.App.A.M@8: t.Go", "Ex.App.A.M@8: this.svc.Run"}));
  EXPECT_TRUE(bindings_of(cs).contains("Ex.App.A: svc = new Svc : Svc"));
}

// A name defined again beside itself (an overload) is one symbol, made of
// its first definition spanning them all; what each defines inside under
// one name (a local class and its methods, as java.util's overloads have)
// is one symbol too, its first definition spanning them all, or the ones
// inside the later overloads would have no symbol at all.
TEST(TreeFacts, DefinitionsInsideOverloadsJoinTheFirstOfTheirName) {
  const Facts java = tree_facts::of_text(
      "class A {\n"                                                // 1
      "  static Object m(int x) {\n"                               // 2
      "    class Sink {\n"                                         // 3
      "      void accept(int v) { }\n"                             // 4
      "    }\n"                                                    // 5
      "    return new Sink();\n"                                   // 6
      "  }\n"                                                      // 7
      "  static Object m(long x) {\n"                              // 8
      "    class Sink {\n"                                         // 9
      "      void accept(long v) { }\n"                            // 10
      "      void flush() { }\n"                                   // 11
      "    }\n"                                                    // 12
      "    return new Sink();\n"                                   // 13
      "  }\n"                                                      // 14
      "}\n",                                                       // 15
      "A.java");
  // The first scope of each name, as its symbol is made of it.
  std::map<std::string, std::string> first;
  // emplace keeps only the first scope seen for each qualified name, which is the definition the
  // symbol is made of.
  for (uint32_t i = 1; i < java.scopes.size(); ++i) {
    const auto& s = java.scopes[i];
    first.emplace(qualified(java, i), std::to_string(s.start_line) + "-" + std::to_string(s.end_line));
  }
  // The first `m` spans 2-14, through the second overload; its Sink reaches 3-12, the end of the
  // second Sink, and `accept` 4-10, while `flush`, only in the later Sink, keeps its own 11-11.
  EXPECT_EQ(first, (std::map<std::string, std::string>{{"A", "1-15"},
                                                       {"A.m", "2-14"},
                                                       {"A.m.Sink", "3-12"},
                                                       {"A.m.Sink.accept", "4-10"},
                                                       {"A.m.Sink.flush", "11-11"}}));
}

TEST(TreeFacts, CAndCppFunctionsClassesIncludesAndGtest) {
  const Facts cpp = tree_facts::of_text(
      "#include \"foo/bar.h\"\n"                                   // 1
      "#include <vector>\n"                                        // 2
      "namespace ns {\n"                                           // 3
      "/// Doc W.\n"                                               // 4
      "class W : public Base {\n"                                  // 5
      " public:\n"                                                 // 6
      "  void run();\n"                                            // 7
      "  int get() const { return this->x_->go(); }\n"             // 8
      " private:\n"                                                // 9
      "  Svc* x_;\n"                                               // 10
      "};\n"                                                       // 11
      "}\n"                                                        // 12
      "void ns::W::run() { Svc s; s.go(); auto* p = new Svc(); p->go(); ns::free_fn(); }\n"  // 13
      "TEST(Suite, Name) { EXPECT_EQ(1, 1); }\n",                  // 14
      "src/w.cpp");
  // The in-class declaration of run spans 7-13, stretched to its out-of-line definition, which is
  // a separate scope `member of ns.W`; `TEST(Suite, Name)` becomes the test scope `Suite.Name`.
  EXPECT_EQ(scopes_of(cpp), (Set{"ns namespace 3-12", "ns.W class 5-11 <: Base", "ns.W.run function 7-13 declaration",
                                 "ns.W.get function 8-8", "ns.W.run function 13-13 member of ns.W",
                                 "Suite.Name function 14-14 test"}));
  // A quoted include gets level 1, an angled one none.
  EXPECT_EQ(imports_of(cpp), (Set{"include foo/bar.h level 1", "include vector"}));
  // `->` and `::` both print as `.`, and the test macro EXPECT_EQ is listed as a call.
  EXPECT_EQ(calls_of(cpp), (Set{"ns.W.get@8: this.x_.go", "ns.W.run@13: s.go", "ns.W.run@13: new Svc",
                                "ns.W.run@13: p.go", "ns.W.run@13: ns.free_fn", "Suite.Name@14: EXPECT_EQ"}));
  const Set bindings = bindings_of(cpp);
  // A pointer member's type is its pointee, so `Svc* x_` binds `x_ : Svc`.
  for (const char* b : {"ns.W: x_ : Svc", "ns.W.run: s : Svc", "ns.W.run: p = new Svc"}) {
    EXPECT_TRUE(bindings.contains(b)) << b;
  }
  EXPECT_EQ(doc_of(cpp, "ns.W").substr(0, 9), "Doc W. | ");

  const Facts c = tree_facts::of_text(
      "#include \"util.h\"\n"
      "typedef struct { int a; } point;\n"
      "static int helper(int x) { return x; }\n"
      "int main(void) { return helper(1); }\n",
      "main.c");
  EXPECT_EQ(c.language, code_facts::Language::C);
  // The anonymous struct of a typedef takes the typedef's name, and `static` on a C function sets
  // the static flag.
  EXPECT_EQ(scopes_of(c), (Set{"point struct 2-2", "helper function 3-3 static", "main function 4-4"}));
  EXPECT_EQ(calls_of(c), (Set{"main@4: helper"}));
}

// Definitions the grammar reads wrongly without help: what only the
// preprocessor makes of a name, declarators without a field, a name defined
// again away from its first definition.
TEST(TreeFacts, CAndCppDefinitionsPastMacrosAndDeclarators) {
  // Each case is one text the grammar reads wrongly without help, with the complete scope set it
  // must yield.
  const struct {
    // The extension selects the language, as in the first test.
    const char* path;
    const char* text;
    // Compared by equality, so an extra scope produced from a macro body or a misread declarator
    // fails the case.
    Set scopes;
  } cases[] = {
      {"a.hpp",
       "namespace t {\n"
       "class GTEST_API_ Foo : public Bar {\n"   // an export macro before the name
       " public:\n"
       "  virtual ~Foo();\n"
       "  int get() const { return 1; }\n"
       "};\n"
       "struct EXPORT_API Point final { int x; };\n"
       "class GTEST_API_ Matcher<int> : public Base<int> {\n"
       "  void run() {}\n"
       "};\n"
       "}\n",
       {"t namespace 1-11", "t.Foo class 2-6 <: Bar", "t.Foo.~Foo function 4-4 declaration", "t.Foo.get function 5-5",
        "t.Point struct 7-7", "t.Matcher<int> class 8-10 <: Base[<int>]", "t.Matcher<int>.run function 9-9"}},
      {"f.h",
       "class GTEST_API_ UnitTest {\n"
       " public:\n"
       "  int Run() GTEST_MUST_USE_RESULT_;\n"    // an annotation after the parameters
       "  const Suite* current() const GTEST_LOCK_EXCLUDED_(mutex_);\n"
       "  void Add(int x)\n"
       "      GTEST_LOCK_EXCLUDED_(mutex_);\n"
       "};\n"
       "const Suite* UnitTest::current() const GTEST_LOCK_EXCLUDED_(mutex_) {\n"
       "  if (ok()) MAYBE_LOG;\n"                  // a statement's condition: no annotation
       "  return nullptr;\n"
       "}\n",
       {"UnitTest class 1-7", "UnitTest.Run function 3-3 declaration", "UnitTest.current function 4-11 declaration",
        "UnitTest.Add function 5-6 declaration", "UnitTest.current function 8-11 member of UnitTest"}},
      {"g.h",
       "#define DEFINE_CMP_(name, op) \\\n"      // a macro defining functions, called alone on its lines
       "  bool Cmp##name(int a, int b) { return a op b; }\n"
       "#define AS_POINTER_(T) \\\n"             // one making a class, called with a `;`
       "  template <typename O> class Fmt<T*, O> {}\n"
       "namespace t {\n"
       "DEFINE_CMP_(NE, !=)\n"
       "DEFINE_CMP_(LE,\n"
       "            <=)\n"
       "AS_POINTER_(const char);\n"
       "class Checker {\n"
       "  void run() {}\n"
       "};\n"
       "}\n",
       {"t namespace 5-13", "t.Checker class 10-12", "t.Checker.run function 11-11"}},
      {"i.h",
       "namespace t {\n"
       "class Printer {\n"
       "  GTEST_DISABLE_WARNINGS_PUSH_(4180)\n"    // a macro's call alone on its line
       "  void Print() {}\n"
       "  GTEST_DISABLE_WARNINGS_POP_()\n"
       "};\n"
       "GTEST_NO_INLINE_ GTEST_NO_TAIL_CALL_ std::string\n"  // macros before a definition's type
       "StackTrace(int skip) { return Trace(skip); }\n"
       "}\n",
       {"t namespace 1-9", "t.Printer class 2-6", "t.Printer.Print function 4-4", "t.StackTrace function 7-8"}},
      {"b.h",
       "struct FOO bar;\n"                        // a variable of type struct FOO: no macro
       "struct S { struct FLAGS f : 3; };\n",     // a bit-field: no base clause
       {"S struct 2-2"}},
      {"c.cpp",
       "const W& W::get() const { return *this; }\n"  // a reference declarator has no field
       "int (plain)(int x) { return x; }\n"
       "W&& W::take() { return static_cast<W&&>(*this); }\n",
       {"W.get function 1-1 member of W", "plain function 2-2", "W.take function 3-3 member of W"}},
      {"d.cc",
       "class W {\n"
       "  void run();\n"
       "};\n"
       "void W::run() {}\n"                       // defined below its declaration
       "namespace a {\n"
       "int f(int) { return 1; }\n"
       "}\n"
       "namespace a {\n"                           // opened again
       "int f(char) { return 2; }\n"
       "}\n",
       {"W class 1-3", "W.run function 2-4 declaration", "W.run function 4-4 member of W", "a namespace 5-10",
        "a namespace 8-10", "a.f function 6-9", "a.f function 9-9"}},
      {"e.c",
       "#define BITS \\\n"                        // a macro of members, used alone on a line
       "  bool a : 1; \\\n"
       "  bool b : 1;\n"
       "#if BIG\n"
       "struct D {\n"
       "  uint16_t s;\n"
       "  BITS\n"
       "};\n"
       "#else\n"
       "struct D {\n"
       "  BITS\n"
       "  uint16_t s;\n"
       "};\n"
       "#endif\n"
       "typedef union {\n"
       "  struct D d;\n"
       "  int *p;\n"
       "} Number;\n",
       {"D struct 5-13", "D struct 10-13", "Number union 15-18"}},
  };
  // Among the expectations, export macros before a class name are skipped so `Foo` keeps its name,
  // a declaration stretches to a later definition (`current` 4-11, `run` 2-4), a namespace opened
  // twice gives two scopes with the first `a.f` reaching 6-9, the struct in both #if branches
  // gives `D` 5-13 and 10-13, and functions made by macros give no scope.
  for (const auto& c : cases) {
    EXPECT_EQ(scopes_of(tree_facts::of_text(c.text, c.path)), c.scopes) << c.path;
  }
  // A statement's macro keeps the calls in its arguments.
  const Facts checked = tree_facts::of_text(
      "#define CHECK_(x) do { if (!(x)) abort(); } while (0)\n"
      "void f() {\n"
      "  CHECK_(ready());\n"
      "}\n",
      "h.c");
  // The macro is listed as a call and `ready()` in its argument is kept as well, while `abort`
  // inside the #define belongs to no function.
  EXPECT_EQ(calls_of(checked), (Set{"f@3: CHECK_", "f@3: ready"}));
  // So does a call that an operator carries on to the next line.
  const Facts streamed = tree_facts::of_text(
      "void g() {\n"
      "  EXPECT_TRUE(ready())\n"
      "      << why();\n"
      "}\n",
      "i.cc");
  EXPECT_EQ(calls_of(streamed), (Set{"g@2: EXPECT_TRUE", "g@2: ready", "g@3: why"}));
}

TEST(TreeFacts, RubyAndPhpDefinitionsAndCalls) {
  const Facts rb = tree_facts::of_text(
      "require \"json\"\n"                                         // 1
      "require_relative \"lib/foo\"\n"                             // 2
      "# Doc of A.\n"                                              // 3
      "class A < B\n"                                              // 4
      "  include Mod\n"                                            // 5
      "  def initialize(x)\n"                                      // 6
      "    @svc = Svc.new(x)\n"                                    // 7
      "  end\n"                                                    // 8
      "  def self.make; new(1); end\n"                             // 9
      "  def run(a)\n"                                             // 10
      "    @svc.go(a)\n"                                           // 11
      "    helper\n"                                               // 12
      "    Foo::Bar.baz\n"                                         // 13
      "  end\n"                                                    // 14
      "end\n",                                                     // 15
      "lib/a.rb");
  // `include Mod` adds a base after the superclass and `def self.make` is static; a bare `new(1)`
  // is listed as `new`.
  EXPECT_EQ(scopes_of(rb), (Set{"A class 4-15 <: B <: Mod", "A.initialize function 6-8", "A.make function 9-9 static",
                                "A.run function 10-14"}));
  // `require` gives a module import and `require_relative` one at level 1.
  EXPECT_EQ(imports_of(rb), (Set{"module json", "module lib/foo level 1"}));
  // `Svc.new(x)` prints as `new Svc`, an instance variable as `self.@svc`, a bare `helper` with no
  // parentheses counts as a call, and `Foo::Bar.baz` prints with dots.
  EXPECT_EQ(calls_of(rb), (Set{"A.initialize@7: new Svc", "A.make@9: new", "A.run@11: self.@svc.go", "A.run@12: helper",
                               "A.run@13: Foo.Bar.baz"}));
  EXPECT_EQ(doc_of(rb, "A"), "Doc of A. | class A < B");

  const Facts php = tree_facts::of_text(
      "<?php\n"                                                    // 1
      "namespace App\\Http;\n"                                     // 2
      "use App\\Models\\User;\n"                                   // 3
      "use App\\Svc\\{A, B as C};\n"                               // 4
      "/** Doc. */\n"                                              // 5
      "class Ctl extends Base implements I {\n"                    // 6
      "  use T;\n"                                                 // 7
      "  private Svc $svc;\n"                                      // 8
      "  public function run(User $u) { $u->save(); $this->svc->go(); helper(1); parent::run($u); Ctl::make(); }\n"  // 9
      "}\n"                                                        // 10
      "function helper($x) { return new User(); }\n",              // 11
      "src/Ctl.php");
  // The trait used in the class joins the bases after the interface; the public method is exported
  // and the free function is not.
  EXPECT_EQ(scopes_of(php), (Set{"Ctl class 6-10 <: Base <: I <: T", "Ctl.run function 9-9 exported", "helper function 11-11"}));
  // The namespace is a package import, and the grouped use splits into one name import per member,
  // backslashes kept in the module.
  EXPECT_EQ(imports_of(php), (Set{"package App\\Http", "name App\\Models User as User", "name App\\Svc A as A",
                                  "name App\\Svc B as C"}));
  // `$this->svc` prints as `this.svc` while `$u` keeps its dollar sign, `parent::run` reads as a
  // super call, and `new User` belongs to helper.
  EXPECT_EQ(calls_of(php), (Set{"Ctl.run@9: $u.save", "Ctl.run@9: this.svc.go", "Ctl.run@9: helper",
                                "Ctl.run@9: super().run", "Ctl.run@9: Ctl.make", "helper@11: new User"}));
  // The typed property `$svc` is bound as `svc` without the dollar, while the parameter below
  // keeps it.
  EXPECT_TRUE(bindings_of(php).contains("Ctl: svc : Svc"));
  EXPECT_TRUE(bindings_of(php).contains("Ctl.run: $u param 0 : User"));
  EXPECT_EQ(doc_of(php, "Ctl"), "Doc. | class Ctl extends Base implements I");
}

// What the runtime cannot hold is refused, not parsed: a run of comments
// longer than a node can hold, deep nesting left open; and a text too
// large, or not UTF-8, still gives its file scope.
TEST(TreeFacts, HostileTextsGiveTheirFileScopeOnly) {
  std::string comments = "x = 1;\n";
  for (int i = 0; i < 70000; ++i) comments += "// c\n";
  comments += "function f() {}\n";
  const Facts a = tree_facts::of_text(comments, "a.js");
  // Refused: parsed is false and only the file scope is left.
  EXPECT_FALSE(a.parsed);
  EXPECT_EQ(a.scopes.size(), 1u);
  EXPECT_EQ(a.scopes[0].end_line, 70002u);

  // 70000 opening parentheses left unclosed nest too deep; the text is refused the same way.
  const Facts b = tree_facts::of_text("x = " + std::string(70000, '(') + ";\n", "b.ts");
  EXPECT_FALSE(b.parsed);

  // A long file of ordinary code is read.
  std::string many;
  // 20000 one-line functions must all be read, giving 20001 scopes counting the file's.
  for (int i = 0; i < 20000; ++i) many += "function f" + std::to_string(i) + "(a) { return g(a, [1, 2]); }\n";
  const Facts c = tree_facts::of_text(many, "c.js");
  EXPECT_TRUE(c.parsed);
  EXPECT_EQ(c.scopes.size(), 20001u);

  // The escaped byte makes the text invalid UTF-8, yet it is parsed and its one call to g is
  // found.
  const Facts d = tree_facts::of_text("function caf\xe9() { g(); }\n", "d.js");
  EXPECT_TRUE(d.parsed);
  EXPECT_EQ(calls_of(d).size(), 1u);

  // One byte past kMaxFileBytes is refused, still leaving the file scope.
  const Facts e = tree_facts::of_text(std::string(tree_facts::kMaxFileBytes + 1, '\n'), "e.go");
  EXPECT_FALSE(e.parsed);
  EXPECT_EQ(e.scopes.size(), 1u);
}

// A thread keeps what its walks build with from one file to the next: the
// facts of a file are the same whatever the thread read before it.
TEST(TreeFacts, AFilesFactsDoNotDependOnTheFilesReadBefore) {
  // 12000 functions, each calling a distinct name.
  std::string large;  // more names than the kept indices hold
  for (int i = 0; i < 12000; ++i) large += "function f" + std::to_string(i) + "(a) { return g" + std::to_string(i) + "(a.b); }\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.ts", "import { x } from './x';\nexport class A extends B { m() { return this.n(x()); } }\n"},
      {"big.js", large},
      {"b.js", "const y = require('./y');\nfunction b() { y.z(); }\n"},
      {"c.go", "package c\nfunc (t *T) M() { t.N() }\n"},
      {"d.rs", "mod m;\nuse crate::m::f;\nfn d() { f(); }\n"},
      {"e.ts", "export function a() {}\n"},
  };
  std::vector<Facts> alone;
  for (const auto& [path, text] : files) {
    // Each file is read on a new thread, so nothing read earlier on a thread can affect it; these
    // are the reference results, and join keeps the push_backs one at a time.
    std::thread([&, &path = path, &text = text] { alone.push_back(tree_facts::of_text(text, path)); }).join();
  }
  // Then every file is read on this one thread, forwards and then backwards, so each one follows a
  // different file, the large one included.
  for (const bool backwards : {false, true}) {
    for (size_t k = 0; k < files.size(); ++k) {
      const size_t i = backwards ? files.size() - 1 - k : k;
      // Whole Facts are compared, so anything carried over from the file read before shows as a
      // difference.
      EXPECT_EQ(tree_facts::of_text(files[i].second, files[i].first), alone[i]) << files[i].first;
    }
  }
}

TEST(TreeFacts, FilesAreReadAsRegularFilesOnly) {
  testenv::TempDir tmp;
  testenv::write_file(tmp.path() / "a.ts", "export function a() {}\n");
  testenv::write_file(tmp.path() / "node_modules/x/b.js", "function b() {}\n");
  testenv::write_file(tmp.path() / "src/c.go", "package c\nfunc C() {}\n");
  testenv::write_file(tmp.path() / "notes.txt", "x\n");
  // A directory named like an input and a symlink to an input are not regular files and must be
  // skipped.
  std::filesystem::create_directories(tmp.path() / "dir.js");
  std::filesystem::create_symlink(tmp.path() / "a.ts", tmp.path() / "link.ts");
  const auto paths = tree_facts::input_paths(tmp.path());
  // Paths come back relative to the root; the node_modules file and the .txt file are left out as
  // well.
  EXPECT_EQ(Set(paths.begin(), paths.end()), (Set{"a.ts", "src/c.go"}));
  // Names that are not regular files are dropped, so four names give two Facts, kept in the order
  // given.
  const std::vector<Facts> facts = tree_facts::of_files(tmp.path(), {"a.ts", "src/c.go", "missing.js", "dir.js"});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].path, "a.ts");
  EXPECT_EQ(scopes_of(facts[0]), Set{"a function 1-1"});
  EXPECT_EQ(facts[1].path, "src/c.go");
  EXPECT_EQ(scopes_of(facts[1]), Set{"C function 2-2 exported"});
  // For a directory of_file gives a result that tests false.
  EXPECT_FALSE(tree_facts::of_file(tmp.path(), "dir.js"));
  // Reading one file alone gives the same Facts as reading it through of_files.
  EXPECT_EQ(tree_facts::of_file(tmp.path(), "a.ts"), facts[0]);
}

}  // namespace
