// What the driver of tree_facts.hpp shares with its per-language parts: the
// walker that turns one syntax tree into facts, and the interface each
// language implements (a Reader) on top of it.
//
// A Reader sees the nodes of its grammar by role: its own small enum, looked
// up from the node's symbol in a table made once per grammar. For each node
// of a statement context, visit() says what it means, with the walker's
// help (open a scope, add a call, bind a name, note an import), and walks
// on into the parts that hold more; expr() gives an expression's shape.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/code_facts.hpp"

namespace tree_facts {

using code_facts::kNone;

// Node kinds by role, for one grammar: its symbols mapped to a reader's
// roles (0: a node the reader passes through), and its fields by name.
class Roles {
 public:
  Roles(const TSLanguage* language, std::initializer_list<std::pair<const char*, uint16_t>> roles);
  uint16_t of(TSNode n) const {
    if (ts_node_is_null(n)) return 0;
    const TSSymbol s = ts_node_symbol(n);
    return s < table_.size() ? table_[s] : 0;
  }
  TSFieldId field(const char* name) const;
  const TSLanguage* language() const { return language_; }

 private:
  const TSLanguage* language_;
  std::vector<uint16_t> table_;
};

class Walker;

// One language's part.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual code_facts::Language language() const = 0;
  virtual const TSLanguage* grammar() const = 0;
  // A node of a statement context: definitions, calls, bindings, imports.
  // What it does not know it walks into (w.children(n)).
  virtual void visit(Walker& w, TSNode n) const = 0;
  // The shape of an expression; a node it does not know is Other, with the
  // calls inside it still recorded by the caller's walk.
  virtual uint32_t expr(Walker& w, TSNode n) const = 0;
  // The shape of a type (a declared type of a variable, a parameter, a
  // return); by default read as an expression.
  virtual uint32_t type(Walker& w, TSNode n) const { return expr(w, n); }
  // Whether a node is a comment (doc comments are found before definitions).
  virtual bool is_comment(TSNode n) const = 0;
  // Whether a node stands between a doc comment and the definition it
  // documents (an attribute, an annotation, a decorator): skipped when the
  // comment is looked for.
  virtual bool is_attribute(TSNode /*n*/) const { return false; }
  // Byte ranges of the text the parser passes over, in order: what the
  // grammar cannot read without the preprocessor (C++'s export macro in
  // `class GTEST_API_ Foo {`). None by default.
  virtual std::vector<std::pair<uint32_t, uint32_t>> skipped(std::string_view /*text*/) const { return {}; }
};

// A scope opened by the walker, as the reader describes it.
struct ScopeDraft {
  code_facts::ScopeKind kind = code_facts::ScopeKind::Function;
  std::string_view name;
  std::string_view flavor;  // "class", "struct", ...; empty for a function
  uint32_t flags = 0;       // code_facts::ScopeFlag bits
  TSNode node{};            // the whole definition: its lines
  TSNode header{};          // where its signature starts (null: node)
  TSNode doc_anchor{};      // where its doc comment is looked for above (null: node)
  TSNode body{};            // where its header ends (null: the end of node's first line)
  uint32_t receiver = kNone;
  uint32_t returns = kNone;
  std::vector<uint32_t> bases;
  // The qualified name's prefix in place of the enclosing scopes' ("Type"
  // for Go's `func (t *Type) m()`); empty: the enclosing scopes'.
  std::string_view qualifier;
};

struct ThreadWalk;

class Walker {
  // What the walk builds with: its thread's, kept from file to file, or
  // its own while another walker holds the thread's.
  ThreadWalk* kept_;
  std::unique_ptr<ThreadWalk> own_;

 public:
  Walker(const Reader& reader, std::string_view text, std::string path);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  code_facts::Builder& b;

  // The walk: visit() each named child of n, in order (nodes nested deeper
  // than a bound are passed over: no real source comes near it).
  void walk(TSNode root);
  void visit(TSNode n);
  void children(TSNode n);
  // The named children of n, in order.
  std::vector<TSNode> named_children(TSNode n);
  // The child of n in a field, or a null node.
  static TSNode field(TSNode n, TSFieldId f) { return ts_node_child_by_field_id(n, f); }
  // The attributes (is_attribute) just above the node being visited, as
  // its reader's visit() starts: Rust's `#[test]`, for one.
  const std::vector<TSNode>& attributes_above() const { return attributes_; }
  // Null-safe views of a node: its i-th named child, their count, its kind.
  static TSNode child(TSNode n, uint32_t i) { return ts_node_is_null(n) ? TSNode{} : ts_node_named_child(n, i); }
  static uint32_t child_count(TSNode n) { return ts_node_is_null(n) ? 0 : ts_node_named_child_count(n); }
  static std::string_view kind(TSNode n) { return ts_node_is_null(n) ? std::string_view() : ts_node_type(n); }
  // Whether one of n's own tokens (a keyword: "static", "async") is this.
  static bool has_token(TSNode n, std::string_view token);

  std::string_view text(TSNode n) const;
  // The whole text of the file.
  std::string_view source() const { return text_; }
  uint32_t line(TSNode n) const { return ts_node_start_point(n).row + 1; }
  uint32_t column(TSNode n) const { return ts_node_start_point(n).column; }
  // The text of a string literal node without its quotes.
  std::string_view unquote(TSNode n) const;

  // Scopes. open() makes the scope (its qualified name, lines, signature
  // and doc from the draft) and enters it; close() leaves it.
  uint32_t scope() const { return stack_.back(); }
  uint32_t open(const ScopeDraft& draft);
  void close();
  // The innermost enclosing scope of a kind, or kNone.
  uint32_t enclosing(code_facts::ScopeKind kind) const;

  // Expressions.
  uint32_t expr(TSNode n);  // the reader's expr, bounded in depth
  uint32_t type(TSNode n);  // the reader's type, bounded in depth
  uint32_t name(std::string_view name) { return b.expr(code_facts::ExprKind::Name, kNone, name); }
  uint32_t attribute(uint32_t base, std::string_view name) {
    return b.expr(code_facts::ExprKind::Attribute, base, name);
  }
  uint32_t literal(std::string_view type) { return b.expr(code_facts::ExprKind::Literal, kNone, type); }
  uint32_t other() { return b.expr(code_facts::ExprKind::Other, kNone, {}); }
  // A dotted or scoped name ("a.b.c", "a::b::c", "A\\B\\C") as a chain of
  // attributes on a name.
  uint32_t path_expr(std::string_view path, std::string_view separator);

  // Facts of the current scope.
  void call(uint32_t callee, TSNode name_node, code_facts::ReferenceKind kind = code_facts::ReferenceKind::Call);
  void bind(std::string_view name, code_facts::BindingKind kind, uint32_t value, uint32_t annotation, TSNode at,
            uint32_t index = 0, uint32_t target = kNone, uint32_t scope = kNone);
  void import(code_facts::ImportKind kind, std::string_view module, std::string_view name, std::string_view alias,
              TSNode at, uint32_t level = 0);
  // Adds a return value of the current function (the first few are kept).
  void returned(uint32_t value);

  code_facts::Facts take();

  // What a reader finds in the whole file once and keeps for its walk
  // (JavaScript: the names given prototype members); unset until then.
  std::optional<std::vector<std::string_view>> file_names;

 private:
  std::string doc_above(TSNode anchor) const;
  std::string_view signature_of(TSNode node, TSNode body) const;

  const Reader& reader_;
  std::string_view text_;
  // The doc comment found above the statement that starts on doc_line_
  // (bytes of the comment block), for the definition opened there.
  uint32_t doc_line_ = 0;
  std::pair<uint32_t, uint32_t> doc_{0, 0};
  std::vector<TSNode> attributes_;
  std::unordered_map<std::string, uint32_t> first_of_name_;  // qualified name -> the first scope of it
  std::vector<uint32_t> stack_{0};
  std::vector<std::vector<uint32_t>> returned_;  // by scope on the stack
  std::vector<TSTreeCursor>& cursors_;  // one per depth, reused
  int depth_ = 0;
  int expr_depth_ = 0;
};

// The reader of each language part (tree_facts_<language>.cpp), for one
// grammar; made once, shared by every thread.
const Reader& javascript_reader();
const Reader& typescript_reader();
const Reader& tsx_reader();
const Reader& go_reader();
const Reader& rust_reader();
const Reader& java_reader();
const Reader& c_reader();
const Reader& cpp_reader();
const Reader& csharp_reader();
const Reader& ruby_reader();
const Reader& php_reader();

// A scoped name with its separators made dots: "a::b::c" gives "a.b.c".
std::string dotted(std::string_view scoped, std::string_view separator);

// The first line of a comment's text, its markers (`/**`, `*`, `//`, `///`,
// `#`) taken off; empty when it has none.
std::string comment_line(std::string_view comment);

}  // namespace tree_facts
