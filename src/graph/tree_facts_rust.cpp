// Rust (grammar tree-sitter-rust). Definitions as its tags.scm names them:
// functions, methods in `impl` and `trait` blocks, structs, enums, unions,
// traits, modules, type aliases.
//
// - An `impl [Trait for] Type` block is a class scope of flavor "impl"
//   named by the type, so that its methods are qualified "Type.method"
//   (and, beside the struct in one file, share the struct's symbol); its
//   receiver is the type, its base the trait. A trait is a class scope of
//   flavor "trait", its signatures abstract functions.
// - `use a::b::{c, d as e}` gives a Name import per item, module "a::b";
//   `use a::b::*` a Star import; `use a::b as m` (a path that names a
//   module or an item alike) a Name import of b from "a" as m. `mod m;` is
//   an Include of "m": the file holding the module's body.
// - `self` is the name "self"; `a::b::f()` and `Type::new()` are attribute
//   chains; `S { .. }` reads as `new S`; macros are not calls.
// - `#[test]` (and `#[tokio::test]`, `#[rstest]`) marks a function
//   kTestMark; `pub` is kExported.
#include <tree_sitter/api.h>

#include "graph/tree_facts_internal.hpp"

// Turns a tree-sitter-rust syntax tree into code facts by implementing the shared Reader interface
// over a Walker that holds all per-file state. `visit` runs once per statement-level node: it
// opens and closes scopes, binds names and records calls, returns and imports, and descends only
// where it chooses to. `expr` and `type` fold expression and type nodes into interned expression
// ids that those bindings and calls refer to. `use` recursively flattens a use tree into one
// import per leaf. `rust_reader` hands out one shared instance whose role table and field ids are
// built once.
extern "C" const TSLanguage* tree_sitter_rust();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

// Roles the reader switches on; several grammar kinds share one role, so `i32`, `Foo` and a field
// name are all handled as plain identifiers, and `super` and `crate` both read as their own text.
enum Role : uint16_t {
  kPass,
  kComment,         // line_comment, block_comment
  kAttribute,       // attribute_item
  kFunction,        // function_item
  kSignature,       // function_signature_item
  kStruct,          // struct_item
  kEnum,            // enum_item
  kUnion,           // union_item
  kTrait,           // trait_item
  kImpl,            // impl_item
  kMod,             // mod_item
  kTypeItem,        // type_item
  kUse,             // use_declaration
  kCall,            // call_expression
  kLet,             // let_declaration
  kAssign,          // assignment_expression
  kReturn,          // return_expression
  kFor,             // for_expression
  kIdentifier,      // identifier, field_identifier, type_identifier, primitive_type
  kSelf,            // self
  kSuper,           // super, crate
  kScoped,          // scoped_identifier, scoped_type_identifier
  kField,           // field_expression
  kGenericType,     // generic_type
  kGenericFunction, // generic_function
  kReference,       // reference_type, reference_expression
  kStructExpr,      // struct_expression
  kParen,           // parenthesized_expression
  kTry,             // try_expression (`x?`)
  kAwait,           // await_expression
  kClosure,         // closure_expression
  kParameters,
  kParameter,
  kSelfParameter,
  kUseList,         // use_list
  kScopedUseList,   // scoped_use_list
  kUseAs,           // use_as_clause
  kUseWildcard,     // use_wildcard
  kString,          // string_literal, raw_string_literal
  kNumber,          // integer_literal, float_literal
  kBoolean,         // boolean_literal
  kFieldDecl,       // field_declaration
  kDeclarationList,
  kMacro,           // macro_invocation
  kBlock,
  kDynamic,         // dynamic_type, abstract_type: `dyn Trait`, `impl Trait`
};

// Holds no state after construction and every method is const; all mutable state lives in the
// Walker passed in.
class RustReader final : public Reader {
 public:
  // Maps grammar kind names to roles; any kind left out of this table never matches a case below
  // and falls to the default branches.
  RustReader()
      : roles_(tree_sitter_rust(), {{"line_comment", kComment},
                                    {"block_comment", kComment},
                                    {"attribute_item", kAttribute},
                                    {"function_item", kFunction},
                                    {"function_signature_item", kSignature},
                                    {"struct_item", kStruct},
                                    {"enum_item", kEnum},
                                    {"union_item", kUnion},
                                    {"trait_item", kTrait},
                                    {"impl_item", kImpl},
                                    {"mod_item", kMod},
                                    {"type_item", kTypeItem},
                                    {"use_declaration", kUse},
                                    {"call_expression", kCall},
                                    {"let_declaration", kLet},
                                    {"assignment_expression", kAssign},
                                    {"return_expression", kReturn},
                                    {"for_expression", kFor},
                                    {"identifier", kIdentifier},
                                    {"field_identifier", kIdentifier},
                                    {"type_identifier", kIdentifier},
                                    {"primitive_type", kIdentifier},
                                    {"self", kSelf},
                                    {"super", kSuper},
                                    {"crate", kSuper},
                                    {"scoped_identifier", kScoped},
                                    {"scoped_type_identifier", kScoped},
                                    {"field_expression", kField},
                                    {"generic_type", kGenericType},
                                    {"generic_function", kGenericFunction},
                                    {"reference_type", kReference},
                                    {"dynamic_type", kDynamic},
                                    {"abstract_type", kDynamic},
                                    {"reference_expression", kReference},
                                    {"struct_expression", kStructExpr},
                                    {"parenthesized_expression", kParen},
                                    {"try_expression", kTry},
                                    {"await_expression", kAwait},
                                    {"closure_expression", kClosure},
                                    {"parameters", kParameters},
                                    {"parameter", kParameter},
                                    {"self_parameter", kSelfParameter},
                                    {"use_list", kUseList},
                                    {"scoped_use_list", kScopedUseList},
                                    {"use_as_clause", kUseAs},
                                    {"use_wildcard", kUseWildcard},
                                    {"string_literal", kString},
                                    {"raw_string_literal", kString},
                                    {"integer_literal", kNumber},
                                    {"float_literal", kNumber},
                                    {"boolean_literal", kBoolean},
                                    {"field_declaration", kFieldDecl},
                                    {"declaration_list", kDeclarationList},
                                    {"macro_invocation", kMacro},
                                    {"block", kBlock}}) {
    // Field ids are resolved once here so that per-node lookups need no string search;
    // `type_arguments` is the one field still looked up on each use.
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_type_ = roles_.field("type");
    f_trait_ = roles_.field("trait");
    f_value_ = roles_.field("value");
    f_field_ = roles_.field("field");
    f_function_ = roles_.field("function");
    f_path_ = roles_.field("path");
    f_alias_ = roles_.field("alias");
    f_list_ = roles_.field("list");
    f_argument_ = roles_.field("argument");
    f_pattern_ = roles_.field("pattern");
    f_parameters_ = roles_.field("parameters");
    f_return_type_ = roles_.field("return_type");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
  }

  Language language() const override { return Language::Rust; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }
  bool is_attribute(TSNode n) const override { return roles_.of(n) == kAttribute; }

  // Each case decides for itself whether to descend: returning without `w.children` or `w.visit`
  // leaves the subtree unread.
  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kFunction:
      case kSignature: function(w, n); return;
      case kStruct:
      case kEnum:
      case kUnion: {
        ScopeDraft draft = type_spec(w, n);
        // The flavor is set after `type_spec`, because that helper is shared with traits and type
        // aliases.
        draft.flavor = roles_.of(n) == kStruct ? "struct" : roles_.of(n) == kEnum ? "enum" : "union";
        // An item without a name is dropped with its whole body, so nothing inside it is bound
        // anywhere.
        if (draft.name.empty()) return;
        w.open(draft);
        const TSNode body = Walker::field(n, f_body_);
        if (!ts_node_is_null(body)) {
          // Only `field_declaration` children are bound, each as an Assign with its declared type
          // and no value, inside the type's own scope; body members of any other kind add nothing.
          for (const TSNode f : w.named_children(body)) {
            if (roles_.of(f) != kFieldDecl) continue;
            w.bind(w.text(Walker::field(f, f_name_)), BindingKind::Assign, kNone, w.type(Walker::field(f, f_type_)), f);
          }
        }
        w.close();
        return;
      }
      case kTrait: {
        ScopeDraft draft = type_spec(w, n);
        draft.flavor = "trait";
        // Signatures inside the trait are flagged abstract separately, by `function`.
        draft.flags |= code_facts::kAbstract;
        if (draft.name.empty()) return;
        w.open(draft);
        w.children(draft.body);
        w.close();
        return;
      }
      case kImpl: {
        const TSNode type = Walker::field(n, f_type_);
        const TSNode trait = Walker::field(n, f_trait_);
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.flavor = "impl";
        draft.node = n;
        draft.body = Walker::field(n, f_body_);
        // The receiver is the expression id of the implemented type, and the scope's name is read
        // back from that expression.
        draft.receiver = w.type(type);
        // A copy: the facts' string table grows as the scope is made.
        const std::string name(w.b.facts.str(w.b.facts.exprs[draft.receiver].name));
        draft.name = name;
        if (!ts_node_is_null(trait)) draft.bases.push_back(w.type(trait));
        // Unlike the struct and trait cases, a nameless impl still has its methods visited, but
        // they land in the enclosing scope.
        if (draft.name.empty()) {
          w.children(draft.body);
          return;
        }
        w.open(draft);
        w.children(draft.body);
        w.close();
        return;
      }
      case kMod: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        const TSNode body = Walker::field(n, f_body_);
        // A bodiless `mod m;` becomes an Include, with the module's name used both as the module
        // and as the local name.
        if (ts_node_is_null(body)) {
          w.import(ImportKind::Include, name, {}, name, n);
          return;
        }
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.flavor = "mod";
        draft.name = name;
        draft.node = n;
        draft.body = body;
        // Only `mod` items and items built by `type_spec` check `pub`; impl blocks never carry
        // kExported.
        if (is_pub(w, n)) draft.flags |= code_facts::kExported;
        w.open(draft);
        w.children(body);
        w.close();
        return;
      }
      case kTypeItem: {
        ScopeDraft draft = type_spec(w, n);
        draft.flavor = "type";
        const TSNode type = Walker::field(n, f_type_);
        // The aliased type is stored as the scope's base; the scope is opened and closed at once
        // because there is no body to walk.
        if (!ts_node_is_null(type)) draft.bases.push_back(w.type(type));
        if (draft.name.empty()) return;
        w.open(draft);
        w.close();
        return;
      }
      // A top-level use tree starts with an empty prefix.
      case kUse: use(w, Walker::field(n, f_argument_), {}, n); return;
      case kCall: {
        const TSNode fn = Walker::field(n, f_function_);
        // The callee expression is recorded together with the node for its last segment, so
        // `a::b::f()` is named by `f` and `x.len()` by `len`; children are then walked so calls
        // nested in the arguments are also recorded.
        w.call(w.expr(fn), last_name(fn));
        w.children(n);
        return;
      }
      case kLet: {
        const TSNode pattern = Walker::field(n, f_pattern_);
        const TSNode type = Walker::field(n, f_type_);
        const TSNode value = Walker::field(n, f_value_);
        // A plain `let x: T = v` binds x with both value and type; any destructuring pattern binds
        // each name it contains with no value or type.
        if (roles_.of(pattern) == kIdentifier) {
          w.bind(w.text(pattern), BindingKind::Assign, ts_node_is_null(value) ? kNone : w.expr(value),
                 ts_node_is_null(type) ? kNone : w.type(type), n);
        } else {
          pattern_names(w, pattern);
        }
        // The value is visited after the binding, so calls and closures inside the initializer are
        // still recorded.
        if (!ts_node_is_null(value)) w.visit(value);
        return;
      }
      case kAssign: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        if (roles_.of(left) == kIdentifier) {
          w.bind(w.text(left), BindingKind::Assign, w.expr(right), kNone, n);
        } else if (roles_.of(left) == kField) {
          // A field store such as `self.count = 0` binds the field name `count` and passes the
          // whole left side as its owner; any other left side, such as an index, binds nothing,
          // though the right side is still visited.
          w.bind(w.text(Walker::field(left, f_field_)), BindingKind::Assign, w.expr(right), kNone, n, 0, w.expr(left));
        }
        w.visit(right);
        return;
      }
      case kReturn: {
        const TSNode value = Walker::child(n, 0);
        // The returned expression is recorded before the children are walked, so a call inside
        // `return f(x)` is both returned and recorded as a call.
        if (!ts_node_is_null(value)) w.returned(w.expr(value));
        w.children(n);
        return;
      }
      case kFor: {
        const TSNode pattern = Walker::field(n, f_pattern_);
        const TSNode value = Walker::field(n, f_value_);
        if (roles_.of(pattern) == kIdentifier) {
          // The loop variable is bound as Loop with the iterated expression as its value, so `for
          // item in list` ties item to list.
          w.bind(w.text(pattern), BindingKind::Loop, w.expr(value), kNone, pattern);
        } else {
          pattern_names(w, pattern);
        }
        w.visit(value);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kClosure: {
        const TSNode params = Walker::field(n, f_parameters_);
        // Closure parameters are bound with no scope of their own, so they land in the enclosing
        // function's scope; only the body is then visited.
        for (const TSNode p : w.named_children(params)) pattern_names(w, p);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kMacro: return;  // a macro's tokens are no syntax tree
      default: w.children(n); return;
    }
  }

  // Falls back to `w.other()` for every kind not listed, so unknown expressions still get an id.
  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kSelf: return w.name("self");
      case kSuper: return w.name(w.text(n));
      case kScoped: return scoped(w, n);
      // Nested field accesses build an attribute chain from the inside out: `a.b.c` becomes
      // attribute(attribute(a, b), c).
      case kField: return w.attribute(w.expr(Walker::field(n, f_value_)), w.text(Walker::field(n, f_field_)));
      // A turbofish is dropped: `parse::<u32>` reads as `parse`.
      case kGenericFunction: return w.expr(Walker::field(n, f_function_));
      // A call used as a value becomes a Call of its callee with no arguments, so `let x = make()`
      // records x as the result of make.
      case kCall: return w.b.expr(ExprKind::Call, w.expr(Walker::field(n, f_function_)), {});
      // `Point { x: 1 }` reads as a construction of the type Point.
      case kStructExpr: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_name_)), {});
      case kReference:
      case kParen:
      case kTry:
      case kAwait: {
        // Wrappers unwrap to their operand: `&x`, `(x)`, `x?` and `x.await` all yield the
        // expression for x, using the `value` field when present and otherwise the first child.
        const TSNode inner = Walker::field(n, f_value_);
        if (!ts_node_is_null(inner)) return w.expr(inner);
        const TSNode first = Walker::child(n, 0);
        return ts_node_is_null(first) ? w.other() : w.expr(first);
      }
      // Literals collapse to a fixed type word, so every string literal yields the same literal
      // id.
      case kString: return w.literal("str");
      case kNumber: return w.literal("number");
      case kBoolean: return w.literal("bool");
      case kClosure: return w.literal("closure");
      default: return w.other();
    }
  }

  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kScoped: return scoped(w, n);
      // `HashMap<K, V>` becomes a Subscript of HashMap with arguments [K, V]; every type argument
      // is still iterated, but only the first four are kept.
      case kGenericType: {
        const uint32_t base = w.type(Walker::field(n, f_type_));
        std::vector<uint32_t> args;
        const TSNode targs = Walker::field(n, roles_.field("type_arguments"));
        if (!ts_node_is_null(targs)) {
          for (const TSNode a : w.named_children(targs)) {
            if (args.size() < 4) args.push_back(w.type(a));
          }
        }
        return w.b.expr(ExprKind::Subscript, base, {}, args);
      }
      // References and `dyn`/`impl` types read as the type inside them: `&mut Foo` gives Foo and
      // `dyn Trait` gives Trait.
      case kReference: return w.type(Walker::field(n, f_type_));
      case kDynamic: return w.type(Walker::field(n, f_trait_));
      default: return w.other();
    }
  }

 private:
  // Finds the node naming the final segment of a callee, looking through a turbofish to the
  // function inside it.
  TSNode last_name(TSNode n) const {
    switch (roles_.of(n)) {
      case kField: return Walker::field(n, f_field_);
      case kScoped: return Walker::field(n, f_name_);
      case kGenericFunction: return last_name(Walker::field(n, f_function_));
      default: return n;
    }
  }

  // Path segments nest recursively because the path is itself scoped: `a::b::f` gives
  // attribute(attribute(a, b), f); a path missing its `path` field reads as a plain name.
  uint32_t scoped(Walker& w, TSNode n) const {
    const TSNode path = Walker::field(n, f_path_);
    const std::string_view name = w.text(Walker::field(n, f_name_));
    if (ts_node_is_null(path)) return w.name(name);
    // A generic path such as `Vec<T>::new` goes through `type`, so its base keeps its type
    // arguments.
    const uint32_t base = roles_.of(path) == kGenericType ? w.type(path) : w.expr(path);
    return w.attribute(base, name);
  }

  // Only the node's first child is checked; `pub(crate)` and `pub(super)` count as exported too,
  // since they start with "pub".
  bool is_pub(Walker& w, TSNode n) const {
    const TSNode first = Walker::child(n, 0);
    return !ts_node_is_null(first) && Walker::kind(first) == "visibility_modifier" &&
           w.text(first).starts_with("pub");
  }

  // Shared start of named type-like scopes: name, node, body and visibility; each caller sets the
  // flavor.
  ScopeDraft type_spec(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    if (is_pub(w, n)) draft.flags |= code_facts::kExported;
    return draft;
  }

  // The attribute text has its `#[` stripped before matching: `#[test]` leaves "test]", an exact
  // match; `#[tokio::test(flavor = "x")]` matches by prefix; and `#[my::test]` matches by its
  // "::test]" suffix.
  bool test_marked(Walker& w) const {
    for (const TSNode a : w.attributes_above()) {
      std::string_view t = w.text(a);
      if (t.starts_with("#[")) t.remove_prefix(2);
      if (t == "test]" || t.starts_with("tokio::test") || t.starts_with("test(") || t.starts_with("rstest") ||
          t.starts_with("async_std::test") || t.ends_with("::test]")) {
        return true;
      }
    }
    return false;
  }

  // Descends only into identifiers and nodes whose kind ends in "pattern", so `(a, Some(b))` binds
  // a and b; each name is bound as Unknown with no value or type.
  void pattern_names(Walker& w, TSNode p) const {
    if (ts_node_is_null(p)) return;
    if (roles_.of(p) == kIdentifier) {
      w.bind(w.text(p), BindingKind::Unknown, kNone, kNone, p);
      return;
    }
    for (const TSNode c : w.named_children(p)) {
      if (roles_.of(c) == kIdentifier || Walker::kind(c).ends_with("pattern")) pattern_names(w, c);
    }
  }

  void function(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    // A nameless function is skipped with its body.
    if (draft.name.empty()) return;
    if (is_pub(w, n)) draft.flags |= code_facts::kExported;
    if (roles_.of(n) == kSignature) draft.flags |= code_facts::kAbstract;
    if (test_marked(w)) draft.flags |= code_facts::kTestMark;
    if (Walker::has_token(n, "async")) draft.flags |= code_facts::kAsync;
    const TSNode ret = Walker::field(n, f_return_type_);
    if (!ts_node_is_null(ret)) draft.returns = w.type(ret);
    const TSNode params = Walker::field(n, f_parameters_);
    bool has_self = false;
    for (const TSNode p : w.named_children(params)) has_self = has_self || roles_.of(p) == kSelfParameter;
    // The enclosing scope must be read before `w.open`, which makes this function the current
    // scope.
    const uint32_t outer = w.scope();
    const std::string_view outer_flavor = w.b.facts.str(w.b.facts.scopes[outer].flavor);
    // A function without `self` inside an impl or trait is static, for example `Type::new`; a free
    // function is never flagged static.
    if (!has_self && (outer_flavor == "impl" || outer_flavor == "trait")) draft.flags |= code_facts::kStatic;
    w.open(draft);
    // The index counts `self` and every parameter, including destructured ones whose names get no
    // index: in `fn f(&self, (a, b): P, c: u8)`, self is 0 and c is 2.
    uint32_t index = 0;
    for (const TSNode p : w.named_children(params)) {
      if (roles_.of(p) == kSelfParameter) {
        w.bind("self", BindingKind::Parameter, kNone, kNone, p, index++);
        continue;
      }
      if (roles_.of(p) != kParameter) continue;
      const TSNode pattern = Walker::field(p, f_pattern_);
      const TSNode type = Walker::field(p, f_type_);
      if (roles_.of(pattern) == kIdentifier) {
        w.bind(w.text(pattern), BindingKind::Parameter, kNone, ts_node_is_null(type) ? kNone : w.type(type), p, index);
      } else {
        pattern_names(w, pattern);
      }
      ++index;
    }
    // A trait signature has no body, so only its parameters are bound.
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  // The imports of a use tree below `prefix` ("a::b").
  void use(Walker& w, TSNode n, const std::string& prefix, TSNode at) const {
    if (ts_node_is_null(n)) return;
    // Joins a path segment onto the prefix; with an empty prefix the segment stands alone, so no
    // leading "::" appears.
    const auto join = [&](std::string_view part) {
      return prefix.empty() ? std::string(part) : prefix + "::" + std::string(part);
    };
    switch (roles_.of(n)) {
      case kIdentifier:
      case kSelf:
      case kSuper: {
        const std::string_view name = w.text(n);
        if (name == "self") {
          // `use a::b::{self}` imports the module "a::b" under the local name "b".
          w.import(ImportKind::Module, prefix, {}, last_part(prefix), at);
        } else {
          // A bare name takes the current prefix as its module: inside `use a::{c}` that gives c
          // from "a"; a top-level `use c;` gets an empty module.
          w.import(ImportKind::Name, prefix, name, name, at);
        }
        return;
      }
      case kScoped: {
        // The item's own path is joined onto the prefix: `use x::{a::b}` gives b from "x::a".
        const std::string full = join(w.text(Walker::field(n, f_path_)));
        const std::string_view name = w.text(Walker::field(n, f_name_));
        w.import(ImportKind::Name, full, name, name, at);
        return;
      }
      case kUseAs: {
        const TSNode path = Walker::field(n, f_path_);
        const std::string_view alias = w.text(Walker::field(n, f_alias_));
        // For a scoped path the alias names the last segment: `use a::b as m` imports b from "a"
        // as m; an unscoped path imports it under the prefix.
        if (roles_.of(path) == kScoped) {
          w.import(ImportKind::Name, join(w.text(Walker::field(path, f_path_))), w.text(Walker::field(path, f_name_)),
                   alias, at);
        } else {
          w.import(ImportKind::Name, prefix, w.text(path), alias, at);
        }
        return;
      }
      case kUseWildcard: {
        const TSNode path = Walker::child(n, 0);
        // The wildcard's first child is its path, as in `use a::b::*`; a bare `*` inside braces
        // uses the prefix instead.
        w.import(ImportKind::Star, ts_node_is_null(path) ? prefix : join(w.text(path)), {}, {}, at);
        return;
      }
      case kScopedUseList: {
        const TSNode path = Walker::field(n, f_path_);
        // The list's path extends the prefix before recursing: `use a::{b::{c, d}}` reaches c and
        // d with prefix "a::b".
        const std::string inner = ts_node_is_null(path) ? prefix : join(w.text(path));
        use(w, Walker::field(n, f_list_), inner, at);
        return;
      }
      case kUseList:
        for (const TSNode c : w.named_children(n)) use(w, c, prefix, at);
        return;
      default: return;
    }
  }

  // Takes the text after the last "::": "a::b" gives "b"; a path with no separator, including an
  // empty one, comes back whole.
  static std::string_view last_part(std::string_view path) {
    const size_t sep = path.rfind("::");
    return sep == std::string_view::npos ? path : path.substr(sep + 2);
  }

  // The role table and the grammar it was built from; `grammar()` exposes that same grammar.
  Roles roles_;
  TSFieldId f_name_, f_body_, f_type_, f_trait_, f_value_, f_field_, f_function_, f_path_, f_alias_, f_list_,
      f_argument_, f_pattern_, f_parameters_, f_return_type_, f_left_, f_right_;
};

}  // namespace

// A function-local static, so the reader and its tables are built on the first call only and
// shared by every caller after that; C++ guarantees this initialization happens once even when
// first calls run concurrently.
const Reader& rust_reader() {
  static const RustReader reader;
  return reader;
}

}  // namespace tree_facts
