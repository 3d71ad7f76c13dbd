/*
 * Builds, encodes and decodes the facts of one file. Builder interns texts into one strings table,
 * and interns expressions by kind, base, name and arguments, so an equal expression gets the
 * earlier id. take moves the facts out and frees the interning tables, while take_copy copies the
 * facts and empties the builder in place for the next file. encode writes a format number, the
 * path, the language, three flags, the strings table, then each array after its count. decode
 * reads the same fields in the same order through a Reader that gives zeros after the first bad
 * byte, then checks that every index and text range lies inside its table.
 */
#include "graph/code_facts.hpp"

#include <algorithm>
#include <cstring>

namespace code_facts {

namespace {

// Written first and compared first by decode and strings_in; bytes of any other format are
// refused.
constexpr uint32_t kFormat = 5;

// Numbers as variable-length integers (seven bits a byte, low first):
// most are small indices and line numbers.
class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Example: 300 is written as 0xAC 0x02, that is the low seven bits 0x2C with the continuation
  // bit set, then 300 >> 7 = 2. A 32-bit value takes at most five bytes.
  void u32(uint32_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // An index that may be kNone: stored plus one, kNone as 0.
  void index(uint32_t v) { u32(v == kNone ? 0 : v + 1); }
  // A text is stored as its offset and size in the strings table, not as its characters.
  void str(Str s) {
    u32(s.offset);
    u32(s.size);
  }
  void list(List l) {
    u32(l.begin);
    u32(l.count);
  }
  // Length-prefixed raw bytes, used for the path and for the whole strings table.
  void bytes(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what Writer wrote. After the first failure ok() stays false, the position jumps to the
// end, and every further read returns zero, so decode can read on and check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == in_.size(); }
  uint8_t u8() {
    if (at_ + 1 > in_.size()) return static_cast<uint8_t>(fail());
    return static_cast<uint8_t>(in_[at_++]);
  }
  // At most five bytes are read. The fifth may only carry the top four bits (at most 0x0F, with no
  // continuation bit), so a value wider than 32 bits or a longer run fails.
  uint32_t u32() {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at_ >= in_.size()) return fail();
      const auto byte = static_cast<unsigned char>(in_[at_++]);
      if (shift == 28 && byte > 0x0F) return fail();
      v |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return fail();
  }
  uint32_t index() {
    const uint32_t v = u32();
    // 0 reads back as kNone and anything else as one less, undoing Writer::index.
    return v == 0 ? kNone : v - 1;
  }
  Str str() {
    Str s;
    s.offset = u32();
    s.size = u32();
    return s;
  }
  List list() {
    List l;
    l.begin = u32();
    l.count = u32();
    return l;
  }
  std::string bytes() { return std::string(view()); }
  // The next run of bytes, where it lies in the input.
  std::string_view view() {
    const uint32_t n = u32();
    // The length is compared with what remains rather than adding it to the position, so a huge
    // length cannot wrap past the size.
    if (!ok_ || n > in_.size() - at_) {
      fail();
      return {};
    }
    const std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  // A count of records of at least `size` bytes each: never more than remain.
  size_t count(size_t size) {
    const uint32_t n = u32();
    // The product is taken in 64 bits. Example: 1000 records of at least 20 bytes need 20000 bytes
    // left, or the read fails and decode resizes its array to zero.
    if (!ok_ || static_cast<uint64_t>(n) * size > in_.size() - at_) return fail();
    return n;
  }
  template <class E>
  E e(E max) {
    const uint8_t v = u8();
    // A byte above max fails and reads as 0.
    return static_cast<E>(v > static_cast<uint8_t>(max) ? fail() : v);
  }

 private:
  uint32_t fail() {
    ok_ = false;
    // Moving to the end makes done() true as well, so decode tells a failure from an exact end
    // only through ok().
    at_ = in_.size();
    return 0;
  }
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string_view language_name(Language l) {
  switch (l) {
    case Language::Python: return "python";
    case Language::JavaScript: return "javascript";
    case Language::TypeScript: return "typescript";
    case Language::Go: return "go";
    case Language::Rust: return "rust";
    case Language::Java: return "java";
    case Language::C: return "c";
    case Language::Cpp: return "cpp";
    case Language::CSharp: return "csharp";
    case Language::Ruby: return "ruby";
    case Language::Php: return "php";
  }
  // Reached only for a value that matches none of the cases.
  return "unknown";
}

Str Builder::text(std::string_view s) {
  // Empty text is the empty Str, and the table is not touched.
  if (s.empty()) return {};
  const uint64_t h = graph::RefTable::hash_text(s);
  // A hash match is confirmed by comparing the stored text, so each distinct text is appended once
  // and later requests return its first Str.
  if (const auto at = texts_.find(h, [&](uint32_t t) { return facts.str(texts_made_[t]) == s; })) return texts_made_[*at];
  const Str ref{static_cast<uint32_t>(facts.strings.size()), static_cast<uint32_t>(s.size())};
  facts.strings.append(s);
  texts_.insert(h, static_cast<uint32_t>(texts_made_.size()));
  texts_made_.push_back(ref);
  return ref;
}

List Builder::list(const std::vector<uint32_t>& items) {
  // Appends the items to the shared lists array and returns their place; lists are not shared
  // between equal item runs.
  List l{static_cast<uint32_t>(facts.lists.size()), static_cast<uint32_t>(items.size())};
  facts.lists.insert(facts.lists.end(), items.begin(), items.end());
  return l;
}

uint32_t Builder::expr(ExprKind kind, uint32_t base, std::string_view name, const std::vector<uint32_t>& args) {
  // Since texts are interned, equal names have equal Str values, so comparing the offset and size
  // stands for comparing the text, both in the hash and in same.
  const Str name_ref = text(name);
  uint64_t h = (static_cast<uint64_t>(kind) << 56) ^ (static_cast<uint64_t>(base) * 0x9E3779B97F4A7C15ull) ^
               (static_cast<uint64_t>(name_ref.offset) << 20) ^ name_ref.size;
  for (const uint32_t a : args) h = (h ^ a) * 0x100000001B3ull;
  // Mixed whole: names of one length would otherwise share their slot.
  h = graph::RefTable::hash_u64(h);
  const auto same = [&](uint32_t id) {
    const Expr& x = facts.exprs[id];
    return x.kind == kind && x.base == base && x.name == name_ref && x.args.count == args.size() &&
           std::equal(args.begin(), args.end(), facts.lists.begin() + x.args.begin);
  };
  // An expression seen before returns its earlier id, and its arguments are not stored again.
  if (const auto found = shapes_.find(h, same)) return *found;
  Expr e;
  e.kind = kind;
  e.base = base;
  e.name = name_ref;
  e.args = list(args);
  facts.exprs.push_back(e);
  const auto id = static_cast<uint32_t>(facts.exprs.size() - 1);
  shapes_.insert(h, id);
  return id;
}

Facts Builder::take() {
  // Frees the interning tables and trims each array to its size before the facts are moved out.
  texts_.clear();
  std::vector<Str>().swap(texts_made_);
  shapes_.clear();
  facts.strings.shrink_to_fit();
  facts.scopes.shrink_to_fit();
  facts.exprs.shrink_to_fit();
  facts.lists.shrink_to_fit();
  facts.bindings.shrink_to_fit();
  facts.imports.shrink_to_fit();
  facts.references.shrink_to_fit();
  facts.exports.shrink_to_fit();
  return std::move(facts);
}

Facts Builder::take_copy() {
  // Unlike take, this keeps the builder's array capacity for the next file, since reset empties
  // the arrays in place.
  Facts out = facts;  // each array copied at its size
  reset();
  return out;
}

void Builder::reset() {
  // Past this many slots an index is freed rather than kept for the next
  // file: one large file leaves no large table for every small one to clear.
  constexpr size_t kKeptSlots = 1u << 14;
  // Tables above the kept size are freed; smaller ones are cleared for reuse.
  texts_.empty(kKeptSlots);
  shapes_.empty(kKeptSlots);
  texts_made_.clear();
  // The arrays are emptied in place; every other field is a fresh Facts'.
  std::string strings = std::move(facts.strings);
  std::vector<Scope> scopes = std::move(facts.scopes);
  std::vector<Expr> exprs = std::move(facts.exprs);
  std::vector<uint32_t> lists = std::move(facts.lists);
  std::vector<Binding> bindings = std::move(facts.bindings);
  std::vector<Import> imports = std::move(facts.imports);
  std::vector<Reference> references = std::move(facts.references);
  std::vector<Str> exports = std::move(facts.exports);
  facts = Facts{};
  strings.clear();
  scopes.clear();
  exprs.clear();
  lists.clear();
  bindings.clear();
  imports.clear();
  references.clear();
  exports.clear();
  facts.strings = std::move(strings);
  facts.scopes = std::move(scopes);
  facts.exprs = std::move(exprs);
  facts.lists = std::move(lists);
  facts.bindings = std::move(bindings);
  facts.imports = std::move(imports);
  facts.references = std::move(references);
  facts.exports = std::move(exports);
}

std::string encode(const Facts& f) {
  // The reserve is an estimate from the array sizes; the output grows past it when needed.
  Writer w(64 + f.path.size() + f.strings.size() + f.scopes.size() * 40 + f.exprs.size() * 8 + f.lists.size() * 2 +
           f.bindings.size() * 14 + f.imports.size() * 16 + f.references.size() * 10);
  // Fields go out in exactly the order decode reads them, each array after its count.
  w.u32(kFormat);
  w.bytes(f.path);
  w.u8(static_cast<uint8_t>(f.language));
  w.u8(f.parsed ? 1 : 0);
  w.u8(f.has_exports ? 1 : 0);
  w.bytes(f.strings);
  w.u32(static_cast<uint32_t>(f.scopes.size()));
  for (const Scope& s : f.scopes) {
    w.str(s.name);
    w.str(s.qualified);
    w.str(s.flavor);
    w.str(s.signature);
    w.str(s.doc);
    w.index(s.parent);
    w.u8(static_cast<uint8_t>(s.kind));
    w.u32(s.flags);
    w.u32(s.start_line);
    w.u32(s.end_line);
    w.list(s.decorators);
    w.list(s.bases);
    w.list(s.returned);
    w.index(s.returns);
    w.index(s.receiver);
  }
  w.u32(static_cast<uint32_t>(f.exprs.size()));
  for (const Expr& e : f.exprs) {
    w.u8(static_cast<uint8_t>(e.kind));
    w.index(e.base);
    w.str(e.name);
    w.list(e.args);
  }
  w.u32(static_cast<uint32_t>(f.lists.size()));
  for (const uint32_t x : f.lists) w.u32(x);
  w.u32(static_cast<uint32_t>(f.bindings.size()));
  for (const Binding& b : f.bindings) {
    w.u32(b.scope);
    w.str(b.name);
    w.u8(static_cast<uint8_t>(b.kind));
    w.index(b.target);
    w.index(b.value);
    w.index(b.annotation);
    w.u32(b.index);
    w.u32(b.line);
  }
  w.u32(static_cast<uint32_t>(f.imports.size()));
  for (const Import& i : f.imports) {
    w.u32(i.scope);
    w.u8(static_cast<uint8_t>(i.kind));
    w.str(i.module);
    w.str(i.name);
    w.str(i.alias);
    w.u32(i.level);
    w.u32(i.line);
  }
  w.u32(static_cast<uint32_t>(f.references.size()));
  for (const Reference& r : f.references) {
    w.u32(r.scope);
    w.u8(static_cast<uint8_t>(r.kind));
    w.index(r.expr);
    w.u32(r.line);
    w.u32(r.column);
  }
  w.u32(static_cast<uint32_t>(f.exports.size()));
  for (const Str& s : f.exports) w.str(s);
  return w.take();
}

std::string_view strings_in(std::string_view bytes) {
  // As decode reads them: the format, the path, three flags, the strings.
  Reader r(bytes);
  if (r.u32() != kFormat) return {};
  (void)r.view();
  for (int i = 0; i < 3; ++i) (void)r.u8();
  const std::string_view strings = r.view();
  return r.ok() ? strings : std::string_view();
}

support::Result<Facts> decode(std::string_view bytes) {
  Reader r(bytes);
  Facts f;
  if (r.u32() != kFormat) return support::Error("facts of another format");
  f.path = r.bytes();
  // Each enum is bounded by the value named here, and a byte above it fails the decode.
  f.language = r.e(Language::Php);
  f.parsed = r.u8() != 0;
  f.has_exports = r.u8() != 0;
  f.strings = r.bytes();
  // Each size given to count is no more than the fewest bytes one record of that array can take,
  // one byte per variable-length number, so a damaged count fails before the resize allocates.
  f.scopes.resize(r.count(20));
  for (Scope& s : f.scopes) {
    s.name = r.str();
    s.qualified = r.str();
    s.flavor = r.str();
    s.signature = r.str();
    s.doc = r.str();
    s.parent = r.index();
    s.kind = r.e(ScopeKind::Function);
    s.flags = r.u32();
    s.start_line = r.u32();
    s.end_line = r.u32();
    s.decorators = r.list();
    s.bases = r.list();
    s.returned = r.list();
    s.returns = r.index();
    s.receiver = r.index();
  }
  f.exprs.resize(r.count(6));
  for (Expr& e : f.exprs) {
    e.kind = r.e(ExprKind::CallbackParameter);
    e.base = r.index();
    e.name = r.str();
    e.args = r.list();
  }
  f.lists.resize(r.count(1));
  for (uint32_t& x : f.lists) x = r.u32();
  f.bindings.resize(r.count(9));
  for (Binding& b : f.bindings) {
    b.scope = r.u32();
    b.name = r.str();
    b.kind = r.e(BindingKind::Nonlocal);
    b.target = r.index();
    b.value = r.index();
    b.annotation = r.index();
    b.index = r.u32();
    b.line = r.u32();
  }
  f.imports.resize(r.count(10));
  for (Import& i : f.imports) {
    i.scope = r.u32();
    i.kind = r.e(ImportKind::Package);
    i.module = r.str();
    i.name = r.str();
    i.alias = r.str();
    i.level = r.u32();
    i.line = r.u32();
  }
  f.references.resize(r.count(5));
  for (Reference& x : f.references) {
    x.scope = r.u32();
    x.kind = r.e(ReferenceKind::Decorator);
    x.expr = r.index();
    x.line = r.u32();
    x.column = r.u32();
  }
  f.exports.resize(r.count(2));
  for (Str& s : f.exports) s = r.str();
  // Any failed read, or bytes left over after the exports, rejects the whole input.
  if (!r.ok() || !r.done()) return support::Error("facts cut short or damaged");

  // Every index names an item of its list, every text lies in the table.
  const uint64_t table = f.strings.size();
  // offset is checked against the table before size is compared with table minus offset, so the
  // check never wraps, and the empty Str always passes.
  const auto str_ok = [&](Str s) { return s.offset <= table && s.size <= table - s.offset; };
  const auto n_exprs = f.exprs.size();
  const auto expr_ok = [&](uint32_t x) { return x == kNone || x < n_exprs; };
  const auto list_ok = [&](List l) { return static_cast<uint64_t>(l.begin) + l.count <= f.lists.size(); };
  // At least one scope is required. The first has no parent and every later one's parent comes
  // before it, so each parent chain ends at the first scope.
  bool ok = !f.scopes.empty();
  // Every entry of the shared lists array must name an expression, since decorators, bases,
  // returned values and arguments are all expression lists.
  for (const uint32_t x : f.lists) ok = ok && x < n_exprs;
  for (size_t i = 0; ok && i < f.scopes.size(); ++i) {
    const Scope& s = f.scopes[i];
    ok = (i == 0 ? s.parent == kNone : s.parent < i) && str_ok(s.name) && str_ok(s.qualified) && str_ok(s.flavor) &&
         str_ok(s.signature) && str_ok(s.doc) && list_ok(s.decorators) && list_ok(s.bases) && list_ok(s.returned) &&
         expr_ok(s.returns) && expr_ok(s.receiver);
  }
  for (size_t i = 0; ok && i < n_exprs; ++i) {
    const Expr& e = f.exprs[i];
    ok = (e.base == kNone || e.base < i) && str_ok(e.name) && list_ok(e.args);
    // An expression's parts come before it: evaluating one never loops.
    for (uint32_t k = 0; ok && k < e.args.count; ++k) ok = f.lists[e.args.begin + k] < i;
  }
  for (const Binding& b : f.bindings) {
    ok = ok && b.scope < f.scopes.size() && str_ok(b.name) && expr_ok(b.target) && expr_ok(b.value) &&
         expr_ok(b.annotation);
  }
  for (const Import& i : f.imports) {
    ok = ok && i.scope < f.scopes.size() && str_ok(i.module) && str_ok(i.name) && str_ok(i.alias);
  }
  // Unlike a binding's indices, a reference must name an expression: kNone is not allowed here as
  // it is in expr_ok.
  for (const Reference& x : f.references) ok = ok && x.scope < f.scopes.size() && x.expr < n_exprs;
  for (const Str& s : f.exports) ok = ok && str_ok(s);
  if (!ok) return support::Error("facts name items they do not hold");
  return f;
}

}  // namespace code_facts
