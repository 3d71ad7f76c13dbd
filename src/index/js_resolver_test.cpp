/*
 * Checks JavaScript and TypeScript resolution by building a small repository from pairs of path
 * and source text and asserting on the edges the layer ends up with. Some tests also pass a
 * Project that stands in for tsconfig's paths and baseUrl and for workspace packages. Expectations
 * name a symbol as "path:Qualified.name" and a call site as its caller, then @ and the call's line
 * within that snippet. A caller with no symbol part is the file's top level. The last test also
 * calls the test-file, runner and command helpers directly.
 */
#include "index/js_resolver.hpp"

#include <gtest/gtest.h>

#include "testenv/layer_test_repo.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Relation;
using Files = testenv::LayerRepo::Files;
using Set = testenv::LayerRepo::Set;

// The layer made with these settings of the language.
struct Repo : testenv::LayerRepo {
  // The Project defaults to empty, so tests that rely only on relative imports, CommonJS and
  // classes pass no tsconfig or package data.
  explicit Repo(const Files& files, const js_resolver::Project& project = {}) : LayerRepo(files, settings_of(project)) {}
  // Only the js member is set; every other Settings field keeps its default-constructed value.
  static code_layer::Settings settings_of(const js_resolver::Project& project) {
    code_layer::Settings settings;
    settings.js = project;
    return settings;
  }
};

// Module references in several spellings meet in main. './util.js' must find util.ts, and './lib'
// must fall back to the folder's index.ts. './util', with no extension and an alias, must reach
// the same fmt. require('./old') must reach what module.exports lists.
TEST(JsResolver, RelativeImportsByTheExtensionAndIndexRules) {
  const Repo r({{"src/util.ts", "export function fmt(x: number) { return x; }\n"},
                {"src/lib/index.ts", "export function helper() {}\n"},
                {"src/old.js", "function legacy() {}\nmodule.exports = { legacy };\n"},
                {"src/app.ts",
                 "import { fmt } from './util.js';\n"   // TypeScript's ESM style names the output
                 "import { helper } from './lib';\n"     // a folder's index
                 "import { fmt as f2 } from './util';\n"
                 "const old = require('./old');\n"
                 "export function main() {\n"
                 "  fmt(1);\n"                           // 6
                 "  helper();\n"                         // 7
                 "  f2(2);\n"                            // 8
                 "  old.legacy();\n"                     // 9
                 "}\n"}});
  // The direct name and the alias f2 both count as callers of fmt, so sites 6 and 8 fall in one
  // set.
  EXPECT_EQ(r.callers("src/util.ts:fmt"), (Set{"src/app.ts:main@6", "src/app.ts:main@8"}));
  EXPECT_EQ(r.callers("src/lib/index.ts:helper"), Set{"src/app.ts:main@7"});
  EXPECT_EQ(r.callers("src/old.js:legacy"), Set{"src/app.ts:main@9"});
  // Each resolved module gives one Imports edge from the importing file, whatever syntax named it.
  // The set holds three files even though util.ts is imported twice.
  EXPECT_EQ(r.related("src/app.ts", Relation::Imports), (Set{"src/util.ts", "src/lib/index.ts", "src/old.js"}));
}

// Covers the non-relative routes: a paths wildcard, an exact paths key, and a bare name found only
// through baseUrl. It also covers package exports with conditions and a subpath, a package's main,
// and a builtin module that must resolve to nothing.
TEST(JsResolver, TsconfigPathsBaseUrlAndWorkspacePackages) {
  js_resolver::Project project;
  // 'config' matches no paths key, so only baseUrl 'src' turns it into src/config.ts.
  project.base_url = "src";
  project.paths = {{"@app/*", {"src/app/*"}}, {"@shared", {"libs/shared/main.ts"}}};
  // Both exports conditions point into dist, which this repository lacks. The expectation below is
  // that core still lands on src/index.ts, so the built path must lead back to a source file.
  // './extra' names its source file directly.
  project.packages.push_back(*js_resolver::package_of(
      "packages/core", R"({"name": "@org/core", "exports": {".": {"types": "./dist/index.d.ts", "import": "./dist/index.js"}, "./extra": "./src/extra.ts"}})"));
  // With no exports, 'old-lib' is found through main, and the namespace import reaches
  // exports.legacy as a member.
  project.packages.push_back(*js_resolver::package_of("packages/old", R"({"name": "old-lib", "main": "lib/main.js"})"));
  const Repo r({{"src/app/store.ts", "export class Store { save() {} }\n"},
                {"src/config.ts", "export const load = () => 1;\n"},
                {"libs/shared/main.ts", "export function share() {}\n"},
                {"packages/core/src/index.ts", "export function core() {}\n"},
                {"packages/core/src/extra.ts", "export function extra() {}\n"},
                {"packages/old/lib/main.js", "exports.legacy = function legacy() {};\n"},
                {"src/main.ts",
                 "import { Store } from '@app/store';\n"
                 "import { load } from 'config';\n"       // through baseUrl
                 "import { share } from '@shared';\n"
                 "import { core } from '@org/core';\n"
                 "import { extra } from '@org/core/extra';\n"
                 "import * as old from 'old-lib';\n"
                 "import { Server } from 'http';\n"       // outside the repository
                 "function run() {\n"
                 "  new Store().save();\n"                // 9
                 "  load();\n"                            // 10
                 "  share();\n"                           // 11
                 "  core();\n"                            // 12
                 "  extra();\n"                           // 13
                 "  old.legacy();\n"                      // 14
                 "  new Server().listen();\n"             // 15
                 "}\n"}},
               project);
  // The call at 15 on http's Server is left unasserted, since http resolves to no file in the
  // repository.
  EXPECT_EQ(r.callers("src/app/store.ts:Store.save"), Set{"src/main.ts:run@9"});
  EXPECT_EQ(r.callers("src/config.ts:load"), Set{"src/main.ts:run@10"});
  EXPECT_EQ(r.callers("libs/shared/main.ts:share"), Set{"src/main.ts:run@11"});
  EXPECT_EQ(r.callers("packages/core/src/index.ts:core"), Set{"src/main.ts:run@12"});
  EXPECT_EQ(r.callers("packages/core/src/extra.ts:extra"), Set{"src/main.ts:run@13"});
  EXPECT_EQ(r.callers("packages/old/lib/main.js:legacy"), Set{"src/main.ts:run@14"});
}

// Covers a default export reached directly and re-exported as alpha, and a local export renamed
// (delta as epsilon). It also covers export * forwarding b, export * as ns making a namespace
// member, and a function with no export.
TEST(JsResolver, DefaultNamedNamespaceImportsAndReExports) {
  const Repo r({{"lib/a.ts", "export default function alpha() {}\nexport function beta() {}\nfunction hidden() {}\n"},
                {"lib/b.ts", "export class Gamma { run() {} }\nexport { delta as epsilon };\nfunction delta() {}\n"},
                {"lib/index.ts", "export * from './b';\nexport { default as alpha, beta as renamed } from './a';\nexport * as ns from './a';\n"},
                {"main.ts",
                 "import alphaDefault from './lib/a';\n"
                 "import * as lib from './lib';\n"
                 "import { Gamma, epsilon, alpha, renamed } from './lib';\n"
                 "export function go() {\n"
                 "  alphaDefault();\n"        // 5
                 "  alpha();\n"               // 6
                 "  renamed();\n"             // 7
                 "  lib.ns.beta();\n"         // 8
                 "  epsilon();\n"             // 9
                 "  new lib.Gamma().run();\n" // 10
                 "  lib.hidden();\n"          // 11: not exported
                 "}\n"}});
  // The default import alphaDefault and the re-exported alpha both land on one function, at 5 and
  // 6.
  EXPECT_EQ(r.callers("lib/a.ts:alpha"), (Set{"main.ts:go@5", "main.ts:go@6"}));
  // beta is reached twice: through its rename 'renamed' in index.ts and through the namespace
  // chain lib.ns.
  EXPECT_EQ(r.callers("lib/a.ts:beta"), (Set{"main.ts:go@7", "main.ts:go@8"}));
  EXPECT_EQ(r.callers("lib/b.ts:delta"), Set{"main.ts:go@9"});
  // new lib.Gamma() counts as a call of the class itself, and .run() on the result counts for
  // Gamma.run, so site 10 appears in both sets.
  EXPECT_EQ(r.callers("lib/b.ts:Gamma"), Set{"main.ts:go@10"});
  EXPECT_EQ(r.callers("lib/b.ts:Gamma.run"), Set{"main.ts:go@10"});
  // hidden has no export, so lib.hidden() must stay unresolved rather than be matched by name.
  EXPECT_EQ(r.callers("lib/a.ts:hidden"), Set{});
}

// Shows each way a receiver gets its class inside App. These are a field initialised with new, a
// constructor parameter property, a field with a declared type, this itself, a local made by new,
// and a function's declared return type at top level.
TEST(JsResolver, ThisMethodsFieldsAndReceiversMadeByNew) {
  const Repo r({{"svc.ts", "export class Svc { run() {} stop() {} }\nexport class Log { write(m: string) {} }\n"},
                {"app.ts",
                 "import { Svc, Log } from './svc';\n"
                 "export class App {\n"
                 "  private log: Log;\n"
                 "  private svc = new Svc();\n"
                 "  constructor(private readonly other: Svc) { this.log = new Log(); }\n"
                 "  start() {\n"
                 "    this.svc.run();\n"         // 7: a field made by new
                 "    this.other.stop();\n"      // 8: a parameter property
                 "    this.log.write('x');\n"    // 9: a declared field
                 "    this.helper();\n"          // 10: a method through this
                 "    const s = new Svc();\n"
                 "    s.stop();\n"               // 12
                 "  }\n"
                 "  helper() {}\n"
                 "}\n"
                 "function make(): App { return new App(new Svc()); }\n"
                 "make().start();\n"}});         // 17: through a declared return type
  // In the expected strings, sites whose receiver was made by new (7 and 12) carry no +. Those
  // known through a parameter property, a declared type, this or a declared return type (8, 9, 10,
  // 17) end in +.
  EXPECT_EQ(r.callers("svc.ts:Svc.run"), Set{"app.ts:App.start@7"});
  EXPECT_EQ(r.callers("svc.ts:Svc.stop"), (Set{"app.ts:App.start@8+", "app.ts:App.start@12"}));
  EXPECT_EQ(r.callers("svc.ts:Log.write"), Set{"app.ts:App.start@9+"});
  EXPECT_EQ(r.callers("app.ts:App.helper"), Set{"app.ts:App.start@10+"});
  EXPECT_EQ(r.callers("app.ts:App.start"), Set{"app.ts@17+"});
  // make is the constructor's only caller, through new App(...); the new Svc() passed as its
  // argument concerns Svc alone.
  EXPECT_EQ(r.callers("app.ts:App.constructor"), Set{"app.ts:make@16"});
}

// Covers a class implementing an interface and extending an abstract class, with overriding
// methods and super calls. It also covers calls through an interface-typed and a class-typed
// parameter.
TEST(JsResolver, InheritanceOverridesAndDispatchedCalls) {
  const Repo r(Files{{"shapes.ts",
                 "export interface Shape { area(): number; }\n"
                 "export abstract class Base implements Shape {\n"
                 "  constructor(protected name: string) {}\n"
                 "  abstract area(): number;\n"
                 "  describe() { return this.area(); }\n"   // 5: dispatched to overrides
                 "}\n"
                 "export class Square extends Base {\n"
                 "  constructor() { super('square'); }\n"   // 8
                 "  area() { return 4; }\n"
                 "  describe() { return super.describe(); }\n"  // 10
                 "}\n"
                 "export function total(s: Shape, q: Square) {\n"
                 "  s.area();\n"                            // 13
                 "  q.describe();\n"                        // 14
                 "  new Square().area();\n"                 // 15: exact
                 "}\n"}});
  // implements and extends both give Inherits edges: Square to Base, and Base to the interface
  // Shape.
  EXPECT_EQ(r.related("shapes.ts:Square", Relation::Inherits), Set{"shapes.ts:Base"});
  EXPECT_EQ(r.related("shapes.ts:Base", Relation::Inherits), Set{"shapes.ts:Shape"});
  // Overrides edges go one step at a time: Square.area points at Base.area only, and Base.area in
  // turn at Shape.area.
  EXPECT_EQ(r.related("shapes.ts:Square.area", Relation::Overrides), Set{"shapes.ts:Base.area"});
  EXPECT_EQ(r.related("shapes.ts:Base.area", Relation::Overrides), Set{"shapes.ts:Shape.area"});
  EXPECT_EQ(r.related("shapes.ts:Square.describe", Relation::Overrides), Set{"shapes.ts:Base.describe"});
  // this.area() in Base targets the abstract Base.area with +; Square.area is not among its
  // callers.
  EXPECT_EQ(r.callers("shapes.ts:Base.area"), Set{"shapes.ts:Base.describe@5+"});
  EXPECT_EQ(r.callers("shapes.ts:Shape.area"), Set{"shapes.ts:total@13+"});
  // super('square') counts as a call of Base's constructor, and super.describe() as an exact call
  // of Base.describe, neither with +.
  EXPECT_EQ(r.callers("shapes.ts:Base.constructor"), Set{"shapes.ts:Square.constructor@8"});
  EXPECT_EQ(r.callers("shapes.ts:Base.describe"), Set{"shapes.ts:Square.describe@10"});
  EXPECT_EQ(r.callers("shapes.ts:Square.describe"), Set{"shapes.ts:total@14+"});
  // A receiver made by new Square() is exact, so Square.area's only caller is site 15. s.area()
  // through the Shape parameter reaches just the interface method.
  EXPECT_EQ(r.callers("shapes.ts:Square.area"), Set{"shapes.ts:total@15"});
}

// Covers methods hung on an exported object, and a constructor function with prototype methods. It
// also covers require of relative paths, destructuring from require, a function assigned to
// module.exports, and a property attached to that function.
TEST(JsResolver, CommonJsModulesObjectsAndPrototypes) {
  const Repo r({{"lib/application.js",
                 "var app = exports = module.exports = {};\n"
                 "app.init = function init() {\n"
                 "  this.cache = {};\n"
                 "  this.defaultConfiguration();\n"      // 4
                 "};\n"
                 "app.defaultConfiguration = function defaultConfiguration() {\n"
                 "  this.set('x', 1);\n"                // 7
                 "};\n"
                 "app.set = function set(k, v) {};\n"},
                {"lib/router.js",
                 "function Router() { this.stack = []; }\n"
                 "Router.prototype.use = function use(fn) { this.handle(fn); };\n"  // 2
                 "Router.prototype.handle = function handle(fn) {};\n"
                 "Router.prototype.dispatch = function run() {};\n"
                 "module.exports = Router;\n"},
                {"lib/guard.js",
                 "var Router = require('./router');\n"
                 "function make() {\n"
                 "  Router();\n"                          // 3: a constructor called without new
                 "  var r = new Router();\n"              // 4
                 "  r.dispatch();\n"                      // 5: the property that holds run
                 "  r.run();\n"                           // 6: no property of that name
                 "}\n"},
                {"lib/express.js",
                 "var proto = require('./application');\n"
                 "var Router = require('./router');\n"
                 "var { set } = require('./application');\n"
                 "exports = module.exports = createApplication;\n"
                 "function createApplication() {\n"
                 "  proto.init();\n"                    // 6
                 "  var r = new Router();\n"            // 7
                 "  r.use(null);\n"                     // 8
                 "  set('a', 2);\n"                     // 9
                 "  return r;\n"
                 "}\n"
                 "exports.Router = Router;\n"},
                {"index.js",
                 "const express = require('./lib/express');\n"
                 "const app = express();\n"             // 2
                 "app.use(null);\n"                     // 3: the router express() returns
                 "new express.Router().handle();\n"}}); // 4
  // Methods assigned as app.x are named after the object variable, and this inside app.init
  // reaches its sibling app.defaultConfiguration.
  EXPECT_EQ(r.callers("lib/application.js:app.defaultConfiguration"), Set{"lib/application.js:app.init@4"});
  // set is reached through this in defaultConfiguration and through the destructured require in
  // express.js, which picks the member out of module.exports.
  EXPECT_EQ(r.callers("lib/application.js:app.set"),
            (Set{"lib/application.js:app.defaultConfiguration@7", "lib/express.js:createApplication@9"}));
  EXPECT_EQ(r.callers("lib/application.js:app.init"), Set{"lib/express.js:createApplication@6"});
  // this.handle inside a prototype method ends in +. new express.Router().handle() at top level
  // reaches the same method by following the Router property set on createApplication back to
  // router.js.
  EXPECT_EQ(r.callers("lib/router.js:Router.handle"), (Set{"lib/router.js:Router.use@2+", "index.js@4"}));
  // app.use in index.js resolves because express() returns the Router built in createApplication,
  // so the receiver's type comes from what the function returns.
  EXPECT_EQ(r.callers("lib/router.js:Router.use"), (Set{"lib/express.js:createApplication@8", "index.js@3"}));
  EXPECT_EQ(r.callers("lib/express.js:createApplication"), Set{"index.js@2"});
  // Router() without new still counts as a call. Every site that calls Router appears both for the
  // function symbol and for Router.constructor.
  EXPECT_EQ(r.callers("lib/router.js:Router"), (Set{"lib/express.js:createApplication@7", "index.js@4",
                                                     "lib/guard.js:make@3", "lib/guard.js:make@4"}));
  EXPECT_EQ(r.callers("lib/router.js:Router.constructor"),
            (Set{"lib/express.js:createApplication@7", "index.js@4", "lib/guard.js:make@3", "lib/guard.js:make@4"}));
  // Prototype members are recorded under the assigned function's own name. The property dispatch
  // holds function run, so r.dispatch() reaches Router.run, while r.run() finds no property of
  // that name and reaches nothing.
  EXPECT_EQ(r.callers("lib/router.js:Router.run"), Set{"lib/guard.js:make@5"});
}

// Untyped arrow parameters take their types from the callee: operate's parameter type gives source
// and sink their classes, and forEach on a Sink[] gives item the element type. The Promise
// callback instead relies on the annotation written on its own parameter.
TEST(JsResolver, CallbacksTakeTheirParameterTypesFromTheCallee) {
  const Repo r({{"lift.ts",
                 "export class Source { subscribe(x: number) {} }\n"
                 "export class Sink { next(v: number) {} }\n"
                 "export function operate<T>(init: (source: Source, sink: Sink) => (() => void) | void) {}\n"},
                {"ops.ts",
                 "import { operate, Source, Sink } from './lift';\n"
                 "export function map<T>(f: (v: T) => T) {\n"
                 "  return operate((source, sink) => {\n"
                 "    source.subscribe(1);\n"              // 4
                 "    sink.next(2);\n"                    // 5
                 "  });\n"
                 "}\n"
                 "export function each(items: Sink[]) {\n"
                 "  items.forEach((item) => item.next(3));\n"   // 9: an array's item
                 "  const { length } = items;\n"
                 "  new Promise((resolve: Sink) => resolve.next(4));\n"  // 11: typed where it stands
                 "}\n"}});
  EXPECT_EQ(r.callers("lift.ts:Source.subscribe"), Set{"ops.ts:map@4+"});
  EXPECT_EQ(r.callers("lift.ts:Sink.next"), (Set{"ops.ts:map@5+", "ops.ts:each@9+", "ops.ts:each@11+"}));
}

// With no type for p, a method name defined in two classes becomes a guess for each. A name shared
// with a builtin (push), a call on an array literal, a global object and an undeclared function
// give no edge at all.
TEST(JsResolver, UnknownReceiversAreGuessesOrNothing) {
  const Repo r(Files{{"a.js",
                 "class Parser { parseExpression() {} push() {} }\n"
                 "class Other { parseExpression() {} }\n"
                 "function f(p) {\n"
                 "  p.parseExpression();\n"        // 4: two candidates: guesses
                 "  p.push(1);\n"                  // 5: a builtin's name: nothing
                 "  [].push(2);\n"                 // 6: an array: nothing
                 "  JSON.stringify(p);\n"          // 7: a global: nothing
                 "  undefinedThing();\n"           // 8
                 "}\n"}});
  // Guesses appear only when Certainty::Guess is asked for; the default query below finds none.
  EXPECT_EQ(r.callers("a.js:Parser.parseExpression", Certainty::Guess), Set{"a.js:f@4+"});
  EXPECT_EQ(r.callers("a.js:Other.parseExpression", Certainty::Guess), Set{"a.js:f@4+"});
  EXPECT_EQ(r.callers("a.js:Parser.parseExpression"), Set{});
  // push is defined on Parser, yet neither query finds p.push(1).
  EXPECT_EQ(r.callers("a.js:Parser.push", Certainty::Guess), Set{});
  EXPECT_EQ(r.callers("a.js:Parser.push"), Set{});
}

// Test blocks count only in files matching the test-file rules. helpers.ts defines and calls its
// own it, which must not produce a test.
TEST(JsResolver, TestsAreTheTestBlocksOfTestFiles) {
  const Repo r({{"src/math.ts", "export function add(a: number, b: number) { return a + b; }\n"},
                {"src/math.test.ts",
                 "import { add } from './math';\n"
                 "describe('math', () => {\n"
                 "  describe('add', () => {\n"
                 "    it('adds two numbers', () => { expect(add(1, 2)).toBe(3); });\n"
                 "  });\n"
                 "});\n"
                 "test('top level', () => add(0, 0));\n"},
                {"src/helpers.ts", "export function it(name: string, f: () => void) {}\nit('not a test', () => {});\n"}});
  // Test symbols join the describe titles and the test's own with dots, and calls inside the
  // callback count as calls from that test.
  EXPECT_EQ(r.callers("src/math.ts:add"),
            (Set{"src/math.test.ts:math.add.adds two numbers@4", "src/math.test.ts:top level@7"}));
  // The id joins the same titles with spaces after '::'. A describe block, or a block in a
  // non-test file, gets the empty id.
  EXPECT_EQ(r.test_id("src/math.test.ts:math.add.adds two numbers"), "src/math.test.ts::math add adds two numbers");
  EXPECT_EQ(r.test_id("src/math.test.ts:top level"), "src/math.test.ts::top level");
  EXPECT_EQ(r.test_id("src/math.test.ts:math"), "");
  EXPECT_EQ(r.test_id("src/helpers.ts:not a test"), "");
  // Jest receives the quoted file and the full name anchored with ^ and $ through -t.
  EXPECT_EQ(js_resolver::run_command("src/math.test.ts::math add adds two numbers", js_resolver::Runner::Jest),
            "npx jest 'src/math.test.ts' -t '^math add adds two numbers$'");
  // For node's runner, the parentheses and dot are backslash-escaped, and the apostrophe closes,
  // escapes and reopens the shell quote; the file comes after the pattern.
  EXPECT_EQ(js_resolver::run_command("t/a.test.js::it's (1.5)", js_resolver::Runner::Node),
            "node --test --test-name-pattern='^it'\\''s \\(1\\.5\\)$' 't/a.test.js'");
  // A runner is told either from devDependencies or from the test script's command.
  EXPECT_EQ(js_resolver::runner_of(R"({"devDependencies": {"vitest": "1"}})"), js_resolver::Runner::Vitest);
  EXPECT_EQ(js_resolver::runner_of(R"({"scripts": {"test": "mocha test/"}})"), js_resolver::Runner::Mocha);
  EXPECT_TRUE(js_resolver::is_test_file("a/__tests__/x.js"));
  EXPECT_TRUE(js_resolver::is_test_file("x.spec.tsx"));
  // 'contest.js' contains 'test' yet matches none of the patterns, so it is not a test file.
  EXPECT_FALSE(js_resolver::is_test_file("src/contest.js"));
}

}  // namespace
