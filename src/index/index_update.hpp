// Bringing a repository's index directory up to date: the one entry of a
// build. The stored graph (kg.graph.json, its image kg.graph.image, and
// kg.incr.json) is patched with what changed since the last build or built
// again, kg.json (with its entry table and stamp) is derived from it, or
// kept when nothing changed, and meta.json is written last.
//
// Concurrency. Builds of one index directory run one at a time under its
// lock (build_lock.hpp); a build asked for meanwhile is done by the holder
// in another round once its round is over. In a round, the calling thread
// prepares the update (the graph build and the patch use the TBB pool, git
// runs beside the walk of the files). Then one thread stores kg.graph.json
// and kg.incr.json while the calling thread derives kg.json from the same
// graph; both only read it. Once the graph's bytes are written, an image
// thread makes the image's records; it writes the image only once the
// storing thread has put the graph file in place (a promise the storing
// thread fulfils with whether it did), and the file the graph replaced is
// removed on a thread of its own. The calling thread waits for the graph to
// be stored before it reports anything or writes kg.json: kg.json never
// names a graph or a state of the files that was not stored first.
// Meanwhile a releasing thread gives the replaced file's pages back. Every
// thread is joined before the round ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "index/incremental.hpp"
#include "support/error.hpp"

namespace index_update {

struct Options {
  std::string repo_path;          // the repository as given, recorded in meta.json
  std::filesystem::path out_dir;  // the index directory, which must exist
  std::string repo_name;          // recorded in meta.json
  bool force = false;             // build the graph from scratch
  bool no_cluster = false;        // after a patch, carry kg.json's communities over instead of detecting them
  bool tree_sitter_only = false;  // read Python with tree-sitter alone
  // How long to wait for another build of the same directory before failing.
  uint64_t lock_wait_seconds = 120;
  // A background build (a git hook's) never waits: it leaves its work to
  // the build that holds the lock.
  bool background = false;
};

// The graph of one round, once stored.
struct GraphReport {
  incremental::UpdateMode mode = incremental::UpdateMode::Full;
  int64_t n_changed = -1;  // as in meta.json
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t parser_fallbacks = 0;  // operations the Python parser left to tree-sitter
  double seconds = 0;             // since the round began
};

// What a build reports as it goes, on the thread that called run. Each
// step does nothing unless overridden.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void graph_stored(const GraphReport& /*report*/) {}
  // kg.json's entries, derived or kept, and the time spent deriving them.
  virtual void index_derived(uint64_t /*files*/, double /*seconds*/) {}
  // Every file of the round written; seconds since the round began.
  virtual void round_written(double /*seconds*/) {}
  // Another round follows, for a build asked for during this one.
  virtual void building_again() {}
};

// Brings out_dir up to date with the repository. The first error ends the
// build; what the last round made is left for the process's exit to free
// (a large graph takes a good part of a second to free piece by piece).
support::Status run(const Options& options, Progress& progress);

}  // namespace index_update
