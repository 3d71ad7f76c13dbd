#include "query/changes.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "graph/ast.hpp"
#include "graph/multilang.hpp"
#include "graph/tree_facts.hpp"
#include "python/python_tokenizer.hpp"
#include "support/files.hpp"
#include "support/repo.hpp"

namespace changes {

namespace fs = std::filesystem;
using query::CodeIndex;
using query::SymbolRef;

namespace {

constexpr size_t kMaxSourceBytes = 16 << 20;

struct Definition {
  std::string name;  // qualified name in the file
  uint64_t start = 0;
  uint64_t end = 0;
};

// The definitions whose own lines (not those of definitions nested in them)
// meet one of the ranges.
std::unordered_set<std::string> touched(const std::vector<Definition>& defs,
                                        const std::vector<diff_hunks::LineRange>& ranges, bool* outside) {
  std::unordered_set<std::string> names;
  for (const auto& r : ranges) {
    // Walk each range's lines by the innermost definition holding them.
    for (uint64_t line = r.first; line <= r.last;) {
      const Definition* inner = nullptr;
      for (const auto& d : defs) {
        if (d.start <= line && line <= d.end && (!inner || d.end - d.start < inner->end - inner->start)) inner = &d;
      }
      if (!inner) {
        if (outside) *outside = true;
        // Skip to the next definition's start.
        uint64_t next = UINT64_MAX;
        for (const auto& d : defs) {
          if (d.start > line) next = std::min(next, d.start);
        }
        line = next;
        continue;
      }
      names.insert(inner->name);
      // Lines up to the next nested start or the end share this answer.
      uint64_t next = inner->end + 1;
      for (const auto& d : defs) {
        if (d.start > line && d.start <= inner->end) next = std::min(next, d.start);
      }
      line = next;
    }
  }
  return names;
}

std::optional<std::string> git_text(const std::string& dir, const std::string& object) {
  auto shown = repo::run_git(dir, {"cat-file", "blob", object});
  if (!shown || !shown->exited || shown->code != 0) return std::nullopt;
  return std::move(shown->out);
}

// Whether definitions_in reads the file's definitions.
bool has_definitions(std::string_view path) { return path.ends_with(".py") || tree_facts::language_of(path); }

std::vector<Definition> definitions_in(std::string_view path, const std::string& text) {
  std::vector<Definition> defs;
  if (!path.ends_with(".py")) {
    // The other languages' definitions as the layer names them: a name
    // defined again (an overload, a second impl block) once.
    const code_facts::Facts facts = tree_facts::of_text(text, std::string(path));
    std::unordered_set<std::string_view> seen;
    for (size_t s = 1; s < facts.scopes.size(); ++s) {
      const auto& scope = facts.scopes[s];
      const std::string_view name = facts.str(scope.qualified);
      if (seen.insert(name).second) defs.push_back({std::string(name), scope.start_line, scope.end_line});
    }
    return defs;
  }
  ast::FallbackNotes notes;
  if (auto found = ast::analyze_file(false, path, text, notes)) {
    for (const auto& d : *found) defs.push_back({d.name, d.start_line, d.end_line});
  }
  return defs;
}

// The lines first..last of text (1-based), whole.
std::string_view lines_of(std::string_view text, uint64_t first, uint64_t last) {
  size_t begin = 0;
  for (uint64_t line = 1; line < first && begin != std::string_view::npos; ++line) {
    begin = text.find('\n', begin);
    if (begin != std::string_view::npos) ++begin;
  }
  if (begin == std::string_view::npos) return {};
  size_t end = begin;
  for (uint64_t line = first; line <= last && end != std::string_view::npos; ++line) {
    end = text.find('\n', end);
    if (end != std::string_view::npos) ++end;
  }
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// The tokens that make the code: string statements (docstrings) left out;
// the tokenizer leaves out comments and blank lines itself.
std::optional<std::vector<std::string_view>> code_tokens(std::string_view source, std::string& keep) {
  using python_tokenizer::Tok;
  keep.assign(source);
  if (keep.find('\0') != std::string::npos) return std::nullopt;
  // A definition cut from its file starts indented: the tokenizer takes it
  // as the body of a block opened before it.
  keep.insert(0, "if 1:\n");
  std::vector<python_tokenizer::Token> tokens;
  python_tokenizer::TokenError error;
  if (!python_tokenizer::tokenize(keep, 0, tokens, error)) return std::nullopt;
  std::vector<std::string_view> out;
  const std::string_view text(keep);
  size_t statement_start = 0;  // index in `tokens` of the current statement's first token
  bool at_statement_start = true;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.type == Tok::Newline || t.type == Tok::Indent || t.type == Tok::Dedent || t.type == Tok::EndMarker) {
      if (t.type == Tok::Newline && !at_statement_start) {
        // A statement of strings alone says nothing to the program.
        bool strings_only = true;
        for (size_t j = statement_start; j < i && strings_only; ++j) strings_only = tokens[j].type == Tok::String;
        if (strings_only) {
          for (size_t j = statement_start; j < i; ++j) out.pop_back();
          at_statement_start = true;
          continue;
        }
      }
      at_statement_start = true;
      out.push_back(describe(t.type));
      continue;
    }
    if (at_statement_start) {
      statement_start = i;
      at_statement_start = false;
    }
    out.push_back(text.substr(t.start, t.end - t.start));
  }
  return out;
}

}  // namespace

bool same_code(std::string_view before, std::string_view after) {
  std::string keep_before;
  std::string keep_after;
  const auto a = code_tokens(before, keep_before);
  if (!a) return false;
  const auto b = code_tokens(after, keep_after);
  return b && *a == *b;
}

DiffRuns start(const std::string& dir, std::string against, bool staged, bool refresh_stat) {
  DiffRuns runs;
  runs.against = against;
  runs.staged = staged;
  // Renames found as `git status` finds them; paths as bytes, quoted by git
  // where they must be.
  std::vector<std::string> args{"-c", "core.quotepath=off", "diff", "-U0", "--no-color", "--no-ext-diff", "-M"};
  if (staged) args.push_back("--cached");
  args.push_back(std::move(against));
  args.push_back("--");
  runs.diff = std::async(std::launch::async, [dir, args, refresh_stat] {
    if (refresh_stat) (void)repo::run_git(dir, {"update-index", "-q", "--refresh"});
    return repo::run_git(dir, args);
  });
  if (!staged) {
    runs.others = std::async(std::launch::async, [dir] {
      return repo::run_git(dir, {"ls-files", "--others", "--exclude-standard", "-z"});
    });
  }
  return runs;
}

support::Result<Mapped> map(DiffRuns& runs, const CodeIndex& index, const fs::path& root) {
  const std::string dir = root.string();
  const auto diff = runs.diff.get();
  if (!diff || !diff->exited || diff->code != 0) return support::Error("git diff failed in " + dir);
  std::vector<diff_hunks::FileDiff> files = diff_hunks::parse(diff->out);
  if (!runs.staged) {
    const auto others = runs.others.get();
    if (others && others->exited && others->code == 0) {
      const std::string& out = others->out;
      for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\0', at);
        if (end == std::string::npos) end = out.size();
        diff_hunks::FileDiff f;
        f.new_path = out.substr(at, end - at);
        f.new_lines.push_back({1, UINT64_MAX / 2});
        files.push_back(std::move(f));
        at = end + 1;
      }
    }
  }

  Mapped mapped;
  std::unordered_set<std::string> not_indexed_seen;
  for (const auto& f : files) {
    if (!f.old_path && !f.new_path) continue;  // a change of mode alone, a binary file
    const bool renamed = f.old_path && f.new_path && *f.old_path != *f.new_path;
    std::vector<Definition> old_defs;
    for (SymbolRef s : f.old_path ? index.definitions_of(*f.old_path) : std::vector<SymbolRef>{}) {
      const auto i = index.info(s);
      old_defs.push_back({std::string(i.id.substr(i.id.find(':') + 1)), i.start_line, i.end_line});
    }
    std::vector<Definition> new_defs;
    std::optional<std::string> new_text;
    bool new_parsed = false;  // new_defs are the file's
    if (f.new_path) {
      if (!renamed || !f.new_lines.empty()) mapped.changed_files.push_back(*f.new_path);
      if (!index.has_file(*f.new_path) && not_indexed_seen.insert(*f.new_path).second) {
        mapped.not_indexed.push_back(*f.new_path);
      }
      if (has_definitions(*f.new_path)) {
        if (runs.staged) {
          new_text = git_text(dir, ":" + *f.new_path);
        } else if (auto read = files::read_prefix(root / *f.new_path, kMaxSourceBytes)) {
          new_text = std::move(*read);
        }
        if (new_text) {
          new_parsed = true;
          new_defs = definitions_in(*f.new_path, *new_text);
        }
      }
    } else if (f.old_path) {
      mapped.changed_files.push_back(*f.old_path);
    }
    std::unordered_set<std::string> old_names;
    for (const auto& d : old_defs) old_names.insert(d.name);
    std::unordered_set<std::string> new_names;
    for (const auto& d : new_defs) new_names.insert(d.name);
    bool outside = false;
    const auto new_touched = touched(new_defs, f.new_lines, &outside);
    auto old_touched = touched(old_defs, f.old_lines, &outside);
    // A definition the index holds that the file holds no more is deleted,
    // whatever the hunks say.
    if (!f.new_path || new_parsed) {
      for (const auto& d : old_defs) {
        if (!new_names.contains(d.name)) old_touched.insert(d.name);
      }
    }
    const std::string file = f.new_path ? *f.new_path : *f.old_path;
    const std::string old_file = f.old_path ? *f.old_path : file;
    // The old text, to tell a change of docstrings and comments from one of
    // code; read only when some definition was modified.
    std::optional<std::optional<std::string>> old_text;
    const auto old_source = [&]() -> const std::optional<std::string>& {
      if (!old_text) old_text = f.old_path ? git_text(dir, runs.against + ":" + *f.old_path) : std::nullopt;
      return *old_text;
    };
    std::vector<Definition> old_parsed;
    bool old_parsed_done = false;
    // Python's docstrings and comments are told from its code; other
    // languages' changes are all code.
    const bool python = file.ends_with(".py");
    const auto docs_only = [&](const Definition& now) {
      if (!python || !new_text || !old_source()) return false;
      if (!old_parsed_done) {
        old_parsed = definitions_in(old_file, *old_source());
        old_parsed_done = true;
      }
      const auto before = std::find_if(old_parsed.begin(), old_parsed.end(), [&](const Definition& d) { return d.name == now.name; });
      if (before == old_parsed.end()) return false;
      return same_code(lines_of(*old_source(), before->start, before->end), lines_of(*new_text, now.start, now.end));
    };
    std::vector<Change> entries;
    for (const auto& d : new_defs) {
      if (!new_touched.contains(d.name)) continue;
      Change c;
      c.id = file + ":" + d.name;
      c.change = old_names.contains(d.name) && f.old_path ? "modified" : "added";
      if (c.change == "modified" && docs_only(d)) {
        c.change = "docs";
        c.reaches = false;
      }
      if (renamed && old_names.contains(d.name)) c.from = old_file + ":" + d.name;
      c.line = d.start;
      entries.push_back(std::move(c));
    }
    for (const auto& d : old_defs) {
      if (!old_touched.contains(d.name) || new_touched.contains(d.name)) continue;
      Change c;
      c.id = old_file + ":" + d.name;
      c.change = new_names.contains(d.name) && f.new_path ? "modified" : "deleted";
      entries.push_back(std::move(c));
    }
    if (renamed) {
      // The file under its new name; what imported the old one reaches it.
      Change c;
      c.id = file;
      c.change = "renamed";
      c.from = old_file;
      c.symbol = index.find(old_file);
      // Nothing imports a test file: its move asks for no test to run.
      c.reaches = !multilang::is_test_file(old_file);
      entries.push_back(std::move(c));
    } else if (entries.empty() && index.has_file(old_file)) {
      Change c;
      c.id = old_file;
      c.change = f.new_path ? "modified" : "deleted";
      if (c.change == "modified" && python && f.old_path && f.new_path && new_text && old_source() &&
          same_code(*old_source(), *new_text)) {
        c.change = "docs";
        c.reaches = false;
      }
      entries.push_back(std::move(c));
    }
    for (auto& c : entries) {
      c.file = c.id.substr(0, c.id.find(':'));
      if (!c.symbol) {
        // The index knows a definition under its old name only.
        const std::string& known = c.from ? *c.from : c.id;
        c.symbol = index.find(known);
      }
      if (c.symbol && !c.line) c.line = index.info(*c.symbol).start_line;
      mapped.changed.push_back(std::move(c));
    }
  }
  std::sort(mapped.changed.begin(), mapped.changed.end(), [](const Change& a, const Change& b) { return a.id < b.id; });
  return mapped;
}

}  // namespace changes
