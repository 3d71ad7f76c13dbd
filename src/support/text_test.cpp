/*
 * Table-driven gtest cases for the text helpers: UTF-8 validation against lossy decoding, escaping
 * of non-UTF-8 bytes, trimming and splitting on Unicode white space, plain and line splitting,
 * full lower case, and shell quoting. Each case pairs an input with its expected output and loops
 * over the pairs.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8ValidationAndLossyDecoding) {
  // A case counts as valid exactly when decoding leaves it unchanged, and that is what the
  // is_valid_utf8 checks compare against.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                           // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::is_valid_utf8(in), in == want) << in;
    EXPECT_EQ(text::decode_lossy(in), want) << in;
    // The same after and before plain text, at every offset of a word.
    for (size_t before = 1; before <= 9; ++before) {
      const std::string pad(before, 'x');
      // The trailing pads put plain ASCII after the case, so an invalid sequence sits inside a
      // longer run. The fast whole-string check and the sequence walk must agree there.
      const std::string wrapped = pad + in + pad + pad;
      EXPECT_EQ(text::is_valid_utf8(wrapped), in == want) << before << " " << in;
      EXPECT_EQ(text::decode_lossy(wrapped), pad + want + pad + pad) << before << " " << in;
    }
  }
}

// A name that is not UTF-8 shown as it is: each byte of a bad sequence as \xNN.
TEST(Text, EscapesTheBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.py", "plain.py"},
      {"caf\xC3\xA9.py", "caf\xC3\xA9.py"},
      {"caf\xE9.py", "caf\\xe9.py"},
      {"\xE2\x82", "\\xe2\\x82"},         // truncated: each byte
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},   // U+FFFD itself is UTF-8
      {"\xC0\xAF/x", "\\xc0\\xaf/x"},      // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::escape_invalid_utf8(in), want) << in;
    // The escapes are ASCII, so the escaped text must always be valid UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(text::escape_invalid_utf8(in)));
  }
}

TEST(Text, TrimsAndSplitsOnUnicodeWhiteSpace) {
  // U+00A0 and U+3000 are white space; U+200B (zero width space) is not.
  const std::string s = "\xC2\xA0 \t a b\xE3\x80\x80" "c\n\xE2\x80\x8B";
  // NBSP, space, tab and space are trimmed from the front. U+200B is not white space, so the
  // newline before it stays inside the text.
  EXPECT_EQ(text::trim(s), "a b\xE3\x80\x80" "c\n\xE2\x80\x8B");
  EXPECT_EQ(text::trim_end("x \xE2\x80\xA9"), "x");
  // U+0085 (NEL) splits like a space, and the double space gives no empty piece.
  const auto parts = text::split_white_space(" a\xC2\x85" "b  c ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[2], "c");
  EXPECT_TRUE(text::is_blank(" \n\xE3\x80\x80"));
  EXPECT_FALSE(text::is_blank("\xE2\x80\x8B"));
  // The invalid byte decodes to U+FFFD, which stops trim_end at it.
  EXPECT_EQ(text::trim("\xFF "), "\xFF");
}

using Pieces = std::vector<std::string_view>;

TEST(TextSplit, KeepsEmptyPieces) {
  EXPECT_EQ(text::split("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(text::split("", ','), (Pieces{""}));
  // A lone separator gives two empty pieces.
  EXPECT_EQ(text::split(",", ','), (Pieces{"", ""}));
}

TEST(TextSplit, LinesBreakAtEveryCrAndLf) {
  // CR and LF each count as a break, so "\r\n" yields an empty piece.
  EXPECT_EQ(text::split_lines("a\r\nb\nc\rd"), (Pieces{"a", "", "b", "c", "d"}));
  EXPECT_EQ(text::split_lines("x\n"), (Pieces{"x", ""}));
  EXPECT_EQ(text::split_lines(""), (Pieces{""}));
}

TEST(Text, ToLowerIsFullUnicodeLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABC.PY", "abc.py"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // É -> é
      {"\xE2\x84\xAA", "k"},                        // KELVIN SIGN -> k
      {"\xC4\xB0", "i\xCC\x87"},                    // İ -> i + COMBINING DOT ABOVE
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},     // ΣΑ -> σα
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},           // invalid byte replaced
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::to_lower(in), want) << in;
}

TEST(Text, ShellQuoteMakesOneInertWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tools/quorvel-code", "'/opt/tools/quorvel-code'"},
      {"", "''"},
      {"/o'brien/bin", "'/o'\\''brien/bin'"},
      {"/x/$(touch y)/`id`/\"q\"", "'/x/$(touch y)/`id`/\"q\"'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::shell_quote(in), want) << in;
}

TEST(Text, ShellWordQuotesOnlyWhatTheShellWouldRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"./pkg/calc", "./pkg/calc"},
      {"test/cart_test.rb", "test/cart_test.rb"},
      {"", "''"},
      {"my dir/x_test.go", "'my dir/x_test.go'"},
      {"a;rm -rf ~", "'a;rm -rf ~'"},
      {"$(id)", "'$(id)'"},
      {"*.rb", "'*.rb'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::shell_word(in), want) << in;
}

}  // namespace
