#include "index/change_set.hpp"

#include <array>

#include "support/process.hpp"
#include "support/repo.hpp"
#include "support/text.hpp"

namespace incremental {

using support::Error;
using support::Result;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_python_path(std::string_view path) { return ends_with(path, ".py"); }

// A path of a rename or copy: the old side goes to deleted, the new side to added.
void note_path(ChangeSet& changes, std::string_view path, std::unordered_set<std::string>& python_set) {
  if (is_python_path(path)) {
    python_set.emplace(path);
  } else if (is_multilang_source(path)) {
    changes.other_changed = true;
  }
}

// "Dockerfile", or "Dockerfile." followed by anything.
bool is_named_or_dotted(std::string_view name, std::string_view base) {
  return name == base || (name.starts_with(base) && name.size() > base.size() && name[base.size()] == '.');
}

}  // namespace

bool is_multilang_source(std::string_view path) {
  if (is_python_path(path)) return false;
  static constexpr std::array<std::string_view, 30> kSuffixes = {
      ".pyx", ".pxd", ".c",   ".cpp", ".cc",  ".cxx", ".h",   ".hpp", ".hh",  ".hxx",
      ".go",  ".js",  ".jsx", ".ts",  ".tsx", ".mjs", ".cjs", ".rst", ".md",  ".txt",
      ".cfg", ".yml", ".yaml", ".ini", ".toml", ".mk", ".sh",  ".bash", ".zsh", ".fish"};
  const std::string lower = text::to_lower(path);
  for (std::string_view suffix : kSuffixes) {
    if (ends_with(lower, suffix)) return true;
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (is_named_or_dotted(name, "Dockerfile") || is_named_or_dotted(name, "Makefile") ||
      is_named_or_dotted(name, "GNUmakefile")) {
    return true;
  }
  return ends_with(lower, ".dockerfile");
}

ChangeSet parse_name_status(std::string_view output) {
  ChangeSet changes;
  const std::string decoded = text::decode_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;

    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() == 1) continue;
    const std::string_view status = fields[0];
    const char kind = status.empty() ? '\0' : status[0];
    if ((kind == 'R' || kind == 'C') && fields.size() == 3) {
      // A copy's old path is treated like a rename's.
      note_path(changes, fields[1], changes.deleted);
      note_path(changes, fields[2], changes.added);
      continue;
    }
    const std::string_view path = fields[1];
    if (!is_python_path(path)) {
      if (is_multilang_source(path)) changes.other_changed = true;
      continue;
    }
    if (kind == 'A') changes.added.emplace(path);
    if (kind == 'D') changes.deleted.emplace(path);
    if (kind == 'M') changes.modified.emplace(path);
  }
  return changes;
}

Result<ChangeSet> git_diff_changes(const std::string& repo_root, const std::string& commit) {
  // Unquoted paths, so that changes to non-ASCII names are seen.
  auto outcome = repo::run_git(repo_root, {"-c", "core.quotePath=false", "diff", "--name-status", commit, "HEAD"},
                               /*capture_stderr=*/true);
  if (!outcome) return Error("git diff failed to spawn: " + outcome.error().chain());
  if (!outcome->success()) {
    return Error("git diff returned " + process::exit_code_text(*outcome) + ": " + std::string(text::trim(text::decode_lossy(outcome->err))));
  }
  return parse_name_status(outcome->out);
}

ChangeSet compare_file_times(const FileTimes& stored, const FileTimes& current) {
  ChangeSet changes;
  // A file of the other languages' passes that changed only sets the flag.
  const auto note = [&](std::unordered_set<std::string>& set, const std::string& path) {
    if (is_python_path(path)) {
      set.insert(path);
    } else {
      changes.other_changed = true;
    }
  };
  for (const auto& [path, time] : current) {
    const auto it = stored.find(path);
    if (it == stored.end()) {
      note(changes.added, path);
    } else if (it->second != time) {
      note(changes.modified, path);
    }
  }
  for (const auto& [path, time] : stored) {
    if (!current.contains(path)) note(changes.deleted, path);
  }
  return changes;
}

}  // namespace incremental
