/*
 * Answers the CodeIndex questions from a snapshot's reference layer. Lookups by id, name, prefix,
 * file and line go straight to refs(), while links() turns raw edges into Link lists through
 * LinkSet, which merges all edges that end at the same symbol. tests_of builds on links(): it
 * walks incoming calls one depth at a time, ranks each depth's tests with OwnTests and attaches a
 * run command from commands_. flows_of reads the snapshot's kg layer and caches each file's answer
 * under a mutex; that cache is the only state that changes after construction.
 */
#include "query/refs_index.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace query {

using code_refs::Refs;

namespace {

// How far up the calls the tests of a symbol are looked for, and how many
// symbols the search visits at most.
constexpr uint32_t kTestDepth = 6;
constexpr size_t kMaxTestSearch = 200000;

// The trailing return covers a value outside the three named cases, which also becomes a guess.
Certainty certainty_of(code_refs::Certainty c) {
  switch (c) {
    case code_refs::Certainty::Resolved: return Certainty::resolved;
    case code_refs::Certainty::Override: return Certainty::override;
    case code_refs::Certainty::Guess: return Certainty::guess;
  }
  return Certainty::guess;
}

// A link's confidence depends only on its certainty, so every link of the same certainty carries
// the same number.
double weight_of(Certainty c) {
  switch (c) {
    case Certainty::resolved: return 1.0;
    case Certainty::override: return 0.9;
    case Certainty::guess: return 0.5;
  }
  return 0.5;
}

// Several type-like kinds fold into class_; any kind not listed, an empty one included, becomes
// other.
SymbolKind kind_of(std::string_view kind) {
  if (kind == "file") return SymbolKind::file;
  if (kind == "function") return SymbolKind::function;
  if (kind == "class" || kind == "struct" || kind == "interface" || kind == "trait" || kind == "enum" ||
      kind == "union" || kind == "record") {
    return SymbolKind::class_;
  }
  return SymbolKind::other;
}

// Gathers links by the symbol at their other end: the most certain way it
// is linked, and every call site.
class LinkSet {
 public:
  void add(uint32_t other, Relation relation, Certainty certainty, uint32_t line) {
    auto [it, fresh] = at_.try_emplace(other, links_.size());
    if (fresh) {
      Link l;
      l.symbol = other;
      l.relation = relation;
      l.certainty = certainty;
      links_.push_back(std::move(l));
    }
    Link& l = links_[it->second];
    if (certainty < l.certainty) l.certainty = certainty;
    if (line != 0) l.lines.push_back(line);
  }
  // Sorting and deduplicating means a caller calling twice from one line lists that line once.
  // Confidence is set from the final certainty. links_ is moved out, so a LinkSet serves a single
  // take.
  std::vector<Link> take() {
    for (Link& l : links_) {
      std::sort(l.lines.begin(), l.lines.end());
      l.lines.erase(std::unique(l.lines.begin(), l.lines.end()), l.lines.end());
      l.confidence = weight_of(l.certainty);
    }
    return std::move(links_);
  }

 private:
  std::unordered_map<uint32_t, size_t> at_;
  std::vector<Link> links_;
};

}  // namespace

RefsIndex::RefsIndex(std::shared_ptr<const index_snapshot::Snapshot> snapshot, std::filesystem::path root)
    : snap_(std::move(snapshot)), commands_(std::move(root)) {}

std::optional<SymbolRef> RefsIndex::find(std::string_view id) const { return refs().find_id(id); }

std::vector<SymbolRef> RefsIndex::named(std::string_view name) const { return refs().named(name); }

// A name equal to the one just before it is dropped, so repeats collapse only where name_at
// returns them next to each other.
std::vector<std::string_view> RefsIndex::all_names() const {
  std::vector<std::string_view> out;
  for (uint32_t i = 0; i < refs().name_count(); ++i) {
    const std::string_view n = refs().name_at(i);
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

// Returns up to limit symbols that are not files, each once: first those whose name starts with
// prefix, read in pages of kNamesAtOnce, then those whose id does.
std::vector<SymbolRef> RefsIndex::starting_with(std::string_view prefix, size_t limit) const {
  std::vector<SymbolRef> out;
  std::unordered_set<SymbolRef> seen;
  const auto add = [&](SymbolRef s) {
    if (out.size() < limit && kind_of(refs().symbol(s).kind) != SymbolKind::file && seen.insert(s).second) {
      out.push_back(s);
    }
  };
  // Names (and dotted tails) first, then ids; a few names at a time.
  constexpr size_t kNamesAtOnce = 256;
  std::string_view from = prefix;
  std::string after;
  while (out.size() < limit) {
    const auto names = refs().names_from(from, kNamesAtOnce);
    bool more = false;
    for (const std::string_view n : names) {
      // A page is read only up to its first name that lacks the prefix.
      if (!n.starts_with(prefix)) break;
      for (SymbolRef s : refs().named(n)) add(s);
      more = true;
    }
    // Another page is read only when this one was full and its last name still has the prefix; a
    // short page, or a page with no match, ends the search.
    if (!more || names.size() < kNamesAtOnce || !names.back().starts_with(prefix)) break;
    // Past the last name read.
    after.assign(names.back());
    // Appending a NUL gives the smallest string ordered after the last name, so after "abc" the
    // next page starts from "abc\0" and does not read "abc" again.
    after.push_back('\0');
    from = after;
  }
  // Ids share the same limit and seen set, so a symbol matched both by name and by id appears
  // once, at its name's place.
  for (SymbolRef s : refs().ids_from(prefix, limit)) add(s);
  return out;
}

std::optional<SymbolRef> RefsIndex::innermost_at(std::string_view file, uint64_t line) const {
  const auto f = refs().find_file(file);
  // A line above UINT32_MAX gives nullopt, so the cast below never truncates.
  if (!f || line > UINT32_MAX) return std::nullopt;
  const auto s = refs().at_line(*f, static_cast<uint32_t>(line));
  if (s && *s == refs().file_symbol(*f)) return std::nullopt;  // no definition holds the line
  return s;
}

std::vector<SymbolRef> RefsIndex::definitions_of(std::string_view file) const {
  std::vector<SymbolRef> out;
  const auto f = refs().find_file(file);
  if (!f) return out;
  // The file's symbols take the range [begin, end); the file's own symbol is left out.
  const auto [begin, end] = refs().file_symbols(*f);
  const uint32_t top = refs().file_symbol(*f);
  for (uint32_t s = begin; s < end; ++s) {
    if (s != top) out.push_back(s);
  }
  return out;
}

SymbolInfo RefsIndex::info(SymbolRef s) const {
  const Refs::SymbolView v = refs().symbol(s);
  SymbolInfo i;
  i.id = v.id;
  i.kind = kind_of(v.kind);
  i.kind_name = v.kind;
  i.file = refs().file_path(v.file);
  i.start_line = v.start_line;
  i.end_line = v.end_line;
  return i;
}

SignatureAndDoc RefsIndex::signature_and_doc(SymbolRef s) const {
  const Refs::SymbolView v = refs().symbol(s);
  return {v.signature, v.doc};
}

// One LinkSet spans all the asked relations, so a symbol linked in more than one way appears once,
// under the relation it was first met with.
std::vector<Link> RefsIndex::links(SymbolRef s, bool incoming, std::initializer_list<Relation> relations) const {
  LinkSet set;
  const auto add_all = [&](const std::vector<Refs::EdgeView>& edges, Relation relation) {
    for (const auto& e : edges) set.add(e.other, relation, certainty_of(e.certainty), e.line);
  };
  for (const Relation relation : relations) {
    switch (relation) {
      case Relation::invokes: {
        if (!incoming) {
          add_all(refs().out(s, code_refs::Relation::Calls), relation);
          break;
        }
        add_all(refs().in(s, code_refs::Relation::Calls), relation);
        // The callers of each method this one overrides, up the bases, whose
        // calls may run this one instead.
        std::vector<uint32_t> up{s};
        // seen stops the walk on cycles and on bases reached twice, so each overridden method's
        // callers are added once.
        std::unordered_set<uint32_t> seen{s};
        while (!up.empty()) {
          const uint32_t m = up.back();
          up.pop_back();
          for (const auto& o : refs().out(m, code_refs::Relation::Overrides)) {
            if (!seen.insert(o.other).second) continue;
            up.push_back(o.other);
            for (const auto& e : refs().in(o.other, code_refs::Relation::Calls)) {
              if (!e.dispatched) continue;
              // Only dispatched calls count. A guessed call stays a guess and any other becomes
              // override, so these callers never count as resolved.
              const Certainty c = e.certainty == code_refs::Certainty::Guess ? Certainty::guess : Certainty::override;
              set.add(e.other, relation, c, e.line);
            }
          }
        }
        break;
      }
      case Relation::inherits:
        add_all(incoming ? refs().in(s, code_refs::Relation::Inherits) : refs().out(s, code_refs::Relation::Inherits),
                relation);
        break;
      case Relation::imports:
        for (const auto& e : incoming ? refs().in(s, code_refs::Relation::Imports)
                                      : refs().out(s, code_refs::Relation::Imports)) {
          set.add(e.other, relation, certainty_of(e.certainty), 0);
        }
        break;
    }
  }
  return set.take();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What makes a test the symbol's own among tests as near: its file is named
// after the symbol's module (test_textwrap.py for textwrap.py), its id
// names the symbol (DedentTestCase for dedent).
struct OwnTests {
  std::vector<std::string> modules;  // "textwrap"
  std::vector<std::string> names;    // "dedent"
  // Each module found in the test file's base name adds 2, and each name found in the id past the
  // file part adds 1. For "tests/test_textwrap.py::DedentTestCase::test_x" with module "textwrap"
  // and name "dedent", the score is 2 + 1 = 3. An id without "::" is all file, so its name search
  // starts at the end and finds nothing.
  int score(std::string_view test_id) const {
    const std::string id = lower(test_id);
    const std::string file = id.substr(0, id.find("::"));
    const std::string base = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    int s = 0;
    for (const auto& m : modules) {
      if (!m.empty() && base.find(m) != std::string::npos) s += 2;
    }
    for (const auto& n : names) {
      if (!n.empty() && id.find(n, file.size()) != std::string::npos) s += 1;
    }
    return s;
  }
};

}  // namespace

// Finds the tests that reach the seeds through calls. It walks incoming invokes links up to
// kTestDepth, skipping guesses, and a caller with a test id is collected at its depth instead of
// being walked further. Within each depth, tests are ordered by OwnTests score, then by id, and
// the list is cut at max.
std::vector<TestLink> RefsIndex::tests_of(const std::vector<SymbolRef>& seeds, size_t max) const {
  OwnTests own;
  for (const SymbolRef s : seeds) {
    const SymbolInfo i = info(s);
    // The module is the file's base name up to its first dot, so "lib/textwrap.py" gives
    // "textwrap". "__init__" and names of two characters or fewer say too little and are skipped.
    std::string_view module = i.file.substr(i.file.rfind('/') == std::string_view::npos ? 0 : i.file.rfind('/') + 1);
    module = module.substr(0, module.find('.'));
    if (module != "__init__" && module.size() > 2) own.modules.push_back(lower(module));
    // The name is the id past the file path and one more character, then past its last dot. An id
    // no longer than that gives an empty name, which is skipped like short and dunder names.
    std::string_view name = i.id.substr(std::min(i.id.size(), i.file.size() + 1));
    name = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    if (name.size() > 2 && !name.starts_with("__")) own.names.push_back(lower(name));
  }
  std::vector<TestLink> out;
  // Seeds start as seen, so a call back into a seed is not walked again.
  std::unordered_set<SymbolRef> seen(seeds.begin(), seeds.end());
  std::vector<SymbolRef> frontier = seeds;
  for (uint32_t depth = 1; depth <= kTestDepth && !frontier.empty() && out.size() < max; ++depth) {
    std::vector<SymbolRef> next;
    std::vector<TestLink> level;
    for (const SymbolRef from : frontier) {
      for (const Link& l : links(from, true, {Relation::invokes})) {
        // A guess never makes a test one to run.
        if (l.certainty == Certainty::guess || !seen.insert(l.symbol).second) continue;
        const std::string_view test = refs().symbol(l.symbol).test_id;
        // A caller with a test id is collected at this depth and not walked past; any other caller
        // joins the next depth.
        if (!test.empty()) {
          level.push_back({l.symbol, test, depth, {}});
        } else {
          next.push_back(l.symbol);
        }
      }
      // Once seen passes kMaxTestSearch, the rest of this frontier is skipped. The tests already
      // found at this depth are still ranked and kept before the walk stops below.
      if (seen.size() > kMaxTestSearch) break;
    }
    // As near: the symbol's own tests first, then by id.
    std::vector<std::pair<int, TestLink>> ranked;
    // The score is negated so that an ascending sort puts higher scores first: scores 3 and 0 sort
    // as -3 before 0.
    for (const TestLink& t : level) ranked.emplace_back(-own.score(t.id), t);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
    });
    for (size_t k = 0; k < ranked.size(); ++k) level[k] = ranked[k].second;
    for (TestLink& t : level) {
      if (out.size() >= max) break;
      // A run command is built only for kept tests, from the language of the test's file and the
      // test's id.
      t.run = commands_.of(refs().file_language(refs().symbol(t.symbol).file), t.id);
      out.push_back(std::move(t));
    }
    if (seen.size() > kMaxTestSearch) break;
    frontier = std::move(next);
  }
  return out;
}

bool RefsIndex::is_test(SymbolRef s) const { return !refs().symbol(s).test_id.empty(); }

std::vector<std::string> RefsIndex::flows_of(std::string_view file) const {
  {
    std::lock_guard lock(flows_mutex_);
    // The lock is not held while flows are read, so two threads may read the same file at once.
    // emplace keeps whichever entry went in first, and both threads return that one.
    if (auto it = flows_by_file_.find(std::string(file)); it != flows_by_file_.end()) return it->second;
  }
  std::vector<std::string> flows;
  if (snap_->kg && snap_->kg->contains(file)) {
    if (auto entry = snap_->kg->entry(file, 1000)) {
      for (const auto& step : entry->processes) flows.push_back(step.name);
    }
  }
  std::lock_guard lock(flows_mutex_);
  return flows_by_file_.emplace(std::string(file), std::move(flows)).first->second;
}

std::optional<std::string> RefsIndex::community_of(std::string_view file) const {
  if (!snap_->kg) return std::nullopt;
  // A missing kg layer, no community, or an empty label all give nullopt.
  if (auto c = snap_->kg->community(file); c && !c->label.empty()) return c->label;
  return std::nullopt;
}

bool RefsIndex::has_file(std::string_view file) const { return refs().find_file(file).has_value(); }

std::optional<std::string> RefsIndex::commit() const { return snap_->commit; }

}  // namespace query
