#include "support/home.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::ScopedEnv;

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

}  // namespace
