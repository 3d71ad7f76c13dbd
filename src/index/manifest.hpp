// kg.incr.json: the commit, branch and Python file times of the last build,
// and the repository walk that produces the file times.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graph/walk.hpp"
#include "support/error.hpp"

namespace manifest {

// Repository-relative path ("/" separators) -> modification time in seconds
// since the Unix epoch.
using FileTimes = std::unordered_map<std::string, double>;

struct IncrementalMeta {
  std::string version = "1";
  std::string cli_version;
  std::optional<std::string> git_commit;
  std::optional<std::string> git_branch;
  FileTimes manifest;
  double ts = 0.0;
  // The walk the file times were taken in, for the build to read the tree
  // from instead of walking it again (not part of the record); null when
  // none was made.
  std::shared_ptr<const walk::Listing> listing;
};

// Every regular *.py file under repo_root, and every file of the other
// languages' passes (links not followed; .git and .github trees and the
// repository's linked worktrees left out), with its modification time. A
// build reads no file this walk did not list. Never fails. With listing,
// the walk is also kept there: the directories it entered and the files it
// listed, in walk order.
FileTimes build_manifest(const std::string& repo_root, walk::Listing* listing = nullptr);

// The file times of meta and the walk they were taken in, taken now.
void take_file_times(IncrementalMeta& meta, const std::string& repo_root);

// Reads kg.incr.json; any deviation from the format is an error.
support::Result<IncrementalMeta> parse_incremental_meta(std::string_view text);

// The compact JSON form of the record.
std::string serialize_incremental_meta(const IncrementalMeta& meta);

// The commit and branch that HEAD names, read from git's files where they
// give git's answers, else from one run of git; the file times left empty. A build reads them once, before anything else of the
// repository, and records them whatever HEAD does meanwhile: the changes
// since are then the next build's to see.
IncrementalMeta head_state(const std::string& repo_root, const std::string& cli_version);

// The repository as a build sees it before it reads a file: head_state, then
// the file times (ts is set when the record is written).
IncrementalMeta current_state(const std::string& repo_root, const std::string& cli_version);

// Writes the record with ts set to the current time, replacing incr_file
// through a uniquely named temporary file and a rename.
support::Status write_incremental_meta(const std::filesystem::path& incr_file, IncrementalMeta meta);

}  // namespace manifest
