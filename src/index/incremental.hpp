// Keeping a repository's stored graph current: a full rebuild, or a patch of
// the stored graph with the Python files that changed since the last build
// (seen through git and through file times), and the code facts of the
// files that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/ast.hpp"
#include "graph/code_facts.hpp"
#include "graph/graph.hpp"
#include "graph/walk.hpp"
#include "index/manifest.hpp"
#include "support/error.hpp"

namespace incremental {

using walk::has_git_component;

// What a patch reads again of the files' code facts (see PendingUpdate).
struct ChangedFacts {
  std::vector<code_facts::Facts> facts;
  std::unordered_set<std::string> gone;
  std::optional<std::string> commit;  // the commit the update is made from
};

struct UpdateOptions {
  std::string cli_version;
  double rebuild_threshold = 0.3;  // share of changed files above which the graph is rebuilt
  bool use_git = true;
  bool force_rebuild = false;
  bool tree_sitter_only = false;
  // False: when nothing changed, the stored graph is not even read (the
  // caller still has what it derived from it).
  bool load_unchanged = true;
  // When set, a build from scratch hands every file's code facts to it as
  // soon as they are read, while the graph is still being made (and
  // PendingUpdate::facts stays empty).
  std::function<void(std::vector<code_facts::Facts>&&)> facts_read;
  // With facts_read: the paths of the files read with the other grammars,
  // handed over before they are read (build::BuildGraphOptions).
  std::function<void(const std::vector<std::string>&)> facts_listed;
  // When set, a patch hands the code facts of the files it reads again to
  // it as soon as they are read, while the stored graph is still being read
  // (and PendingUpdate::facts stays empty). Should the update turn into a
  // build from scratch after all, facts_read follows.
  std::function<void(ChangedFacts&&)> changed_facts_read;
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
  manifest::IncrementalMeta state;  // the repository as seen before the update, for kg.incr.json
  std::vector<graph::NodeSpans> spans;  // where the graph's writer put each node's parts
  // The code facts of the files the update read, the Python files'
  // from the same parse as their nodes: after a full build every file's
  // (facts_complete), after a patch those of the files it read again.
  // facts_gone: the files whose earlier facts no longer hold (changed,
  // deleted or unreadable now).
  std::vector<code_facts::Facts> facts;
  std::vector<std::string> facts_bytes;  // those facts encoded, when a patch compares them with the stored ones
  bool facts_complete = false;
  std::unordered_set<std::string> facts_gone;
};

// Patches or rebuilds the graph from kg.graph.json (or its image) and
// kg.incr.json, writing nothing; the Python parser's fallbacks are noted in
// notes. Problems with the stored files lead to a full rebuild, never to an
// error.
support::Result<PendingUpdate> prepare_update(const std::string& repo_root, const std::filesystem::path& graph_file,
                                              const std::filesystem::path& incr_file, const UpdateOptions& options,
                                              ast::FallbackNotes& notes);

// kg.graph.image beside kg.graph.json: the graph's structure in binary,
// read instead of the JSON text while it was made for that very file.
std::filesystem::path graph_image_of(const std::filesystem::path& graph_file);

}  // namespace incremental
