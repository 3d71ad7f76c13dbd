#include "index/code_layer.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "graph/pool_memory.hpp"
#include "index/java_resolver.hpp"
#include "index/python_resolver.hpp"
#include "index/rust_resolver.hpp"
#include "support/digest.hpp"
#include "support/env.hpp"

namespace code_layer {

using code_facts::ScopeKind;
using code_refs::kNone;

namespace {

std::string_view kind_of(const code_facts::Facts& f, const code_facts::Scope& s) {
  switch (s.kind) {
    case ScopeKind::Module: return "file";
    case ScopeKind::Class: return s.flavor.empty() ? "class" : f.str(s.flavor);
    case ScopeKind::Function: return "function";
  }
  return "function";
}

bool is_js(code_facts::Language l) {
  return l == code_facts::Language::JavaScript || l == code_facts::Language::TypeScript;
}

void sort_by_path(std::vector<FileInput>& files) {
  std::sort(files.begin(), files.end(),
            [](const FileInput& a, const FileInput& b) { return a.facts.path < b.facts.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const FileInput& a, const FileInput& b) { return a.facts.path == b.facts.path; }),
              files.end());
}

// The symbol of each of a file's scopes (r.scope_symbol), numbered from 0
// in scope order: a qualified name defined twice has its first scope's
// symbol. Returns how many symbols the file has.
uint32_t number_scopes(const code_facts::Facts& facts, ResolvedFile& r) {
  r.scope_symbol.assign(facts.scopes.size(), kNone);
  uint32_t count = 0;
  std::unordered_map<std::string_view, uint32_t> by_qualified;
  for (size_t s = 0; s < facts.scopes.size(); ++s) {
    const std::string_view qualified = facts.str(facts.scopes[s].qualified);
    if (s > 0) {
      const auto [it, added] = by_qualified.emplace(qualified, count);
      if (!added) {
        r.scope_symbol[s] = it->second;
        continue;
      }
    }
    r.scope_symbol[s] = count++;
  }
  return count;
}

// Makes a file's symbols in out, as number_scopes numbered them (base is
// added to their parents).
void fill_symbols(const code_facts::Facts& facts, uint32_t file, const std::vector<uint32_t>& scope_symbol,
                  uint32_t base, code_refs::Symbol* out) {
  uint32_t made = 0;
  for (size_t s = 0; s < facts.scopes.size(); ++s) {
    const code_facts::Scope& scope = facts.scopes[s];
    const bool method = scope.kind == ScopeKind::Function && scope.parent < facts.scopes.size() &&
                        facts.scopes[scope.parent].kind == ScopeKind::Class;
    code_refs::Symbol& sym = out[scope_symbol[s]];
    if (scope_symbol[s] < made) {
      sym.method = sym.method || method;
      continue;
    }
    ++made;
    sym.top = s == 0;
    if (s > 0) sym.qualified = facts.str(scope.qualified);
    sym.kind = kind_of(facts, scope);
    sym.file = file;
    sym.parent = scope.parent == code_facts::kNone ? kNone : base + scope_symbol[scope.parent];
    sym.start_line = scope.start_line;
    sym.end_line = scope.end_line;
    sym.signature = facts.str(scope.signature);
    sym.doc = facts.str(scope.doc);
    sym.method = method;
  }
}

// A file's symbols, numbered from 0, and the symbol of each of its scopes
// (r.scope_symbol).
std::vector<code_refs::Symbol> symbols_of(const code_facts::Facts& facts, uint32_t file, ResolvedFile& r) {
  std::vector<code_refs::Symbol> own(number_scopes(facts, r));
  fill_symbols(facts, file, r.scope_symbol, 0, own.data());
  return own;
}

// The layer's files and their symbols, each file's numbered on its own
// then put one file after another, each made in its place; the files'
// facts are moved into it.
std::vector<ResolvedFile> make_symbols(std::vector<FileInput>& files, code_refs::Layer& layer) {
  layer.facts.reserve(files.size());
  for (FileInput& f : files) layer.facts.push_back(std::move(f.facts));
  layer.files.resize(files.size());
  std::vector<ResolvedFile> resolved(files.size());
  std::vector<uint32_t> first(files.size() + 1, 0);
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t f) {
    const code_facts::Facts& facts = layer.facts[f];
    code_refs::FileEntry& entry = layer.files[f];
    entry.path = facts.path;
    entry.language = facts.language;
    entry.stored_facts = files[f].stored;
    if (entry.stored_facts.empty()) entry.facts = &facts;
    ResolvedFile& r = resolved[f];
    r.file = static_cast<uint32_t>(f);
    r.facts = &facts;
    first[f + 1] = number_scopes(facts, r);
  });
  for (size_t f = 0; f < files.size(); ++f) first[f + 1] += first[f];
  layer.symbols.resize(first.back());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t f) {
    const uint32_t base = first[f];
    ResolvedFile& r = resolved[f];
    fill_symbols(layer.facts[f], static_cast<uint32_t>(f), r.scope_symbol, base, layer.symbols.data() + base);
    for (uint32_t& s : r.scope_symbol) s += base;
    layer.files[f].symbol = r.scope_symbol.empty() ? kNone : r.scope_symbol[0];
  });
  return resolved;
}

// The names of a file's methods (functions right in a class), each with the
// qualified names of the methods so named, sorted.
std::vector<std::pair<std::string_view, std::string_view>> methods_of(const code_facts::Facts& f) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (size_t s = 1; s < f.scopes.size(); ++s) {
    const code_facts::Scope& sc = f.scopes[s];
    if (sc.kind == ScopeKind::Function && sc.parent < f.scopes.size() && f.scopes[sc.parent].kind == ScopeKind::Class) {
      out.emplace_back(f.str(sc.name), f.str(sc.qualified));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void add_findings(std::vector<FileFindings>& found, code_refs::Layer& layer) {
  // Where each file's edges go; they are copied there on the pool.
  std::vector<size_t> at(found.size() + 1, layer.edges.size());
  for (size_t i = 0; i < found.size(); ++i) at[i + 1] = at[i] + found[i].edges.size();
  layer.edges.resize(at.back());
  tbb::parallel_for(size_t{0}, found.size(), [&](size_t i) {
    FileFindings& o = found[i];
    std::copy(o.edges.begin(), o.edges.end(), layer.edges.begin() + static_cast<std::ptrdiff_t>(at[i]));
    std::vector<code_refs::Edge>().swap(o.edges);
    // A symbol is one file's: no two files set the same one.
    for (auto& [sym, id] : o.tests) layer.symbols[sym].test_id = std::move(id);
  });
}

bool Again::noted(uint32_t file, const std::vector<code_refs::FileReads::Key>& ks,
                  const std::unordered_set<uint32_t>& ns) const {
  const code_refs::FileReads reads = stored->file_reads(file);
  if (std::any_of(ks.begin(), ks.end(), [&](code_refs::FileReads::Key k) { return reads.has(k); })) return true;
  if (ns.empty()) return false;
  const std::vector<uint32_t> looked_up = stored->file_guessed(file);
  return std::any_of(looked_up.begin(), looked_up.end(), [&](uint32_t k) { return ns.contains(k); });
}

std::string expr_text(const code_facts::Facts& facts, uint32_t expr) {
  std::string out;
  const std::function<void(uint32_t, int)> add = [&](uint32_t e, int depth) {
    if (e == code_facts::kNone || e >= facts.exprs.size() || depth > 8) {
      out += '_';
      return;
    }
    const code_facts::Expr& x = facts.exprs[e];
    out += std::to_string(static_cast<int>(x.kind));
    out += '(';
    out += facts.str(x.name);
    if (x.base != code_facts::kNone) {
      out += ' ';
      add(x.base, depth + 1);
    }
    for (uint32_t k = 0; k < x.args.count; ++k) {
      out += ' ';
      add(facts.list_item(x.args, k), depth + 1);
    }
    out += ')';
  };
  add(expr, 0);
  return out;
}

void clear_tests(const ResolvedFile& file, code_refs::Layer& layer) {
  for (const uint32_t s : file.scope_symbol) layer.symbols[s].test_id.clear();
}

Settings read_settings(const std::filesystem::path& root) {
  return {python_resolver::read_project(root), js_resolver::read_project(root), {}, c_resolver::read_project(root)};
}

Settings settings_of(const std::filesystem::path& root,
                     const std::vector<std::pair<std::string_view, code_facts::Language>>& files) {
  Settings settings = read_settings(root);
  // The folders of a language's files, each once.
  const auto dirs_of = [&](auto wanted) {
    std::vector<std::string> dirs;
    for (const auto& [path, language] : files) {
      if (!wanted(language)) continue;
      const size_t slash = path.rfind('/');
      dirs.emplace_back(slash == std::string::npos ? std::string_view() : path.substr(0, slash));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
  };
  js_resolver::add_packages(root, dirs_of(is_js), settings.js);
  go_resolver::add_modules(root, dirs_of([](code_facts::Language l) { return l == code_facts::Language::Go; }),
                           settings.go);
  return settings;
}

code_refs::Layer make(const std::filesystem::path& root, std::vector<FileInput> files) {
  std::vector<std::pair<std::string_view, code_facts::Language>> named;
  named.reserve(files.size());
  for (const FileInput& f : files) named.emplace_back(f.facts.path, f.facts.language);
  const Settings settings = settings_of(root, named);
  return make(settings, std::move(files));
}

namespace {

// The resolvers, each with the languages it reads.
enum Resolver : uint8_t { kPython, kJs, kGo, kC, kRust, kJava, kNoResolver, kResolvers = kNoResolver };

Resolver resolver_of(code_facts::Language l) {
  switch (l) {
    case code_facts::Language::Python: return kPython;
    case code_facts::Language::JavaScript:
    case code_facts::Language::TypeScript: return kJs;
    case code_facts::Language::Go: return kGo;
    case code_facts::Language::C:
    case code_facts::Language::Cpp: return kC;
    case code_facts::Language::Rust: return kRust;
    case code_facts::Language::Java:
    case code_facts::Language::CSharp:
    case code_facts::Language::Ruby:
    case code_facts::Language::Php: return kJava;
  }
  return kNoResolver;
}

// Runs the resolvers marked in `run` over their files; the Python and the
// JavaScript resolvers, with `python_again` (by file), over the files marked
// there only; the Python resolver marks those it resolved with them. A
// resolver that notes its reads is told of a change through `noting`.
void resolve(const Settings& settings, const std::vector<ResolvedFile>& resolved, code_refs::Layer& layer,
             const std::array<bool, kResolvers>& run, std::vector<bool>* python_again,
             const std::function<void(uint32_t)>& load_facts = {}, const std::array<Again*, kResolvers>& noting = {}) {
  std::array<std::vector<const ResolvedFile*>, kResolvers> by_resolver;
  std::vector<bool> again;
  for (const ResolvedFile& r : resolved) {
    const Resolver k = resolver_of(layer.files[r.file].language);
    if (k == kNoResolver) continue;
    by_resolver[k].push_back(&r);
    if (k == kPython && python_again != nullptr) again.push_back((*python_again)[r.file]);
  }
  if (run[kPython]) {
    python_resolver::resolve(settings.python, by_resolver[kPython], layer, python_again ? &again : nullptr,
                             load_facts);
    if (python_again != nullptr) {
      for (size_t i = 0; i < again.size(); ++i) (*python_again)[by_resolver[kPython][i]->file] = again[i];
    }
  }
  if (run[kJs]) {
    // After a change, the files marked in python_again only (by file; all
    // of them read).
    std::vector<bool> js_again;
    if (python_again != nullptr) {
      for (const ResolvedFile* r : by_resolver[kJs]) js_again.push_back((*python_again)[r->file]);
    }
    js_resolver::resolve(settings.js, by_resolver[kJs], layer, python_again != nullptr ? &js_again : nullptr);
  }
  if (run[kGo]) go_resolver::resolve(settings.go, by_resolver[kGo], layer, noting[kGo]);
  if (run[kC]) c_resolver::resolve(settings.c, by_resolver[kC], layer, noting[kC]);
  if (run[kRust]) rust_resolver::resolve(by_resolver[kRust], layer, noting[kRust]);
  if (run[kJava]) java_resolver::resolve(by_resolver[kJava], layer, noting[kJava]);
}

// The settings the resolvers read, as a digest.
uint64_t settings_digest(const Settings& s) {
  uint64_t h = digest::fnv1a64("settings");
  const auto add = [&](std::string_view text) {
    h = digest::fnv1a64(std::string_view("\0", 1), digest::fnv1a64(text, h));
  };
  const auto add_all = [&](const std::vector<std::string>& list) {
    add(std::to_string(list.size()));
    for (const std::string& x : list) add(x);
  };
  add_all(s.python.package_roots);
  add_all(s.python.tests.file_globs);
  add_all(s.python.tests.class_globs);
  add_all(s.python.tests.function_globs);
  add(s.js.base_url ? "1" + *s.js.base_url : "0");
  add(std::to_string(s.js.paths.size()));
  for (const auto& [pattern, substitutions] : s.js.paths) {
    add(pattern);
    add_all(substitutions);
  }
  add(std::to_string(s.js.packages.size()));
  for (const js_resolver::Package& p : s.js.packages) {
    add(p.name);
    add(p.dir);
    add(p.main);
    add(std::to_string(p.exports.size()));
    for (const auto& [sub, file] : p.exports) {
      add(sub);
      add(file);
    }
  }
  add(std::to_string(s.go.modules.size()));
  for (const go_resolver::Module& m : s.go.modules) {
    add(m.dir);
    add(m.path);
  }
  add_all(s.c.include_dirs);
  return h;
}

// Whether a resolver notes what each file's resolution read, for an update
// to resolve again only the files a change reaches (code_layer::Again).
bool notes_reads(Resolver k) { return k == kGo || k == kC || k == kJava || k == kRust; }

// A file's names in the tables of its resolver (one that notes its reads).
Definitions definitions_of(Resolver k, const code_facts::Facts& facts) {
  switch (k) {
    case kGo: return go_resolver::definitions(facts);
    case kC: return c_resolver::definitions(facts);
    case kJava: return java_resolver::definitions(facts);
    case kRust: return rust_resolver::definitions(facts);
    default: return {};
  }
}

// Whether a resolver that notes its reads makes the edges of a relation
// for every file, whichever it resolves: a kept file's stored ones are
// left out.
bool made_whole(Resolver k, code_refs::Relation relation) {
  switch (k) {
    case kGo: return go_resolver::made_whole(relation);
    case kRust: return rust_resolver::made_whole(relation);
    default: return false;
  }
}

// What a resolver that notes its reads is told after a change (`changed`:
// by file): nullptr when none of its files changed, and when a stored
// file of it has no notes (a layer made before it noted them), for it to
// resolve all its files. nullopt when stored facts cannot be read.
std::optional<std::unique_ptr<Again>> again_for(
    Resolver k, const code_refs::Refs& stored,
    const std::vector<std::pair<std::string_view, code_facts::Language>>& named, const std::vector<bool>& changed,
    const std::function<const code_facts::Facts&(uint32_t)>& facts_now) {
  const auto n = static_cast<uint32_t>(named.size());
  bool any = false;
  for (uint32_t f = 0; f < n; ++f) {
    if (resolver_of(named[f].second) != k) continue;
    if (stored.file_reads(f) == code_refs::FileReads{}) return std::unique_ptr<Again>();
    any = any || changed[f];
  }
  if (!any) return std::unique_ptr<Again>();
  auto again = std::make_unique<Again>();
  again->stored = &stored;
  again->changed = changed;
  again->files.assign(n, 0);
  for (uint32_t f = 0; f < n; ++f) {
    if (!changed[f] || resolver_of(named[f].second) != k) continue;
    again->keys.push_back(code_refs::FileReads::key_of(named[f].first));
    const auto before = code_facts::decode(stored.file_facts(f));
    if (!before) return std::nullopt;
    const Definitions old_names = definitions_of(k, *before);
    const Definitions new_names = definitions_of(k, facts_now(f));
    Definitions differ;
    std::set_symmetric_difference(old_names.begin(), old_names.end(), new_names.begin(), new_names.end(),
                                  std::back_inserter(differ));
    for (const auto& [name, detail] : differ) again->names.insert(code_refs::name_key(name));
  }
  return again;
}

// Whether a file's stored reads hold one of `keys` (files that changed).
bool reads_one_of(const code_refs::FileReads& reads, const std::vector<code_refs::FileReads::Key>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](code_refs::FileReads::Key key) { return reads.has(key); });
}

// Which JavaScript and TypeScript files are resolved again after a change
// (by file; `changed`: those whose facts changed, their facts now in
// `facts_now`): a changed one; one whose resolution read a changed one; one
// that looked up a member name that a file whose members may differ now
// adds (a changed file, before or after, or one that read a changed file,
// whose members are found again through what it read). nullopt when
// stored facts cannot be read.
std::optional<std::vector<uint8_t>> js_again(const code_refs::Refs& stored,
                                             const std::vector<std::pair<std::string_view, code_facts::Language>>& named,
                                             const std::vector<bool>& changed,
                                             const std::function<const code_facts::Facts&(uint32_t)>& facts_now) {
  const auto n = static_cast<uint32_t>(named.size());
  std::vector<uint8_t> again(n, 0);
  std::vector<code_refs::FileReads::Key> changed_keys;
  for (uint32_t f = 0; f < n; ++f) {
    if (changed[f] && resolver_of(named[f].second) == kJs) changed_keys.push_back(code_refs::FileReads::key_of(named[f].first));
  }
  if (changed_keys.empty()) return again;
  std::vector<uint8_t> stale(n, 0);  // its members may differ now
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    if (resolver_of(named[f].second) != kJs) return;
    stale[f] = changed[f] || reads_one_of(stored.file_reads(f), changed_keys);
  });
  std::unordered_set<uint32_t> names;
  for (uint32_t f = 0; f < n; ++f) {
    if (!stale[f]) continue;
    const auto before = code_facts::decode(stored.file_facts(f));
    if (!before) return std::nullopt;
    for (const uint32_t key : js_resolver::member_names(*before)) names.insert(key);
    if (!changed[f]) continue;
    for (const uint32_t key : js_resolver::member_names(facts_now(f))) names.insert(key);
  }
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    if (resolver_of(named[f].second) != kJs) return;
    if (stale[f]) {
      again[f] = 1;
      return;
    }
    const std::vector<uint32_t> looked_up = stored.file_guessed(f);
    again[f] = std::any_of(looked_up.begin(), looked_up.end(), [&](uint32_t key) { return names.contains(key); });
  });
  return again;
}

}  // namespace

code_refs::Layer make(const Settings& settings, std::vector<FileInput> files) {
  sort_by_path(files);
  code_refs::Layer layer;
  layer.settings = settings_digest(settings);
  const std::vector<ResolvedFile> resolved = make_symbols(files, layer);
  std::array<bool, kResolvers> all;
  all.fill(true);
  resolve(settings, resolved, layer, all, nullptr);
  return layer;
}

std::optional<code_refs::Layer> update(const std::filesystem::path& root, std::vector<FileInput>& read_now,
                                       const std::unordered_set<std::string>& gone, const code_refs::Refs& stored) {
  const auto started = std::chrono::steady_clock::now();
  // The files are those stored, the same ones: each read now replaces
  // what was stored of it, and none is gone but those read again.
  sort_by_path(read_now);
  const uint32_t n = stored.file_count();
  std::vector<uint32_t> now_of(n, kNone);  // by file: its index in read_now
  for (uint32_t i = 0; i < read_now.size(); ++i) {
    const auto f = stored.find_file(read_now[i].facts.path);
    if (!f || stored.file_language(*f) != read_now[i].facts.language) return std::nullopt;
    now_of[*f] = i;
  }
  for (const std::string& path : gone) {
    const auto f = stored.find_file(path);
    if (!f || now_of[*f] == kNone) return std::nullopt;
  }
  std::vector<std::pair<std::string_view, code_facts::Language>> named(n);
  for (uint32_t f = 0; f < n; ++f) {
    named[f] = {stored.file_path(f), stored.file_language(f)};
    if (f > 0 && !(named[f - 1].first < named[f].first)) return std::nullopt;
  }
  // Under the same settings, a Python file's resolution depends on the
  // others' facts only through what it noted it read, and so does a
  // JavaScript or TypeScript file's, and a file's of a resolver that
  // notes_reads(); the other resolvers note nothing, and run again over all
  // their files when one changed.
  const Settings settings = settings_of(root, named);
  if (stored.settings() != settings_digest(settings)) return std::nullopt;
  std::vector<bool> changed(n, false);
  std::array<bool, kResolvers> run{};
  for (uint32_t f = 0; f < n; ++f) {
    changed[f] = now_of[f] != kNone && read_now[now_of[f]].stored != stored.file_facts(f);
    const Resolver k = resolver_of(named[f].second);
    if (changed[f] && k != kNoResolver) run[k] = true;
  }
  // The method names whose definitions changed: the Python files that
  // looked one up among every file's methods may find others now.
  std::unordered_set<uint32_t> changed_names;
  std::vector<code_refs::FileReads::Key> changed_keys;
  for (uint32_t f = 0; f < n; ++f) {
    if (!changed[f] || named[f].second != code_facts::Language::Python) continue;
    changed_keys.push_back(code_refs::FileReads::key_of(named[f].first));
    const auto before = code_facts::decode(stored.file_facts(f));
    if (!before) return std::nullopt;
    const auto old_methods = methods_of(*before);
    const auto new_methods = methods_of(read_now[now_of[f]].facts);
    std::vector<std::pair<std::string_view, std::string_view>> differ;
    std::set_symmetric_difference(old_methods.begin(), old_methods.end(), new_methods.begin(), new_methods.end(),
                                  std::back_inserter(differ));
    for (const auto& [name, qualified] : differ) changed_names.insert(code_refs::name_key(name));
  }
  const auto facts_now = [&](uint32_t f) -> const code_facts::Facts& { return read_now[now_of[f]].facts; };
  const auto js_flags = js_again(stored, named, changed, facts_now);
  if (!js_flags) return std::nullopt;
  // The resolvers that note their reads decide which of their files to
  // resolve again; a changed file is one of them.
  std::array<std::unique_ptr<Again>, kResolvers> agains;
  std::array<Again*, kResolvers> noting{};
  for (uint8_t k = 0; k < kResolvers; ++k) {
    if (!notes_reads(Resolver(k)) || !run[k]) continue;
    auto again = again_for(Resolver(k), stored, named, changed, facts_now);
    if (!again) return std::nullopt;
    agains[k] = std::move(*again);
    noting[k] = agains[k].get();
  }
  // Which files are resolved again: a Python file changed, or one whose
  // resolution read a changed file or looked up a changed method name; the
  // JavaScript and TypeScript files js_again() names; every file of another
  // resolver that runs again.
  std::vector<uint8_t> again_flags(n, 0);
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    const Resolver k = resolver_of(named[f].second);
    if (k == kNoResolver) return;
    if (k == kJs) {
      again_flags[f] = (*js_flags)[f];
      return;
    }
    if (noting[k] != nullptr) {
      again_flags[f] = changed[f] ? 1 : 0;
      return;
    }
    if (k != kPython || changed[f]) {
      again_flags[f] = run[k] ? 1 : 0;
      return;
    }
    bool hit = reads_one_of(stored.file_reads(f), changed_keys);
    if (!hit && !changed_names.empty()) {
      const std::vector<uint32_t> guessed = stored.file_guessed(f);
      hit = std::any_of(guessed.begin(), guessed.end(), [&](uint32_t key) { return changed_names.contains(key); });
    }
    again_flags[f] = hit ? 1 : 0;
  });
  std::vector<bool> again(again_flags.begin(), again_flags.end());
  run[kPython] = std::find(again.begin(), again.end(), true) != again.end();

  // The files and their symbols: a changed file's made from its facts,
  // every other file's as stored.
  code_refs::Layer layer;
  layer.settings = stored.settings();
  layer.facts.reserve(read_now.size());
  for (FileInput& in : read_now) layer.facts.push_back(std::move(in.facts));
  layer.files.resize(n);
  std::vector<ResolvedFile> resolved(n);
  std::vector<std::vector<code_refs::Symbol>> made(n);
  std::vector<uint32_t> old_first(n);
  std::vector<uint32_t> first(n + 1, 0);
  for (uint32_t f = 0; f < n; ++f) {
    const auto [begin, end] = stored.file_symbols(f);
    old_first[f] = begin;
    resolved[f].file = f;
    if (changed[f]) {
      resolved[f].facts = &layer.facts[now_of[f]];
      made[f] = symbols_of(layer.facts[now_of[f]], f, resolved[f]);
    }
    first[f + 1] = first[f] + (changed[f] ? static_cast<uint32_t>(made[f].size()) : end - begin);
  }
  graph::reserve_in_huge_pages(layer.symbols, first[n]);
  layer.symbols.resize(first[n]);
  std::atomic<bool> lost_ids = false;  // a stored id not of its file's form
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    code_refs::FileEntry& entry = layer.files[f];
    entry.path = named[f].first;
    entry.language = named[f].second;
    entry.stored_facts = now_of[f] != kNone ? read_now[now_of[f]].stored : stored.file_facts(f);
    if (entry.stored_facts.empty()) entry.facts = &layer.facts[now_of[f]];
    entry.symbol = first[f + 1] > first[f] ? first[f] : kNone;
    if (changed[f]) {
      for (uint32_t& s : resolved[f].scope_symbol) s += first[f];
      for (size_t i = 0; i < made[f].size(); ++i) {
        code_refs::Symbol& sym = made[f][i];
        if (sym.parent != kNone) sym.parent += first[f];
        layer.symbols[first[f] + i] = std::move(sym);
      }
      return;
    }
    const std::vector<code_refs::Refs::SymbolView> views = stored.symbols_of(f);
    for (uint32_t i = 0; first[f] + i < first[f + 1]; ++i) {
      const code_refs::Refs::SymbolView& v = views[i];
      code_refs::Symbol& sym = layer.symbols[first[f] + i];
      // The stored id is the file's path, and ":" and the qualified name
      // but for the file's top level.
      const std::string_view path = named[f].first;
      sym.top = v.id == path;
      if (!sym.top) {
        if (!v.id.starts_with(path) || v.id.size() <= path.size() || v.id[path.size()] != ':') {
          lost_ids = true;
          continue;
        }
        sym.qualified = v.id.substr(path.size() + 1);
      }
      sym.kind = v.kind;
      sym.file = f;
      sym.parent = v.parent == kNone ? kNone : first[f] + (v.parent - old_first[f]);
      sym.start_line = v.start_line;
      sym.end_line = v.end_line;
      sym.signature = v.signature;
      sym.doc = v.doc;
      sym.method = v.method;
      if (!again[f]) sym.test_id = v.test_id;
    }
  });
  if (lost_ids) return std::nullopt;
  // The facts of a file kept, read from the stored layer when a
  // resolution first needs them.
  std::vector<std::optional<code_facts::Facts>> kept_facts(n);
  std::vector<uint8_t> unreadable(n, 0);
  const auto load_facts = [&](uint32_t f) {
    if (auto facts = code_facts::decode(stored.file_facts(f))) kept_facts[f] = std::move(*facts);
    if (!kept_facts[f]) {
      // Stored facts that cannot be read stand for a file of no scopes.
      unreadable[f] = 1;
      kept_facts[f].emplace();
      kept_facts[f]->path = named[f].first;
      kept_facts[f]->scopes.emplace_back();
    }
    resolved[f].facts = &*kept_facts[f];
    (void)symbols_of(*kept_facts[f], f, resolved[f]);
    for (uint32_t& s : resolved[f].scope_symbol) s += first[f];
  };
  // The other resolvers that run again read all their files.
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    const Resolver k = resolver_of(named[f].second);
    if (k != kPython && k != kNoResolver && run[k] && resolved[f].facts == nullptr) load_facts(f);
  });
  resolve(settings, resolved, layer, run, &again, load_facts, noting);
  if (std::find(unreadable.begin(), unreadable.end(), 1) != unreadable.end()) return std::nullopt;
  for (uint32_t f = 0; f < n; ++f) {
    const Resolver k = resolver_of(named[f].second);
    if (k != kNoResolver && noting[k] != nullptr) again[f] = noting[k]->files[f] != 0;
  }
  if (env::get("QUORVEL_PROFILE")) {
    std::fprintf(stderr, "  [profile] reference layer: %zu of %u files resolved again (%.3fs)\n",
                 static_cast<size_t>(std::count(again.begin(), again.end(), true)), n,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  // The symbols of the changed files, by id: what the edges kept reach there.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, uint32_t, IdHash, std::equal_to<>> moved;
  for (uint32_t f = 0; f < n; ++f) {
    if (!changed[f]) continue;
    for (uint32_t s = first[f]; s < first[f + 1]; ++s) moved.emplace(code_refs::symbol_id(layer, s), s);
  }
  // Each stored symbol's number now (kNone: gone), worked out once for
  // the edges kept that reach it.
  // And whether it keeps its place in its file (an edge that reaches it is
  // stored the same then).
  std::vector<uint32_t> renumbered(stored.symbol_count(), kNone);
  std::vector<uint8_t> same_place(stored.symbol_count(), 1);
  for (uint32_t f = 0; f < n; ++f) {
    if (!changed[f]) continue;
    const auto [begin, end] = stored.file_symbols(f);
    for (uint32_t old = begin; old < end; ++old) {
      const auto it = moved.find(stored.symbol(old).id);
      if (it != moved.end()) renumbered[old] = it->second;
      same_place[old] = it != moved.end() && it->second - first[f] == old - begin ? 1 : 0;
    }
  }
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    if (changed[f]) return;
    const auto [begin, end] = stored.file_symbols(f);
    for (uint32_t old = begin; old < end; ++old) renumbered[old] = first[f] + (old - begin);
  });
  const auto now = [&](uint32_t old) -> uint32_t { return old < renumbered.size() ? renumbered[old] : kNone; };
  // Every other file keeps what its resolver found before: its stored
  // edges, one run of them (they are stored by their calling symbol),
  // copied after the edges found now, file after file.
  std::vector<std::vector<code_refs::Edge>> kept(n);  // by file: its stored edges
  std::vector<uint32_t> kept_count(n, 0);
  std::vector<uint8_t> some_whole(n, 0);  // its resolver makes some of its edges whole: those are left out
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    if (again[f]) return;
    code_refs::FileEntry& entry = layer.files[f];
    entry.reads = stored.file_reads(f);
    entry.guessed = stored.file_guessed(f);
    kept[f] = stored.edges_of(f);
    kept_count[f] = static_cast<uint32_t>(kept[f].size());
    const Resolver k = resolver_of(named[f].second);
    if (k == kNoResolver || noting[k] == nullptr) return;
    some_whole[f] = 1;
    for (const code_refs::Edge& e : kept[f]) {
      if (made_whole(k, e.relation)) --kept_count[f];
    }
  });
  std::vector<size_t> kept_at(n + 1, layer.edges.size());
  for (uint32_t f = 0; f < n; ++f) kept_at[f + 1] = kept_at[f] + kept_count[f];
  graph::reserve_in_huge_pages(layer.edges, kept_at[n]);
  layer.edges.resize(kept_at[n]);
  std::atomic<bool> lost = false;
  // A file keeps its stored section when nothing of it changed: not its
  // facts, its resolution, nor the place of what its edges reach.
  layer.same_section.assign(n, 0);
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t f) {
    const uint32_t begin = old_first[f];
    size_t at = kept_at[f];
    const Resolver k = resolver_of(named[f].second);
    bool same = !changed[f] && !again[f] && some_whole[f] == 0;
    for (code_refs::Edge e : kept[f]) {
      if (some_whole[f] != 0 && made_whole(k, e.relation)) continue;
      same = same && same_place[e.to] != 0;
      e.from = first[f] + (e.from - begin);
      e.to = now(e.to);
      if (e.to == kNone) {
        lost = true;
        return;
      }
      layer.edges[at++] = e;
    }
    std::vector<code_refs::Edge>().swap(kept[f]);
    layer.same_section[f] = same ? 1 : 0;
  });
  if (lost) return std::nullopt;
  // The symbols of the files not changed have their stored ids.
  layer.base = &stored;
  layer.same_ids.resize(n);
  for (uint32_t f = 0; f < n; ++f) layer.same_ids[f] = changed[f] ? 0 : 1;
  return layer;
}

}  // namespace code_layer
