/*
 * Tests extract_go. Table cases check how import paths resolve to files below a matching trailing
 * run of directory names. Direct tests then cover contains edges with an existing node, the cut
 * node text, and an import block that never closes.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(GoPass, ImportPathsResolveByDirectorySuffix) {
  // In the whole-path case, both svc/api/rest and rest match; after sorting, a/rest/a.go comes
  // before x/svc/api/rest/z.go. In the three-path case, a/util takes p/util/u.go, b/util skips it
  // as taken and takes q/util/u.go, and c/util is left with nothing. Paths without a slash and
  // backquoted paths are skipped, and root files are never targets. The head holds only "impo" of
  // an import that starts at byte 7996.
  const std::vector<PassCase> cases = {
      {"standard library", {}, {{"cmd/tool/main.go", "package main\nimport \"fmt\"\n"}}, 1, {}},
      {"a package of two files: the first id",
       {},
       {{"cmd/tool/main.go", "import \"app/internal/store\"\n"},
        {"internal/store/b.go", ""},
        {"internal/store/a.go", ""}},
       3,
       {"cmd/tool/main.go -imports-> internal/store/a.go"}},
      {"the last component matches anywhere",
       {},
       {{"main.go", "import \"app/util\"\n"}, {"pkg/util/x.go", ""}, {"lib/util/y.go", ""}},
       3,
       {"main.go -imports-> lib/util/y.go"}},
      {"the whole path as a trailing run",
       {},
       {{"main.go", "import \"svc/api/rest\"\n"}, {"a/rest/a.go", ""}, {"x/svc/api/rest/z.go", ""}},
       3,
       {"main.go -imports-> a/rest/a.go"}},
      {"block with alias, blank and dot names and a comment",
       {},
       {{"main.go",
         "import (\n\tf \"fmt\"\n\t_ \"app/db\"\n\t// a comment\n\t. \"app/x/\" // \"app/util\"\n)\n"},
        {"db/conn.go", ""}, {"lib/util/u.go", ""}},
       3,
       {"main.go -imports-> db/conn.go", "main.go -imports-> lib/util/u.go"}},
      {"own package: never the file itself",
       {},
       {{"store/a.go", "import \"app/store\"\n"}, {"store/b.go", ""}},
       2,
       {"store/a.go -imports-> store/b.go"}},
      {"two paths to the same candidates",
       {},
       {{"main.go", "import (\n\"a/util\"\n\"b/util\"\n\"c/util\"\n)\n"}, {"p/util/u.go", ""}, {"q/util/u.go", ""}},
       3,
       {"main.go -imports-> p/util/u.go", "main.go -imports-> q/util/u.go"}},
      {"backquoted path", {}, {{"main.go", "import `app/db`\n"}, {"db/c.go", ""}}, 2, {}},
      {"a parenthesis inside the block ends it",
       {},
       {{"main.go", "import (\n\"app/db\" // see (x)\n\"app/util\"\n)\n"}, {"db/c.go", ""}, {"util/u.go", ""}},
       3,
       {"main.go -imports-> db/c.go"}},
      {"an import inside a comment counts",
       {},
       {{"main.go", "// import \"app/db\"\n/* import\n\"app/util\" */\n"}, {"db/c.go", ""}, {"util/u.go", ""}},
       3,
       {"main.go -imports-> db/c.go", "main.go -imports-> util/u.go"}},
      {"an import after the head",
       {},
       {{"main.go", std::string(7995, '/') + "\nimport \"app/db\"\n"}, {"db/c.go", ""}},
       2,
       {}},
      {"a root file is never a target, an empty one adds nothing",
       {},
       {{"a/x.go", "import \"q/a\"\nimport \"q/b\"\n"}, {"b.go", ""}, {"a/y.go", ""}, {"empty/e.go", ""}},
       4,
       {"a/x.go -imports-> a/y.go"}},
      {"no Go files", {{"a.py", ""}}, {{"go.mod", "module app\n"}}, 0, {}},
  };
  testrepo::check_cases(extract_go, cases);
}

// svc/a.go is already a node, so only svc/b.go is added, and only b.go gets a contains edge from
// svc. a.go's head is still read, and app/svc picks b.go, the other file under svc. b.go's 9000
// bytes are stored cut to 5000.
TEST(GoPass, ContainsEdgesAndExistingNodes) {
  testrepo::Repo repo({{"svc/x.py", ""}}, {{"svc/a.go", "import \"app/svc\"\n"}, {"svc/b.go", std::string(9000, 'b')}});
  graph::add_node(repo.graph(), "svc/a.go", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_go);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(edges, (std::vector<std::string>{"svc -contains-> svc/b.go", "svc/a.go -imports-> svc/b.go"}));
  EXPECT_EQ(repo.graph().code_text(*repo.graph().find("svc/b.go"))->size(), 5000u);
}

// An unclosed import block: the search ends there, in time, and the
// declarations before it are kept.
TEST(GoPass, UnclosedBlockEndsTheSearch) {
  // The file is shorter than the scan limit, so the whole unclosed block is in the head. app/util
  // inside the block yields no edge, while app/db before it does.
  testrepo::Repo repo({}, {{"main.go", "import \"app/db\"\nimport (" + std::string(7900, ' ') + "\n\"app/util\""},
                           {"db/c.go", ""},
                           {"util/u.go", ""}});
  const auto [count, edges] = repo.run(extract_go);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(edges, (std::vector<std::string>{"main.go -imports-> db/c.go"}));
}

}  // namespace
}  // namespace multilang
