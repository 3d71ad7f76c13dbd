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
  auto set = wm_glob::GlobSet::compile({"ord*", "x.json"});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->matches("orders.json"));
  EXPECT_TRUE(set->matches("x.json"));
  EXPECT_FALSE(set->matches("api.json"));
  EXPECT_FALSE(wm_glob::GlobSet::compile({"ok", "[bad"}).ok());
}

}  // namespace
