#include "support/home.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;

TEST(Home, QuorvelHomeByTheFirstRuleThatApplies) {
  struct Case {
    testenv::EnvChanges env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"QUORVEL_HOME", "/qh"}, {"HOME", "/h"}}, "/qh"},
      {{{"QUORVEL_HOME", ""}, {"HOME", "/h"}}, "/h/.quorvel"},
      {{{"QUORVEL_HOME", std::nullopt}, {"HOME", ""}, {"USERPROFILE", "/up"}}, "/up/.quorvel"},
      {{{"QUORVEL_HOME", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", ""}}, ".quorvel"},
  };
  for (const auto& c : cases) {
    ScopedEnv base({{"USERPROFILE", std::nullopt}});
    ScopedEnv env(c.env);
    EXPECT_EQ(home::quorvel_home(), c.expected);
  }
}

// Where each agent reads the user's settings: its variable, else the home
// directory; a relative variable or no home at all is an error that says so.
TEST(Home, AgentDirectoriesFollowTheirVariables) {
  TempDir tmp;
  fs::create_directories(tmp / "real/codex");
  fs::create_symlink(tmp / "real", tmp / "link");
  const std::string t = tmp.path().string();
  struct Case {
    testenv::EnvChanges env;
    std::string claude_dir;    // "!" + message for an error
    std::string claude_state;
    std::string codex;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, "/h/.claude", "/h/.claude.json", "/h/.codex"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", ""}}, "/h/.claude", "/h/.claude.json", "/h/.codex"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_HOME", "/x/codex"}}, "/c", "/c/.claude.json",
       "/x/codex"},
      {{{"HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", "/c/"}, {"CODEX_HOME", "/x"}}, "/c/", "/c/.claude.json", "/x"},
      // Codex resolves its home's links: so do the paths its trust names.
      {{{"HOME", "/h"}, {"CODEX_HOME", t + "/link/codex/../codex"}}, "/h/.claude", "/h/.claude.json",
       t + "/real/codex"},
      {{{"HOME", std::nullopt}}, "!neither $HOME nor $USERPROFILE is set",
       "!neither $HOME nor $USERPROFILE is set", "!neither $HOME nor $USERPROFILE is set"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "conf"}, {"CODEX_HOME", "./cx"}},
       "!CLAUDE_CONFIG_DIR=conf is not an absolute path", "!CLAUDE_CONFIG_DIR=conf is not an absolute path",
       "!CODEX_HOME=./cx is not an absolute path"},
  };
  const auto shown = [](const support::Result<fs::path>& r) { return r ? r->string() : "!" + r.error().chain(); };
  for (const auto& c : cases) {
    ScopedEnv base({{"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}});
    ScopedEnv env(c.env);
    EXPECT_EQ(shown(home::claude_config_dir()), c.claude_dir);
    EXPECT_EQ(shown(home::claude_state_file()), c.claude_state);
    EXPECT_EQ(shown(home::codex_home()), c.codex);
  }
}

}  // namespace
