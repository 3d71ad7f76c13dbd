#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(NativePass, IncludesAndPairs) {
  const std::vector<PassCase> cases = {
      {"relative include and header pair",
       {{"src/x.py", ""}},
       {{"src/a.c", "#include \"a.h\"\n"}, {"src/a.h", ""}},
       2,
       {"src -contains-> src/a.c", "src -contains-> src/a.h", "src/a.c -native_impl-> src/a.h",
        "src/a.c -imports-> src/a.h", "src/a.h -native_impl-> src/a.c"}},
      {"include climbing a directory",
       {},
       {{"src/a.c", "#include \"../include/util.h\"\n"}, {"include/util.h", ""}},
       2,
       {"src/a.c -imports-> include/util.h"}},
      {"fallback by the only file of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n"}, {"include/util.h", ""}},
       2,
       {"src/a.c -imports-> include/util.h"}},
      {"fallback with two files of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n"}, {"include/util.h", ""}, {"lib/util.h", ""}},
       3,
       {}},
      {"a repeated directive links the other file of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n#include \"util.h\"\n#include \"util.h\"\n"},
        {"src/util.h", ""},
        {"lib/util.h", ""}},
       3,
       {"src/a.c -imports-> src/util.h", "src/a.c -imports-> lib/util.h"}},
      {"a header including itself by name",
       {},
       {{"src/a.h", "#include \"a.h\"\n"}, {"lib/a.h", ""}},
       2,
       {"src/a.h -imports-> lib/a.h"}},
      {"directive forms",
       {},
       {{"a.c", "#include <b.h>\n#  include \"c.h\"\n\t # include\t\"d.h\"\nx #include \"e.h\"\n#include\n\"f.h\"\n"
                "#include 'g.h'\n"},
        {"b.h", ""}, {"c.h", ""}, {"d.h", ""}, {"e.h", ""}, {"f.h", ""}, {"g.h", ""}},
       7,
       {"a.c -imports-> c.h", "a.c -imports-> d.h", "a.c -imports-> f.h"}},
      {"an include after the head",
       {},
       {{"a.c", std::string(4990, '/') + "\n#include \"b.h\"\n"}, {"b.h", ""}},
       2,
       {}},
      {"two same-stem headers: the first in byte order",
       {},
       {{"src/a.c", ""}, {"src/a.hpp", ""}, {"src/a.h", ""}, {"src/a.hh", ""}},
       4,
       {"src/a.c -native_impl-> src/a.h", "src/a.h -native_impl-> src/a.c"}},
      {"two sources share a header",
       {},
       {{"src/a.c", ""}, {"src/a.cpp", ""}, {"src/a.h", ""}},
       3,
       {"src/a.c -native_impl-> src/a.h", "src/a.cpp -native_impl-> src/a.h", "src/a.h -native_impl-> src/a.c",
        "src/a.h -native_impl-> src/a.cpp"}},
      {"a source and a Python file at the root",
       {{"a.py", ""}, {"b.py", ""}},
       {{"a.c", ""}, {"b.h", ""}},
       2,
       {"a.py -native_impl-> a.c", "a.c -native_impl-> a.py"}},
      {"upper-case extensions are not collected", {}, {{"Main.C", ""}, {"x.H", ""}}, 0, {}},
      {"two paths of one id are one file of that name",
       {},
       {{"a.c", "#include \"x.h\"\n"}, {"src/x.h", ""}, {"src\\x.h", ""}},
       2,
       {"a.c -imports-> src/x.h"}},
  };
  testrepo::check_cases(extract_c_cpp, cases);
}

TEST(NativePass, ExistingNodesAreNotCountedButTakePart) {
  testrepo::Repo repo({}, {{"a.c", "#include \"a.h\"\n"}, {"a.h", ""}});
  graph::add_node(repo.graph(), "a.c", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_c_cpp);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(edges, (std::vector<std::string>{"a.c -native_impl-> a.h", "a.c -imports-> a.h", "a.h -native_impl-> a.c"}));
}

}  // namespace
}  // namespace multilang
