#include "index/code_layer.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "index/java_resolver.hpp"
#include "index/python_resolver.hpp"
#include "index/rust_resolver.hpp"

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

Settings read_settings(const std::filesystem::path& root) {
  return {python_resolver::read_project(root), js_resolver::read_project(root), {}, c_resolver::read_project(root)};
}

code_refs::Layer make(const std::filesystem::path& root, std::vector<FileInput> files) {
  Settings settings = read_settings(root);
  // The folders of a language's files, each once.
  const auto dirs_of = [&](auto wanted) {
    std::vector<std::string> dirs;
    for (const FileInput& f : files) {
      if (!wanted(f.facts.language)) continue;
      const size_t slash = f.facts.path.rfind('/');
      dirs.emplace_back(slash == std::string::npos ? std::string() : f.facts.path.substr(0, slash));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
  };
  js_resolver::add_packages(root, dirs_of(is_js), settings.js);
  go_resolver::add_modules(root, dirs_of([](code_facts::Language l) { return l == code_facts::Language::Go; }),
                           settings.go);
  return make(settings, std::move(files));
}

code_refs::Layer make(const Settings& settings, std::vector<FileInput> files) {
  std::sort(files.begin(), files.end(),
            [](const FileInput& a, const FileInput& b) { return a.facts.path < b.facts.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const FileInput& a, const FileInput& b) { return a.facts.path == b.facts.path; }),
              files.end());
  // Each file's symbols are made on its own, numbered from 0, then put
  // one file after another.
  code_refs::Layer layer;
  layer.facts.reserve(files.size());
  for (FileInput& f : files) layer.facts.push_back(std::move(f.facts));
  layer.files.resize(files.size());
  std::vector<ResolvedFile> resolved(files.size());
  std::vector<std::vector<code_refs::Symbol>> symbols(files.size());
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
    r.scope_symbol.assign(facts.scopes.size(), kNone);
    std::vector<code_refs::Symbol>& own = symbols[f];
    own.reserve(facts.scopes.size());
    std::unordered_map<std::string_view, uint32_t> by_qualified;
    for (size_t s = 0; s < facts.scopes.size(); ++s) {
      const code_facts::Scope& scope = facts.scopes[s];
      const std::string_view qualified = facts.str(scope.qualified);
      if (s > 0) {
        if (const auto it = by_qualified.find(qualified); it != by_qualified.end()) {
          r.scope_symbol[s] = it->second;
          continue;
        }
      }
      code_refs::Symbol sym;
      if (s == 0) {
        sym.id = facts.path;
      } else {
        sym.id.reserve(facts.path.size() + 1 + qualified.size());
        sym.id.append(facts.path).append(":").append(qualified);
      }
      sym.kind = kind_of(facts, scope);
      sym.file = static_cast<uint32_t>(f);
      sym.parent = scope.parent == code_facts::kNone ? kNone : r.scope_symbol[scope.parent];
      sym.start_line = scope.start_line;
      sym.end_line = scope.end_line;
      sym.signature = facts.str(scope.signature);
      sym.doc = facts.str(scope.doc);
      const auto id = static_cast<uint32_t>(own.size());
      own.push_back(std::move(sym));
      r.scope_symbol[s] = id;
      if (s > 0) by_qualified.emplace(qualified, id);
    }
  });
  std::vector<uint32_t> first(files.size() + 1, 0);
  for (size_t f = 0; f < files.size(); ++f) first[f + 1] = first[f] + static_cast<uint32_t>(symbols[f].size());
  layer.symbols.resize(first.back());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t f) {
    const uint32_t base = first[f];
    for (uint32_t& s : resolved[f].scope_symbol) s += base;
    for (size_t i = 0; i < symbols[f].size(); ++i) {
      code_refs::Symbol& sym = symbols[f][i];
      if (sym.parent != kNone) sym.parent += base;
      layer.symbols[base + i] = std::move(sym);
    }
    layer.files[f].symbol = resolved[f].scope_symbol.empty() ? kNone : resolved[f].scope_symbol[0];
    std::vector<code_refs::Symbol>().swap(symbols[f]);
  });

  std::vector<const ResolvedFile*> python;
  std::vector<const ResolvedFile*> js;
  std::vector<const ResolvedFile*> go;
  std::vector<const ResolvedFile*> c;
  std::vector<const ResolvedFile*> rust;
  std::vector<const ResolvedFile*> java;
  for (const ResolvedFile& r : resolved) {
    if (r.facts->language == code_facts::Language::Python) python.push_back(&r);
    if (is_js(r.facts->language)) js.push_back(&r);
    if (r.facts->language == code_facts::Language::Go) go.push_back(&r);
    if (r.facts->language == code_facts::Language::C || r.facts->language == code_facts::Language::Cpp) c.push_back(&r);
    if (r.facts->language == code_facts::Language::Rust) rust.push_back(&r);
    if (r.facts->language == code_facts::Language::Java || r.facts->language == code_facts::Language::CSharp ||
        r.facts->language == code_facts::Language::Ruby || r.facts->language == code_facts::Language::Php) {
      java.push_back(&r);
    }
  }
  python_resolver::resolve(settings.python, python, layer);
  js_resolver::resolve(settings.js, js, layer);
  go_resolver::resolve(settings.go, go, layer);
  c_resolver::resolve(settings.c, c, layer);
  rust_resolver::resolve(rust, layer);
  java_resolver::resolve(java, layer);
  return layer;
}

}  // namespace code_layer
