/*
 * Builds small source trees in memory through Repo, a LayerRepo whose language settings carry a
 * given C project, and checks the call and include edges the C and C++ resolver makes.
 * callers(symbol) lists the calling symbol and line of each call it resolved, and callers(symbol,
 * Certainty::Guess) those it only guessed; the tests check the two lists apart. Symbols are named
 * by path, a colon, then the qualified name joined with dots. The last test reads include folders
 * from a compilation database and checks that naming them limits where an include is looked for.
 */
#include "index/c_resolver.hpp"

#include <gtest/gtest.h>

#include "testenv/layer_test_repo.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Relation;
using Files = testenv::LayerRepo::Files;
using Set = testenv::LayerRepo::Set;

// The layer made with these settings of the language.
struct Repo : testenv::LayerRepo {
  // Only the C part of the settings comes from project; every other language keeps its default,
  // and an empty Project names no include folders.
  explicit Repo(const Files& files, const c_resolver::Project& project = {}) : LayerRepo(files, settings_of(project)) {}
  static code_layer::Settings settings_of(const c_resolver::Project& project) {
    code_layer::Settings settings;
    settings.c = project;
    return settings;
  }
};

// main.c's calls must bind by what its include makes visible: to its own static local rather than
// lib/util.c's, to lib/util.c's clamp rather than other/util.c's, and to the header's static
// inline twice. lone.c includes nothing, so it gets clamp only as a guess.
TEST(CResolver, CallsReachWhatTheIncludesMakeVisible) {
  const Repo r({{"lib/util.h", "int clamp(int x);\nstatic inline int twice(int x) { return 2 * x; }\n"},
                {"lib/util.c", "int clamp(int x) { return x; }\nstatic int local(void) { return 0; }\n"},
                {"other/util.c", "int clamp(int x) { return -x; }\n"},  // of the same name, farther from util.h
                {"app/main.c",
                 "#include \"../lib/util.h\"\n"
                 "static int local(void) { return 1; }\n"
                 "int main(void) {\n"
                 "  local();\n"      // 4: its own static
                 "  clamp(2);\n"     // 5
                 "  unknown(3);\n"   // 6: defined nowhere
                 "  return twice(4);\n"  // 7: a static of the header it includes
                 "}\n"},
                {"app/lone.c", "int lone(void) { return clamp(1); }\n"}});  // 1: no include: a guess
  EXPECT_EQ(r.callers("app/main.c:local"), Set{"app/main.c:main@4"});
  // lib/util.c's local is static, so main.c's call must not reach it even though the name matches.
  EXPECT_EQ(r.callers("lib/util.c:local"), Set{});
  EXPECT_EQ(r.callers("lib/util.c:clamp"), Set{"app/main.c:main@5"});
  // other/util.c also defines a clamp that is not static, yet the call binds only to the one
  // beside the included header.
  EXPECT_EQ(r.callers("other/util.c:clamp"), Set{});
  EXPECT_EQ(r.callers("lib/util.h:twice"), Set{"app/main.c:main@7"});
  // With no include in lone.c, its call is kept as a guess toward lib/util.c's clamp rather than
  // dropped.
  EXPECT_EQ(r.callers("lib/util.c:clamp", Certainty::Guess), Set{"app/lone.c:lone@1"});
  // The include written as ../lib/util.h from app/main.c is stored as the repository path
  // lib/util.h.
  EXPECT_EQ(r.related("app/main.c", Relation::Imports), Set{"lib/util.h"});
}

// A header's prototypes defined in a source named otherwise: the one
// definition that is not `static` is what the linker binds the name to.
TEST(CResolver, APrototypeLinksToTheOneDefinitionOfItsName) {
  const Repo r({{"lib/api.h", "int parse(const char* s);\nint twice(int x);\nint local(void);\n"},
                {"lib/parser.c", "#include \"api.h\"\nint parse(const char* s) { return s[0]; }\nstatic int local(void) { return 0; }\n"},
                {"lib/twice_a.c", "int twice(int x) { return 2 * x; }\n"},
                {"lib/twice_b.c", "int twice(int x) { return x + x; }\n"},
                {"app/main.c",
                 "#include \"../lib/api.h\"\n"
                 "int main(void) {\n"
                 "  parse(\"x\");\n"    // 3: defined once
                 "  twice(1);\n"        // 4: defined twice: a guess
                 "  return local();\n"  // 5: a static of another file: a guess
                 "}\n"}});
  // Each symbol comes with the callers it must have resolved and, apart, those it must have
  // guessed. twice has two definitions that are not static, so neither is chosen. The api.h
  // prototype of local matches only a static of parser.c.
  const struct {
    const char* symbol;
    Set resolved;
    Set guessed;
  } cases[] = {
      {"lib/parser.c:parse", {"app/main.c:main@3"}, {}},
      {"lib/twice_a.c:twice", {}, {"app/main.c:main@4"}},
      {"lib/twice_b.c:twice", {}, {"app/main.c:main@4"}},
      {"lib/parser.c:local", {}, {"app/main.c:main@5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.callers(c.symbol), c.resolved) << c.symbol;
    EXPECT_EQ(r.callers(c.symbol, Certainty::Guess), c.guessed) << c.symbol;
  }
}

// A TEST_F or TEST_P body is a member of a class derived from its fixture:
// the fixture's members are its names.
TEST(CResolver, FixtureTestsSeeTheFixturesMembers) {
  // Inside TEST_F(QueueTest, Empty) the body's symbol is QueueTest.Empty, and q_ and Count() are
  // looked up in QueueTest. TEST(Queue, Plain) is named Queue.Plain but has no fixture, so its q_
  // has no known type.
  const Repo r({{"queue.h",
                 "class Queue { public: int Size() const { return 0; } };\n"
                 "class QueueTest : public Base {\n"
                 " protected:\n"
                 "  Queue* q_;\n"
                 "  int Count() { return q_->Size(); }\n"
                 "};\n"},
                {"queue_test.cc",
                 "#include \"queue.h\"\n"
                 "TEST_F(QueueTest, Empty) {\n"
                 "  q_->Size();\n"   // 3: a data member of the fixture
                 "  Count();\n"      // 4: a method of the fixture
                 "}\n"
                 "TEST(Queue, Plain) {\n"
                 "  q_->Size();\n"   // 7: no fixture: a guess
                 "}\n"}});
  // Count's own call in the header resolves through the same q_ member that the fixture test uses.
  EXPECT_EQ(r.callers("queue.h:Queue.Size"), (Set{"queue.h:QueueTest.Count@5+", "queue_test.cc:QueueTest.Empty@3+"}));
  EXPECT_EQ(r.callers("queue.h:Queue.Size", Certainty::Guess), Set{"queue_test.cc:Queue.Plain@7+"});
  EXPECT_EQ(r.callers("queue.h:QueueTest.Count"), Set{"queue_test.cc:QueueTest.Empty@4"});
}

// One class name in two programs of the tree: a member call reaches the
// class the calling file sees.
TEST(CResolver, AClassNamedTwiceIsTheOneTheFileSees) {
  // Both headers declare Fix and Table. b/run.cc's "table.h" is b/table.h, so Derived's inherited
  // t_ is a Fast* and size's Table is b's; nothing may reach a/table.h.
  const Repo r({{"a/table.h",
                 "class Slow { public: int Next() const { return 1; } };\n"
                 "class Fix { protected: Slow* t_; };\n"
                 "class Table { public: int Size() const { return 1; } };\n"},
                {"b/table.h",
                 "class Fast { public: int Next() const { return 2; } };\n"
                 "class Fix { protected: Fast* t_; };\n"
                 "class Table { public: int Size() const { return 0; } };\n"},
                {"b/run.cc",
                 "#include \"table.h\"\n"
                 "struct Derived : Fix {\n"
                 "  int go() { return t_->Next(); }\n"  // 3: the data member of b's Fix
                 "};\n"
                 "int size(Table* t) { return t->Size(); }\n"}});  // 5: b's Table
  const struct {
    const char* symbol;
    Set callers;
  } cases[] = {
      {"b/table.h:Fast.Next", {"b/run.cc:Derived.go@3+"}},
      {"a/table.h:Slow.Next", {}},
      {"b/table.h:Table.Size", {"b/run.cc:size@5+"}},
      {"a/table.h:Table.Size", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.callers(c.symbol), c.callers) << c.symbol;
}

// A call's value is of the type its function or method declares it returns.
TEST(CResolver, ReceiversByTheReturnTypeOfACall) {
  // Chains are typed by the declared return types: first() gives Item* and the static instance()
  // gives Cart*, so Cart::instance()->first()->price() reaches all three. total() calls first()
  // through an implicit this.
  const Repo r({{"shop.h",
                 "class Item { public: int price() const { return 1; } };\n"
                 "class Cart {\n"
                 " public:\n"
                 "  Item* first();\n"
                 "  static Cart* instance();\n"
                 "  int total() { return first()->price(); }\n"  // 6: an implicit this
                 "};\n"},
                {"shop.cc",
                 "#include \"shop.h\"\n"
                 "Item* Cart::first() { return nullptr; }\n"
                 "Cart* Cart::instance() { return nullptr; }\n"
                 "int run() { return Cart::instance()->first()->price(); }\n"}});  // 4
  // Cart.first and Cart.instance are named by their out-of-class definitions in shop.cc, not by
  // their declarations in shop.h.
  const struct {
    const char* symbol;
    Set callers;
  } cases[] = {
      {"shop.h:Item.price", {"shop.h:Cart.total@6+", "shop.cc:run@4+"}},
      {"shop.cc:Cart.first", {"shop.h:Cart.total@6", "shop.cc:run@4+"}},
      {"shop.cc:Cart.instance", {"shop.cc:run@4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.callers(c.symbol), c.callers) << c.symbol;
  // With every receiver typed, no call to price is left as a guess.
  EXPECT_EQ(r.callers("shop.h:Item.price", Certainty::Guess), Set{});
}

// `using ns::Name;` brings the name in: its class and its function.
TEST(CResolver, UsingDeclarationsBringNamesIn) {
  // The leading :: in using ::shop::Cart is accepted like the plain form. helper's symbol is its
  // definition in shop.cc.
  const Repo r({{"lib/shop.h", "namespace shop {\nclass Cart { public: int total() { return 0; } };\nint helper();\n}\n"},
                {"lib/shop.cc", "#include \"shop.h\"\nnamespace shop {\nint helper() { return 1; }\n}\n"},
                {"app/main.cc",
                 "#include \"../lib/shop.h\"\n"
                 "using ::shop::Cart;\n"
                 "using shop::helper;\n"
                 "int main() {\n"
                 "  Cart c;\n"
                 "  c.total();\n"        // 6
                 "  return helper();\n"  // 7
                 "}\n"}});
  const struct {
    const char* symbol;
    Set callers;
  } cases[] = {
      {"lib/shop.h:shop.Cart.total", {"app/main.cc:main@6+"}},
      {"lib/shop.cc:shop.helper", {"app/main.cc:main@7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.callers(c.symbol), c.callers) << c.symbol;
    // The using declarations make both names certain, so neither may also appear among the
    // guesses.
    EXPECT_EQ(r.callers(c.symbol, Certainty::Guess), Set{}) << c.symbol;
  }
}

// Symbols inside namespace shop are prefixed with shop. c.total() binds by the declared type of c,
// p->add by the type of p, and new shop::Cart() makes an edge to the class symbol itself.
TEST(CResolver, NamespacesMembersByTypeAndGtest) {
  const Repo r({{"include/shop/cart.hpp",
                 "namespace shop {\n"
                 "class Item { public: int price() const { return 1; } };\n"
                 "class Cart : public Base {\n"
                 " public:\n"
                 "  int total();\n"
                 "  void add(Item* i) { items_ = i; refresh(); }\n"   // 6: an implicit this
                 "  void refresh() {}\n"
                 " private:\n"
                 "  Item* items_;\n"
                 "};\n"
                 "int helper();\n"
                 "}\n"},
                {"src/cart.cpp",
                 "#include \"shop/cart.hpp\"\n"
                 "namespace shop {\n"
                 "int helper() { return 2; }\n"
                 "int Cart::total() { return this->items_->price() + helper(); }\n"  // 4
                 "}\n"},
                {"test/cart_test.cc",
                 "#include \"shop/cart.hpp\"\n"
                 "TEST(CartTest, Totals) {\n"
                 "  shop::Cart c;\n"
                 "  c.total();\n"                      // 4: by the declared type
                 "  shop::Cart* p = new shop::Cart();\n"  // 5: new reaches the class
                 "  p->add(nullptr);\n"                // 6
                 "  shop::helper();\n"                 // 7
                 "  other->price();\n"                 // 8: unknown receiver: a guess
                 "}\n"}});
  EXPECT_EQ(r.callers("src/cart.cpp:shop.Cart.total"), Set{"test/cart_test.cc:CartTest.Totals@4+"});
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Cart"), Set{"test/cart_test.cc:CartTest.Totals@5"});
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Cart.add"), Set{"test/cart_test.cc:CartTest.Totals@6+"});
  // refresh() inside add has no receiver, so the implicit this of Cart decides it.
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Cart.refresh"), Set{"include/shop/cart.hpp:shop.Cart.add@6"});
  // this->items_ takes the declared type Item* of the private member in the header.
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Item.price"), Set{"src/cart.cpp:shop.Cart.total@4+"});
  // other is declared nowhere, so its price() call is only a guess.
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Item.price", Certainty::Guess),
            Set{"test/cart_test.cc:CartTest.Totals@8+"});
  // helper is reached both unqualified from inside namespace shop and as shop::helper from the
  // test.
  EXPECT_EQ(r.callers("src/cart.cpp:shop.helper"),
            (Set{"src/cart.cpp:shop.Cart.total@4", "test/cart_test.cc:CartTest.Totals@7"}));
  // A gtest body's test id is its path, two colons, then Suite.Name. run_filter turns that id into
  // the gtest filter flag for that one test.
  EXPECT_EQ(r.test_id("test/cart_test.cc:CartTest.Totals"), "test/cart_test.cc::CartTest.Totals");
  EXPECT_EQ(c_resolver::run_filter(r.test_id("test/cart_test.cc:CartTest.Totals")), "--gtest_filter=CartTest.Totals");
}

TEST(CResolver, IncludeFoldersFromTheCompilationDatabase) {
  // The database has two entries: one with a command string and directory /r/build, and one with
  // an arguments array and directory /r.
  const std::string db = R"([
    {"directory": "/r/build", "command": "c++ -I../include -isystem /usr/include -I /r/third/x -c ../src/a.cc"},
    {"directory": "/r", "arguments": ["cc", "-Iinclude", "-iquote", "gen", "-c", "src/b.c"]}
  ])";
  // Flags are read both joined (-Iinclude) and split (-I /r/third/x). A relative folder is taken
  // against its entry's directory, so ../include from /r/build is include, kept once though both
  // entries name it. Folders are given relative to /r, and /usr/include, named by -isystem, is not
  // listed.
  EXPECT_EQ(c_resolver::include_dirs_of(db, "/r"), (std::vector<std::string>{"include", "third/x", "gen"}));
  // Input that is not JSON yields no folders rather than an error.
  EXPECT_TRUE(c_resolver::include_dirs_of("not json", "/r").empty());
  // With folders named, an include is looked for in them only.
  const Repo r({{"gen/api.h", "int api(void);\n"},
                {"gen/api.c", "int api(void) { return 0; }\n"},
                {"vendor/api.h", "int api(void);\n"},
                {"src/b.c", "#include \"api.h\"\nint b(void) { return api(); }\n"}},
               c_resolver::Project{{"gen"}});
  // With gen named, "api.h" from src/b.c is gen/api.h, never vendor/api.h.
  EXPECT_EQ(r.related("src/b.c", Relation::Imports), Set{"gen/api.h"});
  // The prototype seen through gen/api.h links b's call to the definition in gen/api.c.
  EXPECT_EQ(r.callers("gen/api.c:api"), Set{"src/b.c:b@2"});
}

}  // namespace
