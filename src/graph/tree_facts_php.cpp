// PHP (grammar tree-sitter-php, its php parser: PHP within HTML).
// Definitions as its tags.scm names them: functions, methods, classes,
// interfaces, traits; besides, enums.
//
// - `namespace A\B;` is a Package import of "A\B" (a namespace with a
//   body a class scope of flavor "namespace"); `use A\B\C;` a Name import
//   of C from "A\B" (`use A\B\{C, D as E}` one per item), `use A\B as M` a
//   Name import of B from "A" as M; `require`/`include` of a string an
//   Include at level 1.
// - A class's parent and interfaces are its bases, so are the traits it
//   uses; typed properties and promoted constructor parameters bind their
//   names (without `$`) in the class scope with their types.
// - `$this` is the name "this", a variable "$x" its name with the `$`;
//   `$a->m()` an attribute of $a, `A::m()`, `self::m()`, `static::m()` of
//   A, self and static, `parent::m()` of Super; `new A()` a call of New; a
//   function call by a qualified name (`\A\f()`) an attribute chain.
#include <tree_sitter/api.h>

#include <string>

#include "graph/tree_facts_internal.hpp"

// Turns a tree-sitter-php syntax tree into code facts by mapping grammar node types to roles and
// dispatching on them. visit walks statements and declarations. It opens class scopes for classes
// and named braced namespaces, opens function scopes for functions and methods, and records
// bindings, calls, imports and returns through the Walker as it goes. expr and type turn
// expression and type nodes into the expression ids those records point at. scope_expr, last_name
// and class_of_new pick the nodes a call is described by, and use expands each namespace use
// declaration into one import per clause.
extern "C" const TSLanguage* tree_sitter_php();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

// Each grammar node type listed in the constructor maps to one of these roles, so visit, expr and
// type switch on a small integer instead of comparing type strings; several node types share a
// role, such as the four class-like declarations.
enum Role : uint16_t {
  kPass,
  kComment,
  kAttribute,       // attribute_list
  kClass,           // class, interface, trait, enum declarations
  kMethod,          // method_declaration
  kFunction,        // function_definition
  kNamespace,       // namespace_definition
  kUse,             // namespace_use_declaration
  kTraitUse,        // use_declaration (in a class)
  kProperty,        // property_declaration
  kCall,            // function_call_expression
  kMemberCall,      // member_call_expression, nullsafe_member_call_expression
  kScopedCall,      // scoped_call_expression
  kNew,             // object_creation_expression
  kAssign,          // assignment_expression
  kReturn,          // return_statement
  kForeach,         // foreach_statement
  kRequire,         // require_expression, require_once_expression, include_expression, include_once_expression
  kName,            // name
  kQualifiedName,   // qualified_name
  kNamespaceName,   // namespace_name
  kVariable,        // variable_name
  kMemberAccess,    // member_access_expression, nullsafe_member_access_expression
  kRelativeScope,   // relative_scope
  kNamedType,       // named_type
  kOptionalType,    // optional_type
  kUnionType,       // union_type
  kPrimitiveType,   // primitive_type
  kString,          // string, encapsed_string
  kNumber,          // integer, float
  kNull,
  kBoolean,
  kArray,           // array_creation_expression
  kParen,           // parenthesized_expression
  kParameters,      // formal_parameters
  kParameter,       // simple_parameter, variadic_parameter, property_promotion_parameter
  kBaseClause,      // base_clause
  kInterfaceClause, // class_interface_clause
  kAnonymousFunction, // anonymous_function, arrow_function
};

class PhpReader final : public Reader {
 public:
  // Each pair binds a tree-sitter-php node type to a role; node types handled alike, such as the
  // plain and nullsafe member calls or the four require and include forms, map to the same role.
  PhpReader()
      : roles_(tree_sitter_php(), {{"comment", kComment},
                                   {"attribute_list", kAttribute},
                                   {"class_declaration", kClass},
                                   {"interface_declaration", kClass},
                                   {"trait_declaration", kClass},
                                   {"enum_declaration", kClass},
                                   {"method_declaration", kMethod},
                                   {"function_definition", kFunction},
                                   {"namespace_definition", kNamespace},
                                   {"namespace_use_declaration", kUse},
                                   {"use_declaration", kTraitUse},
                                   {"property_declaration", kProperty},
                                   {"function_call_expression", kCall},
                                   {"member_call_expression", kMemberCall},
                                   {"nullsafe_member_call_expression", kMemberCall},
                                   {"scoped_call_expression", kScopedCall},
                                   {"object_creation_expression", kNew},
                                   {"assignment_expression", kAssign},
                                   {"return_statement", kReturn},
                                   {"foreach_statement", kForeach},
                                   {"require_expression", kRequire},
                                   {"require_once_expression", kRequire},
                                   {"include_expression", kRequire},
                                   {"include_once_expression", kRequire},
                                   {"name", kName},
                                   {"qualified_name", kQualifiedName},
                                   {"namespace_name", kNamespaceName},
                                   {"variable_name", kVariable},
                                   {"member_access_expression", kMemberAccess},
                                   {"nullsafe_member_access_expression", kMemberAccess},
                                   {"relative_scope", kRelativeScope},
                                   {"named_type", kNamedType},
                                   {"optional_type", kOptionalType},
                                   {"union_type", kUnionType},
                                   {"primitive_type", kPrimitiveType},
                                   {"string", kString},
                                   {"encapsed_string", kString},
                                   {"integer", kNumber},
                                   {"float", kNumber},
                                   {"null", kNull},
                                   {"boolean", kBoolean},
                                   {"array_creation_expression", kArray},
                                   {"parenthesized_expression", kParen},
                                   {"formal_parameters", kParameters},
                                   {"simple_parameter", kParameter},
                                   {"variadic_parameter", kParameter},
                                   {"property_promotion_parameter", kParameter},
                                   {"base_clause", kBaseClause},
                                   {"class_interface_clause", kInterfaceClause},
                                   {"anonymous_function", kAnonymousFunction},
                                   {"arrow_function", kAnonymousFunction}}) {
    // Field ids are resolved once here, so every visit looks children up by id rather than by
    // field name.
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_type_ = roles_.field("type");
    f_object_ = roles_.field("object");
    f_scope_ = roles_.field("scope");
    f_function_ = roles_.field("function");
    f_arguments_ = roles_.field("arguments");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_parameters_ = roles_.field("parameters");
    f_return_type_ = roles_.field("return_type");
    f_alias_ = roles_.field("alias");
  }

  Language language() const override { return Language::Php; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }
  bool is_attribute(TSNode n) const override { return roles_.of(n) == kAttribute; }

  // Dispatches on the node's role; each case decides which children to walk further, so a case
  // that returns without walking a child leaves any calls inside that child unrecorded.
  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kClass: class_scope(w, n); return;
      case kMethod:
      case kFunction: function(w, n); return;
      case kNamespace: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        const TSNode body = Walker::field(n, f_body_);
        if (ts_node_is_null(body)) {
          w.import(ImportKind::Package, name, {}, {}, n);
          return;
        }
        // A braced namespace with no name has nothing to name a scope by, so its statements are
        // walked in the enclosing scope.
        if (name.empty()) {
          w.children(body);
          return;
        }
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.flavor = "namespace";
        draft.name = name;
        draft.node = n;
        draft.body = body;
        // open and close bracket the body walk, so the definitions in the body nest under the
        // namespace scope.
        w.open(draft);
        w.children(body);
        w.close();
        return;
      }
      case kUse: use(w, n); return;
      case kProperty: {
        // The declared type is converted once and shared by every element: `public int $a = 1,
        // $b;` binds "a" with the int literal as its value and "b" with no value, both annotated
        // with int.
        const TSNode type = Walker::field(n, f_type_);
        const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
        for (const TSNode e : w.named_children(n)) {
          if (Walker::kind(e) != "property_element") continue;
          const TSNode var = Walker::field(e, f_name_);
          // The variable_name's first child is the name without `$`, so the property binds "a"
          // rather than "$a", the same name a `$this->a` assignment binds.
          const TSNode name = Walker::child(var, 0);
          const auto parts = w.named_children(e);
          // A property_element with more than one named child has a default value, taken as its
          // last child.
          const uint32_t value = parts.size() > 1 ? w.expr(parts.back()) : kNone;
          w.bind(w.text(name), BindingKind::Assign, value, annotation, e);
        }
        return;
      }
      case kCall: {
        // The call is anchored at the last segment of a qualified function name, so `\A\B\f()` is
        // recorded at `f` while its callee is the whole path.
        const TSNode fn = Walker::field(n, f_function_);
        w.call(w.expr(fn), last_name(fn));
        w.children(Walker::field(n, f_arguments_));
        return;
      }
      case kMemberCall: {
        // The object is walked after this call is recorded, so in `$a->b()->c()` the call of c is
        // recorded first and the call of b follows.
        const TSNode object = Walker::field(n, f_object_);
        const TSNode name = Walker::field(n, f_name_);
        w.call(w.attribute(w.expr(object), w.text(name)), name);
        w.visit(object);
        w.children(Walker::field(n, f_arguments_));
        return;
      }
      case kScopedCall: {
        // The scope node is not walked; its expression comes from scope_expr, which turns `parent`
        // into Super and `self` or `static` into plain names.
        const TSNode scope = Walker::field(n, f_scope_);
        const TSNode name = Walker::field(n, f_name_);
        w.call(w.attribute(scope_expr(w, scope), w.text(name)), name);
        w.children(Walker::field(n, f_arguments_));
        return;
      }
      case kNew: {
        // For `new class {...}` no name, qualified name or variable is found, so the callee is
        // opaque and the call is anchored at the whole creation node instead of a class name.
        const TSNode type = class_of_new(n);
        w.call(w.b.expr(ExprKind::New, ts_node_is_null(type) ? w.other() : scope_expr(w, type), {}),
               ts_node_is_null(type) ? n : type);
        // Every child is walked afterwards, so calls in the constructor arguments are recorded.
        w.children(n);
        return;
      }
      case kAssign: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        // Only a plain variable or a property access on the left binds a name; `$this->x = $y`
        // binds "x" with `$this->x` as its target. Any other left-hand side binds nothing, and the
        // left side is never walked, only the right.
        if (roles_.of(left) == kVariable) {
          w.bind(variable(w, left), BindingKind::Assign, w.expr(right), kNone, n);
        } else if (roles_.of(left) == kMemberAccess) {
          w.bind(w.text(Walker::field(left, f_name_)), BindingKind::Assign, w.expr(right), kNone, n, 0, w.expr(left));
        }
        w.visit(right);
        return;
      }
      case kReturn: {
        const TSNode value = Walker::child(n, 0);
        if (!ts_node_is_null(value)) w.returned(w.expr(value));
        w.children(n);
        return;
      }
      case kForeach: {
        const auto parts = w.named_children(n);
        // foreach ($xs as $x), foreach ($xs as $k => $x)
        if (parts.size() >= 2) {
          TSNode item = parts[1];
          if (Walker::kind(item) == "pair") item = Walker::child(item, 1);
          if (roles_.of(item) == kVariable) w.bind(variable(w, item), BindingKind::Loop, w.expr(parts[0]), kNone, item);
          w.visit(parts[0]);
        }
        // The last named child is taken as the loop body.
        if (!parts.empty()) w.visit(parts.back());
        return;
      }
      case kRequire: {
        const TSNode arg = Walker::child(n, 0);
        // A literal path becomes an Include at level 1 and nothing inside it is walked; a computed
        // path such as `require __DIR__ . '/x.php'` is walked instead, so calls within it are
        // recorded.
        if (!ts_node_is_null(arg) && roles_.of(arg) == kString) {
          w.import(ImportKind::Include, w.unquote(arg), {}, {}, n, 1);
          return;
        }
        w.children(n);
        return;
      }
      // Closures and arrow functions open no scope and bind no parameters; only their body is
      // walked, while the enclosing scope is still the current one.
      case kAnonymousFunction: w.visit(Walker::field(n, f_body_)); return;
      default: w.children(n); return;
    }
  }

  // Builds the expression id that a binding, call or return refers to; node kinds without a case
  // become an opaque expression from w.other().
  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kName: return w.name(w.text(n));
      case kQualifiedName:
      // Leading backslashes are trimmed before the text is split on `\`, so `\A\B` and `A\B` give
      // the same path.
      case kNamespaceName: return w.path_expr(trimmed(w.text(n)), "\\");
      case kVariable: return w.name(variable(w, n));
      case kMemberAccess: return w.attribute(w.expr(Walker::field(n, f_object_)), w.text(Walker::field(n, f_name_)));
      // A call used as a value is a Call expression over its callee; unlike visit, this records no
      // call site and walks no arguments.
      case kMemberCall:
        return w.b.expr(ExprKind::Call,
                        w.attribute(w.expr(Walker::field(n, f_object_)), w.text(Walker::field(n, f_name_))), {});
      case kScopedCall:
        return w.b.expr(ExprKind::Call,
                        w.attribute(scope_expr(w, Walker::field(n, f_scope_)), w.text(Walker::field(n, f_name_))), {});
      case kCall: return w.b.expr(ExprKind::Call, w.expr(Walker::field(n, f_function_)), {});
      case kNew: {
        const TSNode type = class_of_new(n);
        return w.b.expr(ExprKind::New, ts_node_is_null(type) ? w.other() : scope_expr(w, type), {});
      }
      case kParen: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.expr(inner);
      }
      case kString: return w.literal("string");
      // Integers and floats both map to the literal "int".
      case kNumber: return w.literal("int");
      case kNull: return w.literal("null");
      case kBoolean: return w.literal("bool");
      case kArray: return w.literal("array");
      default: return w.other();
    }
  }

  // Maps a type node to an expression; named and optional types unwrap to their single child, so
  // `?Foo` gives the same expression as `Foo`.
  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kNamedType:
      case kOptionalType: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.type(inner);
      }
      case kName: return w.name(w.text(n));
      case kQualifiedName: return w.path_expr(trimmed(w.text(n)), "\\");
      case kUnionType: {
        std::vector<uint32_t> parts;
        for (const TSNode p : w.named_children(n)) {
          // At most four members are kept: `A|B|C|D|E` records A, B, C and D.
          if (parts.size() < 4) parts.push_back(w.type(p));
        }
        return w.b.expr(ExprKind::Union, kNone, {}, parts);
      }
      case kPrimitiveType: return w.literal(w.text(n));
      default: return w.other();
    }
  }

 private:
  // Strips every leading backslash, so `\A\f` becomes `A\f`; inner separators are kept.
  static std::string_view trimmed(std::string_view qualified) {
    while (qualified.starts_with('\\')) qualified.remove_prefix(1);
    return qualified;
  }

  // "$x" for $x, "this" for $this.
  std::string_view variable(Walker& w, TSNode v) const {
    const std::string_view text = w.text(v);
    if (text == "$this") return "this";
    return text;
  }

  // Picks the node a function call is anchored at: the name field of a qualified name, else its
  // last child, else the function node itself, as for `foo()` or `$f()`.
  TSNode last_name(TSNode fn) const {
    if (roles_.of(fn) == kQualifiedName) {
      const TSNode name = Walker::field(fn, f_name_);
      if (!ts_node_is_null(name)) return name;
      const uint32_t count = Walker::child_count(fn);
      if (count > 0) return Walker::child(fn, count - 1);
    }
    return fn;
  }

  // Returns the first child that names the instantiated class, which is a name, a qualified name
  // or a variable as in `new $cls`, or a null node when there is none.
  TSNode class_of_new(TSNode n) const {
    const uint32_t count = Walker::child_count(n);
    for (uint32_t i = 0; i < count; ++i) {
      const TSNode c = Walker::child(n, i);
      const uint16_t role = roles_.of(c);
      if (role == kName || role == kQualifiedName || role == kVariable) return c;
    }
    return TSNode{};
  }

  // A static call's scope: a class name, self, static, or parent (Super).
  uint32_t scope_expr(Walker& w, TSNode scope) const {
    if (roles_.of(scope) == kRelativeScope) {
      const std::string_view which = w.text(scope);
      if (which == "parent") return w.b.expr(ExprKind::Super, kNone, {});
      return w.name(which);
    }
    return w.expr(scope);
  }

  // Makes two passes over the declaration: the first finds a group prefix and the second expands
  // each clause. For `use A\B\{C, D as E};` the prefix is "A\B", and clause D gives the full path
  // "A\B\D", which is split at the last backslash into module "A\B" and name "D" with alias "E".
  void use(Walker& w, TSNode n) const {
    // `use A\B\C;`, `use A\B\C as D;`, `use A\B\{C, D as E};`, `use function A\f;`
    std::string_view group_prefix;
    for (const TSNode c : w.named_children(n)) {
      // A namespace_name directly under the declaration is taken as the group prefix; if there are
      // several, the last one wins.
      if (roles_.of(c) == kNamespaceName) group_prefix = trimmed(w.text(c));
    }
    const auto clause = [&](TSNode cl) {
      TSNode path{};
      for (const TSNode p : w.named_children(cl)) {
        if (roles_.of(p) == kQualifiedName || roles_.of(p) == kName || roles_.of(p) == kNamespaceName) {
          // The first path-like child is the imported path; a later name, such as an alias, is
          // ignored here.
          if (ts_node_is_null(path)) path = p;
        }
      }
      if (ts_node_is_null(path)) return;
      std::string full(trimmed(w.text(path)));
      if (!group_prefix.empty()) full = std::string(group_prefix) + "\\" + full;
      const TSNode alias = Walker::field(cl, f_alias_);
      // A path without a backslash, as in `use Foo;`, imports the name "Foo" from an empty module.
      const size_t sep = full.rfind('\\');
      const std::string module = sep == std::string::npos ? std::string() : full.substr(0, sep);
      const std::string name = sep == std::string::npos ? full : full.substr(sep + 1);
      // Without an alias, the local name is the imported name itself.
      w.import(ImportKind::Name, module, name, ts_node_is_null(alias) ? std::string_view(name) : w.text(alias), cl);
    };
    for (const TSNode c : w.named_children(n)) {
      const std::string_view type = Walker::kind(c);
      if (type == "namespace_use_clause") clause(c);
      if (type == "namespace_use_group") {
        for (const TSNode g : w.named_children(c)) clause(g);
      }
    }
  }

  // Opens a class scope for a class, interface, trait or enum. The flavor is the node type up to
  // its first underscore, so "interface_declaration" gives "interface", and interfaces are flagged
  // abstract.
  void class_scope(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = w.text(Walker::field(n, f_name_));
    std::string_view flavor = Walker::kind(n);
    draft.flavor = flavor.substr(0, flavor.find('_'));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    if (draft.flavor == "interface") draft.flags |= code_facts::kAbstract;
    for (const TSNode c : w.named_children(n)) {
      // Parent classes and implemented interfaces both become bases, each converted as a type.
      if (roles_.of(c) == kBaseClause || roles_.of(c) == kInterfaceClause) {
        for (const TSNode b : w.named_children(c)) draft.bases.push_back(w.type(b));
      }
    }
    // Traits pulled in by `use` inside the body are bases too; all bases are gathered before open,
    // which receives the finished draft.
    if (!ts_node_is_null(draft.body)) {
      for (const TSNode c : w.named_children(draft.body)) {
        if (roles_.of(c) != kTraitUse) continue;
        for (const TSNode t : w.named_children(c)) {
          if (roles_.of(t) == kName || roles_.of(t) == kQualifiedName) draft.bases.push_back(w.type(t));
        }
      }
    }
    // A declaration without a name opens no scope, and its body is not walked.
    if (draft.name.empty()) return;
    w.open(draft);
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  // Opens a function scope for a function or method, with flags taken from its modifiers: static,
  // abstract, and exported only for an explicit `public`, so a method with no visibility modifier
  // is not exported.
  void function(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    for (const TSNode c : w.named_children(n)) {
      const std::string_view type = Walker::kind(c);
      if (type == "static_modifier") draft.flags |= code_facts::kStatic;
      if (type == "abstract_modifier") draft.flags |= code_facts::kAbstract;
      if (type == "visibility_modifier" && w.text(c) == "public") draft.flags |= code_facts::kExported;
    }
    // A method without a body, as in an interface or an abstract declaration, is flagged abstract
    // even without the keyword.
    if (ts_node_is_null(draft.body) && roles_.of(n) == kMethod) draft.flags |= code_facts::kAbstract;
    const TSNode ret = Walker::field(n, f_return_type_);
    if (!ts_node_is_null(ret)) draft.returns = w.type(ret);
    if (draft.name.empty()) return;
    // The enclosing class is read before open, since afterwards the current scope is the function
    // itself; outside a class this is kNone, and promoted parameters bind nothing extra.
    const uint32_t cls = w.b.facts.scopes[w.scope()].kind == ScopeKind::Class ? w.scope() : kNone;
    w.open(draft);
    uint32_t index = 0;
    for (const TSNode p : w.named_children(Walker::field(n, f_parameters_))) {
      if (roles_.of(p) != kParameter) continue;
      const TSNode type = Walker::field(p, f_type_);
      const TSNode var = Walker::field(p, f_name_);
      const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
      // index counts only parameter nodes, so it gives each parameter's position; the names keep
      // their `$`.
      w.bind(variable(w, var), BindingKind::Parameter, kNone, annotation, p, index++);
      // A promoted constructor parameter is a property too.
      if (cls != kNone && Walker::kind(p) == "property_promotion_parameter") {
        // The property binding drops the `$` and lands in the class scope with the parameter's
        // type: `__construct(private int $x)` binds "$x" as a parameter and "x" in the class.
        const TSNode name = Walker::child(var, 0);
        w.bind(w.text(name), BindingKind::Assign, kNone, annotation, p, 0, kNone, cls);
      }
    }
    // The body is walked inside the function scope, after all parameters are bound.
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  // roles_ maps node types to roles and supplies the grammar; the field ids below are resolved
  // from it once, in the constructor.
  Roles roles_;
  TSFieldId f_name_, f_body_, f_type_, f_object_, f_scope_, f_function_, f_arguments_, f_left_, f_right_,
      f_parameters_, f_return_type_, f_alias_;
};

}  // namespace

// Returns a single reader built on first use; it is const and its members are only the role table
// and field ids, so every caller shares it.
const Reader& php_reader() {
  static const PhpReader reader;
  return reader;
}

}  // namespace tree_facts
