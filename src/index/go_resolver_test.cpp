/*
 * Checks the Go resolver end to end. Each test writes a few Go files into a Repo, which builds the
 * layer with the given modules, and then asserts the layer's callers, related symbols and test
 * ids. A caller reads as "file:symbol@line", where the line is counted from 1 in that file's text.
 */
#include "index/go_resolver.hpp"

#include <gtest/gtest.h>

#include "testenv/layer_test_repo.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Relation;
using Files = testenv::LayerRepo::Files;
using Set = testenv::LayerRepo::Set;

// The layer made with these settings of the language.
struct Repo : testenv::LayerRepo {
  // With the default module at the root with path example.com/app, the import
  // "example.com/app/store" names the folder store.
  explicit Repo(const Files& files, std::vector<go_resolver::Module> modules = {{"", "example.com/app"}})
      : LayerRepo(files, settings_of(std::move(modules))) {}
  // Static, so it can build the settings inside the base constructor's initializer before any
  // member exists.
  static code_layer::Settings settings_of(std::vector<go_resolver::Module> modules) {
    code_layer::Settings settings;
    settings.go.modules = std::move(modules);
    return settings;
  }
};

// An import path leads to exactly one folder, and each file of that folder is part of the package.
TEST(GoResolver, PackagesAreFoldersFoundByTheModulePath) {
  const Repo r({{"store/store.go",
                 "package store\n"
                 "func Open(path string) *DB { return &DB{} }\n"
                 "func helper() {}\n"},
                {"store/db.go",
                 "package store\n"
                 "type DB struct{}\n"
                 "func (d *DB) Get(k string) string { helper(); return k }\n"},  // 3: same package, other file
                {"other/store/store.go", "package store\nfunc Open() {}\n"},
                {"cmd/main.go",
                 "package main\n"
                 "import (\n"
                 "  \"fmt\"\n"
                 "  s \"example.com/app/store\"\n"
                 ")\n"
                 "func main() {\n"
                 "  db := s.Open(\"x\")\n"           // 7
                 "  fmt.Println(db.Get(\"k\"))\n"    // 8
                 "  v, err := s.Open(\"y\"), 1\n"
                 "  w, ok := find()\n"
                 "  _, _, _ = v, err, ok\n"
                 "  w.Get(\"z\")\n"                  // 12: the first of two results
                 "}\n"
                 "func find() (*s.DB, bool) { return nil, false }\n"}});
  EXPECT_EQ(r.callers("store/store.go:Open"), (Set{"cmd/main.go:main@7", "cmd/main.go:main@9"}));
  // Same package name and function name, but a different import path, so no call reaches it.
  EXPECT_EQ(r.callers("other/store/store.go:Open"), Set{});
  EXPECT_EQ(r.callers("store/db.go:DB.Get"), (Set{"cmd/main.go:main@8", "cmd/main.go:main@12"}));
  // An unqualified call reaches a function of a sibling file in the same folder, with no import.
  EXPECT_EQ(r.callers("store/store.go:helper"), Set{"store/db.go:DB.Get@3"});
  // Imports relates main.go to every file of the store folder. fmt has no folder in the
  // repository, so it adds nothing.
  EXPECT_EQ(r.related("cmd/main.go", Relation::Imports), (Set{"store/store.go", "store/db.go"}));
}

// Each commented line in the source exercises one way of finding a receiver's type.
TEST(GoResolver, MethodsByReceiverTypeFieldsAndEmbedding) {
  const Repo r(Files{{"srv/srv.go",
                 "package srv\n"
                 "type Base struct{}\n"
                 "func (Base) Close() error { return nil }\n"
                 "type Client struct{ Base }\n"
                 "func (c *Client) Do() {}\n"
                 "type Server struct {\n"
                 "  client *Client\n"
                 "  peers  []*Client\n"
                 "}\n"
                 "func NewServer() *Server { return &Server{} }\n"
                 "func (s *Server) Run() {\n"
                 "  s.client.Do()\n"                        // 12: a field's type
                 "  s.client.Close()\n"                     // 13: promoted from Base
                 "  for _, p := range s.peers { p.Do() }\n" // 14: a slice's item
                 "  c := Client{}\n"
                 "  c.Do()\n"                               // 16: a composite literal
                 "  NewServer().Run()\n"                    // 17: a result's type
                 "  var x interface{} = c\n"
                 "  x.(*Client).Do()\n"                     // 19: a type assertion
                 "  (*Server).Run(s)\n"                     // 20: a method expression
                 "  c.Base.Close()\n"                       // 21: the embedded field, by its type's name
                 "}\n"}});
  // The calls come through a field's type, a range item of a slice, a composite literal and a type
  // assertion.
  EXPECT_EQ(r.callers("srv/srv.go:Client.Do"),
            (Set{"srv/srv.go:Server.Run@12", "srv/srv.go:Server.Run@14", "srv/srv.go:Server.Run@16",
                 "srv/srv.go:Server.Run@19"}));
  // Base.Close is reached both as promoted through Client (13) and through the embedded field
  // named by its type (21).
  EXPECT_EQ(r.callers("srv/srv.go:Base.Close"), (Set{"srv/srv.go:Server.Run@13", "srv/srv.go:Server.Run@21"}));
  EXPECT_EQ(r.callers("srv/srv.go:Server.Run"), (Set{"srv/srv.go:Server.Run@17", "srv/srv.go:Server.Run@20"}));
  // Embedding Base in Client gives an Inherits edge.
  EXPECT_EQ(r.related("srv/srv.go:Client", Relation::Inherits), Set{"srv/srv.go:Base"});
}

TEST(GoResolver, InterfaceCallsAreDispatchedToTheRepositorysImplementations) {
  const Repo r(Files{{"shape/shape.go",
                 "package shape\n"
                 "type Shape interface {\n"
                 "  Area() float64\n"
                 "  Name() string\n"
                 "}\n"
                 "type Square struct{}\n"
                 "func (Square) Area() float64 { return 1 }\n"
                 "func (Square) Name() string { return \"sq\" }\n"
                 "type Line struct{}\n"
                 "func (Line) Area() float64 { return 0 }\n"  // no Name: not a Shape
                 "func Total(shapes []Shape) float64 {\n"
                 "  t := 0.0\n"
                 "  for _, s := range shapes { t += s.Area() }\n"  // 13
                 "  return t\n"
                 "}\n"
                 "func Any(v interface{ Area() float64 }) {}\n"
                 "func Unknown(x func() thing) { x().Area() }\n"}});  // 17: a guess
  // The call through the range item of []Shape reaches only the interface method, not Square.Area.
  EXPECT_EQ(r.callers("shape/shape.go:Shape.Area"), Set{"shape/shape.go:Total@13+"});
  // Square has both of Shape's methods, so its Area overrides Shape's. Line has only Area, so it
  // does not.
  EXPECT_EQ(r.related("shape/shape.go:Square.Area", Relation::Overrides), Set{"shape/shape.go:Shape.Area"});
  EXPECT_EQ(r.related("shape/shape.go:Line.Area", Relation::Overrides), Set{});
  // A type that has all of an interface's methods also inherits the interface.
  EXPECT_EQ(r.related("shape/shape.go:Square", Relation::Inherits), Set{"shape/shape.go:Shape"});
  // x()'s type, thing, is declared nowhere, so the receiver cannot be told. Area is defined in few
  // places, so each definition is kept as a Guess.
  EXPECT_EQ(r.callers("shape/shape.go:Square.Area", Certainty::Guess), Set{"shape/shape.go:Unknown@17+"});
  EXPECT_EQ(r.callers("shape/shape.go:Line.Area", Certainty::Guess), Set{"shape/shape.go:Unknown@17+"});
}

// Of several same-named definitions in one folder, a call reaches the one whose file name's system
// suffixes build on linux.
TEST(GoResolver, ANameDefinedPerSystemIsTheOneBuiltOnLinux) {
  // path/filepath's way: one definition per system, chosen by the file's name.
  const Repo r(Files{{"fp/path.go", "package fp\nfunc Join() { join() }\nfunc Abs() bool { return IsAbs() }\n"},
                     {"fp/path_plan9.go", "package fp\nfunc join() {}\nfunc IsAbs() bool { return true }\n"},
                     {"fp/path_unix.go", "package fp\nfunc join() {}\n"},
                     {"fp/path_windows.go", "package fp\nfunc join() {}\n"},
                     {"fp/abs_linux_amd64.go", "package fp\nfunc IsAbs() bool { return false }\n"},
                     {"fp/sys_darwin_amd64.go", "package fp\nfunc sys() {}\n"},
                     {"fp/sys_linux_arm64.go", "package fp\nfunc sys() {}\n"},
                     {"fp/use.go", "package fp\nfunc use() { sys() }\n"}});
  // join: path_unix.go builds on linux, while plan9 and windows do not.
  EXPECT_EQ(r.callers("fp/path_unix.go:join"), Set{"fp/path.go:Join@2"});
  EXPECT_EQ(r.callers("fp/path_plan9.go:join"), Set{});
  EXPECT_EQ(r.callers("fp/path_windows.go:join"), Set{});
  // IsAbs: abs_linux_amd64.go wins over path_plan9.go.
  EXPECT_EQ(r.callers("fp/abs_linux_amd64.go:IsAbs"), Set{"fp/path.go:Abs@3"});
  EXPECT_EQ(r.callers("fp/path_plan9.go:IsAbs"), Set{});
  // Built on no linux/amd64 machine: the first stays.
  EXPECT_EQ(r.callers("fp/sys_darwin_amd64.go:sys"), Set{"fp/use.go:use@2"});
}

// A test is a Test-named function in a *_test.go file, and its command runs its folder.
TEST(GoResolver, TestsByTheirFileAndName) {
  const Repo r({{"pkg/calc/calc.go", "package calc\nfunc Add(a, b int) int { return a + b }\n"},
                {"pkg/calc/calc_test.go",
                 "package calc\n"
                 "import \"testing\"\n"
                 "func TestAdd(t *testing.T) { Add(1, 2) }\n"
                 "func Test_edge(t *testing.T) {}\n"
                 "func Testing(t *testing.T) {}\n"
                 "func helper() {}\n"},
                {"pkg/calc/ext_test.go",
                 "package calc_test\n"
                 "import \"example.com/app/pkg/calc\"\n"
                 "func TestExt(t *testing.T) { calc.Add(2, 3) }\n"},
                {"main_test.go", "package main\nfunc TestMain2(t *testing.T) {}\n"}});
  // The id is the file path, "::", then the function name.
  EXPECT_EQ(r.test_id("pkg/calc/calc_test.go:TestAdd"), "pkg/calc/calc_test.go::TestAdd");
  EXPECT_EQ(r.test_id("pkg/calc/calc_test.go:Test_edge"), "pkg/calc/calc_test.go::Test_edge");
  // Testing has a lowercase letter after "Test", so it is no test. The same goes for helper, which
  // lacks the prefix.
  EXPECT_EQ(r.test_id("pkg/calc/calc_test.go:Testing"), "");
  EXPECT_EQ(r.test_id("pkg/calc/calc_test.go:helper"), "");
  // ext_test.go is in package calc_test, a separate package, so it reaches Add only through the
  // import.
  EXPECT_EQ(r.callers("pkg/calc/calc.go:Add"),
            (Set{"pkg/calc/calc_test.go:TestAdd@3", "pkg/calc/ext_test.go:TestExt@3"}));
  EXPECT_EQ(go_resolver::run_command(r.test_id("pkg/calc/calc_test.go:TestAdd")), "go test ./pkg/calc -run '^TestAdd$'");
  // A test at the repository root runs "." instead of "./<folder>".
  EXPECT_EQ(go_resolver::run_command(r.test_id("main_test.go:TestMain2")), "go test . -run '^TestMain2$'");
}

// module_path_of reads only the `module` line.
TEST(GoResolver, ModulePathsFromGoModAndGoItself) {
  // Comment lines, leading spaces, quotes, a trailing comment and "\r" are all skipped. A text
  // without a module line gives nullopt, and so does "modules", which is a different word.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"module example.com/app\n\ngo 1.22\n", "example.com/app"},
      {"// comment\n  module \"github.com/o/r\" // trailing\r\n", "github.com/o/r"},
      {"go 1.22\nrequire x v1\n", std::nullopt},
      {"modules x\n", std::nullopt},
  };
  // Streaming text into the assertion shows which input failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(go_resolver::module_path_of(text), want) << text;
  // Go's own tree: `module std`, import paths without a domain.
  const Repo r({{"src/net/url/url.go", "package url\nfunc Parse(s string) {}\n"},
                {"src/net/http/client.go", "package http\nimport \"net/url\"\nfunc Get() { url.Parse(\"x\") }\n"}},
               {{"src", "std"}});
  // With module dir "src" and path "std", the import "net/url" maps to the folder src/net/url.
  EXPECT_EQ(r.callers("src/net/url/url.go:Parse"), Set{"src/net/http/client.go:Get@3"});
}

}  // namespace
