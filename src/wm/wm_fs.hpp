// The daemon's in-memory file system of workload documents: the current
// immutable snapshot of one loaded topology (a flat, sorted set of
// "<id>.json" files with their version and optional schema), and up to two
// older snapshots. Requests share a snapshot by reference; only a sync
// replaces it.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace wm_fs {

// A snapshot's documents: file name ("<id>.json") -> the document's bytes,
// ordered byte by byte by name.
using WorkloadFiles = std::map<std::string, std::string>;

// One loaded topology; immutable once shared.
struct WorkloadSnapshot {
  std::string version;  // empty in the initial snapshot and when the source gave none
  std::chrono::steady_clock::time_point loaded_at = std::chrono::steady_clock::now();
  std::shared_ptr<const json::Value> edges = json::share(json::Value::array());
  std::shared_ptr<const json::Value> metadata = json::share(nullptr);
  WorkloadFiles files;                        // "<id>.json" -> pretty JSON, ordered by name bytes
  std::shared_ptr<const std::string> schema;  // pretty JSON; null when none was loaded
};

using SnapshotRef = std::shared_ptr<const WorkloadSnapshot>;

enum class InstallOutcome { installed, unchanged };

class WorkloadFs {
 public:
  static constexpr size_t kHistory = 2;

  // Starts with the empty snapshot and no history.
  WorkloadFs();

  // The current snapshot; the lock is held only to copy the reference.
  SnapshotRef snapshot() const;
  // The current version, then the retained older versions, newest first.
  std::vector<std::string> versions() const;
  // The retained older snapshots, newest first, put in `older`; how many.
  // Takes no memory.
  size_t retained(std::array<SnapshotRef, kHistory>& older) const;
  // Makes the snapshot current unless the current version is non-empty and
  // equal to its version. A replaced snapshot with a version is retained.
  InstallOutcome install(SnapshotRef next);
  // Gives the current snapshot a schema when it has none and its version is
  // `version` (not empty): a copy of it with the schema takes its place, and
  // the history stays as it is. Whether it did.
  bool fill_schema(const std::string& version, std::shared_ptr<const std::string> schema);

 private:
  mutable std::shared_mutex current_mutex_;
  SnapshotRef current_;
  mutable std::mutex history_mutex_;
  std::deque<SnapshotRef> history_;  // most recent first
};

// A stored text (a workload or the schema, pretty-printed) takes at most
// this many times the bytes of the document it came from, so that a
// snapshot's size is bounded by its source's: pretty-printing adds a line
// and its indentation for every value, which deep nesting makes huge.
inline constexpr size_t kStoredMultiple = 8;

// The value's pretty form (json::dump_pretty), when that takes at most cap
// bytes; decided before most of it is written.
std::optional<std::string> pretty_within(const json::Value& value, size_t cap);

// "{what} refused: pretty-printed it would take more than {cap} bytes ({k}
// times its {n} bytes)", for a document whose stored form passes the bound.
support::Error refused_as_too_large(std::string_view what, size_t source_bytes);

// Parses text as JSON and stores its pretty form (two-space indent, keys in
// document order, no final newline) as the snapshot's schema. An error when
// the text is not JSON ("schema is not valid JSON: ...") or its pretty form
// would take more than kStoredMultiple times its size ("schema refused:
// ..."); the snapshot is then unchanged.
support::Status store_schema(WorkloadSnapshot& snapshot, std::string_view text);

}  // namespace wm_fs
