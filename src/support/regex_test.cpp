#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

regex::Regex re(std::string_view p) {
  auto r = regex::Regex::compile(p);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().chain());
  return std::move(r).value();
}

TEST(Regex, ClassesAreUnicodeAware) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\w+$)", "na\xC3\xAFve_\xD9\xA3", true},      // letters, underscore, Arabic-Indic digit
      {R"(^\w+$)", "a-b", false},
      {R"(^\d+$)", "\xD9\xA3\xD9\xA4", true},           // Arabic-Indic digits
      {R"(^\d$)", "\xC2\xB2", false},                   // superscript two is not a decimal digit
      {R"(^\s$)", "\xC2\x85", true},                    // NEL is White_Space
      {R"(^\s$)", "\xE2\x80\x8B", false},               // zero width space is not
      {R"(^[\w.]+$)", "\xC3\xA9t\xC3\xA9.py", true},
      {R"(\bfoo\b)", "\xC3\xA9" "foo", false},          // é is a word character
      {R"(\bfoo\b)", "(foo)", true},
      {R"(^\S+$)", "ab\xC2\xA0", false},
      {R"(^\W$)", "-", true},
      {R"(^[\s\S]+$)", "a\n\xC2\x85" "b", true},        // any character, line breaks included
      {R"(^[^\S]+$)", " \xC2\x85\xE3\x80\x80", true},  // white space only
      {R"(^[^\S]$)", "\xE2\x80\x8B", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re(c.pattern).is_match(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  EXPECT_FALSE(re("abc$").is_match("abc\n"));
  EXPECT_TRUE(re("abc$").is_match("abc"));
  EXPECT_TRUE(re("(?m)abc$").is_match("abc\nx"));
  EXPECT_FALSE(re("(?m)abc$").is_match("abc\rx"));  // only "\n" breaks lines
  EXPECT_FALSE(re("a.c").is_match("a\nc"));
  EXPECT_TRUE(re("(?s)a.c").is_match("a\nc"));
}

TEST(Regex, MultiLineCaretMatchesAtTheStartOfEveryLine) {
  // Also after a final line break: the empty last line starts there.
  EXPECT_EQ(re("(?m)^").find_all("a\nb\n").size(), 3u);
  EXPECT_TRUE(re("(?m)^$").find("x\n").has_value());
  EXPECT_EQ(re("(?m)^$").find("x\n")->start, 2u);
  EXPECT_EQ(re("^").find_all("a\nb\n").size(), 1u);
}

TEST(Regex, LeftmostFirstWithCaptures) {
  auto c = re("(foo|foobar)(\\d)?").captures("xx foobar1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->str(0), "foo");
  EXPECT_FALSE(c->has(2));
  EXPECT_EQ(c->str(2), "");
}

TEST(Regex, IterationSkipsEmptyMatchAtPreviousEnd) {
  const auto spans = re("a*").find_all("baaa");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, 0u);
  EXPECT_EQ(spans[1].start, 1u);
  EXPECT_EQ(spans[1].end, 4u);

  const auto caps = re(R"((?m)^import (\w+))").captures_all("import os\nx = 1\nimport sys\n");
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].str(1), "os");
  EXPECT_EQ(caps[1].str(1), "sys");
}

TEST(Regex, PathologicalPatternIsNoMatch) {
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE(re("^(a+)+$").is_match(subject));
  EXPECT_TRUE(re("^(a+)+!$").is_match(subject));
}

TEST(Regex, InvalidPatternIsAnError) {
  EXPECT_FALSE(regex::Regex::compile("(").ok());
  EXPECT_FALSE(regex::Regex::compile("[^\\W]").ok());
}

TEST(Regex, EscapeMatchesLiterally) {
  const std::string lit = "a.b*(c)[d]{2}^$|+?\\";
  EXPECT_TRUE(re("^" + regex::escape(lit) + "$").is_match(lit));
}

// A plain-text pattern is found by a substring search: wherever the same
// pattern given to PCRE2 (wrapped in a group, which keeps it off that
// road) finds it, from every start.
TEST(Regex, PlainTextIsFoundWherePcreFindsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"lorem", "Lorem ipsum lorem\nlorem"},
      {"a", ""},
      {"ab", "aab\xFF" "ab"},
      {"x y", "x  y x y"},
      {"a\\.b", "a-b a.b"},
      {"a\\ b", "a b"},
      {"very long text beyond thirty-two bytes!", "a very long text beyond thirty-two bytes! and again very long text beyond thirty-two bytes!"},
      {"#", "a#b"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},  // not ASCII: PCRE2's road
  };
  for (const auto& [pattern, subject] : cases) {
    const regex::Regex plain = re(pattern);
    const regex::Regex grouped = re("(?:" + pattern + ")");
    for (size_t start = 0; start <= subject.size() + 1; ++start) {
      const auto where = [](const std::optional<regex::Span>& s) {
        return s ? std::to_string(s->start) + "-" + std::to_string(s->end) : std::string("none");
      };
      EXPECT_EQ(where(plain.find(subject, start)), where(grouped.find(subject, start))) << pattern << " from " << start;
      regex::Span a{}, b{};
      const auto outcome = plain.search(subject, start, &a);
      ASSERT_EQ(outcome, grouped.search(subject, start, &b)) << pattern << " from " << start;
      if (outcome == regex::Outcome::match) {
        EXPECT_EQ(where(a), where(b)) << pattern;
      }
    }
  }
  // Case folding is PCRE2's.
  const auto folded = regex::Regex::compile("lorem", regex::CompileOptions{.case_insensitive = true});
  ASSERT_TRUE(folded.ok());
  EXPECT_TRUE(folded.value().is_match("LOREM"));
}

TEST(Regex, InvalidUtf8SubjectDoesNotBreakMatching) {
  EXPECT_TRUE(re("b").is_match("a\xFF" "b"));
}

// Literals count for smart case; the rest of the syntax does not. Quoted
// text and class members are characters, however they look.
TEST(Regex, PatternTraits) {
  struct Case {
    std::string pattern;
    bool literal;
    bool upper;
    bool context;
  };
  const Case cases[] = {
      {"host", true, false, false},
      {"Host", true, true, false},
      {"\xC3\x89t\xC3\xA9", true, true, false},  // Été
      {"\\w+\\.json", true, false, false},       // the escaped dot
      {"\\w+\\d*\\s?\\b", false, false, false},
      {"\\p{Lu}\\PL\\x{41}", true, false, false},  // only the character by its code
      {"\\x41", true, false, false},
      {"\\n", true, false, false},
      {"\\QHost\\E", true, true, false},
      {"\\Q(?=\\E", true, false, false},
      {"[A-Z]", true, true, false},
      {"[[:upper:]]", false, false, false},
      {"[(?=x)]", true, false, false},
      {"(?i)x{2,3}", true, false, false},
      {"(?P<Name>x)\\k<Name>", true, false, false},
      {"(?:a|b)*", true, false, false},
      {"(?s)a.b", true, false, false},
      {"(?m)^a", true, false, true},
      {"(?i-m:a)", true, false, true},
      {"(?=a)", true, false, true},
      {"(?<!a)b", true, false, true},
      {"(?>a)", true, false, true},
      {"(*UCP)a", true, false, true},
      {"\\Aa", true, false, true},
      {"a\\z", true, false, true},
      {"a\\Kb", true, false, true},
      {"\\1", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    const auto traits = regex::pattern_traits(c.pattern);
    EXPECT_EQ(traits.has_literal, c.literal) << c.pattern;
    EXPECT_EQ(traits.has_upper_literal, c.upper) << c.pattern;
    EXPECT_EQ(traits.depends_on_context, c.context) << c.pattern;
  }
}

TEST(Regex, CompileOptions) {
  regex::CompileOptions caseless;
  caseless.case_insensitive = true;
  auto ci = regex::Regex::compile("stra\xC3\x9F" "e \xC3\x89t\xC3\xA9", caseless);
  ASSERT_TRUE(ci.ok());
  EXPECT_TRUE(ci->is_match("STRA\xC3\x9F" "E \xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(re("abc").is_match("ABC"));

  regex::CompileOptions lines;
  lines.multi_line = true;
  auto ml = regex::Regex::compile("^b$", lines);
  ASSERT_TRUE(ml.ok());
  EXPECT_TRUE(ml->is_match("a\nb\nc"));
  EXPECT_FALSE(re("^b$").is_match("a\nb\nc"));
}

TEST(Regex, SearchTellsTheMatchLimitFromAMiss) {
  regex::Span span;
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_EQ(re("^(a+)+$").search(subject, 0, &span), regex::Outcome::limit);
  EXPECT_EQ(re("b").search(subject, 0, &span), regex::Outcome::no_match);
  ASSERT_EQ(re("a!").search(subject, 3, &span), regex::Outcome::match);
  EXPECT_EQ(span.start, 39u);
  EXPECT_EQ(span.end, 41u);
}

// A pattern is interpreted at first and compiled to machine code once its
// searches have taken long enough: every search finds the same, before,
// across and after the switch, from any number of threads, limits included.
TEST(Regex, SearchesAgreeBeforeAndAfterCompilation) {
  const regex::Regex line = re(R"(^([^:]+?):(\d+):(.*)$)");
  const regex::Regex pathological = re("^(a+)+$");
  const std::string hostile = std::string(40, 'a') + "!";
  const auto check = [&](size_t round) {
    const std::string subject = "pkg/m\xC3\xB6" "d" + std::to_string(round) + ".py:" + std::to_string(round) + ":x:y";
    const auto c = line.captures(subject);
    ASSERT_TRUE(c.has_value()) << subject;
    EXPECT_EQ(c->str(1), "pkg/m\xC3\xB6" "d" + std::to_string(round) + ".py");
    EXPECT_EQ(c->str(2), std::to_string(round));
    EXPECT_EQ(c->str(3), "x:y");
    EXPECT_FALSE(line.is_match("no line number here"));
  };
  regex::Span span;
  // The first search, interpreted, runs to the limit: far past the time
  // that has the pattern compiled for the second.
  EXPECT_EQ(pathological.search(hostile, 0, &span), regex::Outcome::limit);
  EXPECT_EQ(pathological.search(hostile, 0, &span), regex::Outcome::limit);
  for (size_t round = 0; round < 100; ++round) check(round);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 200; ++round) check(1000 * (t + 1) + round);
    });
  }
  for (auto& t : threads) t.join();
  // One long subject is enough to have a fresh pattern compiled first.
  const std::string long_text = std::string(1 << 20, 'x') + "\nkey: 42\n";
  regex::CompileOptions lines;
  lines.multi_line = true;
  auto key = regex::Regex::compile(R"(^key: (\d+)$)", lines);
  ASSERT_TRUE(key.ok());
  const auto found = key->captures(long_text);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->str(1), "42");
}

}  // namespace
