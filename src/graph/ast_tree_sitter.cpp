// Python analysis on tree-sitter's concrete syntax tree (grammar
// tree-sitter-python). Only named nodes are walked; children are reached
// with cursors, so wide nodes are not walked quadratically, and the deep
// walks keep their own stacks instead of recursing.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "graph/ast.hpp"
#include "python/python_syntax.hpp"
#include "support/text.hpp"

extern "C" const TSLanguage* tree_sitter_python();

namespace ast {

using support::Error;
using support::Result;

namespace {

// The node kinds the walks look at, as symbols of the grammar.
struct Symbols {
  TSSymbol function_definition, class_definition, decorated_definition, decorator, call, attribute, identifier,
      import_statement, import_from_statement, relative_import, aliased_import, dotted_name, wildcard_import;
  TSFieldId name, body, superclasses, function, attribute_field;

  Symbols() {
    const TSLanguage* lang = tree_sitter_python();
    const auto sym = [&](const char* s) { return ts_language_symbol_for_name(lang, s, std::strlen(s), true); };
    const auto field = [&](const char* s) { return ts_language_field_id_for_name(lang, s, std::strlen(s)); };
    function_definition = sym("function_definition");
    class_definition = sym("class_definition");
    decorated_definition = sym("decorated_definition");
    decorator = sym("decorator");
    call = sym("call");
    attribute = sym("attribute");
    identifier = sym("identifier");
    import_statement = sym("import_statement");
    import_from_statement = sym("import_from_statement");
    relative_import = sym("relative_import");
    aliased_import = sym("aliased_import");
    dotted_name = sym("dotted_name");
    wildcard_import = sym("wildcard_import");
    name = field("name");
    body = field("body");
    superclasses = field("superclasses");
    function = field("function");
    attribute_field = field("attribute");
  }
};

const Symbols& symbols() {
  static const Symbols s;
  return s;
}

// Each thread's parser, made on its first parse and kept until it ends.
class ThreadParser {
 public:
  ~ThreadParser() {
    if (parser_ != nullptr) ts_parser_delete(parser_);
  }
  TSParser* get() {
    if (parser_ == nullptr) {
      parser_ = ts_parser_new();
      if (!ts_parser_set_language(parser_, tree_sitter_python())) {
        std::fputs("set tree-sitter python language\n", stderr);
        std::abort();
      }
    }
    return parser_;
  }

 private:
  TSParser* parser_ = nullptr;
};

class Tree {
 public:
  explicit Tree(TSTree* t) : tree_(t) {}
  ~Tree() {
    if (tree_ != nullptr) ts_tree_delete(tree_);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  TSNode root() const { return ts_tree_root_node(tree_); }

 private:
  TSTree* tree_;
};

// The tree-sitter runtime keeps a node's child count in 16 bits: a node of
// 65,536 children or more corrupts its heap. Such a node is made of a run of
// the parser's stack (comments waiting for the next token, tokens an error
// left unreduced, the blocks of deep nesting), so a text of half as many
// tokens cannot give one (the other half is room for what error recovery
// inserts). A larger text is read when it is Python that the Python
// parser accepts, without a run of comments that long; anything else is
// refused as if it gave no tree. So is text whose blocks nest deeper than
// 4,096 levels, whatever its size: no real source comes close.
constexpr size_t kMaxIndentLevels = 4096;
constexpr size_t kSafeTokens = 32768;
constexpr size_t kSafeCommentRun = 30000;

struct TextShape {
  size_t tokens = 0;         // at least the tokens tree-sitter makes of it, zero-width ones included
  size_t comment_run = 0;    // the most comments with no other token between them
  size_t indent_levels = 0;  // the most open indentation levels, counted as the grammar's scanner does
};

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

TextShape shape_of(std::string_view text) {
  TextShape shape;
  std::vector<uint16_t> indents{0};  // the scanner keeps them in 16 bits too
  size_t run = 0;
  size_t brackets = 0;
  bool line_start = true;  // nothing but indentation yet on this line
  uint32_t width = 0;      // a tab counts 8, a form feed or carriage return starts again
  const auto token = [&](size_t n) {
    shape.tokens += n;
    run = 0;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      shape.tokens += 3;  // a newline, an indent, a dedent at most
      line_start = true;
      width = 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
      if (line_start) width = c == ' ' ? width + 1 : c == '\t' ? width + 8 : 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      const size_t after = i + 1 < n && text[i + 1] == '\r' ? i + 2 : i + 1;
      if (after >= n || text[after] == '\n') {
        // A line continuation: at a line's start, the next line's
        // indentation adds to this one's.
        token(1);
        i = after + 1;
        continue;
      }
    }
    if (c == '#') {
      ++shape.tokens;
      shape.comment_run = std::max(shape.comment_run, ++run);
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (line_start && brackets == 0) {
      while (width < indents.back()) indents.pop_back();
      if (width > indents.back()) {
        indents.push_back(static_cast<uint16_t>(width));
        shape.indent_levels = std::max(shape.indent_levels, indents.size() - 1);
      }
    }
    line_start = false;
    if (c == '"' || c == '\'') {
      // A string: its start, content and end, each escape, and what its
      // braces hold (an f-string's fields are code).
      const bool triple = i + 2 < n && text[i + 1] == text[i] && text[i + 2] == text[i];
      size_t tokens = 3;
      size_t depth = 0;
      i += triple ? 3 : 1;
      while (i < n) {
        const char d = text[i];
        if (d == static_cast<char>(c) && (!triple || (i + 2 < n && text[i + 1] == d && text[i + 2] == d))) {
          i += triple ? 3 : 1;
          break;
        }
        if (d == '\n') {
          shape.tokens += 3;
          if (!triple) break;
        } else if (d == '\\') {
          tokens += 2;
          if (i + 1 < n && text[i + 1] == '\n') shape.tokens += 3;
          i += 2;
          continue;
        } else if (d == '{') {
          tokens += 2;
          ++depth;
        } else if (d == '}') {
          tokens += 2;
          if (depth > 0) --depth;
        } else if (depth > 0 && d != ' ' && d != '\t') {
          ++tokens;
        }
        ++i;
      }
      token(tokens);
      continue;
    }
    if (is_word_byte(c)) {
      while (i < n && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
      token(1);
      continue;
    }
    if (c >= 0x80) {
      // Each character apart from ASCII counts as a token of its own.
      ++i;
      while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      token(1);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++brackets;
    if ((c == ')' || c == ']' || c == '}') && brackets > 0) --brackets;
    token(1);
    ++i;
  }
  return shape;
}

bool tree_sitter_refuses(std::string_view text) {
  const TextShape shape = shape_of(text);
  if (shape.indent_levels > kMaxIndentLevels) return true;
  if (shape.tokens < kSafeTokens) return false;
  return shape.comment_run >= kSafeCommentRun || !parse_python_module(text).ok();
}

Result<std::unique_ptr<Tree>> parse_tree_sitter(std::string_view text) {
  if (tree_sitter_refuses(text)) return Error("tree-sitter returned null tree");
  thread_local ThreadParser parser;
  TSTree* tree = ts_parser_parse_string_encoding(parser.get(), nullptr, text.data(),
                                                 static_cast<uint32_t>(text.size()), TSInputEncodingUTF8);
  if (tree == nullptr) return Error("tree-sitter returned null tree");
  return std::make_unique<Tree>(tree);
}

// The named children of a node, in order.
template <class Visit>
void for_named_children(TSNode node, Visit visit) {
  if (ts_node_named_child_count(node) == 0) return;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child)) visit(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

std::vector<TSNode> named_children(TSNode node) {
  std::vector<TSNode> out;
  for_named_children(node, [&](TSNode c) { out.push_back(c); });
  return out;
}

bool is(TSNode node, TSSymbol s) { return !ts_node_is_null(node) && ts_node_symbol(node) == s; }

// A node's source text; text that is not valid UTF-8 reads as empty.
std::string_view node_text(TSNode node, std::string_view text) {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return {};
  const std::string_view s = text.substr(start, end - start);
  return text::is_valid_utf8(s) ? s : std::string_view();
}

TSNode field(TSNode node, TSFieldId id) { return ts_node_child_by_field_id(node, id); }

bool is_async(TSNode def) {
  bool found = false;
  TSTreeCursor cursor = ts_tree_cursor_new(def);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      found = std::strcmp(ts_node_type(ts_tree_cursor_current_node(&cursor)), "async") == 0;
    } while (!found && ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// ---- definitions ----

std::vector<PyDefinition> collect_definitions(TSNode root, std::string_view text, std::vector<TSNode>* nodes) {
  const Symbols& sy = symbols();
  std::vector<PyDefinition> out;
  std::vector<std::string> scope;
  std::vector<DefinitionKind> kinds;
  // A pre-order walk with explicit leave markers that pop the scope.
  struct Step {
    TSNode node;
    bool leave;
  };
  std::vector<Step> stack{{root, false}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.leave) {
      scope.pop_back();
      kinds.pop_back();
      continue;
    }
    const TSNode node = step.node;
    const bool is_function = is(node, sy.function_definition);
    if (is_function || is(node, sy.class_definition)) {
      const TSNode name_node = field(node, sy.name);
      if (ts_node_is_null(name_node)) continue;
      const std::string_view name = node_text(name_node, text);
      if (is_function && !kinds.empty() && kinds.back() == DefinitionKind::Class && name == "__init__" &&
          !is_async(node)) {
        continue;
      }
      PyDefinition def;
      for (const auto& s : scope) {
        def.name += s;
        def.name += '.';
      }
      def.name += name;
      def.code = std::string(node_text(node, text));
      def.start_line = ts_node_start_point(node).row + 1;
      def.end_line = ts_node_end_point(node).row + 1;
      def.kind = is_function ? DefinitionKind::Function : DefinitionKind::Class;
      out.push_back(std::move(def));
      if (nodes != nullptr) nodes->push_back(node);
      scope.emplace_back(name);
      kinds.push_back(is_function ? DefinitionKind::Function : DefinitionKind::Class);
      stack.push_back({node, true});
    }
    const auto children = named_children(node);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
  return out;
}

// ---- imports ----

std::pair<std::string, std::optional<std::string>> aliased_import(TSNode node, std::string_view text) {
  const uint32_t n = ts_node_named_child_count(node);
  std::string name = n > 0 ? std::string(node_text(ts_node_named_child(node, 0), text)) : std::string();
  std::optional<std::string> alias;
  if (n > 1) alias = std::string(node_text(ts_node_named_child(node, 1), text));
  return {std::move(name), std::move(alias)};
}

void import_statement(TSNode node, std::string_view text, std::vector<PyImport>& out) {
  const Symbols& sy = symbols();
  for_named_children(node, [&](TSNode c) {
    if (is(c, sy.dotted_name)) {
      out.push_back(PyImport{false, std::string(node_text(c, text)), std::nullopt, {}});
    } else if (is(c, sy.aliased_import)) {
      auto [name, alias] = aliased_import(c, text);
      out.push_back(PyImport{false, std::move(name), std::move(alias), {}});
    }
  });
}

// The module of a relative from-import, tree-sitter's way: "\" is no
// separator here, and climbing to or past the top gives the empty text.
std::optional<std::string> resolve_relative(std::string_view path, std::string_view root, size_t level,
                                            std::optional<std::string> module) {
  const auto rel = path_below(path, root);
  if (!rel) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = rel->find('/', start);
    parts.push_back(rel->substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const size_t keep = level >= parts.size() ? 0 : parts.size() - level;
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  if (module) {
    if (keep > 0) out += '.';
    out += *module;
  }
  return out;
}

void import_from_statement(TSNode node, std::string_view text, std::string_view path, std::string_view root,
                           std::vector<PyImport>& out) {
  const Symbols& sy = symbols();
  const auto children = named_children(node);
  if (children.empty()) return;
  const TSNode first = children[0];
  std::optional<std::string> module;
  size_t level = 0;
  if (is(first, sy.dotted_name)) {
    module = std::string(node_text(first, text));
  } else if (is(first, sy.relative_import)) {
    const uint32_t n = ts_node_named_child_count(first);
    if (n > 0) {
      const std::string_view dots = node_text(ts_node_named_child(first, 0), text);
      size_t chars = 0;
      for (const char c : dots) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      level = chars;
    }
    if (n > 1 && is(ts_node_named_child(first, 1), sy.dotted_name)) {
      module = std::string(node_text(ts_node_named_child(first, 1), text));
    }
  } else {
    return;
  }
  if (level >= 1) module = resolve_relative(path, root, level, std::move(module));
  PyImport record{true, std::move(module), std::nullopt, {}};
  for (size_t i = 1; i < children.size(); ++i) {
    const TSNode c = children[i];
    if (is(c, sy.wildcard_import)) {
      record.names = {PyImportName{"*", std::nullopt}};
      break;
    }
    if (is(c, sy.aliased_import)) {
      auto [name, alias] = aliased_import(c, text);
      record.names.push_back(PyImportName{std::move(name), std::move(alias)});
    } else if (is(c, sy.dotted_name)) {
      record.names.push_back(PyImportName{std::string(node_text(c, text)), std::nullopt});
    }
  }
  out.push_back(std::move(record));
}

// The import statements among the named children of a definition's body.
std::vector<PyImport> local_imports(TSNode def, std::string_view text, std::string_view path,
                                    std::string_view root) {
  const Symbols& sy = symbols();
  std::vector<PyImport> out;
  const TSNode body = field(def, sy.body);
  if (ts_node_is_null(body)) return out;
  for_named_children(body, [&](TSNode c) {
    if (is(c, sy.import_statement)) import_statement(c, text, out);
    if (is(c, sy.import_from_statement)) import_from_statement(c, text, path, root, out);
  });
  return out;
}

// ---- names ----

// Breadth first over the named nodes from start, start included.
template <class Visit>
void breadth_first(TSNode start, Visit visit) {
  std::deque<TSNode> queue{start};
  while (!queue.empty()) {
    const TSNode node = queue.front();
    queue.pop_front();
    if (!visit(node)) return;
    for_named_children(node, [&](TSNode c) { queue.push_back(c); });
  }
}

// The name a call gives: the attribute of an attribute callee, or an
// identifier callee's text.
std::optional<std::string_view> call_name(TSNode call, std::string_view text) {
  const Symbols& sy = symbols();
  const TSNode fn = field(call, sy.function);
  if (is(fn, sy.attribute)) {
    const TSNode attr = field(fn, sy.attribute_field);
    if (ts_node_is_null(attr)) return std::nullopt;
    return node_text(attr, text);
  }
  if (is(fn, sy.identifier)) return node_text(fn, text);
  return std::nullopt;
}

void call_names(TSNode start, std::string_view text, std::vector<std::string>& out) {
  const Symbols& sy = symbols();
  breadth_first(start, [&](TSNode node) {
    if (is(node, sy.call)) {
      if (auto n = call_name(node, text)) out.emplace_back(*n);
    }
    return true;
  });
}

void attribute_and_call_names(TSNode start, std::string_view text, std::vector<std::string>& out) {
  const Symbols& sy = symbols();
  breadth_first(start, [&](TSNode node) {
    if (is(node, sy.attribute)) {
      const TSNode attr = field(node, sy.attribute_field);
      if (!ts_node_is_null(attr)) out.emplace_back(node_text(attr, text));
    } else if (is(node, sy.call)) {
      const TSNode fn = field(node, sy.function);
      if (is(fn, sy.identifier)) out.emplace_back(node_text(fn, text));
    }
    return true;
  });
}

// Depth first below node (node itself not examined), not entering nested
// definitions.
void body_calls(TSNode node, std::string_view text, std::vector<std::string>& out) {
  const Symbols& sy = symbols();
  std::vector<TSNode> stack;
  const auto push_children = [&](TSNode n) {
    const auto children = named_children(n);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  };
  push_children(node);
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (is(n, sy.class_definition) || is(n, sy.function_definition) || is(n, sy.decorated_definition)) continue;
    if (is(n, sy.call)) {
      if (auto name = call_name(n, text)) out.emplace_back(*name);
    }
    push_children(n);
  }
}

std::vector<TSNode> decorators(TSNode def) {
  const Symbols& sy = symbols();
  std::vector<TSNode> out;
  const TSNode parent = ts_node_parent(def);
  if (!is(parent, sy.decorated_definition)) return out;
  for_named_children(parent, [&](TSNode c) {
    if (is(c, sy.decorator)) out.push_back(c);
  });
  return out;
}

TSNode decorator_expression(TSNode decorator) {
  return ts_node_named_child_count(decorator) > 0 ? ts_node_named_child(decorator, 0) : TSNode{};
}

void decorator_names(TSNode decorator, std::string_view text, std::vector<std::string>& out) {
  const TSNode expr = decorator_expression(decorator);
  if (ts_node_is_null(expr)) return;
  if (is(expr, symbols().identifier)) {
    out.emplace_back(node_text(expr, text));
    return;
  }
  attribute_and_call_names(expr, text, out);
}

// The first node of the kind, breadth first from the root, whose name is name.
std::optional<TSNode> find_named(TSNode root, TSSymbol kind, std::string_view name, std::string_view text) {
  const Symbols& sy = symbols();
  std::optional<TSNode> found;
  breadth_first(root, [&](TSNode node) {
    if (is(node, kind)) {
      const TSNode n = field(node, sy.name);
      if (!ts_node_is_null(n) && node_text(n, text) == name) {
        found = node;
        return false;
      }
    }
    return true;
  });
  return found;
}

// The facts of a function or class found in a text. A definition's own
// text holds no decorators of its own (they lie before its keyword): facts
// read from a whole file's tree leave them out to give the same result.
FunctionFacts function_facts_of(TSNode f, std::string_view text, std::string_view path, std::string_view root,
                                bool with_decorators) {
  const Symbols& sy = symbols();
  FunctionFacts facts;
  facts.imports = local_imports(f, text, path, root);
  const auto decos = with_decorators ? decorators(f) : std::vector<TSNode>{};
  for (const TSNode d : decos) decorator_names(d, text, facts.calls);
  body_calls(f, text, facts.calls);
  for (const TSNode d : decos) {
    const TSNode expr = decorator_expression(d);
    if (ts_node_is_null(expr)) continue;
    if (is(expr, sy.call)) {
      if (auto n = call_name(expr, text)) facts.calls.emplace_back(*n);
    }
    body_calls(expr, text, facts.calls);
  }
  return facts;
}

ClassFacts class_facts_of(TSNode c, std::string_view text, std::string_view path, std::string_view root,
                          bool with_decorators) {
  const Symbols& sy = symbols();
  ClassFacts facts;
  facts.imports = local_imports(c, text, path, root);
  const TSNode supers = field(c, sy.superclasses);
  if (!ts_node_is_null(supers)) {
    for_named_children(supers, [&](TSNode b) {
      if (is(b, sy.identifier)) facts.bases.emplace_back(node_text(b, text));
      if (is(b, sy.attribute)) {
        const TSNode attr = field(b, sy.attribute_field);
        if (!ts_node_is_null(attr)) facts.bases.emplace_back(node_text(attr, text));
      }
    });
  }
  if (with_decorators) {
    for (const TSNode d : decorators(c)) decorator_names(d, text, facts.calls);
  }
  const TSNode body = field(c, sy.body);
  if (ts_node_is_null(body)) return facts;
  std::optional<TSNode> init;
  for_named_children(body, [&](TSNode child) {
    if (init) return;
    TSNode fn{};
    if (is(child, sy.function_definition)) {
      fn = child;
    } else if (is(child, sy.decorated_definition)) {
      for_named_children(child, [&](TSNode x) {
        if (ts_node_is_null(fn) && is(x, sy.function_definition)) fn = x;
      });
    }
    if (ts_node_is_null(fn)) return;
    const TSNode n = field(fn, sy.name);
    if (!ts_node_is_null(n) && node_text(n, text) == "__init__" && !is_async(fn)) init = fn;
  });
  if (!init) return facts;
  auto more = local_imports(*init, text, path, root);
  facts.imports.insert(facts.imports.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  for (const TSNode d : decorators(*init)) decorator_names(d, text, facts.calls);
  call_names(*init, text, facts.calls);
  return facts;
}

}  // namespace

FileAnalysis ts_analyze_source(std::string_view path, std::string_view root, std::string_view text, Wanted wanted) {
  FileAnalysis out;
  auto tree = parse_tree_sitter(text);
  if (!tree) {
    out.definitions = tree.error();
    out.imports = tree.error();
    return out;
  }
  if (wanted.definitions) {
    std::vector<TSNode> nodes;
    auto defs = collect_definitions((*tree)->root(), text, &nodes);
    // A tree without syntax errors holds each definition as parsing its
    // text alone would; a tree with errors may not.
    if (wanted.facts) {
      const bool clean = !ts_node_has_error((*tree)->root());
      for (size_t i = 0; i < defs.size(); ++i) {
        if (!clean) {
          out.facts.emplace_back(std::nullopt);
          continue;
        }
        DefinitionAnalysis a;
        if (defs[i].code.empty()) {
          // The text of an empty code holds no definition: empty facts.
        } else if (defs[i].kind == DefinitionKind::Function) {
          a.function = function_facts_of(nodes[i], text, path, root, false);
        } else {
          a.cls = class_facts_of(nodes[i], text, path, root, false);
        }
        out.facts.emplace_back(std::move(a));
      }
    }
    out.definitions = std::move(defs);
  }
  if (wanted.imports) {
    const Symbols& sy = symbols();
    std::vector<PyImport> imports;
    breadth_first((*tree)->root(), [&](TSNode node) {
      if (is(node, sy.import_from_statement)) import_from_statement(node, text, path, root, imports);
      if (is(node, sy.import_statement)) import_statement(node, text, imports);
      return true;
    });
    out.imports = std::move(imports);
  }
  return out;
}

bool ts_has_syntax_errors(std::string_view text) {
  auto tree = parse_tree_sitter(text);
  return !tree || ts_node_has_error((*tree)->root());
}

Result<std::vector<PyDefinition>> ts_analyze_file(std::string_view text) {
  return std::move(ts_analyze_source("", "", text, Wanted{true, false}).definitions);
}

Result<std::vector<PyImport>> ts_find_imports(std::string_view path, std::string_view root, std::string_view text) {
  return std::move(ts_analyze_source(path, root, text, Wanted{false, true}).imports);
}

FunctionFacts ts_analyze_invokes(std::string_view code, std::string_view name, std::string_view path,
                                 std::string_view root) {
  auto tree = parse_tree_sitter(code);
  if (!tree) return {};
  const auto f = find_named((*tree)->root(), symbols().function_definition, name, code);
  if (!f) return {};
  return function_facts_of(*f, code, path, root, true);
}

ClassFacts ts_analyze_init(std::string_view code, std::string_view name, std::string_view path,
                           std::string_view root) {
  auto tree = parse_tree_sitter(code);
  if (!tree) return {};
  const auto c = find_named((*tree)->root(), symbols().class_definition, name, code);
  if (!c) return {};
  return class_facts_of(*c, code, path, root, true);
}

}  // namespace ast
