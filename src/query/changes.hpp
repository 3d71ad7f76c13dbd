// The working tree's changes as the symbols they touch: git's diff (with
// renames found) mapped to the functions and classes added, modified,
// deleted, renamed, or changed in their docstrings and comments only.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "query/answer.hpp"
#include "query/code_index.hpp"
#include "query/diff_hunks.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace changes {

// The git runs of one question, started before the index is loaded so that
// git reads the work tree meanwhile.
struct DiffRuns {
  std::string against;  // the commit compared with
  bool staged = false;
  std::future<support::Result<process::Outcome>> diff;
  std::future<support::Result<process::Outcome>> others;  // untracked files; unstaged only
};

// Starts git diff (and, unstaged, the list of untracked files); refresh_stat
// first brings git's stat data up to date, as `git status` does.
DiffRuns start(const std::string& dir, std::string against, bool staged, bool refresh_stat);

// One changed symbol, or a changed file none of whose symbols is named.
struct Change {
  std::string id;
  std::string file;
  std::string change;  // added, modified, deleted, renamed, docs
  std::optional<uint64_t> line;
  std::optional<std::string> from;  // the id before a rename
  std::optional<query::SymbolRef> symbol;  // in the index, when it holds it
  bool reaches = true;  // whether what reaches it counts (not for docs or a pure rename)
};

struct Mapped {
  std::vector<Change> changed;        // by id
  std::vector<std::string> not_indexed;
  std::vector<std::string> changed_files;  // whose content changed (test files among them are tests to run)
};

// Maps the runs' output to symbols of index; fails when git did.
support::Result<Mapped> map(DiffRuns& runs, const query::CodeIndex& index, const std::filesystem::path& root);

// Whether two versions of Python source differ only in comments, docstrings
// and other string statements, and layout; false when either does not tokenize.
bool same_code(std::string_view before, std::string_view after);

}  // namespace changes
