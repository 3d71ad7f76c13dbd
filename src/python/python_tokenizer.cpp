/*
 * Splits Python source text into a flat vector of Token records (start and end byte offsets, a
 * kind and flags) and reports the first error through TokenError. tokenize builds a Lexer, whose
 * run loop calls step until it emits EndMarker or a step fails. step sends the literal text of the
 * innermost open f-string to fstring_step. Everything else goes to regular_step: indentation,
 * names, numbers, strings, operators and the expressions inside replacement fields. Indentation
 * stacks, bracket nesting and a stack of FString states persist across steps, and a zero byte in
 * the text is treated as the end of input.
 */
#include "python/python_tokenizer.hpp"

#include <cstring>
#include <utf8proc.h>

#include "python/python_unicode.hpp"
#include "support/text.hpp"

namespace python_tokenizer {

namespace {

// Limits on nesting, each checked before a push; the indentation and bracket limits also size the
// fixed arrays in Lexer.
constexpr int kMaxIndent = 100;       // levels of indentation
constexpr int kMaxLevel = 200;        // nested brackets
constexpr int kMaxFStringLevel = 150; // nested f-strings
constexpr int kMaxExprNesting = 3;    // replacement fields inside format specs
// Tabs advance the indentation column to the next multiple of this, so a tab at column 3 moves it
// to 8.
constexpr int kTabSize = 8;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Every byte of 128 or more counts as part of an identifier here; verify_identifier later checks
// the decoded code points.
bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}
bool is_ident_char(unsigned char c) { return is_ident_start(c) || is_digit(c); }

// Switches on length first, so each word is compared against at most eight candidates; any other
// word, such as match, is a plain Name.
Tok keyword(std::string_view w) {
  switch (w.size()) {
    case 2:
      if (w == "if") return Tok::If;
      if (w == "in") return Tok::In;
      if (w == "is") return Tok::Is;
      if (w == "or") return Tok::Or;
      if (w == "as") return Tok::As;
      break;
    case 3:
      if (w == "def") return Tok::Def;
      if (w == "for") return Tok::For;
      if (w == "not") return Tok::Not;
      if (w == "and") return Tok::And;
      if (w == "try") return Tok::Try;
      if (w == "del") return Tok::Del;
      break;
    case 4:
      if (w == "None") return Tok::None;
      if (w == "True") return Tok::True;
      if (w == "else") return Tok::Else;
      if (w == "elif") return Tok::Elif;
      if (w == "pass") return Tok::Pass;
      if (w == "from") return Tok::From;
      if (w == "with") return Tok::With;
      break;
    case 5:
      if (w == "False") return Tok::False;
      if (w == "class") return Tok::Class;
      if (w == "while") return Tok::While;
      if (w == "yield") return Tok::Yield;
      if (w == "break") return Tok::Break;
      if (w == "raise") return Tok::Raise;
      if (w == "async") return Tok::Async;
      if (w == "await") return Tok::Await;
      break;
    case 6:
      if (w == "return") return Tok::Return;
      if (w == "import") return Tok::Import;
      if (w == "lambda") return Tok::Lambda;
      if (w == "assert") return Tok::Assert;
      if (w == "global") return Tok::Global;
      if (w == "except") return Tok::Except;
      break;
    case 7:
      if (w == "finally") return Tok::Finally;
      break;
    case 8:
      if (w == "continue") return Tok::Continue;
      if (w == "nonlocal") return Tok::Nonlocal;
      break;
    default:
      break;
  }
  return Tok::Name;
}

Tok one_char(unsigned char c) {
  switch (c) {
    case '(': return Tok::LPar;
    case ')': return Tok::RPar;
    case '[': return Tok::LSqb;
    case ']': return Tok::RSqb;
    case ':': return Tok::Colon;
    case ',': return Tok::Comma;
    case ';': return Tok::Semi;
    case '+': return Tok::Plus;
    case '-': return Tok::Minus;
    case '*': return Tok::Star;
    case '/': return Tok::Slash;
    case '|': return Tok::VBar;
    case '&': return Tok::Amper;
    case '<': return Tok::Less;
    case '>': return Tok::Greater;
    case '=': return Tok::Equal;
    case '.': return Tok::Dot;
    case '%': return Tok::Percent;
    case '{': return Tok::LBrace;
    case '}': return Tok::RBrace;
    case '~': return Tok::Tilde;
    case '^': return Tok::Circumflex;
    case '@': return Tok::At;
    case '!': return Tok::Exclamation;
    default: return Tok::Error;
  }
}

// Returns Error when the pair is not an operator, so the caller falls back to one_char; '=' then
// '>' gives Error because '=>' is not listed.
Tok two_chars(unsigned char c1, unsigned char c2) {
  switch (c1) {
    case '!': if (c2 == '=') return Tok::NotEqual; break;
    case '%': if (c2 == '=') return Tok::PercentEqual; break;
    case '&': if (c2 == '=') return Tok::AmperEqual; break;
    case '*':
      if (c2 == '*') return Tok::DoubleStar;
      if (c2 == '=') return Tok::StarEqual;
      break;
    case '+': if (c2 == '=') return Tok::PlusEqual; break;
    case '-':
      if (c2 == '=') return Tok::MinEqual;
      if (c2 == '>') return Tok::RArrow;
      break;
    case '/':
      if (c2 == '/') return Tok::DoubleSlash;
      if (c2 == '=') return Tok::SlashEqual;
      break;
    case ':': if (c2 == '=') return Tok::ColonEqual; break;
    case '<':
      if (c2 == '<') return Tok::LeftShift;
      if (c2 == '=') return Tok::LessEqual;
      if (c2 == '>') return Tok::LessGreater;
      break;
    case '=': if (c2 == '=') return Tok::EqEqual; break;
    case '>':
      if (c2 == '=') return Tok::GreaterEqual;
      if (c2 == '>') return Tok::RightShift;
      break;
    case '@': if (c2 == '=') return Tok::AtEqual; break;
    case '^': if (c2 == '=') return Tok::CircumflexEqual; break;
    case '|': if (c2 == '=') return Tok::VBarEqual; break;
    default: break;
  }
  return Tok::Error;
}

// Extends only the four two-character operators that have an augmented form, and only when the
// third byte is '='; '**' then '=' gives DoubleStarEqual.
Tok three_chars(Tok two, unsigned char c3) {
  if (c3 != '=') return Tok::Error;
  switch (two) {
    case Tok::DoubleStar: return Tok::DoubleStarEqual;
    case Tok::DoubleSlash: return Tok::DoubleSlashEqual;
    case Tok::LeftShift: return Tok::LeftShiftEqual;
    case Tok::RightShift: return Tok::RightShiftEqual;
    default: return Tok::Error;
  }
}

// Python's str.isprintable for one character.
bool is_printable(char32_t cp) {
  // Space is accepted first because its separator category would otherwise exclude it.
  if (cp == ' ') return true;
  switch (utf8proc_category(int32_t(cp))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Uppercase hex padded to at least four digits: 7 gives U+0007, 0x1F600 gives U+1F600.
std::string hex4(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(cp));
  return buf;
}

// Printable characters are quoted in UTF-8 next to their code point; others are shown only by code
// point, so the message itself stays printable.
std::string invalid_character(char32_t cp) {
  if (!is_printable(cp)) return "invalid non-printable character " + hex4(cp);
  std::string out = "invalid character '";
  text::append_utf8(out, cp);
  return out + "' (" + hex4(cp) + ")";
}

// The state of one f-string being tokenized.
struct FString {
  // The quote byte, and whether one or three of it close the f-string.
  unsigned char quote;
  int quote_size;
  // Raw f-strings give \N{...} no special treatment in their literal parts.
  bool raw;
  bool in_expr = false;        // tokenizing a replacement field's expression
  bool in_format_spec = false;
  // Counts every bracket kind opened in this f-string's fields, including each field's own '{'.
  int curly_depth = 0;         // brackets opened inside the f-string
  // Also the index of the innermost field: fields nested in a format spec raise it, up to
  // kMaxExprNesting.
  int expr_start_depth = -1;   // curly_depth where the current field began, -1 outside
  // Offset of the prefix, used as the position of unterminated f-string errors.
  uint32_t start;
};

// Holds all scanning state for one tokenize call; tokens and errors are written into the caller's
// vector and TokenError.
class Lexer {
 public:
  Lexer(std::string_view text, size_t begin, std::vector<Token>& out, TokenError& error)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), pos_(begin), out_(out),
        error_(error) {
    // Level zero of both indentation stacks is column 0, so the first indented line pushes above
    // it.
    indstack_[0] = altindstack_[0] = 0;
  }

  // Stops at the first failing step and appends an Error token at the failure offset, so the
  // output ends in EndMarker or Error.
  bool run() {
    while (!done_) {
      if (!step()) {
        out_.push_back(Token{error_.offset, error_.offset, Tok::Error, 0});
        return false;
      }
    }
    return true;
  }

 private:
  const unsigned char* s_;
  size_t pos_;
  std::vector<Token>& out_;
  TokenError& error_;
  bool done_ = false;

  // Column of each open block: indstack_ expands tabs to multiples of kTabSize, altindstack_
  // counts each tab as one column, and both must agree to detect inconsistent tabs.
  int indstack_[kMaxIndent + 1];
  int altindstack_[kMaxIndent + 1];
  int indent_ = 0;
  // Indents (positive) or dedents (negative) still to emit before the next real token.
  int pendin_ = 0;
  // atbol_ means a new line starts; blankline_ marks a line holding only blanks or a comment,
  // which emits no Newline and changes no indentation.
  bool atbol_ = true;
  bool blankline_ = false;

  // Open bracket count, with the byte and offset of each open bracket for mismatch and
  // never-closed errors.
  int level_ = 0;
  unsigned char parenstack_[kMaxLevel];
  uint32_t parenpos_[kMaxLevel];

  // Open f-strings, innermost last; steps consult only the back.
  std::vector<FString> fstrings_;

  // Always returns false so callers can write return fail(...).
  bool fail(size_t offset, std::string message) {
    error_.offset = uint32_t(offset);
    error_.message = std::move(message);
    return false;
  }

  // Offsets are stored as 32-bit values.
  void emit(Tok type, size_t start, size_t end, uint8_t flags = 0) {
    out_.push_back(Token{uint32_t(start), uint32_t(end), type, flags});
  }

  // Called only where s_[p] is a line feed or starts CR LF.
  size_t newline_len(size_t p) const { return s_[p] == '\r' ? 2 : 1; }

  bool step() {
    // Once a replacement field sets in_expr, its expression is tokenized by regular_step like
    // ordinary code.
    if (!fstrings_.empty() && !fstrings_.back().in_expr) return fstring_step(fstrings_.back());
    return regular_step();
  }

  // A backslash at pos_ that continues the line.
  bool continuation_line() {
    // Accepts only a line feed or CR LF after the backslash; the logical line then continues on
    // the next physical line without a Newline token.
    size_t p = pos_ + 1;
    if (s_[p] == '\r') ++p;
    if (s_[p] != '\n') return fail(pos_ + 1, "unexpected character after line continuation character");
    ++p;
    // A backslash-newline right before the end of input is an error.
    if (s_[p] == 0) return fail(p, "unexpected EOF while parsing");
    pos_ = p;
    return true;
  }

  // Measures the leading whitespace of a new line and schedules Indent or Dedent tokens through
  // pendin_: at most one push per line, but any number of pops.
  bool indentation() {
    atbol_ = false;
    blankline_ = false;
    int col = 0, altcol = 0, cont_line_col = 0;
    for (;;) {
      unsigned char c = s_[pos_];
      if (c == ' ') {
        ++col, ++altcol, ++pos_;
      } else if (c == '\t') {
        // Column 3 plus a tab gives (3/8+1)*8 = 8, while altcol just becomes 4.
        col = (col / kTabSize + 1) * kTabSize;
        ++altcol;
        ++pos_;
      } else if (c == '\f') {
        // A form feed resets both counts to zero.
        col = altcol = 0;
        ++pos_;
      } else if (c == '\\') {
        // Remembers the column before the first continuation backslash; that column then counts as
        // the line's indentation.
        cont_line_col = cont_line_col ? cont_line_col : col;
        if (!continuation_line()) return false;
      } else {
        break;
      }
    }
    unsigned char c = s_[pos_];
    if (c == '#' || c == '\n' || c == '\r') {
      blankline_ = true;
    } else if (c == 0) {
      // End of input counts as column 0, so every open block is dedented.
      col = altcol = cont_line_col = 0;
    }
    // Blank or comment-only lines and lines inside open brackets leave the indentation unchanged.
    if (blankline_ || level_ != 0) return true;
    if (cont_line_col) col = altcol = cont_line_col;
    if (col == indstack_[indent_]) {
      // Equal expanded width but a different tab count means the measures disagree, as with one
      // tab against eight spaces.
      if (altcol != altindstack_[indent_]) return tab_error();
    } else if (col > indstack_[indent_]) {
      if (indent_ + 1 >= kMaxIndent) return fail(pos_, "too many levels of indentation");
      // A deeper expanded column must also be deeper when tabs count as one; otherwise tabs and
      // spaces are mixed.
      if (altcol <= altindstack_[indent_]) return tab_error();
      ++pendin_;
      ++indent_;
      indstack_[indent_] = col;
      altindstack_[indent_] = altcol;
    } else {
      // Pops every level deeper than col, and the line must land exactly on a remaining level.
      // With stack 0,4,8, col 4 pops one level (pendin_ -1), while col 2 pops to 0 and then fails.
      while (indent_ > 0 && col < indstack_[indent_]) {
        --pendin_;
        --indent_;
      }
      if (col != indstack_[indent_]) {
        return fail(pos_, "unindent does not match any outer indentation level");
      }
      if (altcol != altindstack_[indent_]) return tab_error();
    }
    return true;
  }

  bool tab_error() { return fail(pos_, "inconsistent use of tabs and spaces in indentation"); }

  // Emits one token of ordinary code, or none when it only consumes a blank line's newline.
  bool regular_step() {
    if (atbol_ && !indentation()) return false;
    // Pending Indent and Dedent tokens are drained one per step, at zero width, before anything
    // else on the line.
    if (pendin_ != 0) {
      if (pendin_ < 0) {
        ++pendin_;
        emit(Tok::Dedent, pos_, pos_);
      } else {
        --pendin_;
        emit(Tok::Indent, pos_, pos_);
      }
      return true;
    }
    FString* fs = fstrings_.empty() ? nullptr : &fstrings_.back();

    // Comments are skipped up to a line feed or CR LF; a lone CR stays inside the comment.
    for (;;) {  // skip blanks, comments and continued lines
      unsigned char c = s_[pos_];
      while (c == ' ' || c == '\t' || c == '\f') c = s_[++pos_];
      if (c == '#') {
        while (c != 0 && c != '\n' && !(c == '\r' && s_[pos_ + 1] == '\n')) c = s_[++pos_];
      }
      if (c == '\\') {
        if (!continuation_line()) return false;
        continue;
      }
      break;
    }
    size_t start = pos_;
    unsigned char c = s_[pos_];

    // At end of input: report the innermost unclosed bracket; otherwise close the last logical
    // line with a Newline, emit one Dedent per step for each open block, and finally EndMarker.
    if (c == 0) {
      if (level_ > 0) {
        return fail(parenpos_[level_ - 1],
                    std::string("'") + char(parenstack_[level_ - 1]) + "' was never closed");
      }
      if (!out_.empty() && out_.back().type != Tok::Newline && out_.back().type != Tok::Dedent &&
          out_.back().type != Tok::Indent) {
        emit(Tok::Newline, start, start);
        return true;
      }
      // indent_ is still positive here when the text ends without a final newline, because
      // indentation() then never ran at column 0.
      if (indent_ > 0) {
        --indent_;
        emit(Tok::Dedent, start, start);
        return true;
      }
      emit(Tok::EndMarker, start, start);
      done_ = true;
      return true;
    }

    // An identifier may turn out to be a string prefix such as rb or f, so both go through
    // name_or_string.
    if (is_ident_start(c)) return name_or_string(start);

    // A lone CR is not a newline; it falls through to the invalid non-printable character error
    // for U+000D.
    if (c == '\n' || (c == '\r' && s_[pos_ + 1] == '\n')) {
      pos_ += newline_len(pos_);
      atbol_ = true;
      // Newlines of blank lines and inside brackets produce no token.
      if (blankline_ || level_ > 0) return true;
      emit(Tok::Newline, start, start);
      return true;
    }

    if (c == '.') {
      // .5 is a number and '...' is one Ellipsis token, while '..' gives two Dots.
      if (is_digit(s_[pos_ + 1])) return number(start);
      if (s_[pos_ + 1] == '.' && s_[pos_ + 2] == '.') {
        pos_ += 3;
        emit(Tok::Ellipsis, start, pos_);
      } else {
        pos_ += 1;
        emit(Tok::Dot, start, pos_);
      }
      return true;
    }
    if (is_digit(c)) return number(start);
    if (c == '"' || c == '\'') return string(start, start);

    // Inside a replacement field, a ':' at the field's own bracket depth starts the format spec.
    // This check precedes the operator table, so in f"{x:=5}" the ':' begins a spec instead of
    // forming ':='. A ':' in f"{d[1:2]}" is at depth 2, not 1, and stays an ordinary Colon.
    if (fs && fs->expr_start_depth >= 0 && c == ':' && fs->curly_depth - 1 == fs->expr_start_depth) {
      ++pos_;
      fs->in_expr = false;
      fs->in_format_spec = true;
      emit(Tok::Colon, start, pos_);
      return true;
    }

    // Longest match first: three bytes, then two, then one.
    Tok two = two_chars(c, s_[pos_ + 1]);
    if (two != Tok::Error) {
      Tok three = three_chars(two, s_[pos_ + 2]);
      pos_ += three != Tok::Error ? 3 : 2;
      emit(three != Tok::Error ? three : two, start, pos_);
      return true;
    }

    Tok one = one_char(c);
    if (one == Tok::Error) {
      // Control bytes and DEL are named by code point; other ASCII bytes such as '$' or '?' are
      // quoted.
      if (c < 128) {
        if (c < 32 || c == 127) return fail(start, invalid_character(c));
        return fail(start, std::string("invalid character '") + char(c) + "'");
      }
      return fail(start, "invalid syntax");
    }
    switch (c) {
      case '(': case '[': case '{':
        // Brackets opened inside a replacement field also count toward curly_depth, so the field's
        // ':' and '}' are recognized only at the field's own level.
        if (level_ >= kMaxLevel) return fail(start, "too many nested parentheses");
        parenstack_[level_] = c;
        parenpos_[level_] = uint32_t(start);
        ++level_;
        if (fs) ++fs->curly_depth;
        break;
      case ')': case ']': case '}': {
        // With no bracket open in the f-string, a '}' handed over from the literal part is a lone
        // brace, as in f"a}b".
        if (fs && fs->curly_depth == 0 && c == '}') {
          return fail(start, "f-string: single '}' is not allowed");
        }
        if (level_ == 0) return fail(start, std::string("unmatched '") + char(c) + "'");
        --level_;
        unsigned char opening = parenstack_[level_];
        if (!((opening == '(' && c == ')') || (opening == '[' && c == ']') ||
              (opening == '{' && c == '}'))) {
          // When the mismatched opener is the field's own '{', the error is phrased as an f-string
          // one, as for f"{x)".
          if (fs && opening == '{' && fs->curly_depth - 1 == fs->expr_start_depth) {
            return fail(start, std::string("f-string: unmatched '") + char(c) + "'");
          }
          return fail(start, std::string("closing parenthesis '") + char(c) +
                                 "' does not match opening parenthesis '" + char(opening) + "'");
        }
        if (fs) {
          --fs->curly_depth;
          if (fs->curly_depth < 0) {
            return fail(start, std::string("f-string: unmatched '") + char(c) + "'");
          }
          // The '}' that brings curly_depth back to expr_start_depth closes the innermost field.
          // In f"{x:{y}}" the outer field is 0 at curly_depth 1 and the nested field is 1 at
          // curly_depth 2. The '}' after y drops to 1 and closes the nested field; the last '}'
          // drops to 0 and closes the outer one.
          if (c == '}' && fs->curly_depth == fs->expr_start_depth) {
            --fs->expr_start_depth;
            fs->in_expr = false;
            fs->in_format_spec = false;
          }
        }
        break;
      }
      default:
        break;
    }
    ++pos_;
    emit(one, start, pos_);
    return true;
  }

  // Scans a possible string prefix of b, r, u or f in any case, accepting only b, r, u, f, br, rb,
  // fr and rf. The prefix counts only if a quote follows directly; otherwise the same bytes are
  // rescanned as an identifier, so rb( gives Name rb.
  bool name_or_string(size_t start) {
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
    size_t p = pos_;
    for (;;) {
      unsigned char c = s_[p];
      if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B')) {
        saw_b = true;
      } else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U')) {
        saw_u = true;
      } else if (!(saw_r || saw_u) && (c == 'r' || c == 'R')) {
        saw_r = true;
      } else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F')) {
        saw_f = true;
      } else {
        break;
      }
      ++p;
      if (s_[p] == '"' || s_[p] == '\'') {
        pos_ = p;
        // The token spans from the prefix start; string receives the quote position separately.
        return saw_f ? fstring_start(start, saw_r) : string(start, p);
      }
    }
    bool non_ascii = false;
    p = pos_;
    while (is_ident_char(s_[p])) {
      non_ascii |= s_[p] >= 128;
      ++p;
    }
    pos_ = p;
    std::string_view word(reinterpret_cast<const char*>(s_) + start, p - start);
    // Words with bytes of 128 or more skip keyword lookup and carry kNonAscii.
    if (non_ascii) {
      if (!verify_identifier(start, word)) return false;
      emit(Tok::Name, start, p, kNonAscii);
      return true;
    }
    emit(keyword(word), start, p);
    return true;
  }

  // Walks the word one code point at a time: the first must be '_' or XID_Start and the rest
  // XID_Continue. An error points at the offending code point's byte offset.
  bool verify_identifier(size_t start, std::string_view word) {
    size_t i = 0;
    bool first = true;
    while (i < word.size()) {
      size_t at = i;
      char32_t cp = text::next_code_point(word, i);
      bool ok = first ? (cp == '_' || python_unicode::is_xid_start(cp)) : python_unicode::is_xid_continue(cp);
      if (!ok) return fail(start + at, invalid_character(cp));
      first = false;
    }
    return true;
  }

  // Checks what follows a number: a letter or digit glued to it is an error,
  // except the keywords that may follow a number in valid code.
  bool verify_end_of_number(const char* kind) {
    // Compares only the letters shown, not the whole following word, so 1if, 1in, 1or, 1and,
    // 1else, 1for and 1not pass; bytes of 128 or more are not rejected here.
    unsigned char c = s_[pos_];
    const unsigned char* n = s_ + pos_ + 1;
    bool keyword_follows = false;
    switch (c) {
      case 'a': keyword_follows = n[0] == 'n' && n[1] == 'd'; break;
      case 'e': keyword_follows = n[0] == 'l' && n[1] == 's' && n[2] == 'e'; break;
      case 'f': keyword_follows = n[0] == 'o' && n[1] == 'r'; break;
      case 'i': keyword_follows = n[0] == 'f' || n[0] == 'n' || n[0] == 's'; break;
      case 'o': keyword_follows = n[0] == 'r'; break;
      case 'n': keyword_follows = n[0] == 'o' && n[1] == 't'; break;
      default: break;
    }
    if (keyword_follows) return true;
    if (c < 128 && is_ident_char(c)) return fail(pos_, std::string("invalid ") + kind + " literal");
    return true;
  }

  // Digits with single underscores between them; pos_ is on a digit.
  bool decimal_tail() {
    for (;;) {
      while (is_digit(s_[pos_])) ++pos_;
      if (s_[pos_] != '_') return true;
      ++pos_;
      if (!is_digit(s_[pos_])) return fail(pos_, "invalid decimal literal");
    }
  }

  // Reads digits after a 0x, 0o or 0b prefix, where one underscore may precede each group, so
  // 0x_ff and 0xf_f pass. A decimal digit outside the radix is named, as in 0o78 (invalid digit
  // '8' in octal literal) or 0b12; an empty 0x fails as an invalid hexadecimal literal.
  bool radix_digits(bool (*ok)(unsigned char), const char* kind) {
    do {
      if (s_[pos_] == '_') ++pos_;
      if (!ok(s_[pos_])) {
        if (is_digit(s_[pos_])) {
          return fail(pos_, std::string("invalid digit '") + char(s_[pos_]) + "' in " + kind +
                                " literal");
        }
        return fail(pos_, std::string("invalid ") + kind + " literal");
      }
      while (ok(s_[pos_])) ++pos_;
    } while (s_[pos_] == '_');
    if (is_digit(s_[pos_])) {
      return fail(pos_, std::string("invalid digit '") + char(s_[pos_]) + "' in " + kind +
                            " literal");
    }
    return verify_end_of_number(kind);
  }

  bool number(size_t start) {
    unsigned char c = s_[pos_];
    if (c == '.') {
      ++pos_;
      return fraction(start);
    }
    if (c == '0') {
      unsigned char k = s_[pos_ + 1];
      if (k == 'x' || k == 'X') {
        pos_ += 2;
        if (!radix_digits(is_xdigit, "hexadecimal")) return false;
        emit(Tok::Number, start, pos_);
        return true;
      }
      if (k == 'o' || k == 'O') {
        pos_ += 2;
        if (!radix_digits([](unsigned char d) { return d >= '0' && d <= '7'; }, "octal")) return false;
        emit(Tok::Number, start, pos_);
        return true;
      }
      if (k == 'b' || k == 'B') {
        pos_ += 2;
        if (!radix_digits([](unsigned char d) { return d == '0' || d == '1'; }, "binary")) return false;
        emit(Tok::Number, start, pos_);
        return true;
      }
      // zeros, maybe an old-style octal, maybe a float
      ++pos_;
      for (;;) {
        if (s_[pos_] == '_') {
          ++pos_;
          if (!is_digit(s_[pos_])) return fail(pos_, "invalid decimal literal");
        }
        if (s_[pos_] != '0') break;
        ++pos_;
      }
      // A nonzero digit after leading zeros is allowed only if a fraction, exponent or j follows:
      // 0123 fails, while 0123.5, 0123e1 and 0123j pass, and 000 and 0_0 are plain zeros.
      bool nonzero = false;
      if (is_digit(s_[pos_])) {
        nonzero = true;
        if (!decimal_tail()) return false;
      }
      c = s_[pos_];
      if (c == '.') {
        ++pos_;
        return fraction(start);
      }
      if (c == 'e' || c == 'E') return exponent(start);
      if (c == 'j' || c == 'J') return imaginary(start);
      if (nonzero) {
        return fail(start, "leading zeros in decimal integer literals are not permitted; use an "
                           "0o prefix for octal integers");
      }
      if (!verify_end_of_number("decimal")) return false;
      emit(Tok::Number, start, pos_);
      return true;
    }
    if (!decimal_tail()) return false;
    c = s_[pos_];
    if (c == '.') {
      ++pos_;
      return fraction(start);
    }
    if (c == 'e' || c == 'E') return exponent(start);
    if (c == 'j' || c == 'J') return imaginary(start);
    if (!verify_end_of_number("decimal")) return false;
    emit(Tok::Number, start, pos_);
    return true;
  }

  // After the decimal point.
  bool fraction(size_t start) {
    // The fraction digits are optional, so 1. and 1.e5 are complete numbers.
    if (is_digit(s_[pos_]) && !decimal_tail()) return false;
    unsigned char c = s_[pos_];
    if (c == 'e' || c == 'E') return exponent(start);
    if (c == 'j' || c == 'J') return imaginary(start);
    if (!verify_end_of_number("decimal")) return false;
    emit(Tok::Number, start, pos_);
    return true;
  }

  // On the 'e' of an exponent.
  bool exponent(size_t start) {
    size_t e = pos_;
    ++pos_;
    unsigned char c = s_[pos_];
    // A sign needs a digit right after it, so 1e+ fails.
    if (c == '+' || c == '-') {
      ++pos_;
      if (!is_digit(s_[pos_])) return fail(pos_, "invalid decimal literal");
    } else if (!is_digit(c)) {
      // not an exponent: the number ends before the 'e'
      pos_ = e;
      // The 'e' is then checked as a glued letter, so 1else passes as a number followed by else,
      // while 1ex fails.
      if (!verify_end_of_number("decimal")) return false;
      emit(Tok::Number, start, pos_);
      return true;
    }
    if (!decimal_tail()) return false;
    c = s_[pos_];
    if (c == 'j' || c == 'J') return imaginary(start);
    if (!verify_end_of_number("decimal")) return false;
    emit(Tok::Number, start, pos_);
    return true;
  }

  bool imaginary(size_t start) {
    // Consumes the j or J.
    ++pos_;
    if (!verify_end_of_number("imaginary")) return false;
    emit(Tok::Number, start, pos_);
    return true;
  }

  // A string literal; pos_ is on its opening quote.
  bool string(size_t start, size_t quote_at) {
    // A quote right after the opening one means either the empty string or, with a third, a triple
    // quote. end_quote_size counts consecutive closing quotes, so a triple-quoted string ends at
    // the first run of three.
    unsigned char quote = s_[quote_at];
    int quote_size = 1;
    int end_quote_size = 0;
    size_t p = quote_at + 1;
    if (s_[p] == quote) {
      if (s_[p + 1] == quote) {
        quote_size = 3;
        p += 2;
      } else {
        end_quote_size = 1;  // the empty string
        p += 1;
      }
    }
    while (end_quote_size != quote_size) {
      unsigned char c = s_[p];
      // Single-quoted strings may not span lines; a backslash before the line feed is consumed
      // below, so that line feed does not end the string.
      if (c == 0 || (quote_size == 1 && (c == '\n' || (c == '\r' && s_[p + 1] == '\n')))) {
        // With the same quote as the innermost f-string, this is reported as a missing '}'. An
        // example is f"{x" at a line end, where the closing quote starts a new string.
        if (!fstrings_.empty() && fstrings_.back().quote == quote &&
            fstrings_.back().quote_size == quote_size) {
          return fail(start, "f-string: expecting '}'");
        }
        return fail(start, quote_size == 3 ? "unterminated triple-quoted string literal"
                                           : "unterminated string literal");
      }
      ++p;
      if (c == quote) {
        ++end_quote_size;
      } else {
        end_quote_size = 0;
        // A backslash takes the next byte, or CR LF as a pair, so an escaped quote never counts
        // toward the end.
        if (c == '\\') {
          if (s_[p] == '\r' && s_[p + 1] == '\n') {
            p += 2;
          } else if (s_[p] != 0) {
            ++p;
          }
        }
      }
    }
    pos_ = p;
    emit(Tok::String, start, p);
    return true;
  }

  // Consumes the opening quote or quotes and pushes a fresh FString outside any field; its literal
  // parts come from later fstring_step calls.
  bool fstring_start(size_t start, bool raw) {
    unsigned char quote = s_[pos_];
    int quote_size = 1;
    if (s_[pos_ + 1] == quote && s_[pos_ + 2] == quote) quote_size = 3;
    pos_ += quote_size;
    if (fstrings_.size() + 1 >= size_t(kMaxFStringLevel)) {
      return fail(start, "too many nested f-strings");
    }
    FString f;
    f.quote = quote;
    f.quote_size = quote_size;
    f.raw = raw;
    f.start = uint32_t(start);
    fstrings_.push_back(f);
    emit(Tok::FStringStart, start, pos_);
    return true;
  }

  void emit_middle(size_t start, size_t end) {
    // Empty literal chunks, such as the text between two adjacent fields, produce no token.
    if (end > start) emit(Tok::FStringMiddle, start, end);
  }

  // Called with pos_ on the '{', which regular_step then emits as LBrace. expr_start_depth 0 is a
  // top-level field, and each field nested in a format spec adds one.
  bool enter_field(FString& f) {
    ++f.expr_start_depth;
    if (f.expr_start_depth >= kMaxExprNesting) {
      return fail(pos_, "f-string: expressions nested too deeply");
    }
    f.in_expr = true;
    f.in_format_spec = false;
    return true;
  }

  // The literal parts of an f-string, up to a replacement field or the end.
  bool fstring_step(FString& f) {
    size_t start = pos_;
    // A lone '{' at the start of a step opens a field at once, and its LBrace is tokenized in this
    // same step.
    if (s_[pos_] == '{' && s_[pos_ + 1] != '{') {
      ++f.expr_start_depth;
      if (f.expr_start_depth >= kMaxExprNesting) {
        return fail(pos_, "f-string: expressions nested too deeply");
      }
      f.in_expr = true;
      return regular_step();
    }
    bool at_end = true;
    // Checks for the complete closing quote run; FStringEnd pops this f-string, returning control
    // to any enclosing field.
    for (int i = 0; i < f.quote_size; ++i) at_end = at_end && s_[pos_ + size_t(i)] == f.quote;
    if (at_end) {
      pos_ += size_t(f.quote_size);
      emit(Tok::FStringEnd, start, pos_);
      fstrings_.pop_back();
      return true;
    }
    // Format spec rules apply only while inside a field.
    bool in_format_spec = f.in_format_spec && f.expr_start_depth >= 0;
    bool unicode_escape = false;
    int end_quote_size = 0;
    while (end_quote_size != f.quote_size) {
      unsigned char c = s_[pos_];
      bool newline = c == '\n' || (c == '\r' && s_[pos_ + 1] == '\n');
      if (c == 0 || (f.quote_size == 1 && newline)) {
        // In a single-quoted f-string, a newline inside a format spec hands control back to the
        // expression tokenizer instead of failing here.
        if (in_format_spec && newline) {  // ends the format spec
          f.in_expr = true;
          f.in_format_spec = false;
          emit_middle(start, pos_);
          return true;
        }
        return fail(f.start, f.quote_size == 3 ? "unterminated triple-quoted f-string literal"
                                               : "unterminated f-string literal");
      }
      ++pos_;
      if (c == f.quote) {
        ++end_quote_size;
        continue;
      }
      end_quote_size = 0;
      if (c == '{') {
        // Inside a format spec '{' always opens a nested field, even when doubled; elsewhere '{{'
        // is an escaped brace.
        if (s_[pos_] != '{' || in_format_spec) {
          --pos_;
          emit_middle(start, pos_);
          return enter_field(f);
        }
        emit_middle(start, pos_);  // keeps one '{'
        // Skips the second brace, so f"a{{b" yields the middles a{ and b.
        ++pos_;
        return true;
      }
      if (c == '}') {
        // After \N{ in a non-raw f-string, the next '}' closes the escape: the chunk is emitted
        // through it and scanning resumes on the next step.
        if (unicode_escape) {
          emit_middle(start, pos_);
          return true;
        }
        // '}}' is an escape only in literal text outside every field; f"a}}b" yields the middles
        // a} and b.
        if (s_[pos_] == '}' && !in_format_spec && f.curly_depth == 0) {
          emit_middle(start, pos_);  // keeps one '}'
          ++pos_;
          return true;
        }
        // Leaves the '}' for regular_step, which closes the field or reports a lone '}'.
        --pos_;
        f.in_expr = true;
        f.in_format_spec = false;
        emit_middle(start, pos_);
        return true;
      }
      if (c == '\\') {
        unsigned char peek = s_[pos_];
        if (peek == '\r' && s_[pos_ + 1] == '\n') {
          pos_ += 2;
          continue;
        }
        // A backslash does not escape a brace or the end of input; those bytes are handled by the
        // next loop pass.
        if (peek == '{' || peek == '}' || peek == 0) continue;
        ++pos_;
        // Steps over \N{ so its brace does not open a field.
        if (!f.raw && peek == 'N' && s_[pos_] == '{') {
          ++pos_;
          unicode_escape = true;
        }
      }
    }
    // The loop stopped after the closing quotes; stepping back leaves them for the next step's
    // at_end check.
    pos_ -= size_t(f.quote_size);
    emit_middle(start, pos_);
    return true;
  }
};

}  // namespace

// Indexes the table by the numeric value of type, so the table's order must match Tok's
// declaration order; values past the end give "token".
std::string_view describe(Tok type) {
  static const std::string_view names[] = {
      "end of file", "name", "number", "string", "f-string start", "f-string middle",
      "f-string end", "newline", "indent", "dedent",
      "'('", "')'", "'['", "']'", "':'", "','", "';'", "'+'", "'-'", "'*'", "'/'", "'|'", "'&'",
      "'<'", "'>'", "'='", "'.'", "'%'", "'{'", "'}'", "'=='", "'!='", "'<='", "'>='", "'~'",
      "'^'", "'<<'", "'>>'", "'**'", "'+='", "'-='", "'*='", "'/='", "'%='", "'&='", "'|='",
      "'^='", "'<<='", "'>>='", "'**='", "'//'", "'//='", "'@'", "'@='", "'->'", "'...'",
      "':='", "'!'", "'<>'",
      "'False'", "'None'", "'True'", "'and'", "'as'", "'assert'", "'async'", "'await'",
      "'break'", "'class'", "'continue'", "'def'", "'del'", "'elif'", "'else'", "'except'",
      "'finally'", "'for'", "'from'", "'global'", "'if'", "'import'", "'in'", "'is'",
      "'lambda'", "'nonlocal'", "'not'", "'or'", "'pass'", "'raise'", "'return'", "'try'",
      "'while'", "'with'", "'yield'",
      "error"};
  auto i = size_t(type);
  return i < sizeof names / sizeof names[0] ? names[i] : std::string_view("token");
}

// Tokenizes text from byte offset begin, appending to out; returns false after recording the first
// error in error.
bool tokenize(std::string_view text, size_t begin, std::vector<Token>& out, TokenError& error) {
  Lexer lexer(text, begin, out, error);
  return lexer.run();
}

}  // namespace python_tokenizer
