/*
 * Tests the build command's pure helpers. It covers argument parsing with repeated options and
 * flag-like values, the repository name derived from assorted paths, and which --python-parser
 * names are accepted or rejected.
 */
#include "cli/build_command.hpp"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(BuildArgs, OptionsAndValues) {
  // --out-dir appears twice, so the later "second" wins, and "--weird" is consumed as the value of
  // --repo-path rather than read as an option.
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
  // A value option at the end of the list fails with its generic "needs a value" message.
  const auto error = parse_build_args({"--repo-path", "r", "--out-dir", "o", "--out-dir"});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().chain(), "--out-dir needs a value");
}

TEST(BuildArgs, RepositoryNames) {
  // Each pair is an input path and the expected name; paths with no usable part, such as "/", ".",
  // "..", "" and "a/..", give "repo".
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
  // The case-sensitive match rejects "Ruff", and the message quotes the given name.
  const auto bad = tree_sitter_only_for(std::string("Ruff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "--python-parser must be 'ruff' or 'tree_sitter', got 'Ruff'");
}

}  // namespace
}  // namespace cli
