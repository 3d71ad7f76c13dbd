/*
 * Tests of the configuration pass, run through extract_config. Each case checks which root-level
 * or one-level-deep files become nodes, and which shallow __init__.py files they get configures
 * edges to.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(ConfigPass, ShallowFilesConfigureShallowPackages) {
  // In the first case, a/b/c/__init__.py has a directory with two slashes and gets no edge. In the
  // second, x/my__init__.py counts because only the ending is checked. Files two directories deep,
  // such as deploy/docker/Dockerfile, are read but skipped. No contains edge appears because the
  // pass uses add_file_node.
  const std::vector<PassCase> cases = {
      {"package depth and order",
       {{"pkg/__init__.py", ""}, {"app/core/__init__.py", ""}, {"a/b/c/__init__.py", ""}, {"app/x.py", ""}},
       {{"Dockerfile", "FROM python\n"}},
       1,
       {"Dockerfile -configures-> app/core/__init__.py", "Dockerfile -configures-> pkg/__init__.py"}},
      {"a root package, an id that only ends with __init__.py",
       {{"__init__.py", ""}, {"x/my__init__.py", ""}},
       {{"setup.cfg", ""}},
       1,
       {"setup.cfg -configures-> __init__.py", "setup.cfg -configures-> x/my__init__.py"}},
      {"depth of configuration files, no contains edge",
       {{"docker/__init__.py", ""}},
       {{"deploy/docker/Dockerfile", ""}, {"docker/Dockerfile.dev", ""}, {"docker/api.Dockerfile", ""},
        {"config/env/dev.yaml", ""}},
       2,
       {"docker/Dockerfile.dev -configures-> docker/__init__.py",
        "docker/api.Dockerfile -configures-> docker/__init__.py"}},
      {"names and extensions",
       {{"p/__init__.py", ""}},
       {{"DOCKERFILE", ""}, {"prod.DockerFile", ""}, {"MAKEFILE", ""}, {"GNUmakefile", ""}, {"Makefile.am", ""},
        {"build.mk", ""}, {"Dockerfile.", ""}, {"x.Dockerfile.bak", ""}, {"makefile", ""}},
       6,
       {"build.mk -configures-> p/__init__.py", "DOCKERFILE -configures-> p/__init__.py",
        "prod.DockerFile -configures-> p/__init__.py", "GNUmakefile -configures-> p/__init__.py",
        "Makefile.am -configures-> p/__init__.py", "makefile -configures-> p/__init__.py"}},
      {"a file listed twice is added once",
       {{"p/__init__.py", ""}},
       {{"Makefile.mk", ""}},
       1,
       {"Makefile.mk -configures-> p/__init__.py"}},
      {"without packages",
       {},
       {{"setup.cfg", ""}, {"tox.ini", ""}, {"pyproject.toml", ""}, {"config/settings.yaml", ""}, {".yml", ""}},
       5,
       {}},
      {"excluded directories", {}, {{"build/Makefile", ""}, {"node_modules/x.toml", ""}, {".github/ci.yml", ""}}, 0,
       {}},
  };
  testrepo::check_cases(extract_config, cases);
}

TEST(ConfigPass, CodeIsTheFirstThousandBytesAndKnownNodesAreSkipped) {
  // a.toml has 999 bytes and then a two-byte character. Cutting it at 1000 bytes would split that
  // character, so its code keeps 999 bytes.
  testrepo::Repo repo({}, {{"a.toml", std::string(999, 'a') + "\xC3\xA9" + std::string(4000, 'b')},
                           {"b.ini", std::string(5000, 'b')},
                           {"c.cfg", ""}});
  // A node that already exists is skipped, so only two files are counted.
  graph::add_node(repo.graph(), "c.cfg", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_config);
  EXPECT_EQ(count, 2u);
  auto& g = repo.graph();
  EXPECT_EQ(*g.code_text(*g.find("a.toml")), std::string(999, 'a'));
  EXPECT_EQ(*g.code_text(*g.find("b.ini")), std::string(1000, 'b'));
  // The 23 characters compared cover everything up to the opening quote of the code value.
  EXPECT_EQ(json::dump(g.attrs(*g.find("b.ini"))).substr(0, 23), R"({"type":"file","code":")");
}

}  // namespace
}  // namespace multilang
