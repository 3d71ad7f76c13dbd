// One refresh of the workload daemon: choose the topology source (settings
// or connector account), fetch what is newer than the current version, turn
// the workloads into "<id>.json" files, load the schema, install the new
// snapshot, and then rewrite the SessionStart priming files of the user and
// of every registered repository. Problems other than the topology fetch
// are reported on standard error (the daemon's log) and never fail a sync.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "wm/wm_config.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_topology.hpp"

namespace wm_sync {

struct SyncOptions {
  int schema_attempts = 5;
  std::chrono::milliseconds schema_retry_wait{200};  // between schema attempts
  wm_topology::HttpLimits http_limits;

  // The defaults, with the time-out of a whole HTTP transfer from
  // QUORVEL_WM_TRANSFER_TIMEOUT_MS when that is set (tests shorten it).
  static SyncOptions from_environment();
};

// One refresh with the settings of <cache dir>/config.json. The summary is
// "not modified (...)", "empty response, kept current=...",
// "unchanged version=..." or "installed version=... (N workloads...)".
// The priming files are written whatever the outcome. One sync of a store
// runs at a time: a caller that comes while one is under way waits for it
// and gets its result (one fetch and one topology in memory, however many
// ask at once).
support::Result<std::string> sync(wm_fs::WorkloadFs& store,
                                  const SyncOptions& options = SyncOptions::from_environment());

// The source the settings name, else the connector account's world model.
support::Result<std::unique_ptr<wm_topology::TopologySource>> select_source(const wm_config::WmConfig& config,
                                                                            const SyncOptions& options);

// Fetch, build and install from a given source; no priming files.
support::Result<std::string> sync_from(wm_fs::WorkloadFs& store, wm_topology::TopologySource& source,
                                       const SyncOptions& options = {});

// Rewrites <cache dir>/session-priming.json and each registered repository's
// <git common dir>/quorvel-code/session-priming.json where their content
// differs; a write failure is logged once per path and kind of error.
void write_priming_files(const wm_fs::WorkloadFs& store);

// Warns (once per process and version) when the snapshot's schema has no
// version or one the built-in skill was not written for.
void check_skill_version(const wm_fs::WorkloadSnapshot& snapshot);

}  // namespace wm_sync
