// JavaScript and TypeScript (grammars tree-sitter-javascript and
// tree-sitter-typescript, its typescript and tsx parsers). The definitions
// are those of the grammars' tags.scm (functions, generator functions,
// classes, methods, arrow functions and function expressions bound to a
// name or a property, interfaces, abstract classes, TypeScript's
// signatures and modules), with what tags.scm leaves out: enums, class
// fields holding functions, object literal methods, and test blocks.
//
// How the facts say what JavaScript means:
// - `import d, {a as b} from "m"`, `import * as n from "m"`: a Default, a
//   Name and a Module import; `export * from "m"`: Star; `export {a as b}
//   from "m"`: ReExport; an export of the file's own names (`export
//   function f`, `export {a as b}`, `export default x`) is a ReExport with
//   no module, `default` its name for the default export.
// - CommonJS: `const x = require("m")` is a Module import of x, `const {a,
//   b: c} = require("m")` Name imports, `require("m").a` a Name import;
//   `module.exports = v` and `exports.a = v` are bindings whose target is
//   that attribute.
// - A function or class assigned to a property (`app.get = function`,
//   `Foo.prototype.m = function`) or defined in an object literal bound to
//   a name is a kMember scope named by the property, whose receiver is the
//   object (`app`, `Foo.prototype`) and whose qualified name starts with
//   it ("app.get", "Foo.m"). A function expression with a name of its own
//   takes that name (`res.type = function contentType`: "res.contentType",
//   kOwnName), the property a binding of it; `x = x || function () {}` is
//   the function x.
// - A function whose name the file gives prototype members (`function
//   Foo() {}` with `Foo.prototype.m = ...`) is a class Foo holding its
//   body as its constructor, as a class declaration would.
// - `this` is the name "this"; `super.m()` an attribute of Super; `new X()`
//   a call of the New expression; `x as T`, `x!`, `await x`, `(x)` read as x.
// - A class field (`x: T = v`) and a constructor's parameter property
//   (`constructor(private s: T)`) bind their name in the class scope.
// - Tests: the callback of `it("name", fn)`, `test(...)` and `specify(...)`
//   (with `.only`, `.skip`, `.concurrent`) is a function scope named by the
//   title and marked kTestMark; the callback of `describe(...)` (or
//   `suite`, `context`) a function scope named by its title that holds
//   them. A title's dots read as spaces in the qualified name.
#include <tree_sitter/api.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "graph/tree_facts_internal.hpp"

extern "C" const TSLanguage* tree_sitter_javascript();
extern "C" const TSLanguage* tree_sitter_typescript();
extern "C" const TSLanguage* tree_sitter_tsx();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ReferenceKind;
using code_facts::ScopeKind;

enum Role : uint16_t {
  kPass,
  kComment,
  kFunctionDecl,     // function_declaration, generator_function_declaration
  kFunctionSig,      // function_signature (an overload or an ambient declaration)
  kFunctionExpr,     // function_expression, generator_function, function (older name)
  kArrow,            // arrow_function
  kClassDecl,        // class_declaration, abstract_class_declaration
  kClassExpr,        // class
  kInterface,        // interface_declaration
  kEnum,             // enum_declaration
  kNamespace,        // internal_module, module
  kMethod,           // method_definition
  kMethodSig,        // method_signature, abstract_method_signature
  kField,            // public_field_definition, field_definition
  kPropertySig,      // property_signature
  kCall,             // call_expression
  kNew,              // new_expression
  kImport,           // import_statement
  kExport,           // export_statement
  kVarDecl,          // lexical_declaration, variable_declaration
  kDeclarator,       // variable_declarator
  kAssign,           // assignment_expression
  kAugAssign,        // augmented_assignment_expression
  kReturn,           // return_statement
  kForIn,            // for_in_statement
  kDecorator,        // decorator
  kIdentifier,       // identifier, shorthand_property_identifier
  kPropertyName,     // property_identifier, private_property_identifier
  kMember,           // member_expression
  kSubscript,        // subscript_expression
  kThis,             // this
  kSuper,            // super
  kParen,            // parenthesized_expression
  kUnwrap,           // await_expression, as_expression, satisfies_expression, non_null_expression
  kTypeAssertion,    // type_assertion: <T>x
  kString,           // string, template_string
  kNumber,
  kBoolean,          // true, false
  kNull,
  kUndefined,
  kArray,
  kObject,
  kPair,
  kRegex,
  kTernary,          // ternary_expression
  kBinary,           // binary_expression
  kStatementBlock,
  kFormalParameters,
  kRequiredParam,    // required_parameter, optional_parameter (TypeScript)
  kAssignPattern,    // assignment_pattern
  kRestPattern,
  kObjectPattern,
  kArrayPattern,
  kShorthandPattern, // shorthand_property_identifier_pattern
  kPairPattern,
  kTypeAnnotation,
  kTypeIdentifier,
  kNestedType,       // nested_type_identifier
  kGenericType,
  kUnionType,
  kPredefinedType,
  kArrayType,
  kParenType,        // parenthesized_type
  kLiteralType,
  kTypeArguments,
  kNestedIdentifier, // nested_identifier (a.b in a namespace name)
  kAmbient,          // ambient_declaration
  kClassHeritage,
  kExtendsClause,
  kImplementsClause,
  kExtendsTypeClause,
  kCatch,            // catch_clause
  kArguments,
  kStringFragment,
  kFunctionType,     // function_type
};

class JsReader final : public Reader {
 public:
  JsReader(const TSLanguage* grammar, Language language)
      : grammar_(grammar), language_(language),
        roles_(grammar, {{"comment", kComment},
                         {"html_comment", kComment},
                         {"function_declaration", kFunctionDecl},
                         {"generator_function_declaration", kFunctionDecl},
                         {"function_signature", kFunctionSig},
                         {"function_expression", kFunctionExpr},
                         {"function", kFunctionExpr},
                         {"generator_function", kFunctionExpr},
                         {"arrow_function", kArrow},
                         {"class_declaration", kClassDecl},
                         {"abstract_class_declaration", kClassDecl},
                         {"class", kClassExpr},
                         {"interface_declaration", kInterface},
                         {"enum_declaration", kEnum},
                         {"internal_module", kNamespace},
                         {"module", kNamespace},
                         {"method_definition", kMethod},
                         {"method_signature", kMethodSig},
                         {"abstract_method_signature", kMethodSig},
                         {"public_field_definition", kField},
                         {"field_definition", kField},
                         {"property_signature", kPropertySig},
                         {"call_expression", kCall},
                         {"new_expression", kNew},
                         {"import_statement", kImport},
                         {"export_statement", kExport},
                         {"lexical_declaration", kVarDecl},
                         {"variable_declaration", kVarDecl},
                         {"variable_declarator", kDeclarator},
                         {"assignment_expression", kAssign},
                         {"augmented_assignment_expression", kAugAssign},
                         {"return_statement", kReturn},
                         {"for_in_statement", kForIn},
                         {"decorator", kDecorator},
                         {"identifier", kIdentifier},
                         {"shorthand_property_identifier", kIdentifier},
                         {"property_identifier", kPropertyName},
                         {"private_property_identifier", kPropertyName},
                         {"member_expression", kMember},
                         {"subscript_expression", kSubscript},
                         {"this", kThis},
                         {"super", kSuper},
                         {"parenthesized_expression", kParen},
                         {"await_expression", kUnwrap},
                         {"as_expression", kUnwrap},
                         {"satisfies_expression", kUnwrap},
                         {"non_null_expression", kUnwrap},
                         {"type_assertion", kTypeAssertion},
                         {"string", kString},
                         {"template_string", kString},
                         {"number", kNumber},
                         {"true", kBoolean},
                         {"false", kBoolean},
                         {"null", kNull},
                         {"undefined", kUndefined},
                         {"array", kArray},
                         {"object", kObject},
                         {"pair", kPair},
                         {"regex", kRegex},
                         {"ternary_expression", kTernary},
                         {"binary_expression", kBinary},
                         {"statement_block", kStatementBlock},
                         {"formal_parameters", kFormalParameters},
                         {"required_parameter", kRequiredParam},
                         {"optional_parameter", kRequiredParam},
                         {"assignment_pattern", kAssignPattern},
                         {"rest_pattern", kRestPattern},
                         {"object_pattern", kObjectPattern},
                         {"array_pattern", kArrayPattern},
                         {"shorthand_property_identifier_pattern", kShorthandPattern},
                         {"pair_pattern", kPairPattern},
                         {"type_annotation", kTypeAnnotation},
                         {"type_identifier", kTypeIdentifier},
                         {"nested_type_identifier", kNestedType},
                         {"generic_type", kGenericType},
                         {"union_type", kUnionType},
                         {"predefined_type", kPredefinedType},
                         {"array_type", kArrayType},
                         {"parenthesized_type", kParenType},
                         {"literal_type", kLiteralType},
                         {"type_arguments", kTypeArguments},
                         {"nested_identifier", kNestedIdentifier},
                         {"ambient_declaration", kAmbient},
                         {"class_heritage", kClassHeritage},
                         {"extends_clause", kExtendsClause},
                         {"implements_clause", kImplementsClause},
                         {"extends_type_clause", kExtendsTypeClause},
                         {"catch_clause", kCatch},
                         {"arguments", kArguments},
                         {"string_fragment", kStringFragment},
                         {"function_type", kFunctionType}}) {
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_value_ = roles_.field("value");
    f_function_ = roles_.field("function");
    f_arguments_ = roles_.field("arguments");
    f_object_ = roles_.field("object");
    f_property_ = roles_.field("property");
    f_index_ = roles_.field("index");
    f_constructor_ = roles_.field("constructor");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_source_ = roles_.field("source");
    f_declaration_ = roles_.field("declaration");
    f_alias_ = roles_.field("alias");
    f_parameters_ = roles_.field("parameters");
    f_return_type_ = roles_.field("return_type");
    f_type_ = roles_.field("type");
    f_pattern_ = roles_.field("pattern");
    f_key_ = roles_.field("key");
    f_consequence_ = roles_.field("consequence");
    f_alternative_ = roles_.field("alternative");
    f_operator_ = roles_.field("operator");
    f_type_arguments_ = roles_.field("type_arguments");
    f_module_ = roles_.field("module");
  }

  Language language() const override { return language_; }
  const TSLanguage* grammar() const override { return grammar_; }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }
  bool is_attribute(TSNode n) const override { return roles_.of(n) == kDecorator; }

  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kFunctionDecl: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        named_function(w, n, name.empty() ? "default" : name, FunctionPlace{});
        return;
      }
      case kFunctionSig: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        function(w, n, name.empty() ? "default" : name, FunctionPlace{});
        return;
      }
      case kFunctionExpr:
      case kArrow: {
        // A function where a value goes, not bound to a name: its body is
        // the enclosing scope's (a callback's calls are its caller's); a
        // function expression with a name of its own is a scope that binds
        // no name where it stands.
        const std::string_view own = w.text(Walker::field(n, f_name_));
        if (own.empty()) {
          inline_function(w, n);
        } else {
          FunctionPlace place;
          place.flags = code_facts::kMember;
          function(w, n, own, place);
        }
        return;
      }
      case kClassDecl: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        class_scope(w, n, name.empty() ? "default" : name, {}, {});
        return;
      }
      case kClassExpr: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        if (name.empty()) {
          w.children(n);
        } else {
          class_scope(w, n, name, {}, {});
        }
        return;
      }
      case kInterface: interface_scope(w, n); return;
      case kEnum: {
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.name = w.text(Walker::field(n, f_name_));
        draft.flavor = "enum";
        draft.node = n;
        draft.body = Walker::field(n, f_body_);
        if (draft.name.empty()) return;
        w.open(draft);
        w.close();
        return;
      }
      case kNamespace: namespace_scope(w, n); return;
      case kMethod:
      case kMethodSig: method(w, n, {}); return;
      case kField: field(w, n); return;
      case kPropertySig: {
        // An interface's property: its declared type, for receivers; one
        // of a function's type is a method (`next: (v: T) => void`).
        const std::string_view name = w.text(Walker::field(n, f_name_));
        const TSNode type = Walker::field(n, f_type_);
        if (name.empty() || ts_node_is_null(type)) return;
        const TSNode inner = Walker::child(type, 0);
        if (roles_.of(inner) == kFunctionType) {
          ScopeDraft draft;
          draft.kind = ScopeKind::Function;
          draft.name = name;
          draft.flags = code_facts::kAbstract;
          draft.node = n;
          const TSNode ret = Walker::field(inner, f_return_type_);
          if (!ts_node_is_null(ret)) draft.returns = w.type(ret);
          w.open(draft);
          w.close();
          return;
        }
        w.bind(name, BindingKind::Assign, kNone, w.type(type), n);
        return;
      }
      case kCall: call(w, n); return;
      case kNew: {
        const TSNode ctor = Walker::field(n, f_constructor_);
        const uint32_t callee = w.b.expr(ExprKind::New, w.expr(ctor), {});
        w.call(callee, last_name(ctor));
        w.visit(ctor);
        arguments(w, Walker::field(n, f_arguments_), callee);
        return;
      }
      case kImport: import(w, n); return;
      case kExport: export_statement(w, n); return;
      case kVarDecl:
        for (const TSNode d : w.named_children(n)) {
          if (roles_.of(d) == kDeclarator) declarator(w, d, n);
        }
        return;
      case kAssign:
      case kAugAssign: assignment(w, n); return;
      case kReturn: {
        const auto parts = w.named_children(n);
        if (!parts.empty()) w.returned(w.expr(parts.front()));
        w.children(n);
        return;
      }
      case kForIn: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        const TSNode op = Walker::field(n, f_operator_);
        const bool of = w.text(op) == "of";
        if (roles_.of(left) == kIdentifier) {
          w.bind(w.text(left), of ? BindingKind::Loop : BindingKind::Assign,
                 of ? w.expr(right) : w.literal("string"), kNone, left);
        } else {
          pattern_names(w, left, BindingKind::Unknown);
        }
        w.visit(right);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kCatch:
        for (const TSNode c : w.named_children(n)) {
          if (roles_.of(c) == kStatementBlock) {
            w.visit(c);
          } else {
            pattern_names(w, c, BindingKind::Unknown);
          }
        }
        return;
      case kDecorator: {
        const auto parts = w.named_children(n);
        if (parts.empty()) return;
        if (roles_.of(parts.front()) == kCall) {
          w.visit(parts.front());
        } else {
          w.call(w.expr(parts.front()), last_name(parts.front()), ReferenceKind::Decorator);
        }
        return;
      }
      case kObject: object_members(w, n, kNone, {}); return;
      default: w.children(n); return;
    }
  }

  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kPropertyName: return w.name(w.text(n));
      case kThis: return w.name("this");
      case kSuper: return w.b.expr(ExprKind::Super, kNone, {});
      case kMember: {
        const uint32_t base = w.expr(Walker::field(n, f_object_));
        return w.attribute(base, w.text(Walker::field(n, f_property_)));
      }
      case kSubscript: {
        const uint32_t base = w.expr(Walker::field(n, f_object_));
        const TSNode index = Walker::field(n, f_index_);
        if (roles_.of(index) == kString) return w.attribute(base, w.unquote(index));
        return w.b.expr(ExprKind::Subscript, base, {}, {w.expr(index)});
      }
      case kCall: {
        const TSNode fn = Walker::field(n, f_function_);
        if (roles_.of(fn) == kIdentifier && w.text(fn) == "require") return w.other();
        return w.b.expr(ExprKind::Call, w.expr(fn), {});
      }
      case kNew: return w.b.expr(ExprKind::New, w.expr(Walker::field(n, f_constructor_)), {});
      case kParen:
      case kUnwrap:
      case kTypeAssertion: {
        const auto parts = w.named_children(n);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          if (roles_.of(*it) != kTypeArguments && roles_.of(*it) != kTypeAnnotation) {
            // `x as T`: the expression comes first.
            return w.expr(roles_.of(n) == kUnwrap ? parts.front() : *it);
          }
        }
        return w.other();
      }
      case kString: return w.literal("string");
      case kNumber: return w.literal("number");
      case kBoolean: return w.literal("boolean");
      case kNull: return w.literal("null");
      case kUndefined: return w.literal("undefined");
      case kArray: return w.literal("array");
      case kObject: return w.literal("object");
      case kRegex: return w.literal("regexp");
      case kFunctionExpr:
      case kArrow: return w.literal("function");
      case kAssign: return w.expr(Walker::field(n, f_right_));
      case kTernary: {
        const uint32_t a = w.expr(Walker::field(n, f_consequence_));
        const uint32_t b = w.expr(Walker::field(n, f_alternative_));
        return w.b.expr(ExprKind::Union, kNone, {}, {a, b});
      }
      case kBinary: {
        const std::string_view op = w.text(Walker::field(n, f_operator_));
        if (op == "||" || op == "??") {
          const uint32_t a = w.expr(Walker::field(n, f_left_));
          const uint32_t b = w.expr(Walker::field(n, f_right_));
          return w.b.expr(ExprKind::Union, kNone, {}, {a, b});
        }
        if (op == "&&") return w.expr(Walker::field(n, f_right_));
        return w.other();
      }
      default: return w.other();
    }
  }

  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kTypeAnnotation:
      case kParenType: {
        const auto parts = w.named_children(n);
        return parts.empty() ? w.other() : w.type(parts.front());
      }
      case kTypeIdentifier:
      case kIdentifier: return w.name(w.text(n));
      case kNestedType:
      case kNestedIdentifier:
      case kMember: return w.path_expr(w.text(n), ".");
      case kGenericType: {
        const uint32_t base = w.type(Walker::field(n, f_name_));
        std::vector<uint32_t> args;
        const TSNode targs = Walker::field(n, f_type_arguments_);
        if (!ts_node_is_null(targs)) {
          for (const TSNode a : w.named_children(targs)) {
            if (args.size() < 4) args.push_back(w.type(a));
          }
        }
        return w.b.expr(ExprKind::Subscript, base, {}, args);
      }
      case kUnionType: {
        std::vector<uint32_t> parts;
        for (const TSNode p : w.named_children(n)) {
          if (parts.size() < 4) parts.push_back(w.type(p));
        }
        return w.b.expr(ExprKind::Union, kNone, {}, parts);
      }
      case kArrayType: {
        const auto parts = w.named_children(n);
        const uint32_t item = parts.empty() ? w.other() : w.type(parts.front());
        return w.b.expr(ExprKind::Subscript, w.name("Array"), {}, {item});
      }
      case kPredefinedType: return w.literal(w.text(n));
      case kFunctionType: {
        // `(a: A, b: B) => R`: its parameters' types, then its return type.
        std::vector<uint32_t> parts;
        const TSNode params = Walker::field(n, f_parameters_);
        for (const TSNode p : w.named_children(params)) {
          if (parts.size() >= 5) break;
          const TSNode type = roles_.of(p) == kRequiredParam ? Walker::field(p, f_type_) : TSNode{};
          parts.push_back(ts_node_is_null(type) ? w.other() : w.type(type));
        }
        const TSNode ret = Walker::field(n, f_return_type_);
        parts.push_back(ts_node_is_null(ret) ? w.other() : w.type(ret));
        return w.b.expr(ExprKind::Subscript, w.name("=>"), {}, parts);
      }
      case kLiteralType: {
        const auto parts = w.named_children(n);
        if (!parts.empty() && roles_.of(parts.front()) == kNull) return w.literal("null");
        if (!parts.empty() && roles_.of(parts.front()) == kUndefined) return w.literal("undefined");
        return w.literal(parts.empty() ? "literal" : "string");
      }
      default: return w.other();
    }
  }

 private:
  // Where a named function stands, when not plainly in its scope.
  struct FunctionPlace {
    TSNode anchor{};              // the statement it is declared by (its doc, its signature)
    uint32_t receiver = kNone;    // a member's object
    std::string_view qualifier;   // a member's qualified prefix
    uint32_t flags = 0;
    bool in_class = false;        // a method of the class scope it stands in
  };

  // The node of a callee's last name: where a call is said to be.
  TSNode last_name(TSNode n) const {
    switch (roles_.of(n)) {
      case kMember: return Walker::field(n, f_property_);
      case kParen:
      case kUnwrap: {
        TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? n : last_name(inner);
      }
      default: return n;
    }
  }

  uint32_t function_flags(TSNode n) const {
    uint32_t flags = 0;
    if (Walker::has_token(n, "async")) flags |= code_facts::kAsync;
    return flags;
  }

  // Parameters bind their names in the function's scope; a constructor's
  // parameter properties bind theirs in the class too.
  void parameters(Walker& w, TSNode params, uint32_t class_scope) const {
    if (ts_node_is_null(params)) return;
    uint32_t index = 0;
    for (const TSNode p : w.named_children(params)) {
      switch (roles_.of(p)) {
        case kIdentifier: w.bind(w.text(p), BindingKind::Parameter, kNone, kNone, p, index); break;
        case kAssignPattern: {
          const TSNode left = Walker::field(p, f_left_);
          const TSNode right = Walker::field(p, f_right_);
          if (roles_.of(left) == kIdentifier) {
            w.bind(w.text(left), BindingKind::Parameter, w.expr(right), kNone, p, index);
          } else {
            pattern_names(w, left, BindingKind::Unknown);
          }
          w.visit(right);
          break;
        }
        case kRequiredParam: {
          const TSNode pattern = Walker::field(p, f_pattern_);
          const TSNode type = Walker::field(p, f_type_);
          const TSNode value = Walker::field(p, f_value_);
          const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
          if (roles_.of(pattern) == kIdentifier || roles_.of(pattern) == kThis) {
            const std::string_view name = w.text(pattern);
            if (name != "this") {
              w.bind(name, BindingKind::Parameter, ts_node_is_null(value) ? kNone : w.expr(value), annotation, p, index);
            }
            // `constructor(private s: T)`: a field of the class too.
            if (class_scope != kNone && (Walker::has_token(p, "readonly") || has_accessibility(p))) {
              w.bind(name, BindingKind::Assign, kNone, annotation, p, 0, kNone, class_scope);
            }
          } else {
            pattern_names(w, pattern, BindingKind::Unknown);
          }
          if (!ts_node_is_null(value)) w.visit(value);
          break;
        }
        default: pattern_names(w, p, BindingKind::Unknown); break;
      }
      ++index;
    }
  }

  static bool has_accessibility(TSNode p) {
    const TSNode first = Walker::child(p, 0);
    if (ts_node_is_null(first)) return false;
    const std::string_view type = Walker::kind(first);
    return type == "accessibility_modifier" || type == "override_modifier";
  }

  // The names a destructuring pattern binds, each bound as `kind`.
  void pattern_names(Walker& w, TSNode p, BindingKind kind) const {
    if (ts_node_is_null(p)) return;
    switch (roles_.of(p)) {
      case kIdentifier:
      case kShorthandPattern: w.bind(w.text(p), kind, kNone, kNone, p); return;
      case kAssignPattern:
        pattern_names(w, Walker::field(p, f_left_), kind);
        w.visit(Walker::field(p, f_right_));
        return;
      case kPairPattern: pattern_names(w, Walker::field(p, f_value_), kind); return;
      case kObjectPattern:
      case kArrayPattern:
      case kRestPattern:
      case kRequiredParam:
        for (const TSNode c : w.named_children(p)) pattern_names(w, c, kind);
        return;
      default: return;
    }
  }

  // A named function (a declaration, or a function value given a name by
  // where it stands), as a scope holding its parameters and body.
  uint32_t function(Walker& w, TSNode fn, std::string_view name, const FunctionPlace& place) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = name;
    draft.flags = function_flags(fn) | place.flags;
    if (roles_.of(fn) == kFunctionSig) draft.flags |= code_facts::kOverload;
    draft.node = fn;
    draft.header = ts_node_is_null(place.anchor) ? fn : place.anchor;
    draft.doc_anchor = draft.header;
    draft.body = Walker::field(fn, f_body_);
    draft.receiver = place.receiver;
    draft.qualifier = place.qualifier;
    const TSNode ret = Walker::field(fn, f_return_type_);
    if (!ts_node_is_null(ret)) draft.returns = w.type(ret);
    const uint32_t cls = place.in_class ? w.scope() : kNone;
    const uint32_t id = w.open(draft);
    const TSNode params = Walker::field(fn, f_parameters_);
    if (!ts_node_is_null(params)) {
      parameters(w, params, name == "constructor" ? cls : kNone);
    } else if (const TSNode single = Walker::field(fn, roles_.field("parameter")); !ts_node_is_null(single)) {
      w.bind(w.text(single), BindingKind::Parameter, kNone, kNone, single, 0);
    }
    body(w, draft.body);
    w.close();
    return id;
  }

  // A function declared under a name: a constructor when the file gives
  // that name prototype members (`function F() {}` with `F.prototype.m =
  // ...`), read as a class F holding its constructor; a plain function
  // otherwise.
  uint32_t named_function(Walker& w, TSNode fn, std::string_view name, const FunctionPlace& place) const {
    if (!has_prototype_members(w, name)) return function(w, fn, name, place);
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = name;
    draft.flavor = "class";
    draft.flags = place.flags | code_facts::kCallable;
    draft.node = fn;
    draft.header = ts_node_is_null(place.anchor) ? fn : place.anchor;
    draft.doc_anchor = draft.header;
    draft.body = Walker::field(fn, f_body_);
    draft.receiver = place.receiver;
    draft.qualifier = place.qualifier;
    const uint32_t id = w.open(draft);
    FunctionPlace ctor;
    ctor.anchor = place.anchor;
    ctor.in_class = true;
    function(w, fn, "constructor", ctor);
    w.close();
    return id;
  }

  // Whether the file assigns prototype members to this name: `name.prototype.m
  // =`, `name.prototype[k] =` or `name.prototype =`. The names are found once
  // per file, from its text.
  static bool has_prototype_members(Walker& w, std::string_view name) {
    if (!w.file_names) w.file_names = prototype_owners(w.source());
    return std::find(w.file_names->begin(), w.file_names->end(), name) != w.file_names->end();
  }

  static std::vector<std::string_view> prototype_owners(std::string_view text) {
    static constexpr std::string_view kProto = ".prototype";
    const auto word = [](char c) {
      return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             static_cast<unsigned char>(c) >= 0x80;
    };
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::vector<std::string_view> out;
    for (size_t at = text.find(kProto); at != std::string_view::npos; at = text.find(kProto, at + 1)) {
      size_t start = at;
      while (start > 0 && word(text[start - 1])) --start;
      if (start == at || (start > 0 && text[start - 1] == '.')) continue;
      size_t i = at + kProto.size();
      if (i < text.size() && word(text[i])) continue;  // `.prototypes`
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && word(text[i])) ++i;
      } else if (i < text.size() && text[i] == '[') {
        const size_t close = text.find_first_of("]\n", i);
        if (close == std::string_view::npos || text[close] != ']') continue;
        i = close + 1;
      }
      while (i < text.size() && space(text[i])) ++i;
      if (i >= text.size() || text[i] != '=' || (i + 1 < text.size() && text[i + 1] == '=')) continue;
      const std::string_view name = text.substr(start, at - start);
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
  }

  // A function body: a block, or an arrow function's expression (its value).
  void body(Walker& w, TSNode b) const {
    if (ts_node_is_null(b)) return;
    if (roles_.of(b) == kStatementBlock) {
      w.children(b);
    } else {
      w.returned(w.expr(b));
      w.visit(b);
    }
  }

  // A function value nobody names: its parameters and calls are those of
  // the scope it stands in. Its parameters are typed by their annotations,
  // or, for a function passed to a call (the callee's expression, and which
  // argument it is), by the callee's parameter type.
  void inline_function(Walker& w, TSNode fn, uint32_t callee = kNone, uint32_t argument = 0) const {
    const TSNode params = Walker::field(fn, f_parameters_);
    const auto callback = [&](uint32_t index) {
      if (callee == kNone) return kNone;
      const std::string which = std::to_string(argument) + "." + std::to_string(index);
      return w.b.expr(ExprKind::CallbackParameter, callee, which);
    };
    if (!ts_node_is_null(params)) {
      uint32_t index = 0;
      for (const TSNode p : w.named_children(params)) {
        TSNode pattern = p;
        TSNode type{};
        if (roles_.of(p) == kRequiredParam) {
          pattern = Walker::field(p, f_pattern_);
          type = Walker::field(p, f_type_);
        }
        if (roles_.of(pattern) == kIdentifier) {
          const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
          // Bound where the function stands: an assignment of the value
          // the caller passes, not a parameter of the enclosing function.
          w.bind(w.text(pattern), BindingKind::Assign, annotation == kNone ? callback(index) : kNone, annotation, p);
        } else {
          pattern_names(w, p, BindingKind::Unknown);
        }
        ++index;
      }
    } else if (const TSNode single = Walker::field(fn, roles_.field("parameter")); !ts_node_is_null(single)) {
      if (roles_.of(single) == kIdentifier) {
        w.bind(w.text(single), BindingKind::Assign, callback(0), kNone, single);
      } else {
        pattern_names(w, single, BindingKind::Unknown);
      }
    }
    const TSNode b = Walker::field(fn, f_body_);
    if (roles_.of(b) == kStatementBlock) {
      // Its return statements are not the enclosing function's.
      w.children(b);
    } else if (!ts_node_is_null(b)) {
      w.visit(b);
    }
  }

  std::vector<uint32_t> heritage(Walker& w, TSNode cls) const {
    std::vector<uint32_t> bases;
    for (const TSNode part : w.named_children(cls)) {
      if (roles_.of(part) != kClassHeritage) continue;
      for (const TSNode clause : w.named_children(part)) {
        switch (roles_.of(clause)) {
          case kExtendsClause: {
            const TSNode value = Walker::field(clause, f_value_);
            if (!ts_node_is_null(value)) bases.push_back(w.expr(value));
            for (const TSNode t : w.named_children(clause)) {
              if (roles_.of(t) == kCall) w.visit(t);
            }
            break;
          }
          case kImplementsClause:
            for (const TSNode t : w.named_children(clause)) bases.push_back(w.type(t));
            break;
          default:
            // JavaScript: the heritage is the expression itself.
            bases.push_back(w.expr(clause));
            w.visit(clause);
            break;
        }
      }
    }
    return bases;
  }

  uint32_t class_scope(Walker& w, TSNode n, std::string_view name, TSNode anchor, const FunctionPlace& place) const {
    // Decorators are called where the class stands.
    for (const TSNode part : w.named_children(n)) {
      if (roles_.of(part) == kDecorator) visit(w, part);
    }
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = name;
    draft.flavor = "class";
    draft.flags = place.flags;
    if (Walker::has_token(n, "abstract")) draft.flags |= code_facts::kAbstract;
    draft.node = n;
    draft.header = ts_node_is_null(anchor) ? n : anchor;
    draft.doc_anchor = draft.header;
    draft.body = Walker::field(n, f_body_);
    draft.bases = heritage(w, n);
    draft.receiver = place.receiver;
    draft.qualifier = place.qualifier;
    const uint32_t id = w.open(draft);
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
    return id;
  }

  // The expression that stands for a scope just made.
  static uint32_t definition(Walker& w, uint32_t scope) {
    const std::string qualified(w.b.facts.str(w.b.facts.scopes[scope].qualified));
    return w.b.expr(ExprKind::Definition, kNone, qualified);
  }

  // A function or class assigned to a target (`x.p = function f() {}`,
  // `module.exports = function f() {}`, `x = class {}`): its scope, named
  // by its own name, else by the property ("exports" for module.exports)
  // or the name assigned.
  uint32_t assigned_definition(Walker& w, TSNode left, TSNode value, TSNode anchor) const {
    const bool is_class = roles_.of(value) == kClassExpr;
    FunctionPlace place;
    place.anchor = anchor;
    std::string_view name;
    if (roles_.of(left) == kMember) {
      const TSNode object = Walker::field(left, f_object_);
      place.flags = code_facts::kMember;
      if (w.text(left) == "module.exports") {
        name = w.text(Walker::field(value, f_name_));
        if (name.empty()) name = "exports";
      } else {
        // `a.b = function c() {}`: the function is c (as the language
        // names it), which a.b holds.
        const std::string_view property = w.text(Walker::field(left, f_property_));
        const std::string_view own = w.text(Walker::field(value, f_name_));
        name = own.empty() ? property : own;
        if (name != property) place.flags |= code_facts::kOwnName;
        place.receiver = w.expr(object);
        place.qualifier = member_prefix(w, object);
      }
    } else {
      name = w.text(left);
    }
    if (name.empty()) name = "default";
    return is_class ? class_scope(w, value, name, anchor, place) : function(w, value, name, place);
  }

  void interface_scope(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.flavor = "interface";
    draft.flags = code_facts::kAbstract;
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    for (const TSNode part : w.named_children(n)) {
      if (roles_.of(part) != kExtendsTypeClause) continue;
      for (const TSNode t : w.named_children(part)) draft.bases.push_back(w.type(t));
    }
    if (draft.name.empty()) return;
    w.open(draft);
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  void namespace_scope(Walker& w, TSNode n) const {
    const TSNode name = Walker::field(n, f_name_);
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = roles_.of(name) == kString ? w.unquote(name) : w.text(name);
    draft.flavor = "namespace";
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    if (draft.name.empty()) {
      w.children(n);
      return;
    }
    w.open(draft);
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  void method(Walker& w, TSNode n, const FunctionPlace& outer) const {
    const TSNode name_node = Walker::field(n, f_name_);
    std::string_view name = w.text(name_node);
    if (roles_.of(name_node) == kString) name = w.unquote(name_node);
    if (name.empty()) return;
    for (const TSNode part : w.named_children(n)) {
      if (roles_.of(part) == kDecorator) visit(w, part);
    }
    FunctionPlace place = outer;
    const bool in_class = outer.receiver == kNone && outer.qualifier.empty() &&
                          w.b.facts.scopes[w.scope()].kind == ScopeKind::Class;
    place.in_class = in_class;
    if (Walker::has_token(n, "static")) place.flags |= code_facts::kStatic;
    if (Walker::has_token(n, "get") || Walker::has_token(n, "set")) place.flags |= code_facts::kProperty;
    if (roles_.of(n) == kMethodSig) place.flags |= code_facts::kAbstract;
    if (Walker::has_token(n, "abstract")) place.flags |= code_facts::kAbstract;
    // A getter and its setter are one property: the setter is not a scope of its own.
    if (Walker::has_token(n, "set") && in_class) {
      const TSNode b = Walker::field(n, f_body_);
      w.children(b);
      return;
    }
    function(w, n, name, place);
  }

  void field(Walker& w, TSNode n) const {
    TSNode name_node = Walker::field(n, f_name_);
    if (ts_node_is_null(name_node)) name_node = Walker::field(n, f_property_);
    const std::string_view name = w.text(name_node);
    const TSNode value = Walker::field(n, f_value_);
    const TSNode type = Walker::field(n, f_type_);
    for (const TSNode part : w.named_children(n)) {
      if (roles_.of(part) == kDecorator) visit(w, part);
    }
    if (name.empty()) return;
    const uint32_t role = roles_.of(value);
    if (role == kArrow || role == kFunctionExpr) {
      FunctionPlace place;
      place.anchor = n;
      place.in_class = true;
      if (Walker::has_token(n, "static")) place.flags |= code_facts::kStatic;
      function(w, value, name, place);
      return;
    }
    w.bind(name, BindingKind::Assign, ts_node_is_null(value) ? kNone : w.expr(value),
           ts_node_is_null(type) ? kNone : w.type(type), n);
    if (!ts_node_is_null(value)) w.visit(value);
  }

  // The title of a test block's first argument, when it is a plain string.
  std::string_view title(Walker& w, TSNode args) const {
    const TSNode first = Walker::child(args, 0);
    if (ts_node_is_null(first) || roles_.of(first) != kString) return {};
    return w.unquote(first);
  }

  // `describe("x", fn)`, `it("y", fn)`, `test.only(...)`: a test block.
  bool test_block(Walker& w, TSNode call, TSNode fn, TSNode args) const {
    std::string_view callee = w.text(fn);
    const size_t dot = callee.find('.');
    const std::string_view head = callee.substr(0, dot);
    const std::string_view tail = dot == std::string_view::npos ? std::string_view() : callee.substr(dot + 1);
    const bool suite = head == "describe" || head == "suite" || head == "context";
    const bool test = head == "it" || head == "test" || head == "specify";
    if (!suite && !test) return false;
    if (!tail.empty() && tail != "only" && tail != "skip" && tail != "concurrent" && tail != "todo") return false;
    const std::string_view name = title(w, args);
    if (name.empty()) return false;
    TSNode callback{};
    for (const TSNode a : w.named_children(args)) {
      if (roles_.of(a) == kArrow || roles_.of(a) == kFunctionExpr) callback = a;
    }
    if (ts_node_is_null(callback)) return false;
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = name;
    // A test block binds no name where it stands.
    draft.flags = code_facts::kMember | (test ? static_cast<uint32_t>(code_facts::kTestMark) : 0u);
    draft.node = call;
    draft.body = Walker::field(callback, f_body_);
    const std::string prefix(w.b.facts.str(w.b.facts.scopes[w.scope()].qualified));
    w.open(draft);
    if (name.find('.') != std::string_view::npos) {
      // The qualified name stays dotted by scopes alone.
      std::string dotless(name);
      for (char& c : dotless) {
        if (c == '.') c = ' ';
      }
      w.b.facts.scopes[w.scope()].qualified = w.b.text(prefix.empty() ? dotless : prefix + "." + dotless);
    }
    inline_function(w, callback);
    w.close();
    return true;
  }

  void call(Walker& w, TSNode n) const {
    const TSNode fn = Walker::field(n, f_function_);
    const TSNode args = Walker::field(n, f_arguments_);
    const uint32_t role = roles_.of(fn);
    if (role == kIdentifier && w.text(fn) == "require") {
      const std::string_view module = args_string(w, args);
      if (!module.empty()) {
        w.import(ImportKind::Module, module, {}, {}, n);
        return;
      }
    }
    if (Walker::kind(fn) == "import") {
      const std::string_view module = args_string(w, args);
      if (!module.empty()) w.import(ImportKind::Module, module, {}, {}, n);
      w.children(args);
      return;
    }
    if ((role == kIdentifier || role == kMember) && !ts_node_is_null(args) && test_block(w, n, fn, args)) return;
    const uint32_t callee = w.expr(fn);
    w.call(callee, last_name(fn));
    w.visit(fn);
    arguments(w, args, callee);
  }

  // A call's arguments; a function passed anonymously gets its parameter
  // types from the callee's.
  void arguments(Walker& w, TSNode args, uint32_t callee) const {
    uint32_t index = 0;
    for (const TSNode a : w.named_children(args)) {
      const uint16_t role = roles_.of(a);
      if ((role == kArrow || role == kFunctionExpr) && w.text(Walker::field(a, f_name_)).empty()) {
        inline_function(w, a, callee, index);
      } else {
        w.visit(a);
      }
      ++index;
    }
  }

  // The string a call's single argument is (`require("m")`), or empty.
  std::string_view args_string(Walker& w, TSNode args) const {
    if (ts_node_is_null(args) || Walker::child_count(args) != 1) return {};
    const TSNode a = Walker::child(args, 0);
    if (roles_.of(a) != kString) return {};
    return w.unquote(a);
  }

  // `require("m")` or `require("m").name`: the module, and the name.
  bool required(Walker& w, TSNode value, std::string_view& module, std::string_view& name) const {
    if (roles_.of(value) == kMember) {
      const TSNode object = Walker::field(value, f_object_);
      std::string_view inner;
      if (!required(w, object, module, inner) || !inner.empty()) return false;
      name = w.text(Walker::field(value, f_property_));
      return true;
    }
    if (roles_.of(value) != kCall) return false;
    const TSNode fn = Walker::field(value, f_function_);
    if (roles_.of(fn) != kIdentifier || w.text(fn) != "require") return false;
    module = args_string(w, Walker::field(value, f_arguments_));
    return !module.empty();
  }

  void import(Walker& w, TSNode n) const {
    const std::string_view module = w.unquote(Walker::field(n, f_source_));
    bool any = false;
    for (const TSNode part : w.named_children(n)) {
      const std::string_view type = Walker::kind(part);
      if (type == "import_require_clause") {
        // `import x = require("m")`
        const TSNode source = Walker::field(part, f_source_);
        const TSNode id = Walker::child(part, 0);
        w.import(ImportKind::Module, w.unquote(source), {}, w.text(id), n);
        return;
      }
      if (type != "import_clause") continue;
      for (const TSNode c : w.named_children(part)) {
        const std::string_view ct = Walker::kind(c);
        if (roles_.of(c) == kIdentifier) {
          w.import(ImportKind::Default, module, "default", w.text(c), n);
          any = true;
        } else if (ct == "namespace_import") {
          const TSNode id = Walker::child(c, 0);
          w.import(ImportKind::Module, module, {}, w.text(id), n);
          any = true;
        } else if (ct == "named_imports") {
          for (const TSNode draft : w.named_children(c)) {
            if (Walker::kind(draft) != "import_specifier") continue;
            const TSNode name = Walker::field(draft, f_name_);
            const TSNode alias = Walker::field(draft, f_alias_);
            const std::string_view imported = roles_.of(name) == kString ? w.unquote(name) : w.text(name);
            w.import(ImportKind::Name, module, imported, ts_node_is_null(alias) ? imported : w.text(alias), n);
            any = true;
          }
        }
      }
    }
    if (!any && !module.empty()) w.import(ImportKind::Module, module, {}, {}, n);
  }

  // An export of the file's own name `local` as `exported`.
  void export_name(Walker& w, std::string_view local, std::string_view exported, TSNode at) const {
    if (local.empty()) return;
    w.import(ImportKind::ReExport, {}, local, exported, at);
  }

  void export_statement(Walker& w, TSNode n) const {
    const TSNode source = Walker::field(n, f_source_);
    const bool is_default = Walker::has_token(n, "default");
    if (!ts_node_is_null(source)) {
      const std::string_view module = w.unquote(source);
      bool any = false;
      for (const TSNode part : w.named_children(n)) {
        const std::string_view type = Walker::kind(part);
        if (type == "namespace_export") {
          w.import(ImportKind::ReExport, module, "*", w.text(Walker::child(part, 0)), n);
          any = true;
        } else if (type == "export_clause") {
          for (const TSNode draft : w.named_children(part)) {
            const TSNode name = Walker::field(draft, f_name_);
            const TSNode alias = Walker::field(draft, f_alias_);
            const std::string_view local = roles_.of(name) == kString ? w.unquote(name) : w.text(name);
            w.import(ImportKind::ReExport, module, local, ts_node_is_null(alias) ? local : w.text(alias), n);
            any = true;
          }
        }
      }
      if (!any) w.import(ImportKind::Star, module, {}, {}, n);
      return;
    }
    const TSNode declaration = Walker::field(n, f_declaration_);
    if (!ts_node_is_null(declaration)) {
      exported_names(w, declaration, is_default, n);
      w.visit(declaration);
      return;
    }
    const TSNode value = Walker::field(n, f_value_);
    for (const TSNode part : w.named_children(n)) {
      if (Walker::kind(part) == "export_clause") {
        for (const TSNode draft : w.named_children(part)) {
          const TSNode name = Walker::field(draft, f_name_);
          const TSNode alias = Walker::field(draft, f_alias_);
          export_name(w, w.text(name), ts_node_is_null(alias) ? w.text(name) : w.text(alias), n);
        }
        return;
      }
    }
    // `export default x`, `export = x`.
    TSNode v = value;
    if (ts_node_is_null(v)) {
      const auto parts = w.named_children(n);
      if (!parts.empty()) v = parts.back();
    }
    if (ts_node_is_null(v)) return;
    switch (roles_.of(v)) {
      case kIdentifier: export_name(w, w.text(v), "default", n); return;
      case kFunctionExpr:
      case kArrow: {
        const std::string_view own = w.text(Walker::field(v, f_name_));
        const std::string_view name = own.empty() ? "default" : own;
        FunctionPlace place;
        place.anchor = n;
        function(w, v, name, place);
        export_name(w, name, "default", n);
        return;
      }
      case kClassExpr:
      case kClassDecl: {
        const std::string_view own = w.text(Walker::field(v, f_name_));
        const std::string_view name = own.empty() ? "default" : own;
        class_scope(w, v, name, n, {});
        export_name(w, name, "default", n);
        return;
      }
      default:
        w.bind("default", BindingKind::Assign, w.expr(v), kNone, n);
        export_name(w, "default", "default", n);
        w.visit(v);
        return;
    }
  }

  void exported_names(Walker& w, TSNode declaration, bool is_default, TSNode at) const {
    switch (roles_.of(declaration)) {
      case kFunctionDecl:
      case kFunctionSig:
      case kClassDecl:
      case kInterface:
      case kEnum:
      case kNamespace: {
        std::string_view name = w.text(Walker::field(declaration, f_name_));
        if (name.empty()) name = "default";
        export_name(w, name, is_default ? "default" : name, at);
        return;
      }
      case kVarDecl:
        for (const TSNode d : w.named_children(declaration)) {
          if (roles_.of(d) != kDeclarator) continue;
          const TSNode name = Walker::field(d, f_name_);
          if (roles_.of(name) == kIdentifier) export_name(w, w.text(name), w.text(name), at);
        }
        return;
      case kAmbient:
        for (const TSNode c : w.named_children(declaration)) exported_names(w, c, is_default, at);
        return;
      default: return;
    }
  }

  // `const x = v`: a function or class named x, an import, or a binding.
  void declarator(Walker& w, TSNode d, TSNode statement) const {
    const TSNode name = Walker::field(d, f_name_);
    const TSNode value = Walker::field(d, f_value_);
    const TSNode type = Walker::field(d, f_type_);
    if (roles_.of(name) != kIdentifier) {
      std::string_view module;
      std::string_view member;
      if (roles_.of(name) == kObjectPattern && !ts_node_is_null(value) && required(w, value, module, member) &&
          member.empty()) {
        // `const {a, b: c} = require("m")`
        for (const TSNode p : w.named_children(name)) {
          if (roles_.of(p) == kShorthandPattern) {
            w.import(ImportKind::Name, module, w.text(p), w.text(p), d);
          } else if (roles_.of(p) == kPairPattern) {
            const TSNode key = Walker::field(p, f_key_);
            const TSNode val = Walker::field(p, f_value_);
            if (roles_.of(val) == kIdentifier) w.import(ImportKind::Name, module, w.text(key), w.text(val), d);
          }
        }
        return;
      }
      if (roles_.of(name) == kObjectPattern && !ts_node_is_null(value)) {
        // `const { a, b: c } = v`: a is v.a, c is v.b.
        const uint32_t whole = w.expr(value);
        for (const TSNode p : w.named_children(name)) {
          if (roles_.of(p) == kShorthandPattern) {
            w.bind(w.text(p), BindingKind::Assign, w.attribute(whole, w.text(p)), kNone, p);
          } else if (roles_.of(p) == kPairPattern && roles_.of(Walker::field(p, f_value_)) == kIdentifier) {
            const TSNode key = Walker::field(p, f_key_);
            w.bind(w.text(Walker::field(p, f_value_)), BindingKind::Assign, w.attribute(whole, w.text(key)), kNone, p);
          } else {
            pattern_names(w, p, BindingKind::Unknown);
          }
        }
        w.visit(value);
        return;
      }
      pattern_names(w, name, BindingKind::Unknown);
      if (!ts_node_is_null(value)) w.visit(value);
      return;
    }
    const std::string_view id = w.text(name);
    if (ts_node_is_null(value)) {
      if (!ts_node_is_null(type)) w.bind(id, BindingKind::Assign, kNone, w.type(type), d);
      return;
    }
    const uint32_t role = roles_.of(value);
    const bool single = Walker::child_count(statement) <= 1;
    if (role == kArrow || role == kFunctionExpr) {
      FunctionPlace place;
      place.anchor = single ? statement : d;
      if (role == kFunctionExpr) {
        named_function(w, value, id, place);
      } else {
        function(w, value, id, place);
      }
      return;
    }
    if (const TSNode fallback = function_fallback(value); !ts_node_is_null(fallback)) {
      // `var f = options.f || function () {}`: the function named f.
      FunctionPlace place;
      place.anchor = single ? statement : d;
      w.visit(Walker::field(value, f_left_));
      function(w, fallback, id, place);
      return;
    }
    if (role == kClassExpr) {
      class_scope(w, value, id, single ? statement : d, {});
      return;
    }
    std::string_view module;
    std::string_view member;
    if (required(w, value, module, member)) {
      if (member.empty()) {
        w.import(ImportKind::Module, module, {}, id, d);
      } else {
        w.import(ImportKind::Name, module, member, id, d);
      }
      return;
    }
    const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
    // `var app = exports = module.exports = {}`: one value, one object, bound
    // to each name of the chain; its members are app's.
    TSNode inner = value;
    std::vector<TSNode> chain;
    while (roles_.of(inner) == kAssign && chain.size() < 16) {
      chain.push_back(inner);
      inner = Walker::field(inner, f_right_);
    }
    const uint32_t inner_role = roles_.of(inner);
    if (!chain.empty() && (inner_role == kFunctionExpr || inner_role == kArrow || inner_role == kClassExpr)) {
      // `var proto = module.exports = function () {}`
      const uint32_t scope = assigned_definition(w, Walker::field(chain.back(), f_left_), inner, statement);
      w.bind(id, BindingKind::Assign, definition(w, scope), annotation, d);
      for (const TSNode a : chain) bind_target(w, Walker::field(a, f_left_), definition(w, scope), a);
      return;
    }
    const uint32_t shared = w.expr(inner);
    w.bind(id, BindingKind::Assign, shared, annotation, d);
    for (const TSNode a : chain) bind_target(w, Walker::field(a, f_left_), shared, a);
    if (roles_.of(inner) == kObject) {
      object_members(w, inner, w.name(id), id);
      return;
    }
    w.visit(inner);
  }

  // The function a value falls back to: `a || function () {}` (or `??`)
  // gives the function; a null node otherwise.
  TSNode function_fallback(TSNode value) const {
    if (roles_.of(value) != kBinary) return {};
    const TSNode right = Walker::field(value, f_right_);
    const uint32_t role = roles_.of(right);
    if (role != kFunctionExpr && role != kArrow) return {};
    const TSNode op = Walker::field(value, f_operator_);
    const std::string_view kind = Walker::kind(op);
    return kind == "||" || kind == "??" ? right : TSNode{};
  }

  // Binds an assignment's target (a name, or an attribute) to a value.
  void bind_target(Walker& w, TSNode left, uint32_t value, TSNode at) const {
    if (roles_.of(left) == kIdentifier) {
      w.bind(w.text(left), BindingKind::Assign, value, kNone, at);
    } else if (roles_.of(left) == kMember) {
      w.bind(w.text(Walker::field(left, f_property_)), BindingKind::Assign, value, kNone, at, 0, w.expr(left));
      w.visit(Walker::field(left, f_object_));
    } else {
      pattern_names(w, left, BindingKind::Unknown);
    }
  }

  // The qualified prefix a member of this object expression takes:
  // "Foo.prototype" gives "Foo", "module.exports" and "exports" nothing.
  std::string_view member_prefix(Walker& w, TSNode object) const {
    std::string_view text = w.text(object);
    if (text.ends_with(".prototype")) text.remove_suffix(std::string_view(".prototype").size());
    if (text == "module.exports" || text == "exports" || text == "this") return {};
    for (const char c : text) {
      if (!(c == '.' || c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9'))) {
        return {};
      }
    }
    return text;
  }

  void assignment(Walker& w, TSNode n) const {
    const TSNode left = Walker::field(n, f_left_);
    const TSNode right = Walker::field(n, f_right_);
    const uint32_t rrole = roles_.of(right);
    const uint32_t lrole = roles_.of(left);
    if (roles_.of(n) == kAssign && (rrole == kFunctionExpr || rrole == kArrow || rrole == kClassExpr) &&
        (lrole == kMember || lrole == kIdentifier)) {
      const uint32_t scope = assigned_definition(w, left, right, n);
      // `module.exports = function`: what requiring the file gives; `a.b =
      // function c() {}`: b holds c.
      if (w.text(left) == "module.exports" || (w.b.facts.scopes[scope].flags & code_facts::kOwnName) != 0) {
        bind_target(w, left, definition(w, scope), n);
      }
      return;
    }
    if (const TSNode fallback = function_fallback(right);
        roles_.of(n) == kAssign && !ts_node_is_null(fallback) && (lrole == kMember || lrole == kIdentifier)) {
      // `done = done || function () {}`: the function named by the target.
      w.visit(Walker::field(right, f_left_));
      const uint32_t scope = assigned_definition(w, left, fallback, n);
      bind_target(w, left, definition(w, scope), n);
      return;
    }
    if (roles_.of(n) == kAssign && rrole == kAssign) {
      // `exports = module.exports = x`: one value for each target.
      std::vector<TSNode> chain{n};
      TSNode inner = right;
      while (roles_.of(inner) == kAssign && chain.size() < 16) {
        chain.push_back(inner);
        inner = Walker::field(inner, f_right_);
      }
      const uint32_t inner_role = roles_.of(inner);
      if (inner_role == kFunctionExpr || inner_role == kArrow || inner_role == kClassExpr) {
        // `a.b = c.d = function f() {}`: the innermost target names it.
        const uint32_t scope = assigned_definition(w, Walker::field(chain.back(), f_left_), inner, n);
        for (const TSNode a : chain) bind_target(w, Walker::field(a, f_left_), definition(w, scope), a);
        return;
      }
      const uint32_t shared = w.expr(inner);
      for (const TSNode a : chain) bind_target(w, Walker::field(a, f_left_), shared, a);
      w.visit(inner);
      return;
    }
    bind_target(w, left, roles_.of(n) == kAssign ? w.expr(right) : w.other(), n);
    if (rrole == kObject && lrole == kMember && roles_.of(n) == kAssign) {
      // `module.exports = { a() {} }`, `Foo.prototype = { m() {} }`
      const TSNode object = Walker::field(left, f_object_);
      const std::string_view prop = w.text(Walker::field(left, f_property_));
      const bool proto = prop == "prototype";
      const bool exports = w.text(left) == "module.exports";
      object_members(w, right, w.expr(left),
                     proto ? member_prefix(w, object) : exports ? std::string_view() : member_prefix(w, left));
      return;
    }
    if (rrole == kObject && lrole == kIdentifier && roles_.of(n) == kAssign) {
      object_members(w, right, w.name(w.text(left)), w.text(left));
      return;
    }
    w.visit(right);
  }

  // The members of an object literal: its methods and function-valued
  // properties are kMember scopes of the object (receiver: the object's
  // expression, when it is bound to one); the rest is walked as values.
  void object_members(Walker& w, TSNode object, uint32_t receiver, std::string_view qualifier) const {
    for (const TSNode m : w.named_children(object)) {
      switch (roles_.of(m)) {
        case kMethod: {
          FunctionPlace place;
          place.receiver = receiver;
          place.qualifier = qualifier;
          place.flags = code_facts::kMember;
          method(w, m, place);
          break;
        }
        case kPair: {
          const TSNode key = Walker::field(m, f_key_);
          const TSNode value = Walker::field(m, f_value_);
          const uint32_t role = roles_.of(value);
          std::string_view name = roles_.of(key) == kString ? w.unquote(key) : w.text(key);
          if ((role == kFunctionExpr || role == kArrow) && !name.empty() && roles_.of(key) != kNumber) {
            FunctionPlace place;
            place.anchor = m;
            place.receiver = receiver;
            place.qualifier = qualifier;
            place.flags = code_facts::kMember;
            function(w, value, name, place);
          } else {
            // A property holding a value: an attribute of the object.
            if (receiver != kNone && !name.empty()) {
              w.bind(name, BindingKind::Assign, w.expr(value), kNone, m, 0, w.attribute(receiver, name));
            }
            w.visit(value);
          }
          break;
        }
        case kIdentifier:
          // `{ a }`: the property a holds the value of a.
          if (receiver != kNone) {
            const std::string_view name = w.text(m);
            w.bind(name, BindingKind::Assign, w.name(name), kNone, m, 0, w.attribute(receiver, name));
          }
          break;
        default: w.visit(m); break;
      }
    }
  }

  const TSLanguage* grammar_;
  Language language_;
  Roles roles_;
  TSFieldId f_name_, f_body_, f_value_, f_function_, f_arguments_, f_object_, f_property_, f_index_, f_constructor_,
      f_left_, f_right_, f_source_, f_declaration_, f_alias_, f_parameters_, f_return_type_, f_type_, f_pattern_,
      f_key_, f_consequence_, f_alternative_, f_operator_, f_type_arguments_, f_module_;
};

}  // namespace

const Reader& javascript_reader() {
  static const JsReader reader(tree_sitter_javascript(), Language::JavaScript);
  return reader;
}

const Reader& typescript_reader() {
  static const JsReader reader(tree_sitter_typescript(), Language::TypeScript);
  return reader;
}

const Reader& tsx_reader() {
  static const JsReader reader(tree_sitter_tsx(), Language::TypeScript);
  return reader;
}

}  // namespace tree_facts
