/*
 * Checks the tokenizer on whole inputs. tokens_of flattens each token list into one string of
 * words, so a case is a single comparison. One test covers layout, operators, numbers, strings and
 * f-string parts that must tokenize cleanly; the other checks the first error's message and byte
 * offset, and that Error closes the list.
 */
#include "python/python_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using python_tokenizer::Tok;

// The tokens of text as "type:text" words (layout tokens by their type alone).
std::string tokens_of(const std::string& text, std::string* error = nullptr) {
  std::vector<python_tokenizer::Token> out;
  python_tokenizer::TokenError err;
  bool ok = python_tokenizer::tokenize(text, 0, out, err);
  // The error reads "message @offset", and is empty on success, so one comparison covers both the
  // message and the position.
  if (error) *error = ok ? "" : err.message + " @" + std::to_string(err.offset);
  std::string words;
  for (const auto& t : out) {
    if (!words.empty()) words += ' ';
    switch (t.type) {
      case Tok::Newline: words += "NL"; break;
      case Tok::Indent: words += "IN"; break;
      case Tok::Dedent: words += "DE"; break;
      case Tok::EndMarker: words += "END"; break;
      case Tok::Error: words += "ERR"; break;
      // Other tokens print as their own bytes, so a fullwidth name or a line break inside a
      // triple-quoted string shows exactly as written.
      default: words += text.substr(t.start, t.end - t.start);
    }
  }
  return words;
}

TEST(PythonTokenizerTest, SplitsLayoutOperatorsAndLiterals) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {"if x:\n    y\n\n  # c\nz\n", "if x : NL IN y NL DE z NL END"},
      {"def f(a,\n      b): pass", "def f ( a , b ) : pass NL END"},
      {"a = 1 \\\n  + 2\n", "a = 1 + 2 NL END"},
      {"x **= y // z -> ... <> !=", "x **= y // z -> ... <> != NL END"},
      {"1if 0x1f 1_0.5e-3j .5 1.", "1 if 0x1f 1_0.5e-3j .5 1. NL END"},
      {"rb'\\'' u\"x\" '''a\nb'''", "rb'\\'' u\"x\" '''a\nb''' NL END"},
      {"f'a{{b{x!r:>{w}}}}c'", "f' a{ b { x ! r : > { w } } } c ' NL END"},
      {"f'{x:\n}'", "f' { x : } ' NL END"},
      {"ｆ = 1", "ｆ = 1 NL END"},
      {"a\r\nb\r\n", "a NL b NL END"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(tokens_of(c.text, &error), c.tokens) << c.text;
    EXPECT_EQ(error, "") << c.text;
  }
}

TEST(PythonTokenizerTest, ReportsTheFirstErrorAsTheLastToken) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets are byte positions. In the first case, "if x:\n" (6 bytes) plus "        a\n" (10
  // bytes) puts the dedented b at 20. "x = 1_" reports 6, the end of the text after the trailing
  // underscore.
  const Case cases[] = {
      {"if x:\n        a\n    b\n", "unindent does not match any outer indentation level @20"},
      {"x = 0777", "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers @4"},
      {"x = 1_", "invalid decimal literal @6"},
      {"x = 'abc\n", "unterminated string literal @4"},
      {"x = (1,\n", "'(' was never closed @4"},
      {"f'a}'", "f-string: single '}' is not allowed @3"},
      {"x = a \xE2\x82\xAC", "invalid character '\xE2\x82\xAC' (U+20AC) @6"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::string tokens = tokens_of(c.text, &error);
    EXPECT_EQ(error, c.error) << c.text;
    // Checking the last three characters works because tokens_of writes Error as "ERR", and
    // tokenize ends the list with it on failure.
    EXPECT_EQ(tokens.substr(tokens.size() - 3), "ERR") << c.text;
  }
}

}  // namespace
