// The operator tables of the Python parser: binary operator precedence,
// augmented assignments, the tokens that start an expression, and what an
// expression is called in messages. Inline: the parser asks per token.
#pragma once

#include <string_view>

#include "python/python_syntax.hpp"
#include "python/python_tokenizer.hpp"

namespace python_operators {

using python_syntax::Expr;
using python_syntax::ExprKind;
using python_syntax::Operator;
using python_tokenizer::Tok;

// Returns how tightly a binary operator token binds and sets `op` to match. The strength runs from
// 1 for `|` up to 6 for the multiplicative group. A result of 0 means the token is not a binary
// operator, and `op` is then left unset. `**` is not in this table because power() reads it. So
// for `a - b * c`, `-` gives 5 and `*` gives 6, and binary() groups b * c first.
inline int binary_precedence(Tok t, Operator& op) {
  switch (t) {
    case Tok::VBar: op = Operator::BitOr; return 1;
    case Tok::Circumflex: op = Operator::BitXor; return 2;
    case Tok::Amper: op = Operator::BitAnd; return 3;
    case Tok::LeftShift: op = Operator::LShift; return 4;
    case Tok::RightShift: op = Operator::RShift; return 4;
    case Tok::Plus: op = Operator::Add; return 5;
    case Tok::Minus: op = Operator::Sub; return 5;
    case Tok::Star: op = Operator::Mult; return 6;
    case Tok::Slash: op = Operator::Div; return 6;
    case Tok::DoubleSlash: op = Operator::FloorDiv; return 6;
    case Tok::Percent: op = Operator::Mod; return 6;
    case Tok::At: op = Operator::MatMult; return 6;
    default: return 0;
  }
}

// Maps each augmented-assignment token to the operator it applies, so `x //= 2` gives FloorDiv.
// Any other token returns false and leaves `op` untouched.
inline bool augmented_operator(Tok t, Operator& op) {
  switch (t) {
    case Tok::PlusEqual: op = Operator::Add; return true;
    case Tok::MinEqual: op = Operator::Sub; return true;
    case Tok::StarEqual: op = Operator::Mult; return true;
    case Tok::AtEqual: op = Operator::MatMult; return true;
    case Tok::SlashEqual: op = Operator::Div; return true;
    case Tok::PercentEqual: op = Operator::Mod; return true;
    case Tok::AmperEqual: op = Operator::BitAnd; return true;
    case Tok::VBarEqual: op = Operator::BitOr; return true;
    case Tok::CircumflexEqual: op = Operator::BitXor; return true;
    case Tok::LeftShiftEqual: op = Operator::LShift; return true;
    case Tok::RightShiftEqual: op = Operator::RShift; return true;
    case Tok::DoubleStarEqual: op = Operator::Pow; return true;
    case Tok::DoubleSlashEqual: op = Operator::FloorDiv; return true;
    default: return false;
  }
}

// Callers use this test to decide whether an optional expression follows, for example after a
// trailing comma, after `yield`, or in a slice bound. `*` is not in the set, so callers that
// accept starred items also test Tok::Star.
inline bool starts_expression(Tok t) {
  switch (t) {
    case Tok::Name: case Tok::Number: case Tok::String: case Tok::FStringStart:
    case Tok::LPar: case Tok::LSqb: case Tok::LBrace: case Tok::Minus: case Tok::Plus:
    case Tok::Tilde: case Tok::Not: case Tok::Lambda: case Tok::Await: case Tok::None:
    case Tok::True: case Tok::False: case Tok::Ellipsis:
      return true;
    default:
      return false;
  }
}

// What an expression is called in "cannot assign to ..." messages.
inline std::string_view expression_name(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Attribute: return "attribute";
    case ExprKind::Subscript: return "subscript";
    case ExprKind::Starred: return "starred";
    case ExprKind::Name: return "name";
    case ExprKind::List: return "list";
    case ExprKind::Tuple: return "tuple";
    case ExprKind::Lambda: return "lambda";
    case ExprKind::Call: return "function call";
    // The three operator kinds share the generic word, so `a + b = 1` reports "cannot assign to
    // expression".
    case ExprKind::BoolOp: case ExprKind::BinOp: case ExprKind::UnaryOp: return "expression";
    case ExprKind::GeneratorExp: return "generator expression";
    case ExprKind::Yield: case ExprKind::YieldFrom: return "yield expression";
    case ExprKind::Await: return "await expression";
    case ExprKind::ListComp: return "list comprehension";
    case ExprKind::SetComp: return "set comprehension";
    case ExprKind::DictComp: return "dict comprehension";
    case ExprKind::Dict: return "dict literal";
    case ExprKind::Set: return "set display";
    case ExprKind::JoinedStr: case ExprKind::FormattedValue: return "f-string expression";
    case ExprKind::Constant: return "literal";
    case ExprKind::Compare: return "comparison";
    case ExprKind::IfExp: return "conditional expression";
    case ExprKind::NamedExpr: return "named expression";
    case ExprKind::Slice: return "slice";
  }
  // This fallback keeps a value returned for any kind the switch does not list.
  return "expression";
}

}  // namespace python_operators
