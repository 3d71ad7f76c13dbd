// Java and C# (grammars tree-sitter-java and tree-sitter-c-sharp), read by
// one reader: their definitions (tags.scm: classes, interfaces, methods;
// besides, enums, records, structs, annotation types, constructors, C#'s
// namespaces and local functions) and calls have the same shapes under
// different node names.
//
// - A class, interface, enum, record or struct is a class scope of that
//   flavor, its superclass and interfaces its bases; a constructor is a
//   function scope named as the class; C#'s `namespace A.B { }` a class
//   scope of flavor "namespace" named "A.B".
// - Java's `package a.b;` and C#'s `namespace A.B;` are Package imports;
//   `import a.b.C;` a Name import of C from "a.b", `import a.b.*;` a Star
//   import, `import static a.b.C.m;` a Name import of m from "a.b.C";
//   C#'s `using A.B;` a Star import of "A.B" (its types come into scope),
//   `using X = A.B;` a Module import of "A.B" as X.
// - Fields bind their names in the class scope with their declared types;
//   `new T()` is a call of New; `this` the name "this"; `super.m()` an
//   attribute of Super; `super(...)` and `this(...)` calls of Super and of
//   the class.
// - `@Test` (JUnit) and `[Test]`, `[Fact]`, `[TestMethod]`, `[Theory]`,
//   `[TestCase]` (NUnit, xUnit, MSTest) mark a method kTestMark; `static`,
//   `abstract` and `public` give kStatic, kAbstract and kExported.
#include <tree_sitter/api.h>

#include "graph/tree_facts_internal.hpp"

// The grammar libraries export these entry points as C symbols; each returns the language object
// that a reader's Roles table is built from.
extern "C" const TSLanguage* tree_sitter_java();
extern "C" const TSLanguage* tree_sitter_c_sharp();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

// One role set serves both grammars. Each reader's table maps its own node names onto these
// values, and a role that one grammar never maps (kPackage for C#, kNamespace for Java) simply
// never matches there. kPass must stay first, at 0, because Roles::of gives 0 for unmapped and
// null nodes.
enum Role : uint16_t {
  kPass,
  kComment,
  kAttribute,     // C#'s attribute_list
  kClass,         // class, interface, enum, record, struct, annotation type declarations
  kMethod,        // method_declaration, local_function_statement
  kConstructor,   // constructor_declaration, compact_constructor_declaration
  kNamespace,     // namespace_declaration (C#)
  kFileNamespace, // file_scoped_namespace_declaration (C#)
  kPackage,       // package_declaration (Java)
  kImport,        // import_declaration (Java)
  kUsing,         // using_directive (C#)
  kField,         // field_declaration
  kLocalVar,      // local_variable_declaration (Java), variable_declaration (C#)
  kDeclarator,    // variable_declarator
  kCall,          // method_invocation (Java), invocation_expression (C#)
  kNew,           // object_creation_expression
  kCtorCall,      // explicit_constructor_invocation (Java)
  kCtorInit,      // constructor_initializer (C#)
  kForEach,       // enhanced_for_statement, foreach_statement
  kReturn,        // return_statement
  kAssign,        // assignment_expression
  kLambda,        // lambda_expression
  kIdentifier,    // identifier, type_identifier
  kScoped,        // scoped_identifier, scoped_type_identifier, qualified_name
  kFieldAccess,   // field_access (Java), member_access_expression (C#)
  kThis,
  kSuper,         // super, base
  kGenericType,   // generic_type (Java), generic_name (C#)
  kParen,         // parenthesized_expression
  kCast,          // cast_expression
  kString,        // string_literal, ...
  kNumber,
  kNull,
  kBoolean,
  kParameters,    // formal_parameters, parameter_list
  kParameter,     // formal_parameter, spread_parameter, parameter
  kModifiers,     // modifiers (Java)
  kModifier,      // modifier (C#)
  kArrayType,
  kBaseList,      // base_list (C#)
  kSuperclass,    // superclass (Java)
  kInterfaces,    // super_interfaces, extends_interfaces (Java)
  kTypeList,
  kPredefined,    // predefined_type, integral_type, floating_point_type, boolean_type, void_type
  kProperty,      // property_declaration (C#)
  kAwait,         // await_expression
};

// Both languages go through this one class. Where their trees differ, the code tries one field and
// falls back to another instead of branching on the language: function then name for calls, object
// then expression and field then name for member access, name and value then left and right in a
// foreach.
class ClassLikeReader final : public Reader {
 public:
  ClassLikeReader(Language language, const TSLanguage* grammar,
                  std::initializer_list<std::pair<const char*, uint16_t>> roles)
      : language_(language), roles_(grammar, roles) {
    // Field ids are looked up once per grammar, so visits compare ids rather than strings.
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_type_ = roles_.field("type");
    f_value_ = roles_.field("value");
    f_object_ = roles_.field("object");
    f_field_ = roles_.field("field");
    f_expression_ = roles_.field("expression");
    f_function_ = roles_.field("function");
    f_arguments_ = roles_.field("arguments");
    f_parameters_ = roles_.field("parameters");
    f_declarator_ = roles_.field("declarator");
    f_superclass_ = roles_.field("superclass");
    f_interfaces_ = roles_.field("interfaces");
    f_scope_ = roles_.field("scope");
    f_qualifier_ = roles_.field("qualifier");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_returns_ = roles_.field("returns");
    f_constructor_ = roles_.field("constructor");
  }

  Language language() const override { return language_; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }
  bool is_attribute(TSNode n) const override { return roles_.of(n) == kAttribute; }

  // Each case records the facts of its node and chooses which parts to walk into. The default
  // walks every named child, so the calls inside a node of an unmapped kind are still found.
  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kClass: type_scope(w, n); return;
      case kMethod:
      case kConstructor: method(w, n); return;
      case kNamespace: {
        ScopeDraft draft;
        draft.kind = ScopeKind::Class;
        draft.flavor = "namespace";
        draft.name = w.text(Walker::field(n, f_name_));
        draft.node = n;
        draft.body = Walker::field(n, f_body_);
        // A namespace without a name opens no scope. Its children go straight into the enclosing
        // scope, so nothing inside is lost.
        if (draft.name.empty()) {
          w.children(n);
          return;
        }
        w.open(draft);
        // Only the body is walked, so the name node is never visited.
        w.children(draft.body);
        w.close();
        return;
      }
      // A file-scoped namespace is recorded as a Package import, not a scope. The declarations
      // after it are children of this node and are visited here, so they land in the current
      // scope; the name child is left out.
      case kFileNamespace: {
        w.import(ImportKind::Package, w.text(Walker::field(n, f_name_)), {}, {}, n);
        for (const TSNode c : w.named_children(n)) {
          if (!ts_node_eq(c, Walker::field(n, f_name_))) w.visit(c);
        }
        return;
      }
      case kPackage: {
        // For `package a.b;` the scoped_identifier child has the text "a.b", which gives one
        // Package import of "a.b".
        for (const TSNode c : w.named_children(n)) {
          if (roles_.of(c) == kScoped || roles_.of(c) == kIdentifier) w.import(ImportKind::Package, w.text(c), {}, {}, n);
        }
        return;
      }
      case kImport: {
        TSNode path{};
        bool star = false;
        // The path is the last scoped or plain identifier among the children, and the wildcard is
        // a separate asterisk child. So `import a.b.*;` gives the path "a.b" and a Star import of
        // it.
        for (const TSNode c : w.named_children(n)) {
          if (roles_.of(c) == kScoped || roles_.of(c) == kIdentifier) path = c;
          if (Walker::kind(c) == "asterisk") star = true;
        }
        if (ts_node_is_null(path)) return;
        const std::string_view full = w.text(path);
        if (star) {
          w.import(ImportKind::Star, full, {}, {}, n);
        } else {
          // The last dot splits the module from the name. `import a.b.C;` gives module "a.b" and
          // name "C", aliased as itself. `import C;` has no dot, so the module is empty. A static
          // import passes level 1: `import static a.b.C.m;` gives module "a.b.C", name "m", level
          // 1.
          const size_t dot = full.rfind('.');
          const std::string_view module = dot == std::string_view::npos ? std::string_view() : full.substr(0, dot);
          const std::string_view name = dot == std::string_view::npos ? full : full.substr(dot + 1);
          w.import(ImportKind::Name, module, name, name, n, Walker::has_token(n, "static") ? 1 : 0);
        }
        return;
      }
      case kUsing: {
        // The alias sits in the name field, so the path is the last identifier child other than
        // it. `using X = A.B;` gives a Module import of "A.B" as X. `using A.B;` gives a Star
        // import, and `using static A.B;` the same Star import with level 1.
        const TSNode alias = Walker::field(n, f_name_);
        TSNode path{};
        for (const TSNode c : w.named_children(n)) {
          if (!ts_node_eq(c, alias) && (roles_.of(c) == kScoped || roles_.of(c) == kIdentifier)) path = c;
        }
        if (ts_node_is_null(path)) return;
        if (!ts_node_is_null(alias)) {
          w.import(ImportKind::Module, w.text(path), {}, w.text(alias), n);
        } else {
          w.import(ImportKind::Star, w.text(path), {}, {}, n, Walker::has_token(n, "static") ? 1 : 0);
        }
        return;
      }
      case kField:
      case kLocalVar: declaration(w, n); return;
      // A property binds its name in the current scope with its declared type and no value. Its
      // children are then walked, so calls in its accessors are recorded.
      case kProperty: {
        const std::string_view name = w.text(Walker::field(n, f_name_));
        const TSNode type = Walker::field(n, f_type_);
        if (!name.empty()) w.bind(name, BindingKind::Assign, kNone, ts_node_is_null(type) ? kNone : w.type(type), n);
        w.children(n);
        return;
      }
      case kCall: {
        // A call with no callee field records nothing itself but still walks its children.
        const TSNode fn = callee(n);
        if (ts_node_is_null(fn)) {
          w.children(n);
          return;
        }
        // The reference is placed at the called name, not at the whole call. The walk of the
        // children afterwards records calls nested in the callee and in the arguments.
        w.call(call_expr(w, n), last_name(n));
        w.children(n);
        return;
      }
      case kNew: {
        const TSNode type = Walker::field(n, f_type_);
        // The constructed type, wrapped in a New expression, is the callee. For a generic type the
        // reference points at its base name, so `new List<T>()` is placed at `List`.
        w.call(w.b.expr(ExprKind::New, w.type(type), {}), last_type_name(type));
        w.children(n);
        return;
      }
      case kCtorCall: {
        // `super(x)`, `this(x)`
        const TSNode ctor = Walker::field(n, f_constructor_);
        // `super(x)` calls Super and `this(x)` calls the enclosing class by name, with the
        // reference at the super or this token.
        const uint32_t callee_expr =
            roles_.of(ctor) == kSuper ? w.b.expr(ExprKind::Super, kNone, {}) : class_name(w);
        w.call(callee_expr, ctor);
        w.children(n);
        return;
      }
      case kCtorInit: {
        // `: base(x)` calls Super and `: this(x)` calls the enclosing class, with the reference
        // covering the whole initializer. method() visits this node itself, since it lies outside
        // the constructor body.
        const bool base = Walker::has_token(n, "base");
        w.call(base ? w.b.expr(ExprKind::Super, kNone, {}) : class_name(w), n);
        w.children(n);
        return;
      }
      case kForEach: {
        const TSNode type = Walker::field(n, f_type_);
        // Java's loop keeps the variable in name and the collection in value. When those fields
        // are null, left and right are used instead.
        TSNode name = Walker::field(n, f_name_);
        if (ts_node_is_null(name)) name = Walker::field(n, f_left_);
        TSNode value = Walker::field(n, f_value_);
        if (ts_node_is_null(value)) value = Walker::field(n, f_right_);
        // An inferred type (`var`) gives no annotation, so the binding's type can come only from
        // its value.
        const uint32_t annotation = ts_node_is_null(type) || is_var(w, type) ? kNone : w.type(type);
        // Only a plain identifier is bound; any other loop target gets no binding.
        if (roles_.of(name) == kIdentifier) {
          w.bind(w.text(name), BindingKind::Loop, w.expr(value), annotation, name);
        }
        // Only the collection and the body are walked, so the declared type and the loop variable
        // are not visited.
        w.visit(value);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kReturn: {
        // The first named child is the returned value, so a bare `return;` adds nothing. The
        // children are still walked to record the calls inside the value.
        const TSNode value = Walker::child(n, 0);
        if (!ts_node_is_null(value)) w.returned(w.expr(value));
        w.children(n);
        return;
      }
      case kAssign: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        // `x = e` binds x. `obj.f = e` and `this.f = e` bind f, with the left side's attribute
        // expression as the target. Only the right side is walked afterwards.
        if (roles_.of(left) == kIdentifier) {
          w.bind(w.text(left), BindingKind::Assign, w.expr(right), kNone, n);
        } else if (roles_.of(left) == kFieldAccess) {
          const TSNode name = member_name(left);
          w.bind(w.text(name), BindingKind::Assign, w.expr(right), kNone, n, 0, w.expr(left));
        }
        w.visit(right);
        return;
      }
      // A lambda opens no scope and binds no parameters. Its body is walked in the current scope,
      // so its calls count for the enclosing function.
      case kLambda: w.visit(Walker::field(n, f_body_)); return;
      default: w.children(n); return;
    }
  }

  uint32_t expr(Walker& w, TSNode n) const override {
    // The kinds are checked before the role table, so a node whose type is literally this, base or
    // super is read as such even where the table maps other node names to kThis and kSuper.
    const std::string_view type = Walker::kind(n);
    if (type == "this") return w.name("this");
    if (type == "base" || type == "super") return w.b.expr(ExprKind::Super, kNone, {});
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kThis: return w.name("this");
      case kSuper: return w.b.expr(ExprKind::Super, kNone, {});
      case kScoped: return w.path_expr(w.text(n), ".");
      // Member access nests: `a.b.c` gives the attribute c on the attribute b on the name a.
      case kFieldAccess: return w.attribute(w.expr(member_object(n)), w.text(member_name(n)));
      // A call used as a value is a Call around its callee, so `a.f().g` is the attribute g on
      // Call(a.f).
      case kCall: return w.b.expr(ExprKind::Call, call_expr(w, n), {});
      case kNew: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      // Parentheses and await are see-through: the shape of the first named child is returned, or
      // Other when there is none.
      case kParen:
      case kAwait: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.expr(inner);
      }
      // A cast takes the shape of a new value of its target type, so `(Foo) x` reads like `new
      // Foo()`.
      case kCast: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      // A literal carries a type name as its text: "String", "number", "null" or "boolean", the
      // same in both languages.
      case kString: return w.literal("String");
      case kNumber: return w.literal("number");
      case kNull: return w.literal("null");
      case kBoolean: return w.literal("boolean");
      default: return w.other();
    }
  }

  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kScoped: return w.path_expr(w.text(n), ".");
      // A generic type is a Subscript on its first named child, with up to four type arguments
      // taken from the last child. `Map<String, List<X>>` gives Map subscripted by String and by
      // (List subscripted by X). Arguments past the fourth are never read.
      case kGenericType: {
        const auto parts = w.named_children(n);
        if (parts.empty()) return w.other();
        const uint32_t base = w.type(parts.front());
        std::vector<uint32_t> args;
        if (parts.size() > 1) {
          for (const TSNode a : w.named_children(parts.back())) {
            if (args.size() < 4) args.push_back(w.type(a));
          }
        }
        return w.b.expr(ExprKind::Subscript, base, {}, args);
      }
      case kArrayType: {
        // The element field is looked up by name on each call, with the type field as fallback.
        // `int[]` gives a Subscript of the name "[]" with the literal "int" as its one argument.
        const TSNode element = Walker::field(n, roles_.field("element"));
        const TSNode inner = ts_node_is_null(element) ? Walker::field(n, f_type_) : element;
        return w.b.expr(ExprKind::Subscript, w.name("[]"), {}, {ts_node_is_null(inner) ? w.other() : w.type(inner)});
      }
      // A built-in type is a literal named by its own text, such as "int".
      case kPredefined: return w.literal(w.text(n));
      default: return w.other();
    }
  }

 private:
  // A call's callee node: the function field, else the name field, else a null node.
  TSNode callee(TSNode call) const {
    const TSNode fn = Walker::field(call, f_function_);  // C#
    if (!ts_node_is_null(fn)) return fn;
    return Walker::field(call, f_name_);  // Java
  }

  // With a function node its expression is used as it is. Otherwise the receiver and name are
  // apart: `obj.m()` gives the attribute m on obj, and `m()` the name m.
  uint32_t call_expr(Walker& w, TSNode call) const {
    const TSNode fn = Walker::field(call, f_function_);
    if (!ts_node_is_null(fn)) return w.expr(fn);
    const TSNode object = Walker::field(call, f_object_);
    const std::string_view name = w.text(Walker::field(call, f_name_));
    if (ts_node_is_null(object)) return w.name(name);
    return w.attribute(w.expr(object), name);
  }

  // The node a call's reference is placed at. It is the name field, the member name of `a.M()`,
  // the base name of a generic call such as `M<T>()`, or else the function node itself.
  TSNode last_name(TSNode call) const {
    const TSNode fn = Walker::field(call, f_function_);
    if (ts_node_is_null(fn)) return Walker::field(call, f_name_);
    if (roles_.of(fn) == kFieldAccess) return member_name(fn);
    if (roles_.of(fn) == kGenericType) return Walker::child(fn, 0);
    return fn;
  }

  // For a generic, its first child, so `List<int>` yields `List`; any other node is returned
  // unchanged.
  TSNode last_type_name(TSNode type) const {
    if (roles_.of(type) == kGenericType) return Walker::child(type, 0);
    return type;
  }

  TSNode member_object(TSNode n) const {
    const TSNode object = Walker::field(n, f_object_);
    return ts_node_is_null(object) ? Walker::field(n, f_expression_) : object;
  }

  TSNode member_name(TSNode n) const {
    const TSNode field = Walker::field(n, f_field_);
    return ts_node_is_null(field) ? Walker::field(n, f_name_) : field;
  }

  // A declared type counts as inferred when it is an implicit_type node or its text is exactly
  // var.
  bool is_var(Walker& w, TSNode type) const {
    return Walker::kind(type) == "implicit_type" || w.text(type) == "var";
  }

  // The class the code stands in, by name: `this(...)` calls its constructor.
  uint32_t class_name(Walker& w) const {
    // The innermost class scope. A C# namespace is a class scope too, so it is found when no type
    // encloses the code; with no class scope at all, the result is Other.
    const uint32_t cls = w.enclosing(ScopeKind::Class);
    if (cls == kNone) return w.other();
    return w.name(w.b.facts.str(w.b.facts.scopes[cls].name));
  }

  // The modifiers and annotations of a declaration.
  uint32_t flags_of(Walker& w, TSNode n) const {
    // Flags come from four sources: Java's modifiers node, C#'s modifier nodes, attribute lists
    // inside the declaration, and the attributes the walker found just above it.
    uint32_t flags = 0;
    const auto mark = [&](std::string_view word) {
      if (word == "static") flags |= code_facts::kStatic;
      if (word == "abstract") flags |= code_facts::kAbstract;
      if (word == "public") flags |= code_facts::kExported;
      if (word == "async") flags |= code_facts::kAsync;
    };
    const auto annotation = [&](std::string_view text) {
      // "@Test", "[Test]", "[Fact]", "@org.junit.Test", "[TestCase(1)]"
      while (!text.empty() && (text.front() == '@' || text.front() == '[')) text.remove_prefix(1);
      const size_t paren = text.find_first_of("(]");
      text = text.substr(0, paren);
      const size_t dot = text.rfind('.');
      if (dot != std::string_view::npos) text = text.substr(dot + 1);
      // Only the last part of the name is compared, so an annotation or attribute ending in one of
      // these names marks a test whatever its namespace.
      if (text == "Test" || text == "Fact" || text == "Theory" || text == "TestMethod" || text == "TestCase" ||
          text == "ParameterizedTest" || text == "RepeatedTest" || text == "TestFactory") {
        flags |= code_facts::kTestMark;
      }
    };
    for (const TSNode c : w.named_children(n)) {
      switch (roles_.of(c)) {
        case kModifiers: {
          // A cursor goes over every child because keywords are anonymous tokens, which
          // named_children skips. A keyword is matched by its kind, while named children
          // (annotations) go through annotation().
          TSTreeCursor cursor = ts_tree_cursor_new(c);
          if (ts_tree_cursor_goto_first_child(&cursor)) {
            do {
              const TSNode m = ts_tree_cursor_current_node(&cursor);
              if (ts_node_is_named(m)) {
                annotation(w.text(m));
              } else {
                mark(Walker::kind(m));
              }
            } while (ts_tree_cursor_goto_next_sibling(&cursor));
          }
          // This cursor is made here rather than taken from the walker's reused ones, so it is
          // deleted here.
          ts_tree_cursor_delete(&cursor);
          break;
        }
        // A C# modifier node holds one keyword, matched by its text.
        case kModifier: mark(w.text(c)); break;
        case kAttribute:
          // Each named child of an attribute list is one attribute, as in `[Fact, Trait("a")]`.
          for (const TSNode a : w.named_children(c)) annotation(w.text(a));
          break;
        default: break;
      }
    }
    // These are the attribute lists the walker passed over between the doc comment and this
    // declaration.
    for (const TSNode a : w.attributes_above()) {
      for (const TSNode x : w.named_children(a)) annotation(w.text(x));
    }
    return flags;
  }

  void type_scope(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    draft.flags = flags_of(w, n);
    // The flavor is the node kind up to its first underscore: class_declaration gives "class",
    // record_declaration "record", annotation_type_declaration "annotation".
    std::string_view flavor = Walker::kind(n);
    flavor = flavor.substr(0, flavor.find('_'));
    if (flavor == "annotation") flavor = "annotation";
    draft.flavor = flavor;
    // An interface counts as abstract.
    if (flavor == "interface") draft.flags |= code_facts::kAbstract;
    for (const TSNode c : w.named_children(n)) {
      switch (roles_.of(c)) {
        case kSuperclass:
        case kInterfaces:
        case kBaseList:
          // Types wrapped in a type_list are each added, and other children are added directly.
          // Argument lists are passed over, so only types become bases.
          for (const TSNode t : w.named_children(c)) {
            if (roles_.of(t) == kTypeList) {
              for (const TSNode u : w.named_children(t)) draft.bases.push_back(w.type(u));
            } else if (Walker::kind(t) != "argument_list") {
              draft.bases.push_back(w.type(t));
            }
          }
          break;
        default: break;
      }
    }
    // A type without a name records no scope, and its body is not walked.
    if (draft.name.empty()) return;
    w.open(draft);
    // A record's components are its fields.
    const TSNode params = Walker::field(n, f_parameters_);
    TSNode components = params;
    if (ts_node_is_null(components)) {
      for (const TSNode c : w.named_children(n)) {
        if (roles_.of(c) == kParameters) components = c;
      }
    }
    if (!ts_node_is_null(components)) {
      for (const TSNode p : w.named_children(components)) {
        if (roles_.of(p) != kParameter) continue;
        const TSNode type = Walker::field(p, f_type_);
        w.bind(w.text(Walker::field(p, f_name_)), BindingKind::Assign, kNone, ts_node_is_null(type) ? kNone : w.type(type), p);
      }
    }
    // Members are visited inside the class scope, so fields bind there and methods nest under it.
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  void method(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    draft.flags = flags_of(w, n);
    // A method without a body, such as an interface or abstract method, is abstract; constructors
    // never get the flag this way.
    if (ts_node_is_null(draft.body) && roles_.of(n) == kMethod) draft.flags |= code_facts::kAbstract;
    // The return type is the type field, or else the returns field. Built-in types such as void or
    // int are not recorded as returns.
    TSNode ret = Walker::field(n, f_type_);
    if (ts_node_is_null(ret)) ret = Walker::field(n, f_returns_);
    if (!ts_node_is_null(ret) && roles_.of(ret) != kPredefined) draft.returns = w.type(ret);
    // A method without a name records no scope, and its body is not walked.
    if (draft.name.empty()) return;
    w.open(draft);
    const TSNode params = Walker::field(n, f_parameters_);
    // The index counts only parameter nodes, from 0, so it is each parameter's position in the
    // signature.
    uint32_t index = 0;
    if (!ts_node_is_null(params)) {
      for (const TSNode p : w.named_children(params)) {
        if (roles_.of(p) != kParameter) continue;
        const TSNode type = Walker::field(p, f_type_);
        TSNode name = Walker::field(p, f_name_);
        if (ts_node_is_null(name)) {
          // Java's spread parameter: `T... name`
          for (const TSNode c : w.named_children(p)) {
            if (Walker::kind(c) == "variable_declarator") name = Walker::field(c, f_name_);
          }
        }
        w.bind(w.text(name), BindingKind::Parameter, kNone, ts_node_is_null(type) ? kNone : w.type(type), p, index++);
      }
    }
    // A constructor initializer is a child of the declaration, outside the body. It is visited
    // after open(), so its call belongs to the constructor.
    for (const TSNode c : w.named_children(n)) {
      if (roles_.of(c) == kCtorInit) visit(w, c);
    }
    // The body is visited as one node, so whatever kind of node stands there goes through visit().
    if (!ts_node_is_null(draft.body)) w.visit(draft.body);
    w.close();
  }

  // A field or a local variable: each declarator binds its name, with the
  // declared type (unless `var`).
  void declaration(Walker& w, TSNode n) const {
    TSNode type = Walker::field(n, f_type_);
    std::vector<TSNode> declarators;
    // C#'s field_declaration wraps a variable_declaration. Once one is found it takes over and
    // this call ends, since the type and declarators belong to the inner node.
    for (const TSNode c : w.named_children(n)) {
      if (roles_.of(c) == kDeclarator) declarators.push_back(c);
      if (roles_.of(c) == kLocalVar) {
        // C#: field_declaration > variable_declaration
        declaration(w, c);
        return;
      }
    }
    // The annotation is made once and shared by every declarator: `int a = 1, b;` gives both a and
    // b the type int.
    const uint32_t annotation = ts_node_is_null(type) || is_var(w, type) ? kNone : w.type(type);
    for (const TSNode d : declarators) {
      const TSNode name = Walker::field(d, f_name_);
      TSNode value = Walker::field(d, f_value_);
      if (ts_node_is_null(value)) {
        // C#: the value is the declarator's last named child.
        const auto parts = w.named_children(d);
        // Only a declarator with more than its name has a value this way; a lone name keeps a null
        // value.
        if (parts.size() > 1) value = parts.back();
      }
      // A declarator without a value binds with no value. The value is walked after the binding so
      // that calls in an initializer are recorded.
      w.bind(w.text(name), BindingKind::Assign, ts_node_is_null(value) ? kNone : w.expr(value), annotation, d);
      if (!ts_node_is_null(value)) w.visit(value);
    }
  }

  Language language_;
  Roles roles_;
  TSFieldId f_name_, f_body_, f_type_, f_value_, f_object_, f_field_, f_expression_, f_function_, f_arguments_,
      f_parameters_, f_declarator_, f_superclass_, f_interfaces_, f_scope_, f_qualifier_, f_left_, f_right_, f_returns_,
      f_constructor_;
};

}  // namespace

// The reader is built on the first call and shared from then on; a function-local static is
// initialized once even when threads race. Java maps no attribute role, so its annotations reach
// flags_of() only inside the modifiers node.
const Reader& java_reader() {
  static const ClassLikeReader reader(Language::Java, tree_sitter_java(),
                                      {{"line_comment", kComment},
                                       {"block_comment", kComment},
                                       {"class_declaration", kClass},
                                       {"interface_declaration", kClass},
                                       {"enum_declaration", kClass},
                                       {"record_declaration", kClass},
                                       {"annotation_type_declaration", kClass},
                                       {"method_declaration", kMethod},
                                       {"constructor_declaration", kConstructor},
                                       {"compact_constructor_declaration", kConstructor},
                                       {"package_declaration", kPackage},
                                       {"import_declaration", kImport},
                                       {"field_declaration", kField},
                                       {"constant_declaration", kField},
                                       {"local_variable_declaration", kLocalVar},
                                       {"variable_declarator", kDeclarator},
                                       {"method_invocation", kCall},
                                       {"object_creation_expression", kNew},
                                       {"explicit_constructor_invocation", kCtorCall},
                                       {"enhanced_for_statement", kForEach},
                                       {"return_statement", kReturn},
                                       {"assignment_expression", kAssign},
                                       {"lambda_expression", kLambda},
                                       {"identifier", kIdentifier},
                                       {"type_identifier", kIdentifier},
                                       {"scoped_identifier", kScoped},
                                       {"scoped_type_identifier", kScoped},
                                       {"field_access", kFieldAccess},
                                       {"this", kThis},
                                       {"super", kSuper},
                                       {"generic_type", kGenericType},
                                       {"parenthesized_expression", kParen},
                                       {"cast_expression", kCast},
                                       {"string_literal", kString},
                                       {"decimal_integer_literal", kNumber},
                                       {"decimal_floating_point_literal", kNumber},
                                       {"null_literal", kNull},
                                       {"true", kBoolean},
                                       {"false", kBoolean},
                                       {"formal_parameters", kParameters},
                                       {"formal_parameter", kParameter},
                                       {"spread_parameter", kParameter},
                                       {"modifiers", kModifiers},
                                       {"array_type", kArrayType},
                                       {"superclass", kSuperclass},
                                       {"super_interfaces", kInterfaces},
                                       {"extends_interfaces", kInterfaces},
                                       {"type_list", kTypeList},
                                       {"integral_type", kPredefined},
                                       {"floating_point_type", kPredefined},
                                       {"boolean_type", kPredefined},
                                       {"void_type", kPredefined}});
  return reader;
}

// attribute_list is mapped as kAttribute so the walker passes over attributes between a doc
// comment and its declaration and hands them to flags_of() through attributes_above().
const Reader& csharp_reader() {
  static const ClassLikeReader reader(Language::CSharp, tree_sitter_c_sharp(),
                                      {{"comment", kComment},
                                       {"attribute_list", kAttribute},
                                       {"class_declaration", kClass},
                                       {"interface_declaration", kClass},
                                       {"enum_declaration", kClass},
                                       {"record_declaration", kClass},
                                       {"struct_declaration", kClass},
                                       {"method_declaration", kMethod},
                                       {"local_function_statement", kMethod},
                                       {"constructor_declaration", kConstructor},
                                       {"namespace_declaration", kNamespace},
                                       {"file_scoped_namespace_declaration", kFileNamespace},
                                       {"using_directive", kUsing},
                                       {"field_declaration", kField},
                                       {"variable_declaration", kLocalVar},
                                       {"variable_declarator", kDeclarator},
                                       {"invocation_expression", kCall},
                                       {"object_creation_expression", kNew},
                                       {"constructor_initializer", kCtorInit},
                                       {"foreach_statement", kForEach},
                                       {"return_statement", kReturn},
                                       {"assignment_expression", kAssign},
                                       {"lambda_expression", kLambda},
                                       {"identifier", kIdentifier},
                                       {"qualified_name", kScoped},
                                       {"member_access_expression", kFieldAccess},
                                       {"this_expression", kThis},
                                       {"base_expression", kSuper},
                                       {"generic_name", kGenericType},
                                       {"parenthesized_expression", kParen},
                                       {"cast_expression", kCast},
                                       {"string_literal", kString},
                                       {"verbatim_string_literal", kString},
                                       {"interpolated_string_expression", kString},
                                       {"integer_literal", kNumber},
                                       {"real_literal", kNumber},
                                       {"null_literal", kNull},
                                       {"boolean_literal", kBoolean},
                                       {"parameter_list", kParameters},
                                       {"parameter", kParameter},
                                       {"modifier", kModifier},
                                       {"array_type", kArrayType},
                                       {"base_list", kBaseList},
                                       {"predefined_type", kPredefined},
                                       {"property_declaration", kProperty},
                                       {"await_expression", kAwait}});
  return reader;
}

}  // namespace tree_facts
