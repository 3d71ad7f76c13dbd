#include "cli/build_command.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace cli {
namespace {

TEST(BuildArgs, OptionsAndValues) {
  auto a = parse_build_args({"--out-dir", "first", "--repo-path", "--weird", "--out-dir", "second", "--rebuild",
                             "--verbose", "--no-cluster", "--quiet", "--repo-name", "n", "--python-parser", "ts"});
  ASSERT_TRUE(a.ok()) << a.error().chain();
  EXPECT_EQ(a->repo_path, "--weird");
  EXPECT_EQ(a->out_dir, "second");
  EXPECT_EQ(a->repo_name, std::optional<std::string>("n"));
  EXPECT_TRUE(a->force && a->verbose && a->no_cluster);
  EXPECT_EQ(a->python_parser, std::optional<std::string>("ts"));
  auto forced = parse_build_args({"--force", "--repo-path", "r", "--out-dir", "o"});
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->force);
  EXPECT_FALSE(forced->verbose || forced->no_cluster);
  const auto error = parse_build_args({"--repo-path", "r", "--out-dir", "o", "--out-dir"});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().chain(), "--out-dir needs a value");
}

TEST(BuildArgs, RepositoryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/proj/", "proj"}, {"/work/proj", "proj"}, {"proj/./", "proj"}, {"./proj", "proj"},
      {"a//b", "b"},           {"/", "repo"},          {".", "repo"},       {"..", "repo"},
      {"a/..", "repo"},        {"", "repo"},           {"./", "repo"},      {"/x/../y", "y"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(repo_name_of(path), want) << path;
}

TEST(BuildArgs, PythonParserNames) {
  for (const char* ts : {"ts", "tree_sitter", "tree-sitter"}) EXPECT_TRUE(*tree_sitter_only_for(std::string(ts)));
  for (const char* py : {"ruff", "native", "pyparse"}) EXPECT_FALSE(*tree_sitter_only_for(std::string(py)));
  EXPECT_FALSE(*tree_sitter_only_for(std::nullopt));
  const auto bad = tree_sitter_only_for(std::string("Ruff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "--python-parser must be 'ruff' or 'tree_sitter', got 'Ruff'");
}

TEST(BuildMeta, PrettyRecordWithZeroPaddedUtcTime) {
  BuildMeta meta{"proj", "./proj/", std::nullopt, "incremental-mtime", 0, 0};
  EXPECT_EQ(serialize_build_meta(meta),
            "{\n  \"cli_version\": \"0.20.0\",\n  \"repo_name\": \"proj\",\n  \"repo_root\": \"./proj/\",\n"
            "  \"git_head\": null,\n  \"engine\": \"cpp\",\n  \"incremental\": true,\n"
            "  \"mode\": \"incremental-mtime\",\n  \"n_changed\": 0,\n  \"built_at\": \"1970-01-01T00:00:00Z\"\n}");
  meta.mode = "full";
  meta.n_changed = -1;
  meta.git_head = "abc";
  const std::string full = serialize_build_meta(meta);
  EXPECT_NE(full.find("\"incremental\": false"), std::string::npos);
  EXPECT_NE(full.find("\"n_changed\": -1"), std::string::npos);
  EXPECT_NE(full.find("\"git_head\": \"abc\""), std::string::npos);
}

TEST(BuildMeta, CommunitiesOfThePreviousIndex) {
  testenv::TempDir dir;
  const auto kg = dir / "kg.json";
  EXPECT_FALSE(read_previous_communities(kg).has_value());  // missing
  for (const char* bad : {"[]", "{\"a\":1} x", "{\"a\":", "{\"\xFF\":1}", ""}) {
    testenv::write_file(kg, bad);
    EXPECT_FALSE(read_previous_communities(kg).has_value()) << bad;
  }
  testenv::write_file(kg, " {} \n");
  ASSERT_TRUE(read_previous_communities(kg).has_value());
  EXPECT_TRUE(read_previous_communities(kg)->empty());

  testenv::write_file(kg, R"({"a.py":{"community":{"id":4294967298,"label":"L","cohesion":1}},)"
                          R"("b.py":{"community":{"id":-3,"label":7,"cohesion":null}},)"
                          R"("c.py":{"dependents":[]},"d.py":{"community":[1]},"e.py":5,)"
                          R"("f.py":{"community":{"id":2.0,"cohesion":0.25}}})");
  const auto m = read_previous_communities(kg);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].first, "a.py");
  EXPECT_EQ((*m)[0].second.id, 2u);  // low 32 bits
  EXPECT_EQ((*m)[0].second.label, "L");
  EXPECT_EQ((*m)[0].second.cohesion, 1.0);
  EXPECT_EQ((*m)[1].second.id, 0u);
  EXPECT_EQ((*m)[1].second.label, "");
  EXPECT_EQ((*m)[1].second.cohesion, 0.0);
  EXPECT_EQ((*m)[2].first, "f.py");
  EXPECT_EQ((*m)[2].second.id, 0u);
  EXPECT_EQ((*m)[2].second.cohesion, 0.25);
}

}  // namespace
}  // namespace cli
