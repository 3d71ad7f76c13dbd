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
  explicit Repo(const Files& files, const c_resolver::Project& project = {}) : LayerRepo(files, settings_of(project)) {}
  static code_layer::Settings settings_of(const c_resolver::Project& project) {
    code_layer::Settings settings;
    settings.c = project;
    return settings;
  }
};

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
  EXPECT_EQ(r.callers("lib/util.c:local"), Set{});
  EXPECT_EQ(r.callers("lib/util.c:clamp"), Set{"app/main.c:main@5"});
  EXPECT_EQ(r.callers("other/util.c:clamp"), Set{});
  EXPECT_EQ(r.callers("lib/util.h:twice"), Set{"app/main.c:main@7"});
  EXPECT_EQ(r.callers("lib/util.c:clamp", Certainty::Guess), Set{"app/lone.c:lone@1"});
  EXPECT_EQ(r.related("app/main.c", Relation::Imports), Set{"lib/util.h"});
}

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
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Cart.refresh"), Set{"include/shop/cart.hpp:shop.Cart.add@6"});
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Item.price"), Set{"src/cart.cpp:shop.Cart.total@4+"});
  EXPECT_EQ(r.callers("include/shop/cart.hpp:shop.Item.price", Certainty::Guess),
            Set{"test/cart_test.cc:CartTest.Totals@8+"});
  EXPECT_EQ(r.callers("src/cart.cpp:shop.helper"),
            (Set{"src/cart.cpp:shop.Cart.total@4", "test/cart_test.cc:CartTest.Totals@7"}));
  EXPECT_EQ(r.test_id("test/cart_test.cc:CartTest.Totals"), "test/cart_test.cc::CartTest.Totals");
  EXPECT_EQ(c_resolver::run_filter(r.test_id("test/cart_test.cc:CartTest.Totals")), "--gtest_filter=CartTest.Totals");
}

TEST(CResolver, IncludeFoldersFromTheCompilationDatabase) {
  const std::string db = R"([
    {"directory": "/r/build", "command": "c++ -I../include -isystem /usr/include -I /r/third/x -c ../src/a.cc"},
    {"directory": "/r", "arguments": ["cc", "-Iinclude", "-iquote", "gen", "-c", "src/b.c"]}
  ])";
  EXPECT_EQ(c_resolver::include_dirs_of(db, "/r"), (std::vector<std::string>{"include", "third/x", "gen"}));
  EXPECT_TRUE(c_resolver::include_dirs_of("not json", "/r").empty());
  // With folders named, an include is looked for in them only.
  const Repo r({{"gen/api.h", "int api(void);\n"},
                {"gen/api.c", "int api(void) { return 0; }\n"},
                {"vendor/api.h", "int api(void);\n"},
                {"src/b.c", "#include \"api.h\"\nint b(void) { return api(); }\n"}},
               c_resolver::Project{{"gen"}});
  EXPECT_EQ(r.related("src/b.c", Relation::Imports), Set{"gen/api.h"});
  EXPECT_EQ(r.callers("gen/api.c:api"), Set{"src/b.c:b@2"});
}

}  // namespace
