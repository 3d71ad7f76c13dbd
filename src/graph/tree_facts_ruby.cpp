// Ruby (grammar tree-sitter-ruby). Definitions as its tags.scm names them:
// methods, singleton methods (`def self.m`, kStatic), classes, singleton
// classes and modules (class scopes of flavor "class" and "module", a
// class's superclass its base, `class A::B` named B qualified "A.B").
//
// - `require "x"` is a Module import of "x"; `require_relative "x"` one at
//   level 1 (relative to the file); `include M` and `extend M` bases of
//   the class they stand in.
// - A call is `recv.m(...)` (an attribute of the receiver), `m(...)` (a
//   name); `X.new(...)` a call of `new X`. A bare identifier that no
//   assignment or parameter bound is a call without parentheses.
// - `@x = v` binds "@x" with the target `self.@x` (the instance's); `self`
//   is the name "self".
// - A method `test_*` in a class is left to the resolver to call a test
//   (minitest's convention); RSpec's `it "..." do` blocks are not scopes.
#include <tree_sitter/api.h>

#include <string>
#include <unordered_set>

#include "graph/tree_facts_internal.hpp"

// Turns a tree-sitter-ruby syntax tree into code facts. visit walks statements, opens function
// scopes for methods and class scopes for classes, singleton classes and modules, and records
// bindings, calls, imports and returns through the Walker; expr turns expression nodes into
// expression ids. A bare identifier counts as a call unless bound() finds an earlier binding of
// that name in the current scope, so the order in which visit binds and walks matters. class_scope
// collects `include`, `extend` and `prepend` arguments as bases before opening the scope, and call
// skips those statements.
extern "C" const TSLanguage* tree_sitter_ruby();

namespace tree_facts {

namespace {

using code_facts::BindingKind;
using code_facts::ExprKind;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;

// One role per group of grammar node types that visit and expr handle alike, such as the two block
// forms or plain and operator assignment.
enum Role : uint16_t {
  kPass,
  kComment,
  kMethod,           // method
  kSingletonMethod,  // singleton_method
  kClass,            // class
  kSingletonClass,   // singleton_class
  kModule,           // module
  kCall,             // call
  kAssignment,       // assignment, operator_assignment
  kReturn,           // return
  kIdentifier,       // identifier
  kConstant,         // constant
  kScopeResolution,  // scope_resolution
  kInstanceVar,      // instance_variable
  kSelf,
  kSuper,
  kParameters,       // method_parameters, block_parameters, lambda_parameters
  kOptionalParam,    // optional_parameter, keyword_parameter
  kString,           // string
  kNumber,           // integer, float
  kNil,
  kBoolean,          // true, false
  kArray,
  kHash,
  kParen,            // parenthesized_statements
  kBody,             // body_statement
  kArguments,        // argument_list
  kFor,              // for
  kBlock,            // block, do_block
};

class RubyReader final : public Reader {
 public:
  RubyReader()
      : roles_(tree_sitter_ruby(), {{"comment", kComment},
                                    {"method", kMethod},
                                    {"singleton_method", kSingletonMethod},
                                    {"class", kClass},
                                    {"singleton_class", kSingletonClass},
                                    {"module", kModule},
                                    {"call", kCall},
                                    {"assignment", kAssignment},
                                    {"operator_assignment", kAssignment},
                                    {"return", kReturn},
                                    {"identifier", kIdentifier},
                                    {"constant", kConstant},
                                    {"scope_resolution", kScopeResolution},
                                    {"instance_variable", kInstanceVar},
                                    {"self", kSelf},
                                    {"super", kSuper},
                                    {"method_parameters", kParameters},
                                    {"block_parameters", kParameters},
                                    {"lambda_parameters", kParameters},
                                    {"optional_parameter", kOptionalParam},
                                    {"keyword_parameter", kOptionalParam},
                                    {"string", kString},
                                    {"integer", kNumber},
                                    {"float", kNumber},
                                    {"nil", kNil},
                                    {"true", kBoolean},
                                    {"false", kBoolean},
                                    {"array", kArray},
                                    {"hash", kHash},
                                    {"parenthesized_statements", kParen},
                                    {"body_statement", kBody},
                                    {"argument_list", kArguments},
                                    {"for", kFor},
                                    {"block", kBlock},
                                    {"do_block", kBlock}}) {
    // Field ids are looked up once here; only the block field is looked up again, in call, on each
    // use.
    f_name_ = roles_.field("name");
    f_body_ = roles_.field("body");
    f_method_ = roles_.field("method");
    f_receiver_ = roles_.field("receiver");
    f_arguments_ = roles_.field("arguments");
    f_superclass_ = roles_.field("superclass");
    f_scope_ = roles_.field("scope");
    f_left_ = roles_.field("left");
    f_right_ = roles_.field("right");
    f_parameters_ = roles_.field("parameters");
    f_value_ = roles_.field("value");
    f_object_ = roles_.field("object");
    f_pattern_ = roles_.field("pattern");
  }

  Language language() const override { return Language::Ruby; }
  const TSLanguage* grammar() const override { return roles_.language(); }
  bool is_comment(TSNode n) const override { return roles_.of(n) == kComment; }

  // Dispatches on the node's role; each case chooses which children to walk, and a binding must be
  // made before a later identifier is visited for bound() to see it.
  void visit(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kMethod:
      case kSingletonMethod: method(w, n); return;
      case kClass:
      case kModule:
      case kSingletonClass: class_scope(w, n); return;
      case kCall: call(w, n); return;
      case kIdentifier: {
        // A bare name nothing bound is a call of a method without arguments.
        const std::string_view name = w.text(n);
        // For `x = 1; x; y` only y is recorded, as a call of the name "y" anchored at the
        // identifier.
        if (!bound(w, name)) w.call(w.name(name), n);
        return;
      }
      case kAssignment: {
        const TSNode left = Walker::field(n, f_left_);
        const TSNode right = Walker::field(n, f_right_);
        // `x += 1` is an operator_assignment, and its value is opaque because the right side alone
        // is not the new value.
        const uint32_t value = Walker::kind(n) == "assignment" ? w.expr(right) : w.other();
        switch (roles_.of(left)) {
          case kIdentifier: w.bind(w.text(left), BindingKind::Assign, value, kNone, n); break;
          case kInstanceVar: {
            const std::string_view name = w.text(left);
            w.bind(name, BindingKind::Assign, value, kNone, n, 0, w.attribute(w.name("self"), name));
            break;
          }
          case kConstant: w.bind(w.text(left), BindingKind::Assign, value, kNone, n); break;
          // Other targets, such as `a.b = 1` or `h[k] = v`, bind nothing and are walked, so calls
          // inside them are recorded.
          default: w.visit(left); break;
        }
        // The left side is bound before the right side is walked, so in `x = x + 1` the right-hand
        // x counts as bound rather than as a call.
        w.visit(right);
        return;
      }
      case kReturn: {
        const TSNode value = Walker::child(n, 0);
        if (!ts_node_is_null(value)) {
          // `return x` wraps its value in an argument list; only the list's first child is
          // returned, so `return a, b` records a.
          const TSNode inner = roles_.of(value) == kArguments ? Walker::child(value, 0) : value;
          if (!ts_node_is_null(inner)) w.returned(w.expr(inner));
        }
        w.children(n);
        return;
      }
      case kFor: {
        const TSNode pattern = Walker::field(n, f_pattern_);
        const TSNode value = Walker::field(n, f_value_);
        // Only a single identifier pattern is bound; `for a, b in pairs` binds nothing.
        if (roles_.of(pattern) == kIdentifier) w.bind(w.text(pattern), BindingKind::Loop, w.expr(value), kNone, pattern);
        w.visit(value);
        w.visit(Walker::field(n, f_body_));
        return;
      }
      case kBlock: {
        // Block parameters are bound with kind Unknown and no scope is opened for the block, so
        // bound() finds them while the surrounding scope is current.
        for (const TSNode c : w.named_children(n)) {
          if (roles_.of(c) == kParameters) {
            parameters(w, c, BindingKind::Unknown);
          } else {
            w.visit(c);
          }
        }
        return;
      }
      default: w.children(n); return;
    }
  }

  // Builds the expression id that a binding, call or return refers to; node kinds without a case
  // become opaque through w.other().
  uint32_t expr(Walker& w, TSNode n) const override {
    switch (roles_.of(n)) {
      case kIdentifier:
      case kConstant: return w.name(w.text(n));
      case kSelf: return w.name("self");
      case kSuper: return w.b.expr(ExprKind::Super, kNone, {});
      case kInstanceVar: return w.attribute(w.name("self"), w.text(n));
      case kScopeResolution: {
        const TSNode scope = Walker::field(n, f_scope_);
        const std::string_view name = w.text(Walker::field(n, f_name_));
        // `::Foo` has no scope and gives the plain name.
        if (ts_node_is_null(scope)) return w.name(name);
        return w.attribute(w.expr(scope), name);
      }
      case kCall: {
        const TSNode receiver = Walker::field(n, f_receiver_);
        const std::string_view method = w.text(Walker::field(n, f_method_));
        // As in call, `X.new` is a New of X, a receiverless call is a Call of the bare name, and
        // any other call is a Call of an attribute of the receiver; no call site is recorded here.
        if (ts_node_is_null(receiver)) return w.b.expr(ExprKind::Call, w.name(method), {});
        if (method == "new") return w.b.expr(ExprKind::New, w.expr(receiver), {});
        return w.b.expr(ExprKind::Call, w.attribute(w.expr(receiver), method), {});
      }
      case kParen: {
        const TSNode inner = Walker::child(n, 0);
        return ts_node_is_null(inner) ? w.other() : w.expr(inner);
      }
      case kString: return w.literal("String");
      case kNumber: return w.literal("Integer");
      case kNil: return w.literal("nil");
      case kBoolean: return w.literal("bool");
      case kArray: return w.literal("Array");
      case kHash: return w.literal("Hash");
      default: return w.other();
    }
  }

 private:
  // Whether a name is a local variable where it stands: bound by an
  // assignment or a parameter of the current scope.
  bool bound(Walker& w, std::string_view name) const {
    const uint32_t scope = w.scope();
    const auto& f = w.b.facts;
    int steps = 0;
    // Bindings are scanned newest first: those of a higher scope number are skipped, and the scan
    // stops at the first binding of a lower one. It also gives up after 4096 entries, so a binding
    // made further back reads as unbound.
    for (auto it = f.bindings.rbegin(); it != f.bindings.rend() && ++steps < 4096; ++it) {
      if (it->scope != scope) {
        if (it->scope < scope) break;
        continue;
      }
      if (f.str(it->name) == name) return true;
    }
    return false;
  }

  // Binds each parameter at its position among the list's named children: `|a, b = 1, *c|` binds a
  // at 0, b at 1 with the Integer literal as its value, and c at 2 through its name field. A node
  // without a name field binds nothing but still takes an index.
  void parameters(Walker& w, TSNode list, BindingKind kind) const {
    if (ts_node_is_null(list)) return;
    uint32_t index = 0;
    for (const TSNode p : w.named_children(list)) {
      if (roles_.of(p) == kIdentifier) {
        w.bind(w.text(p), kind, kNone, kNone, p, index);
      } else if (roles_.of(p) == kOptionalParam) {
        const TSNode value = Walker::field(p, f_value_);
        w.bind(w.text(Walker::field(p, f_name_)), kind, ts_node_is_null(value) ? kNone : w.expr(value), kNone, p, index);
      } else {
        const TSNode name = Walker::field(p, f_name_);
        if (!ts_node_is_null(name)) w.bind(w.text(name), kind, kNone, kNone, p, index);
      }
      ++index;
    }
  }

  // Singleton methods (`def self.m`) are flagged static; a method without a name opens no scope
  // and is not walked.
  void method(Walker& w, TSNode n) const {
    ScopeDraft draft;
    draft.kind = ScopeKind::Function;
    draft.name = w.text(Walker::field(n, f_name_));
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    if (roles_.of(n) == kSingletonMethod) draft.flags |= code_facts::kStatic;
    if (draft.name.empty()) return;
    w.open(draft);
    // Parameters are bound after open, so they belong to the method's scope and precede every
    // identifier in the body.
    parameters(w, Walker::field(n, f_parameters_), BindingKind::Parameter);
    if (!ts_node_is_null(draft.body)) {
      // A body_statement is walked as statements; any other body is a single expression, as in
      // `def f = x + 1`, which is recorded as the return value and then walked.
      if (roles_.of(draft.body) == kBody) {
        w.children(draft.body);
      } else {
        w.returned(w.expr(draft.body));
        w.visit(draft.body);
      }
    }
    w.close();
  }

  void class_scope(Walker& w, TSNode n) const {
    // `class << self` has no name field; its value field holds the object, and a self there names
    // the scope "self".
    const TSNode name_node = roles_.of(n) == kSingletonClass ? Walker::field(n, f_value_) : Walker::field(n, f_name_);
    ScopeDraft draft;
    draft.kind = ScopeKind::Class;
    draft.flavor = roles_.of(n) == kModule ? "module" : "class";
    draft.node = n;
    draft.body = Walker::field(n, f_body_);
    std::string qualifier;
    if (roles_.of(name_node) == kScopeResolution) {
      // `class A::B`: B, qualified "A.B" below the enclosing scopes.
      draft.name = w.text(Walker::field(name_node, f_name_));
      // The qualifier is the enclosing scope's qualified name and the `::` scope path passed
      // through dotted, joined by "."; when the enclosing prefix is empty, the converted scope
      // path stands alone.
      const std::string scope = dotted(w.text(Walker::field(name_node, f_scope_)), "::");
      const std::string_view prefix = w.b.facts.str(w.b.facts.scopes[w.scope()].qualified);
      qualifier = prefix.empty() ? scope : std::string(prefix) + "." + scope;
      draft.qualifier = qualifier;
    } else {
      draft.name = w.text(name_node);
    }
    if (roles_.of(name_node) == kSelf) draft.name = "self";
    const TSNode superclass = Walker::field(n, f_superclass_);
    if (!ts_node_is_null(superclass)) {
      // The superclass node wraps the base expression, so its first child is the base: `class A <
      // B` adds B.
      const TSNode base = Walker::child(superclass, 0);
      if (!ts_node_is_null(base)) draft.bases.push_back(w.expr(base));
    }
    // `include M` and `extend M` at the top of the body are bases too.
    if (!ts_node_is_null(draft.body)) {
      for (const TSNode c : w.named_children(draft.body)) {
        // Only receiverless calls directly in the body count: `include M, N` adds both M and N,
        // while `self.include M` or an include inside a method is not taken as a base.
        if (roles_.of(c) != kCall || !ts_node_is_null(Walker::field(c, f_receiver_))) continue;
        const std::string_view m = w.text(Walker::field(c, f_method_));
        if (m != "include" && m != "extend" && m != "prepend") continue;
        for (const TSNode a : w.named_children(Walker::field(c, f_arguments_))) draft.bases.push_back(w.expr(a));
      }
    }
    // A class without a name opens no scope, but its body is still walked in the enclosing scope.
    if (draft.name.empty()) {
      w.children(draft.body);
      return;
    }
    w.open(draft);
    if (!ts_node_is_null(draft.body)) w.children(draft.body);
    w.close();
  }

  void call(Walker& w, TSNode n) const {
    const TSNode receiver = Walker::field(n, f_receiver_);
    const TSNode method = Walker::field(n, f_method_);
    const TSNode args = Walker::field(n, f_arguments_);
    const std::string_view name = w.text(method);
    // A literal path makes an import and ends the walk of this call, at level 1 for
    // require_relative and 0 for require and load; a computed path falls through and is recorded
    // as an ordinary call.
    if (ts_node_is_null(receiver) && (name == "require" || name == "require_relative" || name == "load")) {
      const TSNode first = ts_node_is_null(args) ? TSNode{} : Walker::child(args, 0);
      if (!ts_node_is_null(first) && roles_.of(first) == kString) {
        w.import(ImportKind::Module, w.unquote(first), {}, {}, n, name == "require_relative" ? 1 : 0);
        return;
      }
    }
    // These record no call and their arguments are not walked; class_scope takes the ones standing
    // directly in a class body as bases.
    if (ts_node_is_null(receiver) && (name == "include" || name == "extend" || name == "prepend")) return;
    uint32_t callee;
    if (ts_node_is_null(receiver)) {
      callee = w.name(name);
    } else if (name == "new") {
      callee = w.b.expr(ExprKind::New, w.expr(receiver), {});
    } else {
      callee = w.attribute(w.expr(receiver), name);
    }
    // The call is anchored at the method name; the receiver, arguments and block are walked
    // afterwards, so calls inside them are recorded.
    if (!ts_node_is_null(method)) w.call(callee, method);
    if (!ts_node_is_null(receiver)) w.visit(receiver);
    if (!ts_node_is_null(args)) w.children(args);
    const TSNode block = Walker::field(n, roles_.field("block"));
    if (!ts_node_is_null(block)) w.visit(block);
  }

  // roles_ maps node types to roles and supplies the grammar; the field ids are resolved from it
  // in the constructor.
  Roles roles_;
  TSFieldId f_name_, f_body_, f_method_, f_receiver_, f_arguments_, f_superclass_, f_scope_, f_left_, f_right_,
      f_parameters_, f_value_, f_object_, f_pattern_;
};

}  // namespace

// Returns one reader built on first call; it is const and holds only its role table and field ids,
// so every caller shares it.
const Reader& ruby_reader() {
  static const RubyReader reader;
  return reader;
}

}  // namespace tree_facts
