// Go (grammar tree-sitter-go). Definitions as its tags.scm names them
// (functions, methods, types), with a type's kind: a struct or an
// interface is a class scope of that flavor, holding an interface's
// methods; any other named type a class scope of flavor "type".
//
// - A method `func (s *Server) Run()` is a kMember function scope of the
//   module, qualified "Server.Run", whose receiver is the type (`Server`,
//   the pointer and type parameters taken off); its receiver parameter is
//   its parameter 0, annotated with that type.
// - `import u "net/url"` is a Module import of "net/url" as u (no alias:
//   the package's own name, the path's last part, binds it); `import .
//   "m"` a Star import; `package x` a Package import of "x".
// - A struct's fields bind their names in its scope with their types; `T{}`
//   and `&T{}` read as `new T`, `new(T)` too; `x := f()` binds x to the call,
//   as `x, err := f()` binds x (the first result).
// - Exported (an upper-case first letter) is kExported.
#include <tree_sitter/api.h>

#include "graph/tree_facts_internal.hpp"

// Reads a tree-sitter Go syntax tree into code facts through the shared Walker. GoReader maps each
// grammar node kind to a Role once, in its constructor, and looks up the field ids it reads at the
// same time. The Walker calls visit for each node, which opens function and class scopes, binds
// names, and records imports, calls and returned values, or else walks the node's children. expr
// and type turn expression and type nodes into expression ids held by the Walker. function and
// type_spec build a ScopeDraft and open it before binding parameters, fields or interface methods,
// then close it, and go_reader hands out one lazily built GoReader.
extern "C" const TSLanguage* tree_sitter_go();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

// Roles are what the switches in visit, expr and type dispatch on. Several node kinds share one
// role, such as var_spec and const_spec both being kVarSpec, so a const binds exactly like a var.
enum Role : uint16_t {
  kPass,
  kComment,
  kFunction,       // function_declaration
  kMethod,         // method_declaration
  kTypeDecl,       // type_declaration
  kTypeSpec,       // type_spec, type_alias
  kStruct,         // struct_type
  kInterface,      // interface_type
  kMethodElem,     // method_elem, method_spec
  kFieldDecl,      // field_declaration
  kCall,           // call_expression
  kImportDecl,     // import_declaration
  kImportSpec,     // import_spec
  kPackage,        // package_clause
  kShortVar,       // short_var_declaration
  kVarSpec,        // var_spec, const_spec
  kAssign,         // assignment_statement
  kReturn,         // return_statement
  kRange,          // range_clause
  kIdentifier,     // identifier, field_identifier, package_identifier, type_identifier
  kSelector,       // selector_expression
  kQualifiedType,  // qualified_type
  kPointer,        // pointer_type
  kGenericType,    // generic_type
  kComposite,      // composite_literal
  kUnary,          // unary_expression
  kParen,          // parenthesized_expression
  kFuncLiteral,    // func_literal
  kParameterList,
  kParameterDecl,  // parameter_declaration, variadic_parameter_declaration
  kExpressionList,
  kString,         // interpreted_string_literal, raw_string_literal
  kNumber,         // int_literal, float_literal
  kNil,
  kBoolean,        // true, false
  kIndex,          // index_expression
  kSliceType,      // slice_type, array_type
  kTypeAssertion,  // type_assertion_expression
};

// Every member is set in the constructor and every method is const, so the one static instance can
// serve any number of Walkers.
class GoReader final : public Reader {
 public:
  // Resolves the grammar's field names to ids once, so later lookups compare ids rather than
  // strings; only slice_type's element field is looked up later, inside type.
  GoReader()
      : roles_(tree_sitter_go(), {{"comment", kComment},
                                  {"function_declaration", kFunction},
                                  {"method_declaration", kMethod},
                                  {"type_declaration", kTypeDecl},
                                  {"type_spec", kTypeSpec},
                                  {"type_alias", kTypeSpec},
                                  {"struct_type", kStruct},
                                  {"interface_type", kInterface},
                                  {"method_elem", kMethodElem},
                                  {"method_spec", kMethodElem},
                                  {"field_declaration", kFieldDecl},
                                  {"call_expression", kCall},
                                  {"import_declaration", kImportDecl},
                                  {"import_spec", kImportSpec},
                                  {"package_clause", kPackage},
                                  {"short_var_declaration", kShortVar},
                                  {"var_spec", kVarSpec},
                                  {"const_spec", kVarSpec},
                                  {"assignment_statement", kAssign},
                                  {"return_statement", kReturn},
                                  {"range_clause", kRange},
                                  {"identifier", kIdentifier},
                                  {"field_identifier", kIdentifier},
                                  {"package_identifier", kIdentifier},
                                  {"type_identifier", kIdentifier},
                                  {"selector_expression", kSelector},
                                  {"qualified_type", kQualifiedType},
                                  {"pointer_type", kPointer},
                                  {"generic_type", kGenericType},
                                  {"composite_literal", kComposite},
                                  {"unary_expression", kUnary},
                                  {"parenthesized_expression", kParen},
                                  {"func_literal", kFuncLiteral},
                                  {"parameter_list", kParameterList},
                                  {"parameter_declaration", kParameterDecl},
                                  {"variadic_parameter_declaration", kParameterDecl},
                                  {"expression_list", kExpressionList},
                                  {"interpreted_string_literal", kString},
                                  {"raw_string_literal", kString},
                                  {"int_literal", kNumber},
                                  {"float_literal", kNumber},
                                  {"nil", kNil},
                                  {"true", kBoolean},
                                  {"false", kBoolean},
                                  {"index_expression", kIndex},
                                  {"slice_type", kSliceType},
                                  {"array_type", kSliceType},
                                  {"type_assertion_expression", kTypeAssertion}}) {
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_type_ = roles_.field("type");
    f_value_ = roles_.field("value");
    f_function_ = roles_.field("function");
    f_operand_ = roles_.field("operand");
    f_field_ = roles_.field("field");
    f_package_ = roles_.field("package");
    f_receiver_ = roles_.field("receiver");
    f_parameters_ = roles_.field("parameters");
    f_result_ = roles_.field("result");
    f_path_ = roles_.field("path");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_arguments_ = roles_.field("arguments");
    f_operator_ = roles_.field("operator");
  }

  Language language() const override { return Language::Go; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }

  // Each case either walks the children it cares about or calls w.children, so a case that returns
  // without either, such as import specs and package clauses, stops the walk below that node.
  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      // A plain function passes an empty receiver node, so function leaves it as a non-member
      // scope.
      case kFunction: function(w, n, {}); return;
      case kMethod: {
        // The receiver's type: `(s *Server)`, `(Server)`, `(s *List[T])`.
        const TSNode receiver = Walker::field(n, f_receiver_);
        TSNode type{};
        // Keeps the type of the last parameter declaration in the receiver list, so `(s *Server)`
        // gives the pointer_type `*Server`, which w.type later reduces to Server; if none is
        // found, type stays null and the method is read as a plain function.
        for (const TSNode p : w.named_children(receiver)) {
          if (roles_.of(p) == kParameterDecl) type = Walker::field(p, f_type_);
        }
        function(w, n, type);
        return;
      }
      case kTypeDecl: {
        // `type X struct {...}`, or a group of them: a lone one's header is the declaration's.
        const auto specs = w.named_children(n);
        for (const TSNode draft : specs) {
          // With one spec, the whole declaration is the header, so a doc comment above `type`
          // attaches to it; in a group such as `type ( A int; B string )`, each spec is its own
          // header.
          if (roles_.of(draft) == kTypeSpec) type_spec(w, draft, specs.size() == 1 ? n : draft);
        }
        return;
      }
      // Reached directly, a spec serves as its own header.
      case kTypeSpec: type_spec(w, n, n); return;
      case kCall: {
        const TSNode fn = Walker::field(n, f_function_);
        const TSNode args = Walker::field(n, f_arguments_);
        // `new(T)` records no call: only its arguments are walked, and expr reads the same node as
        // a New of T. A `new` with no argument list falls through and is recorded as a call.
        if (roles_.of(fn) == kIdentifier && w.text(fn) == "new" && !ts_node_is_null(args)) {
          w.children(args);
          return;
        }
        // For `pkg.Do(x)` the call's name node is the field `Do`, and for `f(x)` it is f itself;
        // the children walk then reaches the callee and the arguments.
        w.call(w.expr(fn), last_name(fn));
        w.children(n);
        return;
      }
      case kImportSpec: {
        std::string_view path = w.unquote(Walker::field(n, f_path_));
        const std::string_view name = w.text(Walker::field(n, f_name_));
        // A blank `_` name binds nothing, so no import is recorded for it; any other name,
        // including none, is passed as the alias of a Module import.
        if (name == ".") {
          w.import(ImportKind::Star, path, {}, {}, n);
        } else if (name != "_") {
          w.import(ImportKind::Module, path, {}, name, n);
        }
        return;
      }
      case kPackage: {
        const auto parts = w.named_children(n);
        // The clause's first named child is the package name, so `package x` records a Package
        // import of "x".
        if (!parts.empty()) w.import(ImportKind::Package, w.text(parts.front()), {}, {}, n);
        return;
      }
      case kShortVar:
      case kAssign: {
        const auto left = list_of(w, Walker::field(n, f_left_));
        const auto right = list_of(w, Walker::field(n, f_right_));
        // pairwise holds when each name has its own value, as in `a, b := 1, 2`.
        const bool pairwise = left.size() == right.size();
        for (size_t i = 0; i < left.size(); ++i) {
          // A left side that is not a plain name, like `s.f = v` or `xs[i] = v`, binds nothing and
          // is walked instead, so calls inside it are still seen.
          if (roles_.of(left[i]) != kIdentifier) {
            w.visit(left[i]);
            continue;
          }
          // `u, err := url.Parse(s)`: the first name is the call's first result.
          const bool first_result = !pairwise && i == 0 && right.size() == 1;
          // Trace: `a, b := 1, 2` is pairwise, so b binds to the expr of 2. `u, err :=
          // url.Parse(s)` has sizes 2 and 1, so u takes the call and err, left with kNone, binds
          // as Unknown. `a, b = c, d, e` binds both names as Unknown.
          const uint32_t value = pairwise ? w.expr(right[i]) : first_result ? w.expr(right[0]) : kNone;
          w.bind(w.text(left[i]), value != kNone ? BindingKind::Assign : BindingKind::Unknown, value, kNone, left[i]);
        }
        // Right sides are walked after binding so their calls are recorded too.
        for (const TSNode r : right) w.visit(r);
        return;
      }
      case kVarSpec: {
        const TSNode type = Walker::field(n, f_type_);
        // A declared type annotates every name in the spec, e.g. both names in `var a, b int`.
        const uint32_t annotation = ts_node_is_null(type) ? kNone : w.type(type);
        std::vector<TSNode> names;
        std::vector<TSNode> values;
        for (const TSNode c : w.named_children(n)) {
          // The type node can itself be an identifier child, as `int` is, so it is excluded by
          // node identity.
          if (roles_.of(c) == kIdentifier && !ts_node_eq(c, type)) names.push_back(c);
          if (roles_.of(c) == kExpressionList) values = w.named_children(c);
        }
        for (size_t i = 0; i < names.size(); ++i) {
          // Values pair with names only when the counts match, so `var a, b = f()` binds both
          // names as Assign with no value.
          const uint32_t value = i < values.size() && names.size() == values.size() ? w.expr(values[i]) : kNone;
          w.bind(w.text(names[i]), BindingKind::Assign, value, annotation, names[i]);
        }
        for (const TSNode v : values) w.visit(v);
        return;
      }
      case kRange: {
        const auto left = list_of(w, Walker::field(n, f_left_));
        const TSNode right = Walker::field(n, f_right_);
        // `for k, v := range xs`: v is an item of xs (the first one, for a channel or a slice of one).
        for (size_t i = 0; i < left.size(); ++i) {
          if (roles_.of(left[i]) != kIdentifier) continue;
          // Only the last name gets the ranged expression. In `for k, v := range xs`, v binds as a
          // Loop over xs and k as Unknown; in `for k := range xs`, k is the last name and so gets
          // the Loop binding.
          const bool item = i == left.size() - 1;
          w.bind(w.text(left[i]), item ? BindingKind::Loop : BindingKind::Unknown, item ? w.expr(right) : kNone, kNone,
                 left[i]);
        }
        w.visit(right);
        return;
      }
      case kReturn: {
        // Each named child is a result list or a single expression, and only the first value of
        // each is recorded, so `return u, err` reports u.
        for (const TSNode list : w.named_children(n)) {
          const auto values = list_of(w, list);
          if (!values.empty()) w.returned(w.expr(values.front()));
        }
        w.children(n);
        return;
      }
      case kFuncLiteral: {
        // A closure: its parameters and calls are its enclosing function's.
        parameters(w, Walker::field(n, f_parameters_), BindingKind::Unknown, 0);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      default: w.children(n); return;
    }
  }

  // Returns the id of an expression built in the Walker's facts; any node not modelled here
  // becomes w.other().
  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      // Selectors nest, so `a.b.c` is attribute c of (attribute b of name a).
      case kSelector: return w.attribute(w.expr(Walker::field(n, f_operand_)), w.text(Walker::field(n, f_field_)));
      case kCall: {
        const TSNode fn = Walker::field(n, f_function_);
        // `new(T)` reads as a New of T, so `p := new(T)` binds p just as `&T{}` would; a call with
        // no argument gets a placeholder type.
        if (roles_.of(fn) == kIdentifier && w.text(fn) == "new") {
          const TSNode args = Walker::field(n, f_arguments_);
          const TSNode type = Walker::child(args, 0);
          return w.b.expr(ExprKind::New, ts_node_is_null(type) ? w.other() : w.type(type), {});
        }
        // Any other call is a Call of its callee expression; its arguments are not part of the
        // result.
        return w.b.expr(ExprKind::Call, w.expr(fn), {});
      }
      case kComposite: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      case kUnary: {
        const std::string_view op = w.text(Walker::field(n, f_operator_));
        // `&x` and `*p` read as x and p, so `&T{}` yields the composite's New. A receive `<-ch`
        // reads as a subscript of ch, the same shape as an index. Any other operator, such as `!`
        // or `-`, is opaque.
        if (op == "&" || op == "*") return w.expr(Walker::field(n, f_operand_));
        if (op == "<-") return w.b.expr(ExprKind::Subscript, w.expr(Walker::field(n, f_operand_)), {});
        return w.other();
      }
      case kParen: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.expr(inner);
      }
      case kIndex: return w.b.expr(ExprKind::Subscript, w.expr(Walker::field(n, f_operand_)), {});
      // `x.(T)` reads as a New of T, so `t := x.(T)` binds t to type T just as a constructed value
      // would.
      case kTypeAssertion: return w.b.expr(ExprKind::New, w.type(Walker::field(n, f_type_)), {});
      // Literals are named only by their kind, never by their value.
      case kString: return w.literal("string");
      case kNumber: return w.literal("number");
      case kNil: return w.literal("nil");
      case kBoolean: return w.literal("bool");
      case kFuncLiteral: return w.literal("func");
      default: return w.other();
    }
  }

  // Reduces a type node to the name it refers to, dropping pointers and type arguments, so
  // `*List[T]` gives the name List.
  uint32_t type(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier: return w.name(w.text(n));
      case kQualifiedType:
        // `url.URL` becomes attribute URL of the name url.
        return w.attribute(w.name(w.text(Walker::field(n, f_package_))), w.text(Walker::field(n, f_name_)));
      case kPointer: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.type(inner);
      }
      case kGenericType: return w.type(Walker::field(n, f_type_));
      case kSliceType: {
        const TSNode element = Walker::field(n, roles_.field("element"));
        // Slices and arrays become a subscript of the name `[]` with the element type as its one
        // argument, so `[]*T` reads as [] of T.
        return w.b.expr(ExprKind::Subscript, w.name("[]"), {}, {ts_node_is_null(element) ? w.other() : w.type(element)});
      }
      default: return w.other();
    }
  }

 private:
  // Picks the node that names a call: the field of a selector, or else the callee node itself.
  TSNode last_name(TSNode n) const {
    if (roles_.of(n) == kSelector) return Walker::field(n, f_field_);
    return n;
  }

  // Flattens one side of an assignment, range or return into its expressions: a single expression
  // comes back as a list of one, and a missing side as an empty list.
  std::vector<TSNode> list_of(Walker& w, TSNode n) const {
    if (ts_node_is_null(n)) return {};
    if (roles_.of(n) == kExpressionList) return w.named_children(n);
    return {n};
  }

  // Only ASCII A to Z count, so a name that starts with a non-ASCII upper-case letter is not
  // marked exported.
  static bool exported(std::string_view name) { return !name.empty() && name.front() >= 'A' && name.front() <= 'Z'; }

  // Binds each parameter's names, from position `index` on.
  void parameters(Walker& w, TSNode list, BindingKind kind, uint32_t index) const {
    if (ts_node_is_null(list)) return;
    for (const TSNode p : w.named_children(list)) {
      if (roles_.of(p) != kParameterDecl) continue;
      const TSNode type = Walker::field(p, f_type_);
      // Parameters of kind Unknown, the closure parameters, get no annotation; all others take
      // their declared type.
      const uint32_t annotation = ts_node_is_null(type) || kind == BindingKind::Unknown ? kNone : w.type(type);
      for (const TSNode c : w.named_children(p)) {
        // Grouped names share one index, and index rises once per declaration, so in `(a, b int, c
        // string)` a and b get 0 and c gets 1.
        if (roles_.of(c) == kIdentifier && !ts_node_eq(c, type)) {
          w.bind(w.text(c), kind, kNone, annotation, c, index);
        }
      }
      ++index;
    }
  }

  // A function, or with a receiver type, a method of that type.
  void function(Walker& w, TSNode n, TSNode receiver_type) const {
    const std::string_view name = w.text(Walker::field(n, f_name_));
    // A declaration with no name yields no scope, and its body is not walked.
    if (name.empty()) return;
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = name;
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    if (exported(name)) draft.flags |= code_facts::kExported;
    // A copy: the facts' string table grows as the scope is made.
    std::string type_name;
    if (!ts_node_is_null(receiver_type)) {
      draft.receiver = w.type(receiver_type);
      draft.flags |= code_facts::kMember;
      // The qualifier is the receiver expression's name, for example Server for `*Server`.
      type_name = w.b.facts.str(w.b.facts.exprs[draft.receiver].name);
      draft.qualifier = type_name;
    }
    const TSNode result = Walker::field(n, f_result_);
    // For a parenthesized result list such as `(u *URL, err error)`, only the first entry's type
    // is kept; a single bare result type is read directly.
    if (!ts_node_is_null(result)) {
      if (roles_.of(result) == kParameterList) {
        const auto results = w.named_children(result);
        if (!results.empty()) draft.returns = w.type(Walker::field(results.front(), f_type_));
      } else {
        draft.returns = w.type(result);
      }
    }
    // The scope must be open before parameters bind, so that they land in it.
    w.open(draft);
    uint32_t index = 0;
    if (!ts_node_is_null(receiver_type)) {
      const TSNode receiver = Walker::field(n, f_receiver_);
      // The receiver binds at index 0 and shifts the other parameters by one, so in `func (s
      // *Server) Run(x int)` s is 0 and x is 1.
      parameters(w, receiver, BindingKind::Parameter, 0);
      index = 1;
    }
    parameters(w, Walker::field(n, f_parameters_), BindingKind::Parameter, index);
    // Only the body's children are walked, so the body block itself is never dispatched through
    // visit.
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  void type_spec(Walker& w, TSNode n, TSNode header) const {
    const std::string_view name = w.text(Walker::field(n, f_name_));
    const TSNode type = Walker::field(n, f_type_);
    // An unnamed spec yields no scope.
    if (name.empty()) return;
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.name = name;
    draft.node = n;
    draft.header = header;
    // Doc comments are looked up from the header, which for a lone spec is the whole type
    // declaration.
    draft.doc_anchor = header;
    const uint16_t role = roles_.of(type);
    draft.flavor = role == kStruct ? "struct" : role == kInterface ? "interface" : "type";
    if (exported(name)) draft.flags |= code_facts::kExported;
    if (role == kInterface) draft.flags |= code_facts::kAbstract;
    // A struct's embedded types and an interface's embedded interfaces are its bases.
    if (role == kStruct) {
      // Struct fields sit inside a list child. A field with no name, like Base in `struct{ Base; x
      // int }`, is embedded, and its type becomes a base.
      for (const TSNode list : w.named_children(type)) {
        for (const TSNode f : w.named_children(list)) {
          if (roles_.of(f) == kFieldDecl && ts_node_is_null(Walker::field(f, f_name_))) {
            draft.bases.push_back(w.type(Walker::field(f, f_type_)));
          }
        }
      }
    } else if (role == kInterface) {
      for (const TSNode c : w.named_children(type)) {
        // Embedded interfaces come as type_elem nodes whose first child is the type; method
        // elements are skipped here and become scopes further down.
        if (roles_.of(c) != kMethodElem && Walker::kind(c) == "type_elem") {
          const TSNode t = Walker::child(c, 0);
          if (!ts_node_is_null(t)) draft.bases.push_back(w.type(t));
        }
      }
    } else if (!ts_node_is_null(type)) {
      // Any other named type records what it is defined as, so `type ID int` gets the base int.
      draft.bases.push_back(w.type(type));
    }
    // A type declared in a group: its doc is above the group when it is alone.
    w.open(draft);
    // Fields bind inside the class scope, with their declared type as annotation and no value.
    if (role == kStruct) {
      for (const TSNode list : w.named_children(type)) {
        for (const TSNode f : w.named_children(list)) {
          if (roles_.of(f) != kFieldDecl) continue;
          const TSNode ftype = Walker::field(f, f_type_);
          const uint32_t annotation = w.type(ftype);
          for (const TSNode c : w.named_children(f)) {
            if (roles_.of(c) == kIdentifier && !ts_node_eq(c, ftype)) {
              w.bind(w.text(c), BindingKind::Assign, kNone, annotation, c);
            }
          }
        }
      }
    } else if (role == kInterface) {
      // Each method element becomes an abstract function scope that is opened and closed at once,
      // with no parameters bound. A result given as a parenthesized list gets no return type.
      for (const TSNode m : w.named_children(type)) {
        if (roles_.of(m) != kMethodElem) continue;
        ScopeDraft ms;
        ms.kind = ScopeKind::Function;
        ms.name = w.text(Walker::field(m, f_name_));
        ms.node = m;
        ms.flags = code_facts::kAbstract | (exported(ms.name) ? code_facts::kExported : 0u);
        const TSNode result = Walker::field(m, f_result_);
        if (!ts_node_is_null(result) && roles_.of(result) != kParameterList) ms.returns = w.type(result);
        if (ms.name.empty()) continue;
        w.open(ms);
        w.close();
      }
    }
    // Closes the class scope opened above, after its fields or methods are in it.
    w.close();
  }

  Roles roles_;
  TSFieldId f_name_, f_body_, f_type_, f_value_, f_function_, f_operand_, f_field_, f_package_, f_receiver_,
      f_parameters_, f_result_, f_path_, f_left_, f_right_, f_arguments_, f_operator_;
};

}  // namespace

// Built on first use and shared from then on; C++ makes the initialization of a function-local
// static thread-safe.
const Reader& go_reader() {
  static const GoReader reader;
  return reader;
}

}  // namespace tree_facts
