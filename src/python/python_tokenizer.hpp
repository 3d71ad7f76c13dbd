// Splits Python source into tokens the way CPython 3.13's tokenizer does:
// INDENT/DEDENT/NEWLINE from the layout, operators, names and keywords,
// numbers checked for their literal forms, strings, and f-strings split into
// their literal and expression parts (PEP 701). One pass over the bytes, no
// allocation per token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace python_tokenizer {

enum class Tok : uint8_t {
  EndMarker, Name, Number, String, FStringStart, FStringMiddle, FStringEnd,
  Newline, Indent, Dedent,
  // operators
  LPar, RPar, LSqb, RSqb, Colon, Comma, Semi, Plus, Minus, Star, Slash, VBar, Amper, Less,
  Greater, Equal, Dot, Percent, LBrace, RBrace, EqEqual, NotEqual, LessEqual, GreaterEqual,
  Tilde, Circumflex, LeftShift, RightShift, DoubleStar, PlusEqual, MinEqual, StarEqual,
  SlashEqual, PercentEqual, AmperEqual, VBarEqual, CircumflexEqual, LeftShiftEqual,
  RightShiftEqual, DoubleStarEqual, DoubleSlash, DoubleSlashEqual, At, AtEqual, RArrow,
  Ellipsis, ColonEqual, Exclamation, LessGreater,
  // keywords
  False, None, True, And, As, Assert, Async, Await, Break, Class, Continue, Def, Del, Elif,
  Else, Except, Finally, For, From, Global, If, Import, In, Is, Lambda, Nonlocal, Not, Or,
  Pass, Raise, Return, Try, While, With, Yield,
  // a tokenizer error; always the last token
  Error,
};

// Flags of a token.
enum : uint8_t {
  kNonAscii = 1,  // a Name with non-ASCII characters
};

struct Token {
  uint32_t start;  // byte offsets into the text
  uint32_t end;
  Tok type;
  uint8_t flags;
};

struct TokenError {
  uint32_t offset = 0;
  std::string message;
};

// The text as Python spells the token type or operator ("NAME", "'('", ...).
std::string_view describe(Tok type);

// Tokenizes text[begin, text.size()). `text` must be followed by a NUL byte
// (text.data()[text.size()] == 0), contain no other NUL, and use "\n" or
// "\r\n" line ends. Appends the tokens to `out`, ending with EndMarker or, on
// the first error, with Error; returns false and fills `error` on error.
bool tokenize(std::string_view text, size_t begin, std::vector<Token>& out, TokenError& error);

}  // namespace python_tokenizer
