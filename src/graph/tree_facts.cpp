#include "graph/tree_facts.hpp"

#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "graph/multilang.hpp"
#include "graph/tree_facts_internal.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace tree_facts {

namespace fs = std::filesystem;
using code_facts::Language;
using code_facts::ScopeKind;

namespace {

// Syntax nested deeper than this is passed over, and callee shapes deeper
// than this are unknown values: the walk recurses, and no real source
// comes near either.
constexpr int kMaxDepth = 1024;
constexpr int kMaxExprDepth = 64;
constexpr size_t kMaxReturned = 8;

// ---- which grammar reads a file ----

std::string_view extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// A header is C++ when it says so; a C header reads the same either way.
bool looks_like_cpp(std::string_view text) {
  for (const std::string_view mark : {"class ", "namespace ", "template", "::", "public:", "private:", "#include <iostream",
                                      "extern \"C++\""}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

const Reader* reader_for(std::string_view path, std::string_view text) {
  const std::optional<Language> language = language_of(path);
  if (!language) return nullptr;
  switch (*language) {
    case Language::JavaScript: return &javascript_reader();
    case Language::TypeScript: return extension_of(path) == ".tsx" ? &tsx_reader() : &typescript_reader();
    case Language::Go: return &go_reader();
    case Language::Rust: return &rust_reader();
    case Language::Java: return &java_reader();
    case Language::C: return looks_like_cpp(text) ? &cpp_reader() : &c_reader();
    case Language::Cpp: return &cpp_reader();
    case Language::CSharp: return &csharp_reader();
    case Language::Ruby: return &ruby_reader();
    case Language::Php: return &php_reader();
    case Language::Python: return nullptr;
  }
  return nullptr;
}

// ---- what the runtime cannot hold ----
//
// The tree-sitter runtime (0.20) keeps a node's child count in 16 bits: a
// node made of 65,536 stack entries or more corrupts its heap. Such a node
// comes from one reduction of a very deep parse stack: a run of comments
// waiting for the next token, or what an error at the end of deep nesting
// leaves unreduced. A text of fewer tokens than half that cannot make one
// (the other half is room for what error recovery inserts). A larger text
// is read when it holds no run of comments and no nesting near that size;
// anything else gives its file scope only.
constexpr size_t kSafeTokens = 32768;
constexpr size_t kSafeCommentRun = 30000;
constexpr size_t kSafeNesting = 8192;

struct CommentSyntax {
  bool slashes = true;        // `//` and `/* */`
  bool nested_blocks = false; // `/* /* */ */` (Rust)
  bool hash = false;          // `#` to the end of the line
  bool hash_lines = false;    // `#` at a line's start (C#'s directives, which the grammar keeps beside the code)
  bool begin_end = false;     // Ruby's `=begin` ... `=end`
};

CommentSyntax comments_of(Language l) {
  CommentSyntax c;
  switch (l) {
    case Language::Rust: c.nested_blocks = true; break;
    case Language::CSharp: c.hash_lines = true; break;
    case Language::Php: c.hash = true; break;
    case Language::Ruby:
      c.slashes = false;
      c.hash = true;
      c.begin_end = true;
      break;
    default: break;
  }
  return c;
}

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// At least the tokens the lexer makes of the text, the longest run of
// comments with nothing but space between them, and the deepest nesting
// of brackets outside strings and comments.
struct Shape {
  size_t tokens = 0;
  size_t comment_run = 0;
  size_t nesting = 0;
};

Shape shape_of(std::string_view text, const CommentSyntax& syntax) {
  Shape shape;
  size_t run = 0;
  size_t depth = 0;
  bool line_start = true;
  const size_t n = text.size();
  size_t i = 0;
  const auto comment = [&] {
    ++shape.tokens;
    shape.comment_run = std::max(shape.comment_run, ++run);
  };
  const auto to_line_end = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    const bool at_line_start = line_start;
    line_start = false;
    if (syntax.slashes && c == '/' && i + 1 < n && text[i + 1] == '/') {
      comment();
      to_line_end();
      continue;
    }
    if (syntax.slashes && c == '/' && i + 1 < n && text[i + 1] == '*') {
      comment();
      size_t open = 1;
      i += 2;
      while (i < n && open > 0) {
        if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          --open;
          i += 2;
        } else if (syntax.nested_blocks && text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
          ++open;
          i += 2;
        } else {
          ++i;
        }
      }
      continue;
    }
    if ((syntax.hash || (syntax.hash_lines && at_line_start)) && c == '#') {
      comment();
      to_line_end();
      continue;
    }
    if (syntax.begin_end && at_line_start && text.substr(i).starts_with("=begin")) {
      comment();
      const size_t end = text.find("\n=end", i);
      i = end == std::string_view::npos ? n : end + 5;
      to_line_end();
      continue;
    }
    run = 0;
    if (c == '"' || c == '\'' || c == '`') {
      // A string closed on its line (a template string anywhere): its
      // brackets are text. A quote left open is a character like another
      // (a Rust lifetime, a char literal).
      size_t j = i + 1;
      while (j < n && text[j] != static_cast<char>(c) && (c == '`' || text[j] != '\n')) j += text[j] == '\\' ? 2 : 1;
      if (j < n && text[j] == static_cast<char>(c)) {
        // Each part of a string may be a token of its own (escapes, pieces
        // between them, substitutions).
        shape.tokens += 3 + static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(i),
                                                           text.begin() + static_cast<ptrdiff_t>(j), '\\')) * 2 +
                        static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(i),
                                                       text.begin() + static_cast<ptrdiff_t>(j), '{')) * 2;
        i = j + 1;
        continue;
      }
    }
    if (word_byte(c)) {
      while (i < n && word_byte(static_cast<unsigned char>(text[i]))) ++i;
      ++shape.tokens;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') shape.nesting = std::max(shape.nesting, ++depth);
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    ++shape.tokens;
    ++i;
  }
  return shape;
}

bool runtime_refuses(std::string_view text, Language language) {
  // shape_of counts at most two tokens a byte (a string of n bytes at most
  // 2n - 1): a text of fewer bytes than half the safe count needs no look.
  if (text.size() < kSafeTokens / 2) return false;
  const Shape shape = shape_of(text, comments_of(language));
  if (shape.tokens < kSafeTokens) return false;
  return shape.comment_run >= kSafeCommentRun || shape.nesting >= kSafeNesting;
}

// ---- parsers ----

// Each thread's parsers, one per grammar, made on first use and kept until
// the thread ends.
class ThreadParsers {
 public:
  ~ThreadParsers() {
    for (auto& [grammar, parser] : parsers_) ts_parser_delete(parser);
  }
  TSParser* get(const TSLanguage* grammar) {
    for (auto& [g, p] : parsers_) {
      if (g == grammar) return p;
    }
    TSParser* p = ts_parser_new();
    if (!ts_parser_set_language(p, grammar)) {
      std::fputs("a tree-sitter grammar of another ABI version was compiled in\n", stderr);
      std::abort();
    }
    parsers_.emplace_back(grammar, p);
    return p;
  }

 private:
  std::vector<std::pair<const TSLanguage*, TSParser*>> parsers_;
};

// The text parsed, the skipped byte ranges left out of what the parser
// reads (their bytes stay, so every node keeps its place in the text).
TSTree* parse(TSParser* parser, std::string_view text, const std::vector<std::pair<uint32_t, uint32_t>>& skipped) {
  const auto size = static_cast<uint32_t>(text.size());
  if (skipped.empty()) return ts_parser_parse_string_encoding(parser, nullptr, text.data(), size, TSInputEncodingUTF8);
  std::vector<TSRange> ranges;
  TSPoint point{0, 0};
  uint32_t at = 0;
  const auto advance = [&](uint32_t to) {  // the point of byte `to`, from that of `at`
    for (; at < to; ++at) {
      if (text[at] == '\n') {
        ++point.row;
        point.column = 0;
      } else {
        ++point.column;
      }
    }
    return point;
  };
  uint32_t start = 0;
  for (const auto& [from, to] : skipped) {
    if (from < start || to > size || from >= to) continue;
    const TSPoint start_point = advance(start);
    if (from > start) ranges.push_back({start_point, advance(from), start, from});
    start = to;
  }
  const TSPoint start_point = advance(start);
  ranges.push_back({start_point, advance(size), start, size});
  ts_parser_set_included_ranges(parser, ranges.data(), static_cast<uint32_t>(ranges.size()));
  TSTree* tree = ts_parser_parse_string_encoding(parser, nullptr, text.data(), size, TSInputEncodingUTF8);
  ts_parser_set_included_ranges(parser, nullptr, 0);
  return tree;
}

uint32_t line_count(std::string_view text) {
  if (text.empty()) return 1;
  const auto feeds = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

// The facts of a file read no further than its file scope.
code_facts::Facts file_scope_only(std::string path, Language language, uint32_t lines) {
  code_facts::Facts f;
  f.path = std::move(path);
  f.language = language;
  f.parsed = false;
  code_facts::Scope module;
  module.kind = ScopeKind::Module;
  module.end_line = std::max<uint32_t>(1, lines);
  f.scopes.push_back(module);
  return f;
}

// Each thread's tree cursor for the short looks at a node's children, kept
// from one file to the next.
TSTreeCursor* scratch_cursor(TSNode n) {
  struct Kept {
    ~Kept() {
      if (made) ts_tree_cursor_delete(&cursor);
    }
    TSTreeCursor cursor{};
    bool made = false;
  };
  thread_local Kept kept;
  if (kept.made) {
    ts_tree_cursor_reset(&kept.cursor, n);
  } else {
    kept.cursor = ts_tree_cursor_new(n);
    kept.made = true;
  }
  return &kept.cursor;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- the model's helpers ----

Roles::Roles(const TSLanguage* language, std::initializer_list<std::pair<const char*, uint16_t>> roles)
    : language_(language), table_(ts_language_symbol_count(language), 0) {
  // Every symbol of a name, aliases included, takes the name's role.
  for (TSSymbol s = 0; s < table_.size(); ++s) {
    if (ts_language_symbol_type(language, s) != TSSymbolTypeRegular) continue;
    const char* name = ts_language_symbol_name(language, s);
    for (const auto& [n, role] : roles) {
      if (std::strcmp(n, name) == 0) {
        table_[s] = role;
        break;
      }
    }
  }
}

TSFieldId Roles::field(const char* name) const {
  return ts_language_field_id_for_name(language_, name, static_cast<uint32_t>(std::strlen(name)));
}

std::string dotted(std::string_view scoped, std::string_view separator) {
  std::string out;
  out.reserve(scoped.size());
  size_t at = 0;
  while (true) {
    const size_t next = scoped.find(separator, at);
    if (next == std::string_view::npos) break;
    out.append(scoped.substr(at, next - at)).append(".");
    at = next + separator.size();
  }
  out.append(scoped.substr(at));
  return out;
}

std::string comment_line(std::string_view comment) {
  size_t at = 0;
  while (at < comment.size()) {
    size_t end = comment.find('\n', at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view line = trim(comment.substr(at, end - at));
    at = end + 1;
    // Markers at the start: /**, /*!, /*, ///, //!, //, #, *, =begin.
    for (const std::string_view mark : {"/**", "/*!", "/*", "///", "//!", "//", "=begin", "#", "*"}) {
      if (line.starts_with(mark)) {
        line.remove_prefix(mark.size());
        break;
      }
    }
    if (line.ends_with("*/")) line.remove_suffix(2);
    while (!line.empty() && (line.back() == '*' || line.back() == '/')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && line != "=end") return std::string(line);
  }
  return {};
}

// ---- the walker ----

// What a walk builds with, kept by each thread from one file to the next:
// the builder's arrays and indices, and a cursor per depth.
struct ThreadWalk {
  ~ThreadWalk() {
    for (TSTreeCursor& c : cursors) ts_tree_cursor_delete(&c);
  }
  code_facts::Builder builder;
  std::vector<TSTreeCursor> cursors;
  bool walking = false;  // a walker holds it
  bool used = false;     // a walker built with it since it was last emptied
};

namespace {

ThreadWalk* thread_walk() {
  thread_local ThreadWalk kept;
  return kept.walking ? nullptr : &kept;
}

}  // namespace

Walker::Walker(const Reader& reader, std::string_view text, std::string path)
    : kept_(thread_walk()),
      own_(kept_ == nullptr ? std::make_unique<ThreadWalk>() : nullptr),
      b(kept_ != nullptr ? kept_->builder : own_->builder),
      reader_(reader),
      text_(text),
      cursors_(kept_ != nullptr ? kept_->cursors : own_->cursors) {
  if (kept_ != nullptr) {
    kept_->walking = true;
    if (kept_->used) b.reset();
    kept_->used = true;
  }
  b.facts.path = std::move(path);
  b.facts.language = reader.language();
  code_facts::Scope module;
  module.kind = ScopeKind::Module;
  module.end_line = line_count(text);
  b.facts.scopes.push_back(module);
  returned_.emplace_back();
}

Walker::~Walker() {
  if (kept_ != nullptr) kept_->walking = false;
}

std::string_view Walker::text(TSNode n) const {
  if (ts_node_is_null(n)) return {};
  const uint32_t start = ts_node_start_byte(n);
  const uint32_t end = ts_node_end_byte(n);
  if (start > end || end > text_.size()) return {};
  return text_.substr(start, end - start);
}

std::string_view Walker::unquote(TSNode n) const {
  std::string_view s = text(n);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'' || s.front() == '`' || s.front() == '<') &&
      (s.back() == s.front() || (s.front() == '<' && s.back() == '>'))) {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

void Walker::walk(TSNode root) { children(root); }

void Walker::visit(TSNode n) {
  if (depth_ >= kMaxDepth || ts_node_is_null(n)) return;
  reader_.visit(*this, n);
}

void Walker::children(TSNode n) {
  if (depth_ >= kMaxDepth || ts_node_is_null(n) || ts_node_child_count(n) == 0) return;
  const auto level = static_cast<size_t>(depth_);
  std::vector<TSTreeCursor>& cursors = cursors_;
  if (cursors.size() <= level) {
    cursors.push_back(ts_tree_cursor_new(n));
  } else {
    ts_tree_cursor_reset(&cursors[level], n);
  }
  ++depth_;
  // The comments (and attributes) just above each child: its doc comment
  // when it is a definition.
  uint32_t block_start = UINT32_MAX;  // the block's first comment, as a byte
  uint32_t block_end = 0;             // its last comment's end byte
  uint32_t block_last_row = 0;        // the last row of the block, attributes included
  std::vector<TSNode> pending;        // attributes since the last other child
  // The cursors may move as the walk goes deeper: each is found by its level.
  if (ts_tree_cursor_goto_first_child(&cursors[level])) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursors[level]);
      if (!ts_node_is_named(child)) continue;
      const uint32_t row = ts_node_start_point(child).row;
      const bool adjacent = block_start != UINT32_MAX && row <= block_last_row + 1;
      if (reader_.is_comment(child)) {
        if (!adjacent) block_start = ts_node_start_byte(child);
        block_end = ts_node_end_byte(child);
        block_last_row = ts_node_end_point(child).row;
        continue;
      }
      if (reader_.is_attribute(child)) {
        if (adjacent) block_last_row = ts_node_end_point(child).row;
        pending.push_back(child);
        attributes_.clear();
        visit(child);
        continue;
      }
      if (adjacent) {
        doc_line_ = row + 1;
        doc_ = {block_start, block_end};
      }
      block_start = UINT32_MAX;
      attributes_.swap(pending);
      pending.clear();
      visit(child);
      attributes_.clear();
      doc_line_ = 0;
    } while (ts_tree_cursor_goto_next_sibling(&cursors[level]));
  }
  --depth_;
}

bool Walker::has_token(TSNode n, std::string_view token) {
  bool found = false;
  if (ts_node_is_null(n)) return false;
  TSTreeCursor* c = scratch_cursor(n);
  if (ts_tree_cursor_goto_first_child(c)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(c);
      found = !ts_node_is_named(child) && token == ts_node_type(child);
    } while (!found && ts_tree_cursor_goto_next_sibling(c));
  }
  return found;
}

std::vector<TSNode> Walker::named_children(TSNode n) {
  if (ts_node_is_null(n) || ts_node_child_count(n) == 0) return {};
  // Gathered in a buffer kept by the thread, then copied in one allocation.
  thread_local std::vector<TSNode> found;
  found.clear();
  TSTreeCursor* c = scratch_cursor(n);
  if (ts_tree_cursor_goto_first_child(c)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(c);
      if (ts_node_is_named(child) && !reader_.is_comment(child)) found.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(c));
  }
  return std::vector<TSNode>(found.begin(), found.end());
}

std::string_view Walker::signature_of(TSNode node, TSNode body) const {
  const uint32_t start = ts_node_start_byte(node);
  if (start >= text_.size()) return {};
  size_t end = text_.find('\n', start);
  if (end == std::string_view::npos) end = text_.size();
  if (!ts_node_is_null(body) && ts_node_start_byte(body) > start) end = std::min<size_t>(end, ts_node_start_byte(body));
  return trim(text_.substr(start, end - start));
}

uint32_t Walker::open(const ScopeDraft& draft) {
  code_facts::Scope s;
  const uint32_t parent = scope();
  s.kind = draft.kind;
  // The draft's texts may lie in the string table, which grows below: the
  // qualified name is made before anything is added to it.
  const std::string_view prefix = draft.qualifier.empty() ? b.facts.str(b.facts.scopes[parent].qualified) : draft.qualifier;
  std::string qualified;
  qualified.reserve(prefix.size() + 1 + draft.name.size());
  if (!prefix.empty()) qualified.append(prefix).append(".");
  qualified.append(draft.name);
  const std::string name(draft.name);
  s.name = b.text(name);
  s.qualified = b.text(qualified);
  s.flavor = b.text(std::string(draft.flavor));
  s.flags = draft.flags;
  s.parent = parent;
  s.start_line = line(draft.node);
  s.end_line = std::max(s.start_line, ts_node_end_point(draft.node).row + 1);
  s.signature = b.text(signature_of(ts_node_is_null(draft.header) ? draft.node : draft.header, draft.body));
  const TSNode anchor = ts_node_is_null(draft.doc_anchor) ? draft.node : draft.doc_anchor;
  if (doc_line_ != 0 && line(anchor) == doc_line_ && doc_.second <= text_.size() && doc_.first < doc_.second) {
    s.doc = b.text(comment_line(text_.substr(doc_.first, doc_.second - doc_.first)));
    doc_line_ = 0;
  }
  s.receiver = draft.receiver;
  s.returns = draft.returns;
  s.bases = b.list(draft.bases);
  b.facts.scopes.push_back(s);
  const auto id = static_cast<uint32_t>(b.facts.scopes.size() - 1);
  // A name defined again (an overload and its implementation, a second
  // `impl` block, a C++ method declared in its class and defined below it,
  // a function in a namespace opened twice, a local class of each
  // overload): the first definition, which the name's symbol is made of,
  // spans them all.
  const auto [first, fresh] = first_of_name_.emplace(std::move(qualified), id);
  if (!fresh) {
    code_facts::Scope& earlier = b.facts.scopes[first->second];
    earlier.start_line = std::min(earlier.start_line, s.start_line);
    earlier.end_line = std::max(earlier.end_line, s.end_line);
  }
  stack_.push_back(id);
  returned_.emplace_back();
  return id;
}

void Walker::close() {
  if (stack_.size() <= 1) return;
  b.facts.scopes[stack_.back()].returned = b.list(returned_.back());
  returned_.pop_back();
  stack_.pop_back();
}

uint32_t Walker::enclosing(ScopeKind kind) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (b.facts.scopes[*it].kind == kind) return *it;
  }
  return kNone;
}

uint32_t Walker::expr(TSNode n) {
  if (ts_node_is_null(n) || expr_depth_ >= kMaxExprDepth) return other();
  ++expr_depth_;
  const uint32_t e = reader_.expr(*this, n);
  --expr_depth_;
  return e;
}

uint32_t Walker::type(TSNode n) {
  if (ts_node_is_null(n) || expr_depth_ >= kMaxExprDepth) return other();
  ++expr_depth_;
  const uint32_t e = reader_.type(*this, n);
  --expr_depth_;
  return e;
}

uint32_t Walker::path_expr(std::string_view path, std::string_view separator) {
  uint32_t e = kNone;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(separator, at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = trim(path.substr(at, end - at));
    if (!part.empty()) e = e == kNone ? name(part) : attribute(e, part);
    at = end + separator.size();
  }
  return e == kNone ? other() : e;
}

void Walker::call(uint32_t callee, TSNode name_node, code_facts::ReferenceKind kind) {
  code_facts::Reference r;
  r.scope = scope();
  r.kind = kind;
  r.expr = callee;
  r.line = line(name_node);
  r.column = column(name_node);
  b.facts.references.push_back(r);
}

void Walker::bind(std::string_view name, code_facts::BindingKind kind, uint32_t value, uint32_t annotation, TSNode at,
                  uint32_t index, uint32_t target, uint32_t in_scope) {
  if (name.empty()) return;
  code_facts::Binding bd;
  bd.scope = in_scope == kNone ? scope() : in_scope;
  bd.name = b.text(name);
  bd.kind = kind;
  bd.value = value;
  bd.annotation = annotation;
  bd.index = index;
  bd.target = target;
  bd.line = line(at);
  b.facts.bindings.push_back(bd);
}

void Walker::import(code_facts::ImportKind kind, std::string_view module, std::string_view name, std::string_view alias,
                    TSNode at, uint32_t level) {
  code_facts::Import i;
  i.scope = scope();
  i.kind = kind;
  i.module = b.text(module);
  i.name = b.text(name);
  i.alias = b.text(alias);
  i.level = level;
  i.line = line(at);
  b.facts.imports.push_back(i);
}

void Walker::returned(uint32_t value) {
  if (returned_.back().size() < kMaxReturned) returned_.back().push_back(value);
}

code_facts::Facts Walker::take() {
  while (stack_.size() > 1) close();
  b.facts.scopes[0].returned = b.list(returned_.front());
  if (kept_ == nullptr) return b.take();
  kept_->used = false;
  return b.take_copy();
}

// ---- the driver ----

std::optional<Language> language_of(std::string_view path) {
  const std::string_view ext = extension_of(path);
  if (ext.empty()) return std::nullopt;
  static const std::array<std::pair<std::string_view, Language>, 27> by_extension = {{
      {".js", Language::JavaScript},  {".jsx", Language::JavaScript}, {".mjs", Language::JavaScript},
      {".cjs", Language::JavaScript}, {".ts", Language::TypeScript},  {".tsx", Language::TypeScript},
      {".mts", Language::TypeScript}, {".cts", Language::TypeScript}, {".go", Language::Go},
      {".rs", Language::Rust},        {".java", Language::Java},      {".c", Language::C},
      {".h", Language::C},            {".cc", Language::Cpp},         {".cpp", Language::Cpp},
      {".cxx", Language::Cpp},        {".c++", Language::Cpp},        {".hh", Language::Cpp},
      {".hpp", Language::Cpp},        {".hxx", Language::Cpp},        {".h++", Language::Cpp},
      {".ipp", Language::Cpp},        {".inl", Language::Cpp},        {".cs", Language::CSharp},
      {".rb", Language::Ruby},        {".php", Language::Php},        {".rake", Language::Ruby},
  }};
  for (const auto& [e, l] : by_extension) {
    if (e == ext) return l;
  }
  return std::nullopt;
}

bool is_input(std::string_view path) {
  if (!language_of(path)) return false;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (multilang::is_excluded_dir(path.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

code_facts::Facts of_text(std::string_view text, std::string path) {
  const Reader* reader = reader_for(path, text);
  const Language language = reader != nullptr ? reader->language() : language_of(path).value_or(Language::C);
  if (reader == nullptr || text.size() > kMaxFileBytes || text.size() > UINT32_MAX) {
    return file_scope_only(std::move(path), language, line_count(text));
  }
  // Text that is not UTF-8 is read with each bad byte replaced: its lines
  // stay where they are.
  std::string decoded;
  if (!text::is_valid_utf8(text)) {
    decoded = text::decode_lossy(text);
    text = decoded;
  }
  if (runtime_refuses(text, language)) return file_scope_only(std::move(path), language, line_count(text));
  thread_local ThreadParsers parsers;
  TSTree* tree = parse(parsers.get(reader->grammar()), text, reader->skipped(text));
  if (tree == nullptr) return file_scope_only(std::move(path), language, line_count(text));
  Walker w(*reader, text, std::move(path));
  w.walk(ts_tree_root_node(tree));
  ts_tree_delete(tree);
  return w.take();
}

namespace {

support::Result<std::string> read_input(const fs::path& root, const std::string& path) {
  // One byte past the bound tells a file too large from one just large.
  return files::read_prefix(root / path, kMaxFileBytes + 1);
}

}  // namespace

std::optional<code_facts::Facts> of_file(const fs::path& root, const std::string& path) {
  auto text = read_input(root, path);
  if (!text) return std::nullopt;
  return of_text(*text, path);
}

std::vector<code_facts::Facts> of_files(const fs::path& root, const std::vector<std::string>& paths,
                                        const std::function<void(size_t, std::string_view)>& read) {
  // The files are taken largest first, each by the next free worker: one
  // large file (a bundle of a megabyte takes a good part of a second)
  // started last would hold up the whole pool while it is read alone.
  std::vector<uint64_t> sizes(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    struct stat st {};
    if (::stat((root / paths[i]).c_str(), &st) == 0) sizes[i] = static_cast<uint64_t>(st.st_size);
  });
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::optional<code_facts::Facts>> made(paths.size());
  std::atomic<size_t> next{0};
  const auto workers = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
  tbb::parallel_for(
      size_t{0}, std::min(workers, order.size()),
      [&](size_t) {
        for (size_t k = next++; k < order.size(); k = next++) {
          const size_t i = order[k];
          auto text = read_input(root, paths[i]);
          if (!text) continue;
          if (read) read(i, *text);
          made[i] = of_text(*text, paths[i]);
        }
      },
      tbb::simple_partitioner());
  std::vector<code_facts::Facts> out;
  out.reserve(paths.size());
  for (auto& f : made) {
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<std::string> input_paths(const fs::path& root, const walk::FileFilter& filter) {
  // The directories are listed on the pool; the files are then put in the
  // order of the walk.
  struct Found {
    std::vector<uint32_t> place;
    std::string rel;
  };
  tbb::enumerable_thread_specific<std::vector<Found>> found_by_thread;
  walk::walk_tree_parallel(root, [&](const walk::Entry& e) {
    if (e.kind == walk::Kind::Directory) return !multilang::is_excluded_dir(e.name) && !walk::has_git_component(e.rel);
    if (e.kind == walk::Kind::File && is_input(e.rel) && (!filter || filter(e.rel))) {
      found_by_thread.local().push_back({std::vector<uint32_t>(e.place.begin(), e.place.end()), std::string(e.rel)});
    }
    return false;
  });
  std::vector<Found> found;
  for (auto& part : found_by_thread) std::move(part.begin(), part.end(), std::back_inserter(found));
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.place < b.place; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.rel));
  return out;
}

std::vector<std::string> input_paths(const walk::Listing& listing, const walk::FileFilter& filter) {
  std::vector<std::string> out;
  for (const std::string& rel : listing.files) {
    if (is_input(rel) && !walk::has_git_component(rel) && (!filter || filter(rel))) out.push_back(rel);
  }
  return out;
}

}  // namespace tree_facts
