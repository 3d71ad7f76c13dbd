/*
 * Checks that a non-empty QUORVEL_CLI_BIN overrides the program path and an empty one falls back
 * to the running executable.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "testenv/test_env.hpp"

namespace {

TEST(Cli, ResolveCliBin) {
  {
    testenv::ScopedEnv bin("QUORVEL_CLI_BIN", "/opt/q");
    EXPECT_EQ(cli::resolve_cli_bin(), "/opt/q");
  }
  testenv::ScopedEnv bin("QUORVEL_CLI_BIN", "");
  EXPECT_EQ(cli::resolve_cli_bin(), files::current_exe()->string());
}

}  // namespace
