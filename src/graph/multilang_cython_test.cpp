/*
 * Tests of the Cython pass: partner pairing, import-line parsing and the head limit, checked
 * through extract_cython.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(CythonPass, NodesPartnersAndImports) {
  // The partner map is built before any Cython node is added. So fast.pyx and fast.pxd never pair
  // with each other, only with a Python file that already exists. For cimport numpy, numpy.py wins
  // because ".py" is tried before "/__init__.py". A CRLF line end and indentation are handled, and
  // repeated imports give repeated edges.
  const std::vector<PassCase> cases = {
      {"partner in the same directory",
       {{"pkg/fast.py", ""}},
       {{"pkg/fast.pyx", "def f(): pass\n"}},
       1,
       {"pkg -contains-> pkg/fast.pyx", "pkg/fast.py -cython_impl-> pkg/fast.pyx",
        "pkg/fast.pyx -cython_impl-> pkg/fast.py"}},
      {".pyx and .pxd without a Python file are not paired",
       {{"pkg/other.py", ""}},
       {{"pkg/fast.pyx", ""}, {"pkg/fast.pxd", ""}},
       2,
       {"pkg -contains-> pkg/fast.pxd", "pkg -contains-> pkg/fast.pyx"}},
      {".pyx and .pxd each paired with the Python file",
       {{"pkg/fast.py", ""}},
       {{"pkg/fast.pyx", ""}, {"pkg/fast.pxd", ""}},
       2,
       {"pkg -contains-> pkg/fast.pxd", "pkg -contains-> pkg/fast.pyx", "pkg/fast.py -cython_impl-> pkg/fast.pxd",
        "pkg/fast.py -cython_impl-> pkg/fast.pyx", "pkg/fast.pxd -cython_impl-> pkg/fast.py",
        "pkg/fast.pyx -cython_impl-> pkg/fast.py"}},
      {"root file: no contains edge",
       {{"fast.py", ""}},
       {{"fast.pyx", ""}},
       1,
       {"fast.py -cython_impl-> fast.pyx", "fast.pyx -cython_impl-> fast.py"}},
      {"directory without a node", {}, {{"ext/lib.pyx", "cimport numpy\n"}}, 1, {}},
      {"cimport: module file before package",
       {{"numpy.py", ""}, {"numpy/__init__.py", ""}},
       {{"a.pyx", "cimport numpy as np\n"}},
       1,
       {"a.pyx -imports-> numpy.py"}},
      {"indented from-cimport and from-import, package fallback, no de-duplication",
       {{"pkg/sub/__init__.py", ""}},
       {{"a.pyx", "def f():\n    from pkg.sub cimport util\r\nfrom pkg.sub import x\n"}},
       1,
       {"a.pyx -imports-> pkg/sub/__init__.py", "a.pyx -imports-> pkg/sub/__init__.py"}},
      {"lines that add nothing",
       {{"os.py", ""}, {"pkg/sub.py", ""}},
       {{"a.pyx", "import os\nfrom . cimport x\nfrom .pkg cimport y\nfrom\tpkg.sub cimport z\nFrom pkg.sub import a\n"
                  "cimport  pkg.sub\n"}},
       1,
       {"a.pyx -imports-> pkg/sub.py"}},
      {"Unicode word characters in a module name",
       {{"p\xC3\xA4" "ck/m\xC3\xB6" "d.py", ""}},
       {{"a.pyx", "from p\xC3\xA4" "ck.m\xC3\xB6" "d cimport x\n"}},
       1,
       {"a.pyx -imports-> p\xC3\xA4" "ck/m\xC3\xB6" "d.py"}},
      {"an import after the head",
       {{"late.py", ""}},
       {{"a.pyx", std::string(4996, '#') + "\nfrom late cimport x\n"}},
       1,
       {}},
  };
  testrepo::check_cases(extract_cython, cases);
}

TEST(CythonPass, SkipsKnownNodesAndStoresTheHead) {
  // The 6000-byte file is cut to 5000 bytes of code. pkg/slow.pyx already exists, so it is
  // skipped: one node is added, with three edges (contains plus two cython_impl).
  testrepo::Repo repo({{"pkg/fast.py", ""}}, {{"pkg/fast.pyx", std::string(6000, 'x')}, {"pkg/slow.pyx", "s"}});
  graph::add_node(repo.graph(), "pkg/slow.pyx", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_cython);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(edges.size(), 3u);
  auto& g = repo.graph();
  EXPECT_EQ(g.code_text(*g.find("pkg/fast.pyx"))->size(), 5000u);
  EXPECT_FALSE(g.code_text(*g.find("pkg/slow.pyx")));
}

TEST(CythonPass, PartnerTieGoesToTheFirstIdInByteOrder) {
  testrepo::Repo repo({{"pkg/fast.py", ""}}, {{"pkg/fast.pyx", ""}});
  // pkg/fast.c and pkg/fast.py share the key directory "pkg" and stem "fast". ".c" sorts before
  // ".py" by byte, so the .c file becomes the partner.
  graph::add_node(repo.graph(), "pkg/fast.c", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_cython);
  EXPECT_EQ(edges, (std::vector<std::string>{"pkg -contains-> pkg/fast.pyx", "pkg/fast.c -cython_impl-> pkg/fast.pyx",
                                             "pkg/fast.pyx -cython_impl-> pkg/fast.c"}));
}

}  // namespace
}  // namespace multilang
