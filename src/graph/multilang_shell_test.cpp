/*
 * Tests the shell pass with a table of scripts whose interpreter calls must resolve to the
 * expected Python files. A second test checks that a script already in the graph is skipped, and
 * that a node's code is cut shorter than the scanned head.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(ShellPass, PythonInvocationsResolve) {
  // Traces for the rows that follow. pkg/mod.py sorts before pkg/mod/__init__.py because '.' is
  // below '/', so the package, indexed later, wins. In "python -m tool.py" the flag group takes -m
  // first and the script alternative matches tool.py; the module form would have found tool/py.py.
  // "/usr/bin/python3" fails because '/' may not come before python, and "--version" fails because
  // a flag is one dash and letters. In the head row the call ends four bytes past the 5000-byte
  // head. d.SH and e.ksh are not collected, which leaves four scripts.
  const std::vector<PassCase> cases = {
      {"module form",
       {{"pkg/tool.py", ""}, {"scripts/x.py", ""}},
       {{"scripts/run.sh", "#!/bin/sh\npython3 -m pkg.tool --verbose\n"}},
       1,
       {"scripts -contains-> scripts/run.sh", "scripts/run.sh -shell_invokes-> pkg/tool.py"}},
      {"a package by module name, never its __main__",
       {{"pkg/__init__.py", ""}, {"app/__main__.py", ""}},
       {{"a.sh", "python -m pkg\npython -m app\n"}},
       1,
       {"a.sh -shell_invokes-> pkg/__init__.py"}},
      {"a package wins over a module of the same name",
       {{"pkg/mod.py", ""}, {"pkg/mod/__init__.py", ""}},
       {{"a.sh", "python -m pkg.mod\n"}},
       1,
       {"a.sh -shell_invokes-> pkg/mod/__init__.py"}},
      {"an unknown module", {{"x.py", ""}}, {{"a.sh", "python -u -m devtools.serve\n"}}, 1, {}},
      {"a script beside the shell file first",
       {{"ci/tools/gen.py", ""}, {"tools/gen.py", ""}},
       {{"ci/build.sh", "cd build && python tools/gen.py\n"}},
       1,
       {"ci -contains-> ci/build.sh", "ci/build.sh -shell_invokes-> ci/tools/gen.py"}},
      {"a script relative to the root",
       {{"tools/gen.py", ""}},
       {{"ci/build.sh", "cd build && python tools/gen.py\n"}},
       1,
       {"ci/build.sh -shell_invokes-> tools/gen.py"}},
      {"dot segments",
       {{"scripts/gen.py", ""}, {"tools/gen.py", ""}},
       {{"scripts/x.sh", "python ./gen.py\npython ../tools/gen.py\n"}},
       1,
       {"scripts -contains-> scripts/x.sh", "scripts/x.sh -shell_invokes-> scripts/gen.py",
        "scripts/x.sh -shell_invokes-> tools/gen.py"}},
      {"delimiters before python and after the path",
       {{"run.py", ""}, {"a.py", ""}, {"b.py", ""}},
       {{"x.sh", "(python run.py)\na; python a.py\npython b.py|tee out.log\n"}},
       1,
       {"x.sh -shell_invokes-> run.py", "x.sh -shell_invokes-> a.py", "x.sh -shell_invokes-> b.py"}},
      {"forms that do not match",
       {{"run.py", ""}, {"tool.py", ""}},
       {{"x.sh", "/usr/bin/python3 run.py\npython -W ignore run.py\npython -c 'import run'\npython3 --version\n"
                 "pythonx.py\npython $DIR/tool.py\npython\nrun.py\n"}},
       1,
       {}},
      {"env and versioned interpreters",
       {{"run.py", ""}, {"a.py", ""}},
       {{"x.sh", "env python3 run.py\npython3.11 -B -O a.py\n"}},
       1,
       {"x.sh -shell_invokes-> run.py", "x.sh -shell_invokes-> a.py"}},
      {"-m before a script path takes the script form",
       {{"tool.py", ""}, {"tool/py.py", ""}},
       {{"x.sh", "python -m tool.py\n"}},
       1,
       {"x.sh -shell_invokes-> tool.py"}},
      {"one edge per target",
       {{"pkg/tool.py", ""}},
       {{"x.sh", "python pkg/tool.py\npython -m pkg.tool\npython3 pkg/tool.py\n"}},
       1,
       {"x.sh -shell_invokes-> pkg/tool.py"}},
      {"an invocation after the head",
       {{"run.py", ""}},
       {{"x.sh", std::string(4990, '#') + "\npython run.py\n"}},
       1,
       {}},
      {"extensions", {}, {{".sh", ""}, {"a.bash", ""}, {"b.zsh", ""}, {"c.fish", ""}, {"d.SH", ""}, {"e.ksh", ""}}, 4,
       {}},
  };
  testrepo::check_cases(extract_shell, cases);
}

TEST(ShellPass, KnownScriptsAreSkippedAndCodeIsCut) {
  // b.sh carries 4000 extra bytes, so its text passes the 3000-byte node limit while its call
  // stays inside the 5000-byte scan.
  testrepo::Repo repo({{"run.py", ""}}, {{"a.sh", "python run.py\n"}, {"b.sh", "python run.py\n" + std::string(4000, 'x')}});
  graph::add_node(repo.graph(), "a.sh", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_shell);
  // Unlike the native pass, a script whose node already exists is skipped whole: it is neither
  // counted nor given edges.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(edges, (std::vector<std::string>{"b.sh -shell_invokes-> run.py"}));
  EXPECT_EQ(repo.graph().code_text(*repo.graph().find("b.sh"))->size(), 3000u);
}

}  // namespace
}  // namespace multilang
