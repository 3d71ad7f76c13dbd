#include "index/change_set.hpp"

#include <vector>

#include "graph/multilang.hpp"
#include "graph/tree_facts.hpp"
#include "support/process.hpp"
#include "support/repo.hpp"
#include "support/text.hpp"

namespace change_set {

using support::Error;
using support::Result;

namespace {

bool is_python_path(std::string_view path) { return path.ends_with(".py"); }

// One path of a change: a Python path goes to the set, a file the other
// languages' passes read sets the flag, one read for its facts goes to
// facts_only (alone, when no pass reads it), anything else is no concern.
void note_path(ChangeSet& changes, std::string_view path, std::unordered_set<std::string>* python_set) {
  if (is_python_path(path)) {
    if (python_set != nullptr) python_set->emplace(path);
  } else if (multilang::is_pass_input(path)) {
    changes.other_changed = true;
    changes.other.emplace(path);
    if (tree_facts::is_input(path)) changes.facts_only.emplace(path);
  } else if (tree_facts::is_input(path)) {
    changes.facts_only.emplace(path);
  }
}

}  // namespace

bool is_tracked_source(std::string_view path) {
  return is_python_path(path) || multilang::is_pass_input(path) || tree_facts::is_input(path);
}

ChangeSet parse_name_status(std::string_view output) {
  ChangeSet changes;
  const std::string decoded = text::decode_lossy(output);
  // Every field ends with a NUL: a status, then its path, or for a rename
  // or a copy the old path and the new one.
  std::vector<std::string_view> fields = text::split(decoded, '\0');
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  for (size_t i = 0; i < fields.size();) {
    const std::string_view status = fields[i++];
    const char kind = status.empty() ? '\0' : status[0];
    const size_t paths = kind == 'R' || kind == 'C' ? 2 : 1;
    if (i + paths > fields.size()) break;  // cut short: nothing more to read
    if (paths == 2) {
      // A copy's old path is treated like a rename's.
      note_path(changes, fields[i], &changes.deleted);
      note_path(changes, fields[i + 1], &changes.added);
    } else {
      std::unordered_set<std::string>* set = kind == 'A'   ? &changes.added
                                             : kind == 'D' ? &changes.deleted
                                             : kind == 'M' ? &changes.modified
                                                           : nullptr;
      note_path(changes, fields[i], set);
    }
    i += paths;
  }
  return changes;
}

Result<ChangeSet> git_diff_changes(const std::string& repo_root, const std::string& from, const std::string& to) {
  if (from == to) return ChangeSet{};  // a commit differs from itself in nothing: no git to run
  // NUL-separated, so that every path comes as it is: git quotes names
  // holding a backslash, a quote or a control character in its line form,
  // whatever core.quotePath says.
  auto outcome = repo::run_git(repo_root, {"diff", "--name-status", "-z", from, to}, /*capture_stderr=*/true);
  if (!outcome) return Error("git diff failed to spawn: " + outcome.error().chain());
  if (!outcome->success()) {
    return Error("git diff returned " + process::exit_code_text(*outcome) + ": " + std::string(text::trim(text::decode_lossy(outcome->err))));
  }
  return parse_name_status(outcome->out);
}

ChangeSet compare_file_times(const manifest::FileTimes& stored, const manifest::FileTimes& current) {
  ChangeSet changes;
  // A file of the other languages' passes that changed only sets the flag;
  // a stored path that no pass reads (kept by an earlier version) none.
  for (const auto& [path, time] : current) {
    const auto it = stored.find(path);
    if (it == stored.end()) {
      note_path(changes, path, &changes.added);
    } else if (it->second != time) {
      note_path(changes, path, &changes.modified);
    }
  }
  for (const auto& [path, time] : stored) {
    if (!current.contains(path)) note_path(changes, path, &changes.deleted);
  }
  return changes;
}

}  // namespace change_set
