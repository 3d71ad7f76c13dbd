#include "wm/wm_glob.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include "support/text.hpp"

namespace {

std::string utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

std::string u_plus(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

const std::string kKelvin = "\xE2\x84\xAA";         // U+212A KELVIN SIGN, a "k"
const std::string kLongS = "\xC5\xBF";               // U+017F LATIN SMALL LETTER LONG S, an "s"
const std::string kDottedI = "\xC4\xB0";             // U+0130, not an "i" in simple folding
const std::string kDotlessI = "\xC4\xB1";            // U+0131, likewise
const std::string kCapitalSigma = "\xCE\xA3";        // U+03A3
const std::string kSmallSigma = "\xCF\x83";          // U+03C3
const std::string kFinalSigma = "\xCF\x82";          // U+03C2
const std::string kSharpS = "\xC3\x9F";              // U+00DF
const std::string kCapitalSharpS = "\xE1\xBA\x9E";  // U+1E9E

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
      // Classes and ranges match every case partner of their members.
      {"[" + kLongS + "].json", "S.json", true, true},
      {"[" + kLongS + "].json", "s.json", true, true},
      {"[" + kLongS + "].json", kLongS + ".json", true, true},
      {"[s].json", kLongS + ".json", true, true},
      {"[" + kFinalSigma + "].json", kCapitalSigma + ".json", true, true},
      {"[" + kFinalSigma + "].json", kSmallSigma + ".json", true, true},
      {"[" + kCapitalSigma + "]", kFinalSigma, true, true},
      {"[K]*", kKelvin + "elvin.json", true, true},
      {"[A-Z].json", kKelvin + ".json", true, true},
      {"[A-Z].json", kLongS + ".json", true, true},
      {"[\xCE\x91-\xCE\xA9]", kFinalSigma, true, true},  // Greek capitals from alpha to omega
      {"[!" + kLongS + "]", "S", false, true},
      {"[^a-z].json", kKelvin + ".json", false, true},
      {kSharpS, kCapitalSharpS, true, true},
      {kSharpS, "ss", false, true},  // one character for one
      // The dotted and the dotless i are no case variants of "i" and "I".
      {"i.json", "I.json", true, true},
      {"i.json", kDottedI + ".json", false, true},
      {"i.json", kDotlessI + ".json", false, true},
      {"[a-z].json", kDotlessI + ".json", false, true},
      {"*" + kDottedI + "*", "api.json", false, true},
      {"*" + kDottedI + "*", "I.json", false, true},
      {"*" + kDottedI + "*", kDottedI + ".json", true, true},
      {"*" + kDotlessI + "*", "I.json", false, true},
      // Case-sensitive globs compare characters as they are.
      {"[" + kLongS + "].json", "S.json", false},
      {"[A-Z].json", kKelvin + ".json", false},
      {"[!a-z]", kLongS, true},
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

// The classes of Unicode simple case folding (statuses C and S), by code
// point, from the table that perl's Unicode::UCD gives, an oracle apart
// from the matcher's own case data (tests/data/simple_case_folding.txt,
// written by scripts/gen-simple-case-folding.pl from Unicode 14.0). The
// matcher's data come from utf8proc, of Unicode 15.0, whose case classes
// differ from 14.0's only by three simple foldings it added: U+1FD3 to U+0390
// and U+1FE3 to U+03B0 (Greek letters with dialytika and tonos or oxia) and
// U+FB05 to U+FB06 (the "st" ligatures), which 14.0 folded only fully. They
// are added here; any other difference of versions fails the tests below.
std::map<char32_t, std::vector<char32_t>> simple_folding_classes() {
  std::vector<std::pair<char32_t, char32_t>> folds = {{0x1FD3, 0x0390}, {0x1FE3, 0x03B0}, {0xFB05, 0xFB06}};
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/data/simple_case_folding.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code;
    std::string status;
    std::string fold;
    fields >> code >> status >> fold;
    folds.emplace_back(std::stoul(code, nullptr, 16), std::stoul(fold, nullptr, 16));
  }
  std::map<char32_t, std::vector<char32_t>> by_fold;  // each character folds to one of its class
  for (const auto& [code, fold] : folds) {
    auto& members = by_fold[fold];
    if (members.empty()) members.push_back(fold);
    members.push_back(code);
  }
  std::map<char32_t, std::vector<char32_t>> classes;
  for (auto& [fold, members] : by_fold) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    for (const char32_t c : members) classes[c] = members;
  }
  return classes;
}

TEST(WmGlob, CasePartnersAreTheClassesOfSimpleCaseFolding) {
  ASSERT_STREQ(utf8proc_unicode_version(), "15.0.0") << "the case data moved to another Unicode version: "
                                                        "reconcile its foldings with the table's here";
  const auto classes = simple_folding_classes();
  ASSERT_GT(classes.size(), 2800u) << "tests/data/simple_case_folding.txt not read";
  size_t wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto it = classes.find(c);
    const std::vector<char32_t> want = it == classes.end() ? std::vector<char32_t>{} : it->second;
    const std::span<const char32_t> got = wm_glob::case_partners(c);
    if (std::equal(got.begin(), got.end(), want.begin(), want.end())) continue;
    if (++wrong <= 20) {
      ADD_FAILURE() << u_plus(c) << ": " << got.size() << " partners, want " << want.size();
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Every character of the table against each of its partners and its
// neighbours, as a literal, a class, a range and a negated class.
TEST(WmGlob, CaseInsensitiveGlobsMatchEveryCasePartner) {
  const auto classes = simple_folding_classes();
  ASSERT_GT(classes.size(), 2800u) << "tests/data/simple_case_folding.txt not read";
  for (const auto& [c, members] : classes) {
    std::vector<char32_t> others = members;
    for (const char32_t n : {c - 1, c + 1}) {
      if (std::find(members.begin(), members.end(), n) == members.end()) others.push_back(n);
    }
    const std::string ch = utf8(c);
    for (const bool case_insensitive : {true, false}) {
      auto literal = wm_glob::Glob::compile("\\" + ch, case_insensitive);
      auto cls = wm_glob::Glob::compile("[" + ch + "]", case_insensitive);
      auto range = wm_glob::Glob::compile("[" + ch + "-" + ch + "]", case_insensitive);
      auto negated = wm_glob::Glob::compile("[!" + ch + "]", case_insensitive);
      ASSERT_TRUE(literal.ok() && cls.ok() && range.ok() && negated.ok()) << u_plus(c);
      for (const char32_t o : others) {
        const bool partner = std::find(members.begin(), members.end(), o) != members.end();
        const bool want = case_insensitive ? partner : o == c;
        const std::string text = utf8(o);
        const auto where = [&] {
          return u_plus(c) + " against " + u_plus(o) + (case_insensitive ? " ignoring case" : "");
        };
        EXPECT_EQ(literal->matches(text), want) << where();
        EXPECT_EQ(cls->matches(text), want) << where();
        EXPECT_EQ(range->matches(text), want) << where();
        EXPECT_EQ(negated->matches(text), !want) << where();
      }
    }
  }
}

}  // namespace
