/*
 * Checks has_git_component: only a whole path component spelled exactly .git or .github counts,
 * case-sensitively. Prefixes, suffixes, other capitalisations, empty and root paths do not.
 */
#include "index/incremental.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Incremental, HasGitComponent) {
  const std::pair<const char*, bool> cases[] = {
      {".git", true},          {"a/.git/config", true}, {".github/workflows/ci.yml", true},
      {"a/.github", true},     {"", false},             {"/", false},
      {".gitignore", false},   {"a/.GIT/x", false},     {"x.git/y", false},
      {"a/.github-x/y", false}, {"docs/git/x", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(incremental::has_git_component(path), want) << path;
}

}  // namespace
