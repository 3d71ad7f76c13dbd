#include "wm/wm_glob.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WmGlob, MatchesWholeTexts) {
  struct Case {
    std::string glob;
    std::string text;
    bool matches;
    bool case_insensitive = false;
  };
  const Case cases[] = {
      {"*.json", "api.json", true},
      {"*.json", "team/api.json", true},  // "*" also crosses "/"
      {"*", "line\nbreak", true},
      {"ord*", "orders.json", true},
      {"ord", "orders.json", false},  // the whole text
      {"?pi.json", "api.json", true},
      {"?.json", "\xE6\xB3\xA8.json", true},  // one character, not one byte
      {"??.json", "\xE6\xB3\xA8.json", false},
      {"a?c", "a/c", true},
      {"[ab]pi.json", "api.json", true},
      {"[!a]pi.json", "api.json", false},
      {"[^a]pi.json", "bpi.json", true},
      {"[a-c]pi.json", "bpi.json", true},
      {"[a-c]pi.json", "dpi.json", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[\xE3\x81\x82-\xE3\x82\x93]", "\xE3\x81\x8B", true},  // a range of kana
      {"{api,orders}.json", "orders.json", true},
      {"{api,orders}.json", "x.json", false},
      {"{a,b{c,d}}", "bd", true},
      {"a,b", "a,b", true},  // a comma outside braces is literal
      {"\\*.json", "*.json", true},
      {"\\*.json", "a.json", false},
      {"a.b", "axb", false},
      {"(x)|y+$^", "(x)|y+$^", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"", "", true},
      {"", "a", false},
      {"ORD*", "orders.json", false},
      {"ORD*", "orders.json", true, true},
      {"*\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true, true},
      {"[A-C]pi", "bpi", true, true},
      {"[!a]pi", "Api", false, true},
      {"\xE2\x84\xAA*", "kelvin", true, true},  // the Kelvin sign folds to "k"
      {"{a,}b", "b", true},                          // an empty alternative
      {"{a,{b,{c,d}}}x", "dx", true},
      {"{a,{b,{c,d}}}x", "ex", false},
      {"a**b", "a/x/b", true},
      {"*a*a*a*a*a*a*-", "svc-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // Found only after trying the ways through the later a's first: a
      // backtracking matcher gives up on it.
      {"*a*a*a*a*a*a*-b*-c", std::string(30, 'a') + "-b" + std::string(40, 'a') + "-c", true},
  };
  for (const auto& c : cases) {
    auto glob = wm_glob::Glob::compile(c.glob, c.case_insensitive);
    ASSERT_TRUE(glob.ok()) << c.glob << ": " << glob.error().chain();
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.glob << " on " << c.text;
  }
}

TEST(WmGlob, ReportsBadGlobs) {
  struct Case {
    std::string glob;
    std::string reason;
  };
  const Case cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[!]", "unclosed character class; missing ']'"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"abc\\", "dangling '\\'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
  };
  for (const auto& c : cases) {
    auto glob = wm_glob::Glob::compile(c.glob);
    ASSERT_FALSE(glob.ok()) << c.glob;
    EXPECT_EQ(glob.error().message(), "error parsing glob '" + c.glob + "': " + c.reason);
  }
}

TEST(WmGlob, SetMatchesAnyOfItsGlobs) {
  auto set = wm_glob::Glob::compile_any({"ord*", "x.json", "{a,b}.md"});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->matches("orders.json"));
  EXPECT_TRUE(set->matches("x.json"));
  EXPECT_TRUE(set->matches("b.md"));
  EXPECT_FALSE(set->matches("api.json"));
  EXPECT_FALSE(wm_glob::Glob::compile_any({"ok", "[bad"}).ok());
}

TEST(WmGlob, GivesUpAtItsDeadline) {
  auto glob = wm_glob::Glob::compile(std::string(2000, '*') + "{" + std::string(500, ',') + "*}x");
  ASSERT_TRUE(glob.ok());
  const std::string text(100000, 'y');
  const auto past = std::chrono::steady_clock::now();
  EXPECT_EQ(glob->matches_until(text, past), wm_glob::Match::out_of_time);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(glob->matches_until("ax", far), wm_glob::Match::yes);
}

TEST(WmGlob, DeepGroupsAndLongGlobsNeedNoDeepStack) {
  const size_t depth = 200000;
  auto glob = wm_glob::Glob::compile(std::string(depth, '{') + "a" + std::string(depth, '}'));
  ASSERT_TRUE(glob.ok());
  EXPECT_TRUE(glob->matches("a"));
  EXPECT_FALSE(glob->matches("b"));
}

}  // namespace
