// C and C++ (grammars tree-sitter-c and tree-sitter-cpp), read by one
// reader. Definitions as their tags.scm names them: function definitions,
// structs, unions, enums and classes with a body, typedefs of those; and
// namespaces.
//
// - A method defined in its class is a function scope of the class; one
//   declared there (`void run();`) a function scope marked kOverload (a
//   declaration); one defined outside (`void ns::W::run() {}`) a kMember
//   function scope qualified by its scope ("ns.W.run") whose receiver is
//   the class (`ns::W`).
// - `#include "a/b.h"` is an Include of "a/b.h" at level 1 (looked for
//   beside the file first), `#include <v>` one at level 0.
// - `using ns::Name;` binds Name to the chain ns.Name.
// - Data members bind their names in the class scope with their types;
//   declarations bind theirs with their declared type (pointers and
//   references taken off; `auto` gives none); `new T(...)` is a call of
//   New; `a.f()`, `a->f()` and `ns::f()` attribute chains; `this` the name
//   "this".
// - gtest's `TEST(Suite, Name)`, `TEST_F`, `TEST_P` and `TYPED_TEST` bodies
//   are function scopes named Name, qualified "Suite.Name", marked
//   kTestMark; but for TEST's, their receiver is the fixture (Suite).
// - What only the preprocessor reads is passed over by the parser: an
//   export macro between `class` and the class's name (`class GTEST_API_
//   Foo {`), an annotation after a function's parameters (`int Run()
//   GTEST_MUST_USE_RESULT_;`), and macros starting a line that make
//   declarations (macro_uses says which).
#include <tree_sitter/api.h>

#include <algorithm>
#include <string>

#include "graph/tree_facts_internal.hpp"

extern "C" const TSLanguage* tree_sitter_c();
extern "C" const TSLanguage* tree_sitter_cpp();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

enum Role : uint16_t {
  kPass,
  kComment,
  kFunctionDef,     // function_definition
  kClass,           // struct_specifier, class_specifier, union_specifier, enum_specifier
  kNamespace,       // namespace_definition
  kTypedef,         // type_definition
  kInclude,         // preproc_include
  kFieldDecl,       // field_declaration
  kDeclaration,     // declaration
  kCall,            // call_expression
  kNew,             // new_expression
  kReturn,          // return_statement
  kAssign,          // assignment_expression
  kForRange,        // for_range_loop
  kLambda,          // lambda_expression
  kFunctionDeclarator,
  kInitDeclarator,
  kWrapDeclarator,  // pointer_declarator, reference_declarator, array_declarator, parenthesized_declarator
  kIdentifier,      // identifier, field_identifier, type_identifier, namespace_identifier
  kQualified,       // qualified_identifier
  kDestructor,      // destructor_name
  kOperatorName,    // operator_name
  kTemplateFunction,// template_function, template_type
  kFieldExpr,       // field_expression
  kThis,
  kParen,           // parenthesized_expression
  kPointerExpr,     // pointer_expression (`*p`, `&x`)
  kCast,            // cast_expression
  kString,          // string_literal, raw_string_literal
  kSystemString,    // system_lib_string
  kNumber,          // number_literal
  kNull,            // null, nullptr
  kBoolean,         // true, false
  kParameterList,
  kParameterDecl,   // parameter_declaration, optional_parameter_declaration
  kBaseClause,      // base_class_clause
  kPrimitive,       // primitive_type, sized_type_specifier
  kAuto,            // placeholder_type_specifier, auto
  kFieldList,       // field_declaration_list
  kTemplateDecl,    // template_declaration
  kCompound,        // compound_statement
  kUsing,           // using_declaration
};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A name only a macro has: capitals, digits and underscores, a capital first.
bool is_macro_name(std::string_view w) {
  if (w.size() < 2 || w[0] < 'A' || w[0] > 'Z') return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The macros between `class`, `struct` or `union` and the name of a class
// being defined (`class GTEST_API_ Foo : public Bar {`): names in capitals
// before the class's name, which a definition can have there only through
// the preprocessor (an export, visibility or alignment macro). A name
// followed by `{`, a base clause, template arguments or `final` is the
// class's; two names in a row then mean the first is a macro.
std::vector<std::pair<uint32_t, uint32_t>> macros_before_class_names(std::string_view text) {
  constexpr size_t kMaxWords = 4;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const std::string_view keyword : {"class", "struct", "union"}) {
    for (size_t k = text.find(keyword); k != std::string_view::npos; k = text.find(keyword, k + 1)) {
      const size_t end = k + keyword.size();
      if ((k > 0 && is_word_char(text[k - 1])) || end >= text.size() || !is_blank(text[end])) continue;
      std::vector<std::pair<size_t, size_t>> words;
      size_t at = end;
      while (words.size() <= kMaxWords) {
        while (at < text.size() && is_blank(text[at])) ++at;
        const size_t start = at;
        while (at < text.size() && is_word_char(text[at])) ++at;
        if (at == start) break;
        words.emplace_back(start, at);
      }
      if (!words.empty() && text.substr(words.back().first, words.back().second - words.back().first) == "final") {
        words.pop_back();
      } else if (at >= text.size() || !(text[at] == '{' || text[at] == '<' || text[at] == ':')) {
        continue;
      } else if (text[at] == ':' && at + 1 < text.size() && text[at + 1] != ':') {
        // A base clause, not a bit-field's width (`struct S s : 3;`).
        size_t next = at + 1;
        while (next < text.size() && is_blank(text[next])) ++next;
        if (next < text.size() && text[next] >= '0' && text[next] <= '9') continue;
      }
      if (words.size() < 2 || words.size() > kMaxWords) continue;
      bool macros = true;
      for (size_t i = 0; i + 1 < words.size() && macros; ++i) {
        macros = is_macro_name(text.substr(words[i].first, words[i].second - words[i].first));
      }
      if (!macros) continue;
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        out.emplace_back(static_cast<uint32_t>(words[i].first), static_cast<uint32_t>(words[i].second));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The macros after a function's parameter list that annotate it
// (`int Run() const GTEST_MUST_USE_RESULT_;`, `void f() LOCKS_EXCLUDED(mu) {`):
// a name in capitals with an underscore, its arguments if any, before the
// `;`, `{` or `=` that ends the declarator, after the `)` of a function's
// parameters (not a statement's condition).
std::vector<std::pair<uint32_t, uint32_t>> macros_after_parameters(std::string_view text) {
  constexpr size_t kMaxBack = 4096;  // how far back a parameter list's `(` is looked for
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const auto skip_blanks = [&](size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
  };
  const auto word_at = [&](size_t at) {
    size_t end = at;
    while (end < text.size() && is_word_char(text[end])) ++end;
    return text.substr(at, end - at);
  };
  for (size_t close = text.find(')'); close != std::string_view::npos; close = text.find(')', close + 1)) {
    size_t at = skip_blanks(close + 1);
    std::string_view word = word_at(at);
    while (word == "const" || word == "volatile" || word == "noexcept" || word == "override" || word == "final") {
      at = skip_blanks(at + word.size());
      word = word_at(at);
    }
    if (!is_macro_name(word) || word.find('_') == std::string_view::npos) continue;
    const size_t macro = at;
    size_t end = at + word.size();
    at = skip_blanks(end);
    if (at < text.size() && text[at] == '(') {
      int depth = 0;
      for (; at < text.size(); ++at) {
        depth += text[at] == '(' ? 1 : text[at] == ')' ? -1 : 0;
        if (depth == 0) break;
      }
      if (at >= text.size()) continue;
      end = at + 1;
      at = skip_blanks(end);
    }
    if (at >= text.size() || (text[at] != ';' && text[at] != '{' && text[at] != '=')) continue;
    // The `(` the `)` closes, and the name before it: a function's, not a
    // statement's keyword.
    int depth = 0;
    size_t open = close + 1;
    for (size_t i = close + 1; i-- > 0 && close - i < kMaxBack;) {
      depth += text[i] == ')' ? 1 : text[i] == '(' ? -1 : 0;
      if (depth == 0) {
        open = i;
        break;
      }
    }
    if (open > close) continue;
    size_t name_end = open;
    while (name_end > 0 && is_blank(text[name_end - 1])) --name_end;
    size_t name_start = name_end;
    while (name_start > 0 && is_word_char(text[name_start - 1])) --name_start;
    const std::string_view name = text.substr(name_start, name_end - name_start);
    if (name.empty() || name == "if" || name == "while" || name == "for" || name == "switch" || name == "return" ||
        name == "sizeof" || name == "catch" || name == "decltype") {
      continue;
    }
    out.emplace_back(static_cast<uint32_t>(macro), static_cast<uint32_t>(end));
  }
  return out;
}

// The macros at the start of a line that the grammar cannot read:
// - one the file defines to make declarations, alone on its line: an
//   object-like one whose body ends in `;` (`#define FIELDS int a; int b;`
//   and a struct body holding `FIELDS`), read as the next member's type
//   otherwise;
// - a call alone on its lines, with no `;` after it, of a function-like
//   macro of the file or of a name in capitals (`GTEST_IMPL_CMP_HELPER_(NE,
//   !=)`, `GTEST_DISABLE_MSC_WARNINGS_PUSH_(4180)`), or with a `;` when the
//   file's macro makes a class or a template: arguments no expression has;
// - names in capitals before a function's declaration (`GTEST_API_ void
//   f();`), where a type and a name still follow them.
std::vector<std::pair<uint32_t, uint32_t>> macro_uses(std::string_view text) {
  std::vector<std::string_view> objects;
  std::vector<std::pair<std::string_view, bool>> functions;  // and whether it makes a class or a template
  for (size_t at = text.find("#define"); at != std::string_view::npos; at = text.find("#define", at + 1)) {
    size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    if (!std::all_of(text.begin() + line_start, text.begin() + at, is_blank)) continue;
    size_t i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t name_start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (i == name_start || i >= text.size()) continue;
    const std::string_view name = text.substr(name_start, i - name_start);
    // The body: to the first line end not escaped by a backslash.
    size_t end = i;
    while (end < text.size() && !(text[end] == '\n' && text[end - 1] != '\\')) ++end;
    if (text[i] == '(') {
      const std::string_view body = text.substr(i, end - i);
      const bool makes_types = body.find("class ") != std::string_view::npos ||
                               body.find("struct ") != std::string_view::npos ||
                               body.find("template") != std::string_view::npos;
      functions.emplace_back(name, makes_types);
      continue;
    }
    size_t last = end;
    while (last > i && (is_blank(text[last - 1]) || text[last - 1] == '\\')) --last;
    if (last > i && text[last - 1] == ';') objects.push_back(name);
  }
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t first = start;
    while (first < end && is_blank(text[first])) ++first;
    size_t word_end = first;
    while (word_end < end && is_word_char(text[word_end])) ++word_end;
    const std::string_view word = text.substr(first, word_end - first);
    size_t last = word_end;
    while (last < end && is_blank(text[last])) ++last;
    const bool macro_like = is_macro_name(word) && word.find('_') != std::string_view::npos;
    const auto function = std::find_if(functions.begin(), functions.end(), [&](const auto& f) { return f.first == word; });
    if (word.empty()) {
      // a line of no name
    } else if (last == end && std::find(objects.begin(), objects.end(), word) != objects.end()) {
      out.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(word_end));
    } else if (last < end && text[last] == '(' && (function != functions.end() || macro_like)) {
      // Its arguments, over lines if need be, then nothing but blanks to the
      // line's end; or a `;` after a macro of the file that makes a class or
      // a template (`GTEST_IMPL_FORMAT_C_STRING_AS_POINTER_(char);`: a
      // statement's macro keeps the calls in its arguments).
      int depth = 0;
      size_t close = last;
      for (; close < text.size(); ++close) {
        depth += text[close] == '(' ? 1 : text[close] == ')' ? -1 : 0;
        if (depth == 0) break;
      }
      size_t after = close + 1;
      const auto skip_spaces = [&] {
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r')) ++after;
      };
      skip_spaces();
      if (function != functions.end() && function->second && after < text.size() && text[after] == ';') {
        ++after;
        skip_spaces();
      }
      // What follows starts a declaration or a statement, not an operator
      // going on with an expression (`EXPECT_TRUE(x)\n    << "why";`).
      size_t next = after;
      while (next < text.size() && is_blank(text[next])) ++next;
      const bool starts = next >= text.size() || is_word_char(text[next]) || text[next] == '}' || text[next] == '#' ||
                          text[next] == '~' || (text.substr(next, 2) == "//" || text.substr(next, 2) == "/*");
      if (close < text.size() && (after == text.size() || text[after] == '\n') && starts) {
        out.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(close + 1));
        end = after;
      }
    } else if (macro_like && last < end && (is_word_char(text[last]) || text[last] == ':')) {
      // Macros before a function's declaration (`GTEST_API_ void f();`,
      // `GTEST_NO_INLINE_ GTEST_NO_TAIL_CALL_ std::string\nF() {`): a type
      // and a name still follow them before the parameters' `(`.
      size_t macros_end = word_end;
      size_t at = last;
      for (;;) {
        size_t e = at;
        while (e < text.size() && is_word_char(text[e])) ++e;
        const std::string_view next = text.substr(at, e - at);
        if (!is_macro_name(next) || next.find('_') == std::string_view::npos) break;
        macros_end = e;
        at = e;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
      }
      constexpr size_t kMaxHead = 256;
      size_t names = 0;
      int angles = 0;
      bool head = false;
      for (size_t i = at; i < text.size() && i < at + kMaxHead; ++i) {
        const char c = text[i];
        if (is_word_char(c)) {
          if (i == at || !is_word_char(text[i - 1])) ++names;
        } else if (c == '<') {
          ++angles;
        } else if (c == '>') {
          --angles;
        } else if (c == '(' && angles == 0) {
          head = names >= 2;
          break;
        } else if (!(is_blank(c) || c == ':' || c == '*' || c == '&' || (angles > 0 && c == ','))) {
          break;
        }
      }
      if (head) out.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(macros_end));
    }
    start = end + 1;
  }
  return out;
}

class CReader final : public Reader {
 public:
  CReader(Language language, const TSLanguage* grammar)
      : language_(language),
        roles_(grammar, {{"comment", kComment},
                         {"function_definition", kFunctionDef},
                         {"struct_specifier", kClass},
                         {"class_specifier", kClass},
                         {"union_specifier", kClass},
                         {"enum_specifier", kClass},
                         {"namespace_definition", kNamespace},
                         {"type_definition", kTypedef},
                         {"preproc_include", kInclude},
                         {"field_declaration", kFieldDecl},
                         {"declaration", kDeclaration},
                         {"call_expression", kCall},
                         {"new_expression", kNew},
                         {"return_statement", kReturn},
                         {"assignment_expression", kAssign},
                         {"for_range_loop", kForRange},
                         {"lambda_expression", kLambda},
                         {"function_declarator", kFunctionDeclarator},
                         {"init_declarator", kInitDeclarator},
                         {"pointer_declarator", kWrapDeclarator},
                         {"reference_declarator", kWrapDeclarator},
                         {"array_declarator", kWrapDeclarator},
                         {"parenthesized_declarator", kWrapDeclarator},
                         {"identifier", kIdentifier},
                         {"field_identifier", kIdentifier},
                         {"type_identifier", kIdentifier},
                         {"namespace_identifier", kIdentifier},
                         {"qualified_identifier", kQualified},
                         {"destructor_name", kDestructor},
                         {"operator_name", kOperatorName},
                         {"template_function", kTemplateFunction},
                         {"template_type", kTemplateFunction},
                         {"field_expression", kFieldExpr},
                         {"this", kThis},
                         {"parenthesized_expression", kParen},
                         {"pointer_expression", kPointerExpr},
                         {"cast_expression", kCast},
                         {"string_literal", kString},
                         {"raw_string_literal", kString},
                         {"system_lib_string", kSystemString},
                         {"number_literal", kNumber},
                         {"null", kNull},
                         {"nullptr", kNull},
                         {"true", kBoolean},
                         {"false", kBoolean},
                         {"parameter_list", kParameterList},
                         {"parameter_declaration", kParameterDecl},
                         {"optional_parameter_declaration", kParameterDecl},
                         {"base_class_clause", kBaseClause},
                         {"primitive_type", kPrimitive},
                         {"sized_type_specifier", kPrimitive},
                         {"placeholder_type_specifier", kAuto},
                         {"auto", kAuto},
                         {"field_declaration_list", kFieldList},
                         {"template_declaration", kTemplateDecl},
                         {"compound_statement", kCompound},
                         {"using_declaration", kUsing}}) {
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_type_ = roles_.field("type");
    f_value_ = roles_.field("value");
    f_declarator_ = roles_.field("declarator");
    f_function_ = roles_.field("function");
    f_argument_ = roles_.field("argument");
    f_field_ = roles_.field("field");
    f_scope_ = roles_.field("scope");
    f_path_ = roles_.field("path");
    f_parameters_ = roles_.field("parameters");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_arguments_ = roles_.field("arguments");
  }

  Language language() const override { return language_; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }
  std::vector<std::pair<uint32_t, uint32_t>> skipped(std::string_view text) const override {
    auto out = macros_before_class_names(text);
    const auto annotations = macros_after_parameters(text);
    out.insert(out.end(), annotations.begin(), annotations.end());
    const auto uses = macro_uses(text);
    out.insert(out.end(), uses.begin(), uses.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kFunctionDef: function(w, n); return;
      case kClass: {
        if (ts_node_is_null(Walker::field(n, f_body_))) return;
        class_scope(w, n, w.text(Walker::field(n, f_name_)), n);
        return;
      }
      case kTypedef: {
        // `typedef struct { ... } Name;`
        const TSNode type = Walker::field(n, f_type_);
        const TSNode declarator = Walker::field(n, f_declarator_);
        if (roles_.of(type) == kClass && !ts_node_is_null(Walker::field(type, f_body_))) {
          std::string_view name = w.text(Walker::field(type, f_name_));
          if (name.empty()) name = w.text(declarator);
          class_scope(w, type, name, n);
        }
        return;
      }
      case kNamespace: {
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.flavor = "namespace";
        draft.name = w.text(Walker::field(n, f_name_));
        draft.node = n;
        draft.body = Walker::field(n, f_body_);
        if (draft.name.empty()) {
          w.children(draft.body);
          return;
        }
        // `namespace a::b { }`
        const std::string name = dotted(draft.name, "::");
        draft.name = name;
        w.open(draft);
        w.children(draft.body);
        w.close();
        return;
      }
      case kInclude: {
        const TSNode path = Walker::field(n, f_path_);
        if (ts_node_is_null(path)) return;
        w.import(ImportKind::Include, w.unquote(path), {}, {}, n, roles_.of(path) == kSystemString ? 0 : 1);
        return;
      }
      case kFieldDecl:
      case kDeclaration: declaration(w, n); return;
      case kCall: {
        const TSNode fn = Walker::field(n, f_function_);
        w.call(w.expr(fn), last_name(fn));
        w.children(n);
        return;
      }
      case kNew: {
        const TSNode type = Walker::field(n, f_type_);
        w.call(w.b.expr(ExprKind::New, w.type(type), {}), last_name(type));
        w.children(n);
        return;
      }
      case kReturn: {
        const TSNode value = Walker::child(n, 0);
        if (!ts_node_is_null(value)) w.returned(w.expr(value));
        w.children(n);
        return;
      }
      case kAssign: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        if (roles_.of(left) == kIdentifier) {
          w.bind(w.text(left), BindingKind::Assign, w.expr(right), kNone, n);
        } else if (roles_.of(left) == kFieldExpr) {
          w.bind(w.text(Walker::field(left, f_field_)), BindingKind::Assign, w.expr(right), kNone, n, 0, w.expr(left));
        }
        w.visit(right);
        return;
      }
      case kForRange: {
        const TSNode declarator = Walker::field(n, f_declarator_);
        const TSNode type = Walker::field(n, f_type_);
        const TSNode right = Walker::field(n, f_right_);
        const TSNode name = innermost(declarator);
        if (!ts_node_is_null(name)) {
          w.bind(w.text(name), BindingKind::Loop, w.expr(right), roles_.of(type) == kAuto ? kNone : w.type(type), name);
        }
        w.visit(right);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kLambda: w.visit(Walker::field(n, f_body_)); return;
      case kUsing: {
        // `using ::ns::Name;` binds Name to ns::Name (`using namespace ns;` is not followed).
        const TSNode target = Walker::child(n, 0);
        if (Walker::has_token(n, "namespace") || roles_.of(target) != kQualified) return;
        w.bind(w.text(last_name(target)), BindingKind::Assign, w.expr(target), kNone, n);
        return;
      }
      default: w.children(n); return;
    }
  }

  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kThis: return w.name("this");
      case kQualified: return qualified(w, n);
      case kTemplateFunction: return w.expr(Walker::field(n, f_name_));
      case kFieldExpr: return w.attribute(w.expr(Walker::field(n, f_argument_)), w.text(Walker::field(n, f_field_)));
      case kCall: return w.b.expr(ExprKind::Call, w.expr(Walker::field(n, f_function_)), {});
      case kNew: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      case kParen: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.expr(inner);
      }
      case kPointerExpr: return w.expr(Walker::field(n, f_argument_));
      case kCast: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      case kString: return w.literal("string");
      case kNumber: return w.literal("number");
      case kNull: return w.literal("null");
      case kBoolean: return w.literal("bool");
      default: return w.other();
    }
  }

  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kQualified: return qualified(w, n);
      case kTemplateFunction: {
        const uint32_t base = w.type(Walker::field(n, f_name_));
        std::vector<uint32_t> args;
        const TSNode targs = Walker::field(n, f_arguments_);
        if (!ts_node_is_null(targs)) {
          for (const TSNode a : w.named_children(targs)) {
            const TSNode t = Walker::kind(a) == "type_descriptor" ? Walker::field(a, f_type_) : a;
            if (args.size() < 4) args.push_back(w.type(t));
          }
        }
        return w.b.expr(ExprKind::Subscript, base, {}, args);
      }
      case kClass: return w.type(Walker::field(n, f_name_));
      case kPrimitive: return w.literal(w.text(n));
      default: return w.other();
    }
  }

 private:
  TSNode last_name(TSNode n) const {
    switch (roles_.of(n)) {
      case kFieldExpr: return Walker::field(n, f_field_);
      case kQualified: return last_name(Walker::field(n, f_name_));
      case kTemplateFunction: return Walker::field(n, f_name_);
      default: return n;
    }
  }

  uint32_t qualified(Walker& w, TSNode n) const {
    const TSNode scope = Walker::field(n, f_scope_);
    const TSNode name = Walker::field(n, f_name_);
    uint32_t base = kNone;
    if (!ts_node_is_null(scope)) base = roles_.of(scope) == kTemplateFunction ? w.type(scope) : w.expr(scope);
    if (roles_.of(name) == kQualified || roles_.of(name) == kTemplateFunction) {
      // `a::b::c`: the name part nests the rest.
      const uint32_t rest = w.expr(name);
      if (base == kNone) return rest;
      return chain_on(w, base, rest);
    }
    if (base == kNone) return w.name(w.text(name));
    return w.attribute(base, w.text(name));
  }

  // The chain `rest` (a name and its attributes) put on `base`.
  uint32_t chain_on(Walker& w, uint32_t base, uint32_t rest) const {
    const auto& e = w.b.facts.exprs[rest];
    if (e.kind == ExprKind::Name) return w.attribute(base, w.b.facts.str(e.name));
    if (e.kind == ExprKind::Attribute && e.base != kNone) {
      const std::string name(w.b.facts.str(e.name));
      return w.attribute(chain_on(w, base, e.base), name);
    }
    return rest;
  }

  // The declarator's name: through pointers, references, arrays and
  // initialisers down to the identifier.
  TSNode innermost(TSNode d) const {
    for (int i = 0; i < 16 && !ts_node_is_null(d); ++i) {
      switch (roles_.of(d)) {
        case kIdentifier:
        case kQualified:
        case kDestructor:
        case kOperatorName:
        case kTemplateFunction: return d;
        case kWrapDeclarator:
        case kInitDeclarator:
        case kFunctionDeclarator: d = wrapped(d); break;
        default: return TSNode{};
      }
    }
    return TSNode{};
  }

  // The declarator a wrapping one holds: `&f()` and `(f)` name it by no
  // field.
  TSNode wrapped(TSNode d) const {
    const TSNode inner = Walker::field(d, f_declarator_);
    if (!ts_node_is_null(inner)) return inner;
    for (uint32_t i = 0; i < Walker::child_count(d) && i < 3; ++i) {
      const TSNode c = Walker::child(d, i);
      const uint16_t role = roles_.of(c);
      if (role != kPass && role != kComment) return c;
    }
    return TSNode{};
  }

  // The function declarator of a declarator, if it declares a function.
  TSNode function_declarator(TSNode d) const {
    for (int i = 0; i < 16 && !ts_node_is_null(d); ++i) {
      if (roles_.of(d) == kFunctionDeclarator) return d;
      if (roles_.of(d) != kWrapDeclarator) return TSNode{};
      d = wrapped(d);
    }
    return TSNode{};
  }

  static bool is_static(Walker& w, TSNode n) {
    for (const TSNode c : w.named_children(n)) {
      if (Walker::kind(c) == "storage_class_specifier" && w.text(c) == "static") return true;
    }
    return false;
  }

  void parameters(Walker& w, TSNode list) const {
    uint32_t index = 0;
    for (const TSNode p : w.named_children(list)) {
      if (roles_.of(p) != kParameterDecl) continue;
      const TSNode type = Walker::field(p, f_type_);
      const TSNode name = innermost(Walker::field(p, f_declarator_));
      if (!ts_node_is_null(name)) {
        w.bind(w.text(name), BindingKind::Parameter, kNone, roles_.of(type) == kAuto ? kNone : w.type(type), p, index);
      }
      ++index;
    }
  }

  void function(Walker& w, TSNode n) const {
    const TSNode fd = function_declarator(Walker::field(n, f_declarator_));
    if (ts_node_is_null(fd)) {
      w.children(Walker::field(n, f_body_));
      return;
    }
    const TSNode name_node = innermost(Walker::field(fd, f_declarator_));
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    std::string qualifier;
    std::string name_text;
    if (roles_.of(name_node) == kQualified) {
      // `void ns::W::run()`: a member of W, defined apart.
      const std::string full = dotted(w.text(name_node), "::");
      const size_t dot = full.rfind('.');
      name_text = full.substr(dot + 1);
      const std::string_view prefix = w.b.facts.str(w.b.facts.scopes[w.scope()].qualified);
      qualifier = prefix.empty() ? full.substr(0, dot) : std::string(prefix) + "." + full.substr(0, dot);
      draft.name = name_text;
      draft.qualifier = qualifier;
      const uint32_t chain = w.expr(name_node);
      draft.receiver = w.b.facts.exprs[chain].base;
      draft.flags |= code_facts::kMember;
    } else {
      draft.name = w.text(name_node);
    }
    // gtest: `TEST(Suite, Name) { ... }`
    const std::string_view macro = draft.name;
    if (macro == "TEST" || macro == "TEST_F" || macro == "TEST_P" || macro == "TYPED_TEST" || macro == "TYPED_TEST_P") {
      const auto params = w.named_children(Walker::field(fd, f_parameters_));
      if (params.size() == 2) {
        qualifier = std::string(w.text(params[0]));
        name_text = std::string(w.text(params[1]));
        draft.name = name_text;
        draft.qualifier = qualifier;
        draft.flags |= code_facts::kTestMark;
        // A fixture's test is a member of a class derived from the fixture.
        if (macro != "TEST") draft.receiver = w.name(qualifier);
        w.open(draft);
        w.children(draft.body);
        w.close();
        return;
      }
    }
    if (draft.name.empty()) return;
    if (is_static(w, n)) draft.flags |= code_facts::kStatic;
    const TSNode type = Walker::field(n, f_type_);
    if (!ts_node_is_null(type) && roles_.of(type) != kPrimitive && roles_.of(type) != kAuto) draft.returns = w.type(type);
    w.open(draft);
    parameters(w, Walker::field(fd, f_parameters_));
    w.children(draft.body);
    w.close();
  }

  void class_scope(Walker& w, TSNode n, std::string_view name, TSNode anchor) const {
    if (name.empty()) {
      w.children(Walker::field(n, f_body_));
      return;
    }
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = name;
    std::string_view flavor = Walker::kind(n);
    draft.flavor = flavor.substr(0, flavor.find('_'));
    draft.node = n;
    draft.doc_anchor = anchor;
    draft.header = anchor;
    draft.body = Walker::field(n, f_body_);
    for (const TSNode c : w.named_children(n)) {
      if (roles_.of(c) != kBaseClause) continue;
      for (const TSNode b : w.named_children(c)) {
        const uint16_t role = roles_.of(b);
        if (role == kIdentifier || role == kQualified || role == kTemplateFunction) draft.bases.push_back(w.type(b));
      }
    }
    w.open(draft);
    w.children(draft.body);
    w.close();
  }

  // A declaration: a method declared in its class, a data member, or a
  // variable with its type.
  void declaration(Walker& w, TSNode n) const {
    const TSNode type = Walker::field(n, f_type_);
    // A class's members: field declarations, and its constructors and
    // destructor, which the grammar makes plain declarations.
    const auto& scope = w.b.facts.scopes[w.scope()];
    const bool in_class = scope.kind == ScopeKind::Class && w.b.facts.str(scope.flavor) != "namespace";
    if (roles_.of(type) == kClass && !ts_node_is_null(Walker::field(type, f_body_))) visit(w, type);
    const uint32_t annotation = ts_node_is_null(type) || roles_.of(type) == kAuto || roles_.of(type) == kPrimitive
                                    ? kNone
                                    : (roles_.of(type) == kClass ? w.type(Walker::field(type, f_name_)) : w.type(type));
    each_declarator(w, n, [&](TSNode d) {
      const TSNode fd = function_declarator(d);
      if (!ts_node_is_null(fd)) {
        if (!in_class) return;  // a prototype: the definition is elsewhere
        ScopeDraft draft;
        draft.kind = ScopeKind::Function;
        draft.name = w.text(innermost(Walker::field(fd, f_declarator_)));
        draft.node = n;
        draft.flags = code_facts::kOverload;
        if (is_static(w, n)) draft.flags |= code_facts::kStatic;
        if (draft.name.empty()) return;
        if (annotation != kNone) draft.returns = annotation;
        w.open(draft);
        w.close();
        return;
      }
      const TSNode name = innermost(d);
      if (ts_node_is_null(name) || roles_.of(name) != kIdentifier) return;
      TSNode value = roles_.of(d) == kInitDeclarator ? Walker::field(d, f_value_) : TSNode{};
      if (ts_node_is_null(value)) value = Walker::field(n, f_value_);  // a data member's default
      w.bind(w.text(name), BindingKind::Assign, ts_node_is_null(value) ? kNone : w.expr(value), annotation, d);
      if (!ts_node_is_null(value)) w.visit(value);
    });
  }

  // Each declarator of a declaration.
  template <class Each>
  void each_declarator(Walker& w, TSNode n, Each each) const {
    const TSNode type = Walker::field(n, f_type_);
    for (const TSNode c : w.named_children(n)) {
      if (ts_node_eq(c, type)) continue;
      switch (roles_.of(c)) {
        case kIdentifier:
        case kWrapDeclarator:
        case kInitDeclarator:
        case kFunctionDeclarator: each(c); break;
        default: break;
      }
    }
  }

  Language language_;
  Roles roles_;
  TSFieldId f_name_, f_body_, f_type_, f_value_, f_declarator_, f_function_, f_argument_, f_field_, f_scope_, f_path_,
      f_parameters_, f_left_, f_right_, f_arguments_;
};

}  // namespace

const Reader& c_reader() {
  static const CReader reader(Language::C, tree_sitter_c());
  return reader;
}

const Reader& cpp_reader() {
  static const CReader reader(Language::Cpp, tree_sitter_cpp());
  return reader;
}

}  // namespace tree_facts
