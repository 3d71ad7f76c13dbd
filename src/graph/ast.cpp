/*
 * Routes each Python analysis to the strict Python parser or to tree-sitter, and holds the path
 * helpers used to resolve relative imports. analyze_source and analyze_definition try
 * parse_python_module first unless tree_sitter_only is set; on a parse error they run the
 * tree-sitter back-end and return the parser's error next to its result. The four public
 * operations wrap them and pass any such error to FallbackNotes::note. path_below matches a path
 * against the root component by component, and resolve_relative_import turns the part below the
 * root into a dotted module name.
 */
#include "graph/ast.hpp"

#include <cstdio>

#include "graph/python_facts.hpp"
#include "python/python_syntax.hpp"

namespace ast {

using support::Result;

void FallbackNotes::note(std::string_view operation, std::string_view path, const support::Error& error) {
  // fetch_add returns the count before this call, so exactly one thread sees each value. Relaxed
  // order suffices because only the number matters. Calls that see 0 to 4 print their note, the
  // call that sees 5 prints the suppression line, and later calls print nothing but are still
  // counted.
  const uint64_t before = count_.fetch_add(1, std::memory_order_relaxed);
  std::string line;
  if (before < 5) {
    line = "[python-parser] " + std::string(operation) + " via ruff failed on " + std::string(path) + ": " +
           error.chain() + "; falling back to tree-sitter\n";
  } else if (before == 5) {
    line = "[python-parser] further fallback warnings suppressed (use --quiet to silence)\n";
  } else {
    return;
  }
  // One call per line: stdio locks the stream, so lines of threads never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The Python parser reads a text first; only when it rejects the text does
// tree-sitter read it, and the parser's error goes back to the caller.

FileAnalysis analyze_source(bool tree_sitter_only, std::string_view path, std::string_view root,
                            std::string_view text, Wanted wanted) {
  if (!tree_sitter_only) {
    auto tree = parse_python_module(text);
    if (tree) {
      FileAnalysis out;
      if (wanted.definitions) {
        // With facts wanted, py_definitions also fills out.facts with one entry per definition,
        // read from this same tree.
        out.definitions =
            wanted.facts ? py_definitions(*tree, text, path, root, out.facts) : py_definitions(*tree, text);
      }
      if (wanted.imports) out.imports = py_imports(*tree, path, root);
      // Code facts are only computed alongside definitions; the empty path is left for the caller
      // to set.
      if (wanted.code_facts && wanted.definitions) out.code_facts = python_facts::of_tree(*tree, text, "");
      return out;
    }
    // The definitions' own texts may still suit the Python parser: their
    // facts are left to analyze_definition.
    Wanted ts_wanted = wanted;
    ts_wanted.facts = false;
    FileAnalysis out = ts_analyze_source(path, root, text, ts_wanted);
    // The facts vector is padded with nullopt entries, one per definition, so its length still
    // matches definitions and each definition's facts must come from analyze_definition.
    if (wanted.facts && out.definitions.ok()) out.facts.resize(out.definitions->size());
    if (wanted.code_facts && out.definitions.ok()) out.code_facts = python_facts::of_definitions(*out.definitions, text, "");
    // The parser's error is kept rather than noted, so the caller decides when and whether to
    // report the fallback.
    out.parser_error = std::move(tree).error();
    return out;
  }
  // With tree_sitter_only, wanted passes through unchanged, so facts are left to tree-sitter as
  // well.
  FileAnalysis out = ts_analyze_source(path, root, text, wanted);
  if (wanted.code_facts && out.definitions.ok()) out.code_facts = python_facts::of_definitions(*out.definitions, text, "");
  return out;
}

DefinitionAnalysis analyze_definition(bool tree_sitter_only, bool is_function, std::string_view code,
                                      std::string_view name, std::string_view path, std::string_view root) {
  DefinitionAnalysis out;
  if (!tree_sitter_only) {
    auto tree = parse_python_module(code);
    if (tree) {
      if (is_function) {
        out.function = py_function_facts(*tree, name, path, root);
      } else {
        out.cls = py_class_facts(*tree, name, path, root);
      }
      return out;
    }
    // The error is recorded and control falls through to the tree-sitter calls below.
    out.parser_error = std::move(tree).error();
  }
  if (is_function) {
    out.function = ts_analyze_invokes(code, name, path, root);
  } else {
    out.cls = ts_analyze_init(code, name, path, root);
  }
  return out;
}

Result<std::vector<PyDefinition>> analyze_file(bool tree_sitter_only, std::string_view path, std::string_view text,
                                               FallbackNotes& notes) {
  // Wanted{true, false} asks for definitions only. The root is empty because no imports are read
  // and nothing needs resolving.
  FileAnalysis a = analyze_source(tree_sitter_only, path, "", text, Wanted{true, false});
  if (a.parser_error) notes.note("analyze_file", path, *a.parser_error);
  return std::move(a.definitions);
}

Result<std::vector<PyImport>> find_imports(bool tree_sitter_only, std::string_view path, std::string_view root,
                                           std::string_view text, FallbackNotes& notes) {
  // Wanted{false, true} asks for imports only, so the file's definitions are not built.
  FileAnalysis a = analyze_source(tree_sitter_only, path, root, text, Wanted{false, true});
  if (a.parser_error) notes.note("find_imports", path, *a.parser_error);
  return std::move(a.imports);
}

FunctionFacts analyze_invokes(bool tree_sitter_only, std::string_view code, std::string_view name,
                              std::string_view path, std::string_view root, FallbackNotes& notes) {
  DefinitionAnalysis a = analyze_definition(tree_sitter_only, true, code, name, path, root);
  if (a.parser_error) notes.note("analyze_invokes", path, *a.parser_error);
  return std::move(a.function);
}

ClassFacts analyze_init(bool tree_sitter_only, std::string_view code, std::string_view name, std::string_view path,
                        std::string_view root, FallbackNotes& notes) {
  DefinitionAnalysis a = analyze_definition(tree_sitter_only, false, code, name, path, root);
  if (a.parser_error) notes.note("analyze_init", path, *a.parser_error);
  return std::move(a.cls);
}

// ---- paths ----

namespace {

// begin is the component's offset in the original string, which lets path_below slice the rest of
// the path from there.
struct Component {
  std::string_view text;
  size_t begin;
};

// A path's components: a leading "/" is one, empty parts and "." parts are
// none (except a leading "." of a relative path).
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  // A leading "/" becomes its own component. Example: "/home/u/" gives "/" at 0, "home" at 1 and
  // "u" at 6.
  const bool absolute = !p.empty() && p[0] == '/';
  if (absolute) {
    out.push_back({p.substr(0, 1), 0});
    i = 1;
  }
  bool first = true;
  // The loop runs while i <= size so that the part after the last slash is read. A trailing slash
  // gives an empty part, which is dropped.
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    // Example: "a//./b" gives "a" and "b", while "./x" keeps its leading "." as a component.
    if (!part.empty() && (part != "." || (first && !absolute))) out.push_back({part, i});
    first = false;
    i = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> path_below(std::string_view path, std::string_view root) {
  const auto p = components(path);
  const auto r = components(root);
  // A root with more components than the path can never be a prefix of it.
  if (r.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    // Whole components are compared, so "rx" never matches "r".
    if (p[i].text != r[i].text) return std::nullopt;
  }
  if (r.size() == p.size()) return std::string_view();
  // Example: path "/r/pkg/" with root "/r" gives "pkg/" here, and "pkg" once the loop below strips
  // the trailing slashes.
  std::string_view rest = path.substr(p[r.size()].begin);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

std::optional<std::string> resolve_relative_import(std::string_view path, std::string_view root, uint32_t level,
                                                   std::optional<std::string_view> module) {
  const auto below = path_below(path, root);
  if (!below) return std::nullopt;
  std::string rel(*below);
  // Backslashes are turned into slashes only after path_below, which splits on "/" alone.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> parts;
  const std::string_view r = rel;
  size_t start = 0;
  while (true) {
    const size_t slash = r.find('/', start);
    if (slash == std::string_view::npos) {
      // The last part is the file itself, so level 1 drops it and leaves the package. An empty rel
      // (path equal to root) gives one empty part.
      parts.push_back(r.substr(start));
      break;
    }
    parts.push_back(r.substr(start, slash - start));
    start = slash + 1;
  }
  // This check also keeps parts.size() - level from underflowing below. Example: with parts [pkg,
  // sub, mod.py], level 4 returns the given module unchanged.
  if (level > parts.size()) {
    if (module) return std::string(*module);
    return std::nullopt;
  }
  std::string out;
  bool first = true;
  const auto append = [&](std::string_view piece) {
    if (!first) out += '.';
    first = false;
    out += piece;
  };
  // Example: path "/r/pkg/sub/mod.py" under "/r" with level 1 and module "x" keeps "pkg" and
  // "sub", then appends "x", giving "pkg.sub.x". Level 3 with no module gives an empty string.
  for (size_t i = 0; i < parts.size() - level; ++i) append(parts[i]);
  if (module) {
    size_t s = 0;
    while (true) {
      const size_t dot = module->find('.', s);
      // The module is split at its dots and each piece goes through append, so it joins the
      // package part with exactly one dot, or stands alone when that part is empty.
      append(module->substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s));
      if (dot == std::string_view::npos) break;
      s = dot + 1;
    }
  }
  return out;
}

}  // namespace ast
