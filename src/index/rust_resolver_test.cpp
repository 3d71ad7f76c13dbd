#include "index/rust_resolver.hpp"

#include <gtest/gtest.h>

#include "testenv/layer_test_repo.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Relation;
using Files = testenv::LayerRepo::Files;
using Set = testenv::LayerRepo::Set;

using Repo = testenv::LayerRepo;

TEST(RustResolver, ModuleTreeAndUsePaths) {
  const Repo r({{"src/lib.rs",
                 "mod util;\n"
                 "pub mod net;\n"
                 "use crate::util::helper;\n"
                 "use self::net::client::{Client as C};\n"
                 "pub fn run() {\n"
                 "    helper();\n"                    // 6: a use of crate::
                 "    util::helper();\n"              // 7: a path through a module
                 "    C::new();\n"                    // 8: an alias, an associated function
                 "    net::client::connect();\n"      // 9
                 "}\n"},
                {"src/util.rs", "pub fn helper() {}\nfn private() { super::run(); }\n"},  // 2
                {"src/net/mod.rs", "pub mod client;\n"},
                {"src/net/client.rs",
                 "pub struct Client;\n"
                 "impl Client { pub fn new() -> Self { Client } }\n"
                 "pub fn connect() { helper(); }\n"},  // 3: no helper here
                {"other/src/util.rs", "pub fn helper() {}\n"}});
  EXPECT_EQ(r.callers("src/util.rs:helper"), (Set{"src/lib.rs:run@6", "src/lib.rs:run@7"}));
  // The same function in a file outside the crate's module tree gets no callers, though its name
  // and file name match.
  EXPECT_EQ(r.callers("other/src/util.rs:helper"), Set{});
  // C is the alias from `use self::net::client::{Client as C}`, so C::new reaches Client's
  // associated function in client.rs.
  EXPECT_EQ(r.callers("src/net/client.rs:Client.new"), Set{"src/lib.rs:run@8"});
  EXPECT_EQ(r.callers("src/net/client.rs:connect"), Set{"src/lib.rs:run@9"});
  // `super::` in util.rs goes up one module to the crate root, lib.rs.
  EXPECT_EQ(r.callers("src/lib.rs:run"), Set{"src/util.rs:private@2"});
}

TEST(RustResolver, MethodsByReceiverTypeAndTraits) {
  const Repo r(Files{{"src/lib.rs",
                      "pub trait Shape { fn area(&self) -> f64; fn twice(&self) -> f64 { self.area() * 2.0 } }\n"  // 1
                      "pub struct Square { side: f64 }\n"
                      "impl Shape for Square { fn area(&self) -> f64 { self.side } }\n"
                      "pub struct Holder { sq: Square }\n"
                      "impl Holder {\n"
                      "    pub fn make() -> Holder { Holder { sq: Square { side: 1.0 } } }\n"
                      "    pub fn go(&self) -> f64 { self.sq.area() }\n"   // 7: a field's type
                      "}\n"
                      "pub fn total(s: &dyn Shape, h: Holder) -> f64 {\n"
                      "    let sq = Square { side: 2.0 };\n"
                      "    sq.area();\n"                                   // 11: a struct literal
                      "    sq.twice();\n"                                  // 12: a trait's default method
                      "    Holder::make().go();\n"                         // 13: a result's type
                      "    h.go();\n"                                      // 14: a parameter's type
                      "    s.area()\n"                                     // 15: through the trait
                      "}\n"
                      "pub fn unknown(x: Vec<u8>) { x.iter().go(); }\n"}});  // 17: a guess
  // Square.area is reached through the declared type of the field sq in Holder.go and through the
  // struct literal's type in total; s.area() on a &dyn Shape is counted at Shape.area instead.
  EXPECT_EQ(r.callers("src/lib.rs:Square.area"), (Set{"src/lib.rs:Holder.go@7", "src/lib.rs:total@11"}));
  // self.area() inside the trait's default method and the call through the trait object both reach
  // the trait's own method, marked dispatched.
  EXPECT_EQ(r.callers("src/lib.rs:Shape.area"), (Set{"src/lib.rs:Shape.twice@1+", "src/lib.rs:total@15+"}));
  EXPECT_EQ(r.callers("src/lib.rs:Shape.twice"), Set{"src/lib.rs:total@12"});
  EXPECT_EQ(r.callers("src/lib.rs:Holder.go"), (Set{"src/lib.rs:total@13", "src/lib.rs:total@14"}));
  // The receiver x.iter() has no known type, so go resolves only as a guess; go is defined in just
  // one place, Holder.
  EXPECT_EQ(r.callers("src/lib.rs:Holder.go", Certainty::Guess), Set{"src/lib.rs:unknown@17+"});
  EXPECT_EQ(r.related("src/lib.rs:Square.area", Relation::Overrides), Set{"src/lib.rs:Shape.area"});
  EXPECT_EQ(r.related("src/lib.rs:Square", Relation::Inherits), Set{"src/lib.rs:Shape"});
}

TEST(RustResolver, UnitAndIntegrationTests) {
  const Repo r({{"mycrate/src/lib.rs",
                 "pub fn add(a: i32, b: i32) -> i32 { a + b }\n"
                 "#[cfg(test)]\n"
                 "mod tests {\n"
                 "    use super::*;\n"
                 "    #[test]\n"
                 "    fn adds() { add(1, 2); }\n"     // 6
                 "}\n"},
                {"mycrate/tests/api.rs",
                 "use mycrate::add;\n"
                 "#[test]\n"
                 "fn api_adds() { add(2, 3); mycrate::add(3, 4); }\n"}});  // 3
  EXPECT_EQ(r.callers("mycrate/src/lib.rs:add"),
            (Set{"mycrate/src/lib.rs:tests.adds@6", "mycrate/tests/api.rs:api_adds@3"}));
  // The symbol uses a dot between module and name, while the test id joins path, module path and
  // name with ::.
  EXPECT_EQ(r.test_id("mycrate/src/lib.rs:tests.adds"), "mycrate/src/lib.rs::tests::adds");
  EXPECT_EQ(r.test_id("mycrate/tests/api.rs:api_adds"), "mycrate/tests/api.rs::api_adds");
  // A unit test runs by its module path; a test under tests/ also names its file's stem with
  // --test, here api.
  EXPECT_EQ(rust_resolver::run_command(r.test_id("mycrate/src/lib.rs:tests.adds")), "cargo test tests::adds -- --exact");
  EXPECT_EQ(rust_resolver::run_command(r.test_id("mycrate/tests/api.rs:api_adds")),
            "cargo test --test api api_adds -- --exact");
}

}  // namespace
