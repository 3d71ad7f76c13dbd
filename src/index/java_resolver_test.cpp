/*
 * Tests for java_resolver. Each test builds a small repository of Java, C#, Ruby or PHP sources
 * with testenv::LayerRepo, resolves it, and checks the results. It queries the callers of a symbol
 * (entries of the form "caller@line", where the line is in the calling file), the symbols related
 * by Inherits or Overrides, the test id given to a method, and the command
 * java_resolver::run_command builds from that id. In these expectations a trailing "+" goes with
 * calls made through a receiver's type or an implicit `this`, where an override might run instead.
 */
#include "index/java_resolver.hpp"

#include <gtest/gtest.h>

#include "testenv/layer_test_repo.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Relation;
using Files = testenv::LayerRepo::Files;
using Set = testenv::LayerRepo::Set;

using Repo = testenv::LayerRepo;

// Cart sees two classes named Item: the single-type import names com.ex.shop.Item, while
// com.ex.other.Item is neither imported nor in Cart's package. The checks below depend on the
// imported one being chosen.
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
  // i.price() goes through the parameter's type and this.first.price() through the field's type.
  // made.price() goes through the declared type Item, not Special. Special's super.price() also
  // reaches Item.price, but it carries no "+" because it names the superclass's method exactly.
  EXPECT_EQ(r.callers("src/com/ex/shop/Item.java:Item.price"),
            (Set{"src/com/ex/app/Cart.java:Cart.total@9+", "src/com/ex/app/Cart.java:Cart.total@11+",
                 "src/com/ex/shop/Special.java:Special.price@4"}));
  // Declaring a class of the same name in another package must not pull in the calls meant for
  // com.ex.shop.Item.
  EXPECT_EQ(r.callers("src/com/ex/other/Item.java:Item.price"), Set{});
  // Money.round(a) reaches the method through the star import com.ex.util.*, and round(a) through
  // the static import. Both sit on the same line of total, so the set holds one entry.
  EXPECT_EQ(r.callers("src/com/ex/util/Money.java:Money.round"),
            (Set{"src/com/ex/app/Cart.java:Cart.total@10"}));
  // An unqualified helper(...) call is a method of the enclosing class. It carries "+" because a
  // subclass could override it.
  EXPECT_EQ(r.callers("src/com/ex/app/Cart.java:Cart.helper"), Set{"src/com/ex/app/Cart.java:Cart.total@11+"});
  // `new com.ex.shop.Special()` uses the full name, so it needs no import and reaches the
  // constructor without "+".
  EXPECT_EQ(r.callers("src/com/ex/shop/Special.java:Special.Special"), Set{"src/com/ex/app/Cart.java:Cart.total@8"});
  // Item declares no constructor, so `super()` in Special's constructor reaches the class symbol
  // Item itself.
  EXPECT_EQ(r.callers("src/com/ex/shop/Item.java:Item"), Set{"src/com/ex/shop/Special.java:Special.Special@3"});
  // find() is not defined anywhere, so the receiver of .total(null) cannot be told. Because total
  // is defined in few places, the call is kept as a guess. The toString() call on an Object
  // reaches nothing.
  EXPECT_EQ(r.callers("src/com/ex/app/Cart.java:Cart.total", Certainty::Guess), Set{"src/com/ex/app/Cart.java:Cart.unknown@14+"});
  // Special extends Item in the same package, so no import is needed to resolve the base.
  EXPECT_EQ(r.related("src/com/ex/shop/Special.java:Special", Relation::Inherits), Set{"src/com/ex/shop/Item.java:Item"});
  EXPECT_EQ(r.related("src/com/ex/shop/Special.java:Special.price", Relation::Overrides),
            Set{"src/com/ex/shop/Item.java:Item.price"});
}

// Test ids and run commands for JUnit and xUnit-style C#, plus calls from tests into code under
// another source root.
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
  // The JUnit id names the class by its package-qualified name, com.ex.CartTest, taken from the
  // package declaration rather than the directory.
  EXPECT_EQ(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.totals"),
            "src/test/java/com/ex/CartTest.java::com.ex.CartTest#totals");
  // helper has no @Test annotation, so it gets an empty id.
  EXPECT_EQ(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.helper"), "");
  // The Maven command keeps only the simple class name and the method, shell-quoted.
  EXPECT_EQ(java_resolver::run_command(r.test_id("src/test/java/com/ex/CartTest.java:CartTest.totals")),
            "mvn test -Dtest='CartTest#totals'");
  // CartTest and Cart live under different roots (src/test, src/main) but share the package
  // com.ex, so `new Cart()` resolves without an import.
  EXPECT_EQ(r.callers("src/main/java/com/ex/Cart.java:Cart.total"),
            Set{"src/test/java/com/ex/CartTest.java:CartTest.totals@4+"});
  // C# symbols and ids carry the namespace path, Shop.Tests.CartTests.Totals.
  EXPECT_EQ(r.test_id("Tests/CartTests.cs:Shop.Tests.CartTests.Totals"), "Tests/CartTests.cs::Shop.Tests.CartTests.Totals");
  EXPECT_EQ(java_resolver::run_command(r.test_id("Tests/CartTests.cs:Shop.Tests.CartTests.Totals")),
            "dotnet test --filter 'FullyQualifiedName=Shop.Tests.CartTests.Totals'");
  // The test's namespace Shop.Tests is nested in Shop, so Basket and Tax are found through the
  // enclosing namespace with no using directive.
  EXPECT_EQ(r.callers("Shop/Basket.cs:Shop.Basket.Sum"), Set{"Tests/CartTests.cs:Shop.Tests.CartTests.Totals@3+"});
  EXPECT_EQ(r.callers("Shop/Tax.cs:Shop.Tax.Of"), Set{"Tests/CartTests.cs:Shop.Tests.CartTests.Totals@3+"});
}

}  // namespace

namespace {

// Ruby modules and classes, instance variables, class methods and top-level functions, and PHP
// namespaces, use imports, constructors and functions. Also minitest and PHPUnit test ids.
TEST(JavaResolver, RubyAndPhpClassesFunctionsAndTests) {
  const Repo r({{"lib/shop/cart.rb",
                 "module Shop\n"
                 "  class Cart\n"
                 "    def initialize(tax)\n"
                 "      @tax = Tax.new\n"
                 "    end\n"
                 "    def total\n"
                 "      @tax.apply(1) + round(2)\n"   // 7: a field made by new; an implicit self
                 "    end\n"
                 "    def round(x) x end\n"
                 "    def self.build() Cart.new(1) end\n"  // 10
                 "  end\n"
                 "  class Tax\n"
                 "    def apply(x) x end\n"
                 "  end\n"
                 "end\n"
                 "def log(x) x end\n"},
                {"test/cart_test.rb",
                 "class CartTest < Minitest::Test\n"
                 "  def test_total\n"
                 "    Shop::Cart.build.total\n"   // 3
                 "    log(1)\n"                   // 4: defined in another file: a guess
                 "  end\n"
                 "  def helper() end\n"
                 "end\n"},
                {"src/Http/Ctl.php",
                 "<?php\n"
                 "namespace App\\Http;\n"
                 "use App\\Models\\User;\n"
                 "class Ctl {\n"
                 "  public function run(User $u) { $u->save(); helper(); return new User(); }\n"  // 5
                 "}\n"
                 "function helper() {}\n"},
                {"src/Models/User.php",
                 "<?php\nnamespace App\\Models;\nclass User {\n  public function __construct() {}\n  public function save() {}\n}\n"},
                {"tests/CtlTest.php",
                 "<?php\nuse App\\Http\\Ctl;\nclass CtlTest {\n  public function testRun() { (new Ctl())->run(null); }\n}\n"}});
  // @tax is assigned Tax.new in initialize, so @tax is typed as Tax everywhere in Cart and
  // @tax.apply reaches Tax.apply.
  EXPECT_EQ(r.callers("lib/shop/cart.rb:Shop.Tax.apply"), Set{"lib/shop/cart.rb:Shop.Cart.total@7+"});
  // round(2) with no receiver is a call on the implicit self, so it is dispatched like this.round.
  EXPECT_EQ(r.callers("lib/shop/cart.rb:Shop.Cart.round"), Set{"lib/shop/cart.rb:Shop.Cart.total@7+"});
  // Cart.new(1) inside `def self.build` reaches the constructor `initialize`.
  EXPECT_EQ(r.callers("lib/shop/cart.rb:Shop.Cart.initialize"), Set{"lib/shop/cart.rb:Shop.Cart.build@10"});
  // Shop::Cart is read as the qualified name Shop.Cart, so .build reaches the class method.
  EXPECT_EQ(r.callers("lib/shop/cart.rb:Shop.Cart.build"), Set{"test/cart_test.rb:CartTest.test_total@3"});
  // log is a top-level function of lib/shop/cart.rb called from another file, so the edge is only
  // a guess.
  EXPECT_EQ(r.callers("lib/shop/cart.rb:log", Certainty::Guess), Set{"test/cart_test.rb:CartTest.test_total@4"});
  // minitest ids have the form path::Class#method, taken from a `test_` method in a test file.
  EXPECT_EQ(r.test_id("test/cart_test.rb:CartTest.test_total"), "test/cart_test.rb::CartTest#test_total");
  // helper does not start with `test_`, so it gets no id.
  EXPECT_EQ(r.test_id("test/cart_test.rb:CartTest.helper"), "");
  // ruby is run with -Itest on the file, and -n selects the method.
  EXPECT_EQ(java_resolver::run_command(r.test_id("test/cart_test.rb:CartTest.test_total")),
            "ruby -Itest test/cart_test.rb -n test_total");

  // The parameter's declared type User is taken from `use App\Models\User`, so $u->save() reaches
  // User.save.
  EXPECT_EQ(r.callers("src/Models/User.php:User.save"), Set{"src/Http/Ctl.php:Ctl.run@5+"});
  // `new User()` reaches `__construct` without "+".
  EXPECT_EQ(r.callers("src/Models/User.php:User.__construct"), Set{"src/Http/Ctl.php:Ctl.run@5"});
  // helper() is a plain function of the caller's own file and namespace.
  EXPECT_EQ(r.callers("src/Http/Ctl.php:helper"), Set{"src/Http/Ctl.php:Ctl.run@5"});
  EXPECT_EQ(r.callers("src/Http/Ctl.php:Ctl.run"), Set{"tests/CtlTest.php:CtlTest.testRun@4+"});
  // The PHPUnit id is path::Class#method; here CtlTest has no namespace.
  EXPECT_EQ(r.test_id("tests/CtlTest.php:CtlTest.testRun"), "tests/CtlTest.php::CtlTest#testRun");
  // PHPUnit filters on Class::method and is given the test file's path.
  EXPECT_EQ(java_resolver::run_command(r.test_id("tests/CtlTest.php:CtlTest.testRun")),
            "vendor/bin/phpunit --filter 'CtlTest::testRun' tests/CtlTest.php");
}

}  // namespace
