/*
 * Checks purge_refusal against a table of directories, with HOME set to /home/u and USERPROFILE
 * unset for the test's scope, so every home-directory case is judged against that one known home.
 */
#include "cli/uninstall_command.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace {

TEST(Uninstall, PurgeRefusal) {
  testenv::ScopedEnv env(testenv::EnvChanges{{"HOME", "/home/u"}, {"USERPROFILE", std::nullopt}});
  struct Case {
    const char* dir;
    std::optional<std::string> refusal;
  };
  // Doubled and trailing slashes must give the same answer as the plain form: "//" counts as the
  // root and "/home/u/" as the home directory, while a sibling of home such as /home/user2 may be
  // purged.
  const Case cases[] = {
      {"", "an empty path"},
      {".", "a path relative to the current directory"},
      {".cache/quorvel-code", "a path relative to the current directory"},
      {"/", "the root directory"},
      {"//", "the root directory"},
      {"/home/u/..", "it holds the home directory"},
      {"/home", "it holds the home directory"},
      {"/home/u", "the home directory"},
      {"/home/u/", "the home directory"},
      {"/home/u/.cache/quorvel-code", std::nullopt},
      {"/home/user2", std::nullopt},
      {"/tmp/c", std::nullopt},
  };
  // Streaming c.dir into the failure message names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(cli::purge_refusal(c.dir), c.refusal) << c.dir;
}

}  // namespace
