/*
 * Exercises python_resolver through code_layer::make: each test builds a Repo from (path, text)
 * pairs parsed by python_facts::of_text, with optional project settings, and then asks the
 * finished layer which symbols call or relate to which. Symbols are named by code_refs::symbol_id,
 * as "path:Qualified.name" or the bare path for module-level code. Call edges are compared as sets
 * of "caller@line" strings, so each assertion states every edge of that kind it expects and no
 * others. The cases cover receivers, local-first lookup, import forms, constructors, annotations,
 * source layouts, test marking, star exports, typed containers, and which files a resolution notes
 * as read.
 */
#include "index/python_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "graph/python_facts.hpp"
#include "index/code_layer.hpp"

namespace {

using code_refs::Certainty;
using code_refs::Layer;
using code_refs::Relation;

using Files = std::vector<std::pair<std::string, std::string>>;

// A layer built from in-memory files, with every symbol's id mapped to its index so that
// assertions can name symbols by id instead of by position.
struct Repo {
  Layer layer;
  std::map<std::string, uint32_t> ids;

  // Each file's facts are made from its text alone; the layer is then built in one call, which
  // runs the Python resolver with `project` as its settings.
  explicit Repo(const std::vector<std::pair<std::string, std::string>>& files,
                const python_resolver::Project& project = {}) {
    std::vector<code_layer::FileInput> inputs;
    for (const auto& [path, text] : files) {
      auto facts = python_facts::of_text(text, path);
      EXPECT_TRUE(facts) << path;
      inputs.push_back({std::move(*facts), {}});
    }
    code_layer::Settings settings;
    settings.python = project;
    layer = code_layer::make(settings, std::move(inputs));
    // emplace keeps the first index when two symbols share an id.
    for (uint32_t s = 0; s < layer.symbols.size(); ++s) ids.emplace(code_refs::symbol_id(layer, s), s);
  }

  // A missing id fails the test but returns symbol 0, so the calling assertion still runs and
  // reports its own mismatch.
  uint32_t id(const std::string& name) const {
    const auto it = ids.find(name);
    EXPECT_NE(it, ids.end()) << "no symbol " << name;
    return it == ids.end() ? 0 : it->second;
  }

  // "caller@line" for each call edge into the symbol, of one certainty.
  std::set<std::string> callers(const std::string& callee, Certainty c = Certainty::Resolved) const {
    std::set<std::string> out;
    const uint32_t to = id(callee);
    for (const auto& e : layer.edges) {
      if (e.to == to && e.relation == Relation::Calls && e.certainty == c) {
        out.insert(code_refs::symbol_id(layer, e.from) + "@" + std::to_string(e.line));
      }
    }
    return out;
  }
  // The ids of every symbol that `from` has an edge of relation `r` to, of any certainty.
  std::set<std::string> related(const std::string& from, Relation r) const {
    std::set<std::string> out;
    const uint32_t f = id(from);
    for (const auto& e : layer.edges) {
      if (e.from == f && e.relation == r) out.insert(code_refs::symbol_id(layer, e.to));
    }
    return out;
  }
  // Empty for a symbol that is not marked as a test, as the last checks of
  // SrcLayoutAndTestsAsRunnersCollectThem expect.
  std::string test_id(const std::string& symbol) const { return layer.symbols[id(symbol)].test_id; }
};

using Set = std::set<std::string>;

// Names shared with the standard library and builtins (get, run, join) must not be tied to the
// repository's methods: each receiver here is either a known class instance or known to be
// something else, so none falls back to a guess.
TEST(PythonResolver, CommonMethodNamesReachOnlyTheReceiversClass) {
  const Repo r({{"pkg/__init__.py", ""},
                {"pkg/sessions.py",
                 "import os\n"
                 "class Session:\n"
                 "    def get(self, url, **kwargs):\n"
                 "        kwargs.get('x')\n"         // 4: a dict
                 "        os.environ.get('HOME')\n"  // 5: outside
                 "        return self.request(url)\n"
                 "    def request(self, url):\n"
                 "        return {}.get(url)\n"      // 8: a dict literal
                 "def use():\n"
                 "    s = Session()\n"
                 "    s.get('u')\n"                  // 11
                 "    d = dict()\n"
                 "    d.get('k')\n"                  // 13
                 "    return Session().get('v')\n"}, // 14
                {"app.py",
                 "from pkg.sessions import Session\n"
                 "import subprocess, asyncio\n"
                 "class Runner:\n"
                 "    def __init__(self):\n"
                 "        self.session = Session()\n"
                 "    def run(self):\n"
                 "        subprocess.run(['x'])\n"   // 7
                 "        asyncio.run(None)\n"       // 8
                 "        self.session.get('a')\n"   // 9
                 "        return ''.join([])\n"}});
  // Three paths to Session: a local bound by the constructor (11), a call on the constructor's
  // result (14), and an attribute assigned in __init__ and read in another method (9).
  EXPECT_EQ(r.callers("pkg/sessions.py:Session.get"),
            (Set{"pkg/sessions.py:use@11", "pkg/sessions.py:use@14", "app.py:Runner.run@9"}));
  // subprocess.run and asyncio.run are functions of modules outside the repository, so neither
  // reaches Runner.run.
  EXPECT_EQ(r.callers("app.py:Runner.run"), Set{});
  // kwargs, os.environ, dict() and literals are receivers of known kinds, so they make no guesses
  // either.
  EXPECT_EQ(r.callers("pkg/sessions.py:Session.get", Certainty::Guess), Set{});
}

// A call by bare name takes the nearest binding: the function's own nested definitions, then the
// module's, never another module's function of the same name unless called through that module.
TEST(PythonResolver, TheCodesOwnDefinitionComesFirst) {
  const Repo r({{"shutil.py", "def copyfileobj(a, b):\n    pass\n"},
                {"tarfile.py",
                 "import shutil\n"
                 "def copyfileobj(src, dst):\n"
                 "    pass\n"
                 "def addfile():\n"
                 "    copyfileobj(1, 2)\n"       // 5: its own
                 "    shutil.copyfileobj(1, 2)\n"  // 6: shutil's
                 "def extract_all():\n"
                 "    def extract():\n"
                 "        pass\n"
                 "    extract()\n"}});             // 10: the nested one
  EXPECT_EQ(r.callers("tarfile.py:copyfileobj"), Set{"tarfile.py:addfile@5"});
  EXPECT_EQ(r.callers("shutil.py:copyfileobj"), Set{"tarfile.py:addfile@6"});
  // The nested function's id is its enclosing function's qualified name, a dot, and its own name.
  EXPECT_EQ(r.callers("tarfile.py:extract_all.extract"), Set{"tarfile.py:extract_all@10"});
}

TEST(PythonResolver, ImportsOfEveryForm) {
  const Repo r({{"a/__init__.py", "from .b import f as g\n__all__ = ['g']\n"},
                {"a/b.py", "def f():\n    pass\ndef h():\n    pass\n"},
                {"c.py",
                 "import a.b\n"
                 "import a.b as ab\n"
                 "from a import g\n"
                 "from a import *\n"
                 "def run():\n"
                 "    a.b.f()\n"   // 6
                 "    ab.h()\n"    // 7
                 "    g()\n"}});  // 8
  EXPECT_EQ(r.callers("a/b.py:f"), (Set{"c.py:run@6", "c.py:run@8"}));
  EXPECT_EQ(r.callers("a/b.py:h"), Set{"c.py:run@7"});
  // Four import statements give two Imports edges, one per module, whatever the form or alias.
  EXPECT_EQ(r.related("c.py", Relation::Imports), (Set{"a/__init__.py", "a/b.py"}));
}

// Constructors, super(), explicit base calls and annotations decide which of two methods of the
// same name a call reaches.
TEST(PythonResolver, ModuleLevelClassBodiesAndConstructors) {
  const Repo r(Files{{"m.py",
                 "class Base:\n"
                 "    def __init__(self, x):\n"
                 "        self.x = x\n"
                 "    def go(self):\n"
                 "        pass\n"
                 "class Sub(Base):\n"
                 "    default = Base(1)\n"          // 7: class body
                 "    def __init__(self):\n"
                 "        super().__init__(2)\n"    // 9
                 "    def go(self):\n"
                 "        return Base.go(self)\n"   // 11
                 "Sub()\n"                          // 12: module level
                 "def make(b: Base) -> Sub:\n"
                 "    b.go()\n"                     // 14: through the base
                 "    return Sub()\n"               // 15
                 "make(None).go()\n"}});            // 16
  // A call in a class body is attributed to the class symbol itself (m.py:Sub@7); super().__init__
  // reaches Base.__init__ through the method resolution order.
  EXPECT_EQ(r.callers("m.py:Base.__init__"), (Set{"m.py:Sub@7", "m.py:Sub.__init__@9"}));
  // Calling a class gives an edge to the class as well as to its __init__, while super().__init__
  // gives only the latter.
  EXPECT_EQ(r.callers("m.py:Base"), Set{"m.py:Sub@7"});
  // Module-level code's caller is the module symbol, whose id is the bare path.
  EXPECT_EQ(r.callers("m.py:Sub.__init__"), (Set{"m.py@12", "m.py:make@15"}));
  EXPECT_EQ(r.callers("m.py:Base.go"), (Set{"m.py:Sub.go@11", "m.py:make@14"}));
  // make's return annotation, not its parameter's, types make(None), so this call reaches the
  // override rather than Base.go.
  EXPECT_EQ(r.callers("m.py:Sub.go"), Set{"m.py@16"});
  EXPECT_EQ(r.related("m.py:Sub", Relation::Inherits), Set{"m.py:Base"});
  // Sub.go overriding Base.go yields an Overrides edge from the subclass method to the base one.
  EXPECT_EQ(r.related("m.py:Sub.go", Relation::Overrides), Set{"m.py:Base.go"});
}

TEST(PythonResolver, ReceiversThroughAttributesAnnotationsAndReturns) {
  const Repo r(Files{{"m.py",
                 "from typing import Optional\n"
                 "class Conn:\n"
                 "    def transmit(self):\n"
                 "        pass\n"
                 "    def clone(self):\n"
                 "        return self\n"
                 "    @classmethod\n"
                 "    def open(cls):\n"
                 "        return cls()\n"
                 "class Client:\n"
                 "    conn: Optional[Conn]\n"
                 "    def __init__(self):\n"
                 "        self.other = Conn.open()\n"
                 "    def a(self):\n"
                 "        self.conn.transmit()\n"          // 15: annotated attribute
                 "        self.other.transmit()\n"         // 16: assigned from a classmethod
                 "        self.other.clone().transmit()\n" // 17: through a method returning self
                 "def f(c: 'Conn', d):\n"
                 "    c.transmit()\n"                      // 19
                 "    d.transmit()\n"}});                  // 20: unknown: a guess
  // Four ways to type the receiver: Optional[Conn] unwrapped (15), the return of a classmethod
  // whose body returns cls() (16), a method returning self (17), and a string annotation (19).
  EXPECT_EQ(r.callers("m.py:Conn.transmit"), (Set{"m.py:Client.a@15", "m.py:Client.a@16", "m.py:Client.a@17", "m.py:f@19"}));
  // d has no annotation and transmit is defined in one class only, so the call is kept as a guess
  // rather than dropped.
  EXPECT_EQ(r.callers("m.py:Conn.transmit", Certainty::Guess), Set{"m.py:f@20"});
}

TEST(PythonResolver, SrcLayoutAndTestsAsRunnersCollectThem) {
  python_resolver::Project project;
  // Declaring src as a package root is what lets `requests` be imported from tests/ without the
  // src prefix.
  project.package_roots = {"src"};
  const Repo r({{"src/requests/__init__.py", ""},
                {"src/requests/utils.py", "def super_len(o):\n    return 0\n"},
                {"tests/conftest.py", "from requests.utils import super_len\ndef fixture():\n    super_len(1)\n"},
                {"tests/helpers.py", "def helper():\n    pass\n"},
                {"tests/test_utils.py",
                 "import unittest\n"
                 "from requests.utils import super_len\n"
                 "from helpers import helper\n"
                 "class TestSuperLen:\n"
                 "    def test_io(self):\n"
                 "        super_len(1)\n"
                 "        helper()\n"
                 "    def check(self):\n"
                 "        pass\n"
                 "class Other(unittest.TestCase):\n"
                 "    def test_x(self):\n"
                 "        pass\n"
                 "def test_plain():\n"
                 "    pass\n"}},
               project);
  EXPECT_EQ(r.callers("src/requests/utils.py:super_len"),
            (Set{"tests/conftest.py:fixture@3", "tests/test_utils.py:TestSuperLen.test_io@6"}));
  // helpers is found in the importing script's own folder, tests/, though no package root names
  // it.
  EXPECT_EQ(r.callers("tests/helpers.py:helper"), Set{"tests/test_utils.py:TestSuperLen.test_io@7"});
  // Test ids follow pytest's node id form, path::Class::function.
  EXPECT_EQ(r.test_id("tests/test_utils.py:TestSuperLen.test_io"), "tests/test_utils.py::TestSuperLen::test_io");
  // Other does not match Test*, yet is collected because it subclasses unittest.TestCase.
  EXPECT_EQ(r.test_id("tests/test_utils.py:Other.test_x"), "tests/test_utils.py::Other::test_x");
  EXPECT_EQ(r.test_id("tests/test_utils.py:test_plain"), "tests/test_utils.py::test_plain");
  // check does not match test*, and conftest.py matches neither file glob, so neither is a test.
  EXPECT_EQ(r.test_id("tests/test_utils.py:TestSuperLen.check"), "");
  EXPECT_EQ(r.test_id("tests/conftest.py:fixture"), "");
}

TEST(PythonResolver, PackagesImportingTheirOwnSubmodulesAndStarExports) {
  const Repo r({{"nx/__init__.py", "from nx.algorithms import *\n"},
                {"nx/algorithms/__init__.py",
                 "from nx.algorithms import bipartite\nfrom nx.algorithms.core import *\nfrom .ordered import *\n"},
                {"nx/algorithms/ordered.py",
                 "__all__ = []\n__all__.extend(['Ordered'])\n__all__.append('ordered')\n"
                 "class Ordered:\n    pass\ndef ordered():\n    pass\ndef inner():\n    pass\n"},
                {"nx/algorithms/core.py", "__all__ = ['core_number']\ndef core_number(g):\n    pass\ndef hidden():\n    pass\n"},
                {"nx/algorithms/bipartite/__init__.py", "from nx.algorithms.bipartite.basic import *\n"},
                {"nx/algorithms/bipartite/basic.py", "def sets(g):\n    pass\n"},
                {"use.py",
                 "import nx\n"
                 "from nx.algorithms import bipartite\n"
                 "def f(g):\n"
                 "    nx.bipartite.sets(g)\n"   // 4
                 "    bipartite.sets(g)\n"      // 5
                 "    nx.core_number(g)\n"      // 6
                 "    nx.hidden(g)\n"          // 7: not exported
                 "    nx.Ordered(), nx.ordered(), nx.inner()\n"}});  // 8: the last not exported
  EXPECT_EQ(r.callers("nx/algorithms/bipartite/basic.py:sets"), (Set{"use.py:f@4", "use.py:f@5"}));
  EXPECT_EQ(r.callers("nx/algorithms/core.py:core_number"), Set{"use.py:f@6"});
  // __all__ in core.py limits what its star export carries, so hidden is not reachable as
  // nx.hidden.
  EXPECT_EQ(r.callers("nx/algorithms/core.py:hidden"), Set{});
  // An __all__ built up by extend and append limits the star export just as a literal list does.
  EXPECT_EQ(r.callers("nx/algorithms/ordered.py:Ordered"), Set{"use.py:f@8"});
  EXPECT_EQ(r.callers("nx/algorithms/ordered.py:ordered"), Set{"use.py:f@8"});
  EXPECT_EQ(r.callers("nx/algorithms/ordered.py:inner"), Set{});
}

TEST(PythonResolver, ItemsOfTypedContainersAndFallbacksBesideImports) {
  const Repo r(Files{{"m.py",
                 "import typing as t\n"
                 "try:\n"
                 "    from blinker import Namespace\n"
                 "except ImportError:\n"
                 "    class Namespace:\n"
                 "        def signal(self, name):\n"
                 "            pass\n"
                 "class Node:\n"
                 "    def as_const(self):\n"
                 "        pass\n"
                 "class Tuple(Node):\n"
                 "    items: t.List[Node]\n"
                 "    def as_const(self):\n"
                 "        return [x.as_const() for x in self.items]\n"    // 14
                 "def first(nodes: t.Sequence[Node]) -> Node:\n"
                 "    return nodes[0]\n"
                 "first([]).as_const()\n"                                 // 17
                 "Namespace().signal('x')\n"}});                          // 18: blinker's, or the fallback
  // x takes Node, the declared item type of items, and nodes[0] is typed by first's return
  // annotation, so both calls reach Node.as_const.
  EXPECT_EQ(r.callers("m.py:Node.as_const"), (Set{"m.py:Tuple.as_const@14", "m.py@17"}));
  // Namespace is bound both by an import from outside the repository and by the fallback class, so
  // the call on it is not resolved, only guessed.
  EXPECT_EQ(r.callers("m.py:Namespace.signal"), Set{});
  EXPECT_EQ(r.callers("m.py:Namespace.signal", Certainty::Guess), Set{"m.py@18"});
}

// What a file's resolution read is noted by file: every module it read is
// among its reads (a change to one resolves it again), and few of those it
// did not read are (a change to one of them need not), even where it reads
// tens of files among hundreds.
TEST(PythonResolver, ReadsNoteTheFilesReadAndFewOthers) {
  // kModules / kUsed is 30, so use.py imports and calls f from mod0, mod30, ..., mod570: 20
  // modules.
  constexpr int kModules = 600;
  constexpr int kUsed = 20;
  Files files;
  std::string use;
  for (int i = 0; i < kModules; ++i) {
    files.emplace_back("m/mod" + std::to_string(i) + ".py", "def f():\n    return 1\n");
    if (i % (kModules / kUsed) == 0) {
      use += "from m.mod" + std::to_string(i) + " import f as f" + std::to_string(i) + "\nf" + std::to_string(i) +
             "()\n";
    }
  }
  files.emplace_back("use.py", use);
  const Repo r(files);
  const code_refs::FileEntry* user = nullptr;
  for (const code_refs::FileEntry& e : r.layer.files) {
    if (e.path == "use.py") user = &e;
  }
  ASSERT_NE(user, nullptr);
  int read = 0;
  int not_read_but_noted = 0;
  for (int i = 0; i < kModules; ++i) {
    // reads.has asks whether a file's key is among those the resolution noted; the test allows a
    // few keys reported though not read, at most 5 of the other 580.
    const bool noted = user->reads.has(code_refs::FileReads::key_of("m/mod" + std::to_string(i) + ".py"));
    if (i % (kModules / kUsed) == 0) {
      EXPECT_TRUE(noted) << "m/mod" << i << ".py was read";
      read += noted ? 1 : 0;
    } else {
      not_read_but_noted += noted ? 1 : 0;
    }
  }
  EXPECT_EQ(read, kUsed);
  EXPECT_LE(not_read_but_noted, 5) << "of " << kModules - kUsed << " files not read";
}

}  // namespace
