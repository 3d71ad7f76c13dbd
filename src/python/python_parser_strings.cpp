// The string rules of the Python parser: adjacent literals joined as Python
// joins them, their escapes decoded, and f-strings with their replacement
// fields and format specifications.
#include <string>

#include "python/python_literals.hpp"
#include "python/python_parser_rules.hpp"

namespace python_parser {

using namespace python_syntax;

// One literal's decoded value: a view of the source when nothing changes.
std::string_view Parser::literal_value(const Token& t, const StringPrefix& p) {
  // q is the quote length. It is 3 only when at least six characters follow the prefix and the
  // first three are equal: `""` gives 1 (two characters), `""""""` gives 3. body excludes the
  // prefix and both quotes.
  std::string_view whole = text_of(t);
  size_t q = whole.size() - p.length >= 6 && whole[p.length] == whole[p.length + 1] &&
                     whole[p.length + 1] == whole[p.length + 2]
                 ? 3
                 : 1;
  uint32_t body_start = uint32_t(t.start + p.length + q);
  std::string_view body = whole.substr(p.length + q, whole.size() - p.length - 2 * q);
  if (p.bytes) {
    for (char c : body) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        fail_at(t.start, "bytes can only contain ASCII literal characters");
      }
    }
  }
  // A body needing no decoding is returned as a view of the source at body_start. Otherwise the
  // decoded text is built in scratch_, which is reused between calls, and is then copied into the
  // arena.
  if (!python_literals::needs_decoding(body, p.raw)) return src_.substr(body_start, body.size());
  scratch_.clear();
  if (std::string error; !python_literals::decode_body(body, p.raw, p.bytes, scratch_, error)) {
    fail_at(t.start, error);
  }
  return arena_.copy(scratch_);
}

// Adjacent string and f-string literals, joined as Python joins them.
Expr* Parser::strings() {
  uint32_t s = tok().start;
  bool any_f = false, any_bytes = false, all_bytes = true;
  bool first_u = false;
  // This first loop only looks ahead and consumes nothing. It classifies the adjacent literals,
  // and for an f-string it skips to the FStringEnd that matches its FStringStart by counting
  // nesting. The scan stops at an Error or EndMarker token.
  size_t first = p_;
  for (size_t i = p_;; ++i) {
    Tok t = toks_[i].type;
    if (t == Tok::String) {
      StringPrefix pre = python_literals::read_prefix(text_of(toks_[i]));
      if (i == first) first_u = pre.u;
      any_bytes |= pre.bytes;
      all_bytes &= pre.bytes;
    } else if (t == Tok::FStringStart) {
      any_f = true;
      all_bytes = false;
      // skip to its end
      int nest = 0;
      for (;; ++i) {
        Tok u = toks_[i].type;
        if (u == Tok::FStringStart) ++nest;
        if (u == Tok::FStringEnd && --nest == 0) break;
        if (u == Tok::Error || u == Tok::EndMarker) break;
      }
      if (toks_[i].type != Tok::FStringEnd) break;
    } else {
      break;
    }
  }
  if (any_bytes && !all_bytes) {
    // find the first token whose kind differs from the first literal's
    fail_at(s, "cannot mix bytes and nonbytes literals");
  }
  // A single plain literal keeps literal_value's result, which may be a view of the source.
  // Several literals are concatenated and then copied. In both cases u_prefix comes from the first
  // literal only.
  if (!any_f) {
    const Token& only = tok();
    if (peek() != Tok::String) {
      StringPrefix pre = python_literals::read_prefix(text_of(only));
      std::string_view v = literal_value(only, pre);
      advance();
      auto* c = node<Constant>(ExprKind::Constant, s);
      c->value_kind = pre.bytes ? ConstantKind::Bytes : ConstantKind::Str;
      c->value = v;
      c->u_prefix = first_u;
      return c;
    }
    std::string joined;
    while (type() == Tok::String) {
      StringPrefix pre = python_literals::read_prefix(text_of(tok()));
      joined += literal_value(tok(), pre);
      advance();
    }
    auto* c = node<Constant>(ExprKind::Constant, s);
    c->value_kind = all_bytes ? ConstantKind::Bytes : ConstantKind::Str;
    c->value = arena_.copy(joined);
    c->u_prefix = first_u;
    return c;
  }
  // a JoinedStr: literal text between the fields is gathered into Constants
  size_t m = mark();
  Pieces pieces;
  while (type() == Tok::String || type() == Tok::FStringStart) {
    if (type() == Tok::String) {
      StringPrefix pre = python_literals::read_prefix(text_of(tok()));
      add_text(pieces, literal_value(tok(), pre), tok().start);
      advance();
      continue;
    }
    fstring(pieces);
  }
  flush(pieces);
  auto* j = node<JoinedStr>(ExprKind::JoinedStr, s);
  j->values = finish<Expr*>(m);
  return j;
}

// The start of a run is fixed by the first text added after a flush. Later text only extends it.
void Parser::add_text(Pieces& p, std::string_view text, uint32_t at) {
  if (!p.pending) {
    p.pending = true;
    p.start = at;
  }
  p.text += text;
}

void Parser::flush(Pieces& p) {
  // An empty run creates no node. The Constant spans from the run's start to the end of the last
  // consumed token.
  if (p.pending && !p.text.empty()) {
    auto* c = arena_.make<Constant>();
    c->kind = ExprKind::Constant;
    c->range = mapped(p.start, prev_end_);
    c->value_kind = ConstantKind::Str;
    c->value = arena_.copy(p.text);
    push(c);
  }
  p.text.clear();
  p.pending = false;
}

void Parser::fstring(Pieces& pieces) {
  Depth depth(*this);
  // The raw flag from the opening prefix applies to every middle and to every format spec inside
  // this f-string.
  StringPrefix pre = python_literals::read_prefix(text_of(tok()));
  advance();  // FStringStart
  for (;;) {
    if (type() == Tok::FStringMiddle) {
      add_text(pieces, middle_value(tok(), pre.raw), tok().start);
      advance();
    } else if (type() == Tok::LBrace) {
      replacement_field(pre.raw, pieces);
    } else if (type() == Tok::FStringEnd) {
      advance();
      return;
    } else {
      fail_here();
    }
  }
}

std::string_view Parser::middle_value(const Token& t, bool raw) {
  std::string_view body = text_of(t);
  // Middle tokens have no quotes, so the view starts at t.start itself.
  if (!python_literals::needs_decoding(body, raw)) return src_.substr(t.start, body.size());
  scratch_.clear();
  if (std::string error; !python_literals::decode_body(body, raw, false, scratch_, error)) {
    fail_at(t.start, error);
  }
  return arena_.copy(scratch_);
}

void Parser::replacement_field(bool raw, Pieces& pieces) {
  Depth depth(*this);
  uint32_t s = tok().start;
  uint32_t after_brace = tok().end;
  advance();  // '{'
  if (type() == Tok::RBrace) fail_at(s, "f-string: valid expression required before '}'");
  Expr* value = type() == Tok::Yield ? yield_expression() : star_expressions();
  bool debug = false;
  if (type() == Tok::Equal) {
    advance();
    debug = true;
    // For a debug field, the source text from after '{' to the token after '=' is kept as literal
    // text. `{x=}` adds "x=", and `{x = }` adds "x = ". The flush then places that text, and any
    // text before the field, ahead of the FormattedValue.
    add_text(pieces, src_.substr(after_brace, tok().start - after_brace), after_brace);
  }
  flush(pieces);
  int conversion = -1;
  if (type() == Tok::Exclamation) {
    uint32_t bang_end = tok().end;
    advance();
    if (type() != Tok::Name) fail_at(tok().start, "f-string: missing conversion character");
    // The conversion name must touch the '!', so `{x! r}` is rejected.
    if (tok().start != bang_end) {
      fail_at(tok().start, "f-string: conversion type must come right after the exclamanation mark");
    }
    std::string_view conv = text_of(tok());
    if (conv != "s" && conv != "r" && conv != "a") {
      fail_at(tok().start, "f-string: invalid conversion character '" + std::string(conv) +
                               "': expected 's', 'r', or 'a'");
    }
    // The conversion is stored as the character's code, so `!r` gives 'r'. -1 means none.
    conversion = conv[0];
    advance();
  }
  Expr* format = nullptr;
  if (type() == Tok::Colon) {
    uint32_t ss = tok().start;
    advance();
    size_t m = mark();
    Pieces format_pieces;
    // A format spec becomes its own JoinedStr. Nested fields such as `{x:{w}}` recurse with their
    // own Pieces, so their text never merges with the outer run.
    for (;;) {
      if (type() == Tok::FStringMiddle) {
        add_text(format_pieces, middle_value(tok(), raw), tok().start);
        advance();
      } else if (type() == Tok::LBrace) {
        replacement_field(raw, format_pieces);
      } else {
        break;
      }
    }
    flush(format_pieces);
    auto* j = node<JoinedStr>(ExprKind::JoinedStr, ss);
    j->values = finish<Expr*>(m);
    format = j;
  }
  if (type() != Tok::RBrace) {
    // An Error token at this point ends parsing with TokenizerFailed instead of the '}' message.
    if (type() == Tok::Error) throw TokenizerFailed{};
    fail_at(tok().start, "f-string: expecting '}'");
  }
  advance();
  // A debug field with neither a conversion nor a format spec defaults to `!r`.
  if (debug && conversion < 0 && !format) conversion = 'r';
  auto* f = node<FormattedValue>(ExprKind::FormattedValue, s);
  f->value = value;
  f->conversion = conversion;
  f->format_spec = format;
  push(f);
}

}  // namespace python_parser
