// Which source files changed since the last build: from git, comparing the
// recorded commit with the one HEAD names now, and from the recorded file
// times.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/manifest.hpp"
#include "support/error.hpp"

namespace change_set {

struct ChangeSet {
  std::unordered_set<std::string> added;
  std::unordered_set<std::string> modified;
  std::unordered_set<std::string> deleted;
  bool other_changed = false;  // a non-Python source of the other-language passes changed
  std::unordered_set<std::string> other;  // those sources, added, changed or deleted
  // Files read with the other grammars for their code facts, added,
  // changed or deleted: those no pass of the graph reads (Rust, Java, C#,
  // Ruby, PHP), and with other_changed those the passes read too.
  std::unordered_set<std::string> facts_only;

  size_t size() const { return added.size() + modified.size() + deleted.size(); }
};

// The committed changes from one commit to another (both as rev-parse
// names them: a moving name such as HEAD would be read again here).
support::Result<ChangeSet> git_diff_changes(const std::string& repo_root, const std::string& from,
                                            const std::string& to);

// Parses `git diff --name-status -z` output (NUL-terminated fields, paths
// as they are, never quoted) into a change set.
ChangeSet parse_name_status(std::string_view output);

// Whether a change of the file at this repository-relative path is one the
// incremental build must see: a Python file, a file the other languages'
// passes read, or one read for its code facts.
bool is_tracked_source(std::string_view path);

// Added, deleted and modified paths between the recorded and the current file times.
ChangeSet compare_file_times(const manifest::FileTimes& stored, const manifest::FileTimes& current);

}  // namespace change_set
