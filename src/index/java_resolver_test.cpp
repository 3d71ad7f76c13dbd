#include "index/java_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "graph/tree_facts.hpp"
#include "index/code_layer.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Layer;
using code_refs::Relation;
using Files = std::vector<std::pair<std::string, std::string>>;
using Set = std::set<std::string>;

struct Repo {
  Layer layer;
  std::map<std::string, uint32_t> ids;

  explicit Repo(const Files& files) {
    std::vector<code_layer::FileInput> inputs;
    for (const auto& [path, text] : files) inputs.push_back({tree_facts::of_text(text, path), {}});
    layer = code_layer::make(code_layer::Settings{}, std::move(inputs));
    for (uint32_t s = 0; s < layer.symbols.size(); ++s) ids.emplace(layer.symbols[s].id, s);
  }

  uint32_t id(const std::string& name) const {
    const auto it = ids.find(name);
    EXPECT_NE(it, ids.end()) << "no symbol " << name;
    return it == ids.end() ? 0 : it->second;
  }

  // "caller@line" for each call edge into the symbol, of one certainty;
  // "+" marks a dispatched call.
  Set callers(const std::string& callee, Certainty c = Certainty::Resolved) const {
    Set out;
    const uint32_t to = id(callee);
    for (const auto& e : layer.edges) {
      if (e.to == to && e.relation == Relation::Calls && e.certainty == c) {
        out.insert(layer.symbols[e.from].id + "@" + std::to_string(e.line) + (e.dispatched ? "+" : ""));
      }
    }
    return out;
  }
  Set related(const std::string& from, Relation r) const {
    Set out;
    const uint32_t f = id(from);
    for (const auto& e : layer.edges) {
      if (e.from == f && e.relation == r) out.insert(layer.symbols[e.to].id);
    }
    return out;
  }
  std::string test_id(const std::string& symbol) const { return layer.symbols[id(symbol)].test_id; }
};

TEST(JavaResolver, PackagesImportsThisStaticAndInheritance) {
  const Repo r({{"src/com/ex/shop/Item.java",
                 "package com.ex.shop;\n"
                 "public class Item { public int price() { return 1; } }\n"},
                {"src/com/ex/shop/Special.java",
                 "package com.ex.shop;\n"
                 "public class Special extends Item {\n"
                 "  public Special() { super(); }\n"                 // 3
                 "  @Override public int price() { return super.price() + 1; }\n"  // 4
                 "}\n"},
                {"src/com/ex/util/Money.java",
                 "package com.ex.util;\n"
                 "public class Money { public static int round(int x) { return x; } }\n"},
                {"src/com/ex/other/Item.java", "package com.ex.other;\npublic class Item { public int price() { return 2; } }\n"},
                {"src/com/ex/app/Cart.java",
                 "package com.ex.app;\n"
                 "import com.ex.shop.Item;\n"
                 "import com.ex.util.*;\n"
                 "import static com.ex.util.Money.round;\n"
                 "public class Cart {\n"
                 "  private Item first;\n"
                 "  public int total(Item i) {\n"
                 "    Item made = new com.ex.shop.Special();\n"   // 8
                 "    int a = i.price() + this.first.price();\n"  // 9: a parameter's type, a field's
                 "    int b = Money.round(a) + round(a);\n"      // 10: a static call, a static import
                 "    return helper(made.price());\n"             // 11
                 "  }\n"
                 "  int helper(int x) { return x; }\n"
                 "  int unknown(Object o) { return ((Object) o).toString().length() + find().total(null); }\n"  // 14
                 "}\n"}});
  EXPECT_EQ(r.callers("src/com/ex/shop/Item.java:Item.price"),
            (Set{"src/com/ex/app/Cart.java:Cart.total@9+", "src/com/ex/app/Cart.java:Cart.total@11+",
                 "src/com/ex/shop/Special.java:Special.price@4"}));
  EXPECT_EQ(r.callers("src/com/ex/other/Item.java:Item.price"), Set{});
  EXPECT_EQ(r.callers("src/com/ex/util/Money.java:Money.round"),
            (Set{"src/com/ex/app/Cart.java:Cart.total@10"}));
  EXPECT_EQ(r.callers("src/com/ex/app/Cart.java:Cart.helper"), Set{"src/com/ex/app/Cart.java:Cart.total@11+"});
  EXPECT_EQ(r.callers("src/com/ex/shop/Special.java:Special.Special"), Set{"src/com/ex/app/Cart.java:Cart.total@8"});
  EXPECT_EQ(r.callers("src/com/ex/shop/Item.java:Item"), Set{"src/com/ex/shop/Special.java:Special.Special@3"});
  EXPECT_EQ(r.callers("src/com/ex/app/Cart.java:Cart.total", Certainty::Guess), Set{"src/com/ex/app/Cart.java:Cart.unknown@14+"});
  EXPECT_EQ(r.related("src/com/ex/shop/Special.java:Special", Relation::Inherits), Set{"src/com/ex/shop/Item.java:Item"});
  EXPECT_EQ(r.related("src/com/ex/shop/Special.java:Special.price", Relation::Overrides),
            Set{"src/com/ex/shop/Item.java:Item.price"});
}

TEST(JavaResolver, JUnitAndCSharpTests) {
  const Repo r({{"src/test/java/com/ex/CartTest.java",
                 "package com.ex;\n"
                 "import org.junit.jupiter.api.Test;\n"
                 "class CartTest {\n"
                 "  @Test void totals() { new Cart().total(); }\n"
                 "  void helper() {}\n"
                 "}\n"},
                {"src/main/java/com/ex/Cart.java", "package com.ex;\npublic class Cart { int total() { return 0; } }\n"},
                {"Tests/CartTests.cs",
                 "namespace Shop.Tests {\n"
                 "  public class CartTests {\n"
                 "    [Fact] public void Totals() { new Basket().Sum(); new Tax().Of(); }\n"
                 "  }\n"
                 "}\n"},
                {"Shop/Basket.cs", "namespace Shop {\n  public class Basket { public int Sum() { return 0; } }\n}\n"},
                {"Shop/Tax.cs", "namespace Shop {\n  public class Tax { public int Of() { return 0; } }\n}\n"}});
  EXPECT_EQ(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.totals"),
            "src/test/java/com/ex/CartTest.java::com.ex.CartTest#totals");
  EXPECT_EQ(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.helper"), "");
  EXPECT_EQ(java_resolver::run_command(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.totals")),
            "mvn test -Dtest='CartTest#totals'");
  EXPECT_EQ(r.callers("src/main/java/com/ex/Cart.java:Cart.total"),
            Set{"src/test/java/com/ex/CartTest.java:CartTest.totals@4+"});
  EXPECT_EQ(r.test_id("Tests/CartTests.cs:Shop.Tests.CartTests.Totals"), "Tests/CartTests.cs::Shop.Tests.CartTests.Totals");
  EXPECT_EQ(java_resolver::run_command(r.test_id("Tests/CartTests.cs:Shop.Tests.CartTests.Totals")),
            "dotnet test --filter 'FullyQualifiedName=Shop.Tests.CartTests.Totals'");
  EXPECT_EQ(r.callers("Shop/Basket.cs:Shop.Basket.Sum"), Set{"Tests/CartTests.cs:Shop.Tests.CartTests.Totals@3+"});
  EXPECT_EQ(r.callers("Shop/Tax.cs:Shop.Tax.Of"), Set{"Tests/CartTests.cs:Shop.Tests.CartTests.Totals@3+"});
}

}  // namespace
