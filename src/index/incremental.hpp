// Keeping a repository's stored graph current: a full rebuild, or a patch of
// the stored graph with the Python files that changed since the last build
// (seen through git and through file times).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "graph/walk.hpp"
#include "index/manifest.hpp"
#include "support/error.hpp"

namespace incremental {

using walk::has_git_component;

struct UpdateOptions {
  std::string cli_version;
  double rebuild_threshold = 0.3;  // share of changed files above which the graph is rebuilt
  bool use_git = true;
  bool force_rebuild = false;
  bool tree_sitter_only = false;
  // False: when nothing changed, the stored graph is not even read (the
  // caller still has what it derived from it).
  bool load_unchanged = true;
};

enum class UpdateMode { Full, IncrementalGit, IncrementalMtime };

// "full", "incremental-git", "incremental-mtime".
std::string_view mode_text(UpdateMode mode);

struct GraphUpdate {
  graph::CodeGraph graph;  // empty when graph_loaded is false
  int64_t n_changed = -1;  // -1 after a full rebuild, else the size of the applied change set
  UpdateMode mode = UpdateMode::Full;
  bool graph_loaded = true;
};

// A graph update whose files are still to be written.
struct PendingUpdate {
  GraphUpdate update;
  bool graph_changed = false;  // kg.graph.json is to be written too
  IncrementalMeta state;       // the repository as seen before the update, for kg.incr.json
  std::vector<graph::NodeSpans> spans;  // where write_update put each node's parts
};

// Loads kg.graph.json and kg.incr.json, patches or rebuilds the graph, and
// rewrites both files (only kg.incr.json when nothing changed). Problems
// with the stored files lead to a full rebuild, never to an error.
support::Result<GraphUpdate> build_or_update_graph(const std::string& repo_root,
                                                   const std::filesystem::path& graph_file,
                                                   const std::filesystem::path& incr_file,
                                                   const UpdateOptions& options);

// The update itself, writing nothing.
support::Result<PendingUpdate> prepare_update(const std::string& repo_root, const std::filesystem::path& graph_file,
                                              const std::filesystem::path& incr_file, const UpdateOptions& options);

// Writes kg.graph.json (when the graph changed), then kg.incr.json. Reads
// the graph only, so other readers may run meanwhile. With image, the
// graph's image (see write_image) is written on that thread, its records
// made once the graph's bytes are written (not beside them, which slows the
// writing of a large graph) and its file once the graph is in place. With
// old_graph_removal, the kg.graph.json replaced is removed on that thread.
// The caller joins both.
support::Status write_update(PendingUpdate& pending, const std::filesystem::path& graph_file,
                             const std::filesystem::path& incr_file, std::jthread* image = nullptr,
                             std::jthread* old_graph_removal = nullptr);

// kg.graph.image beside kg.graph.json: the graph's structure in binary,
// read instead of the JSON text while it was made for that very file.
std::filesystem::path graph_image_of(const std::filesystem::path& graph_file);
// Writes the image of the graph write_update has just written (if it wrote
// one); without it the next build reads the JSON text. Reads the graph only.
void write_image(const PendingUpdate& pending, const std::filesystem::path& graph_file);

// Builds the graph from scratch and writes both files.
support::Result<GraphUpdate> full_rebuild(const std::string& repo_root, const std::filesystem::path& graph_file,
                                          const std::filesystem::path& incr_file, const UpdateOptions& options);

}  // namespace incremental
