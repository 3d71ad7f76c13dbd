// The line ranges of a change, as `git diff -U0` prints them: for each file
// its old and new path and the lines each side's hunks cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diff_hunks {

// Lines first..last, 1-based; empty (count 0) when last < first.
struct LineRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool empty() const { return last < first; }
  bool overlaps(uint64_t start, uint64_t end) const { return !empty() && first <= end && start <= last; }
};

struct FileDiff {
  std::optional<std::string> old_path;  // absent for an added file
  std::optional<std::string> new_path;  // absent for a deleted file
  std::vector<LineRange> old_lines;     // lines taken away, by hunk
  std::vector<LineRange> new_lines;     // lines put in, by hunk
  // For a pure removal, the line of the new side after which it lies.
  std::vector<uint64_t> removed_after;
};

// Reads the output of `git diff -U0 --no-color --no-ext-diff`, renames
// found or not (paths as git quotes them are unquoted). Lines it does not
// know are skipped; a file whose diff names no path (a change of mode
// alone, a binary file) has neither path.
std::vector<FileDiff> parse(std::string_view diff);

}  // namespace diff_hunks
