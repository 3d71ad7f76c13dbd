#include "index/incremental.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "graph/build.hpp"
#include "graph/multilang.hpp"
#include "graph/tree_facts.hpp"
#include "index/change_set.hpp"
#include "index/graph_patch.hpp"
#include "index/manifest.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/repo.hpp"

namespace incremental {

using support::Result;

namespace fs = std::filesystem;

std::string_view mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Full: return "full";
    case UpdateMode::IncrementalGit: return "incremental-git";
    case UpdateMode::IncrementalMtime: return "incremental-mtime";
  }
  return "full";
}

namespace {

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Builds from scratch; `state` is the repository as seen before the build
// started, and the build reads only the files it lists, so that whatever
// changes during the build is seen as changed next time.
PendingUpdate rebuild(const std::string& repo_root, const UpdateOptions& options, manifest::IncrementalMeta state,
                      ast::FallbackNotes& notes, walk::FileFilter code_facts_filter = {}) {
  build::BuildGraphOptions graph_options;
  graph_options.all_candidates = true;
  graph_options.short_name_fallback = false;
  graph_options.run_multilang = true;
  graph_options.tree_sitter_only = options.tree_sitter_only;
  graph_options.fallback_notes = &notes;
  graph_options.file_filter = [&files = state.manifest](std::string_view rel) {
    return files.contains(std::string(rel));
  };
  graph_options.listing = state.listing.get();
  PendingUpdate out;
  graph_options.code_facts = &out.facts;
  if (!code_facts_filter) {
    graph_options.facts_read = options.facts_read;
    graph_options.facts_listed = options.facts_listed;
  }
  graph_options.code_facts_filter = std::move(code_facts_filter);
  out.update.graph = build::build_graph(repo_root, graph_options);
  out.facts_complete = true;
  out.update.n_changed = -1;
  out.update.mode = UpdateMode::Full;
  out.graph_changed = true;
  state.listing.reset();
  out.state = std::move(state);
  return out;
}

// The update after a change to files the other languages' passes read: the
// graph is made again whole (those passes read every file's head), and of
// the files read with the other grammars only those that changed have their
// facts read again; the stored layer holds the others' (kept unless gone
// from the tree).
PendingUpdate rebuild_after_other_changes(const std::string& repo_root, const UpdateOptions& options,
                                          manifest::IncrementalMeta state, const manifest::FileTimes& stored_files,
                                          const change_set::ChangeSet& changes, ast::FallbackNotes& notes) {
  std::unordered_set<std::string> gone = changes.facts_only;
  for (const auto& [path, time] : stored_files) {
    if (!state.manifest.contains(path)) gone.insert(path);
  }
  PendingUpdate out = rebuild(repo_root, options, std::move(state), notes, [&changes](std::string_view rel) {
    return changes.facts_only.contains(std::string(rel));
  });
  out.facts_complete = false;
  out.facts_gone = std::move(gone);
  return out;
}

// A full object name, as rev-parse printed it when the state was stored:
// nothing else is handed to git diff (a commit that is no longer there makes
// it fail, and the file times decide).
bool is_object_name(std::string_view commit) {
  return (commit.size() == 40 || commit.size() == 64) &&
         std::all_of(commit.begin(), commit.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The committed changes completed with what the file times show: edits not
// committed, or discarded since the last build. A path git names stays where
// git puts it.
change_set::ChangeSet with_file_time_changes(change_set::ChangeSet git, const change_set::ChangeSet& times) {
  const auto named_by_git = [&](const std::string& p) {
    return git.added.contains(p) || git.modified.contains(p) || git.deleted.contains(p);
  };
  change_set::ChangeSet out = git;
  for (const auto& p : times.added) {
    if (!named_by_git(p)) out.added.insert(p);
  }
  for (const auto& p : times.modified) {
    if (!named_by_git(p)) out.modified.insert(p);
  }
  for (const auto& p : times.deleted) {
    if (!named_by_git(p)) out.deleted.insert(p);
  }
  out.other_changed = out.other_changed || times.other_changed;
  out.other.insert(times.other.begin(), times.other.end());
  out.facts_only.insert(times.facts_only.begin(), times.facts_only.end());
  return out;
}

// The change set as the working tree was seen, by the walk of the files'
// times: paths the full build never reads (under .git or .github) are
// dropped; a path deleted from the history that the walk found is modified
// instead, and one added or modified that it did not find is deleted. The
// patch then reads no file the walk did not see, so that one coming or
// going meanwhile is the next build's to see.
void match_working_tree(change_set::ChangeSet& changes, const manifest::FileTimes& seen) {
  for (auto* set : {&changes.added, &changes.modified, &changes.deleted, &changes.facts_only}) {
    std::erase_if(*set, [](const std::string& p) {
      const size_t slash = p.rfind('/');
      return slash != std::string::npos && has_git_component(std::string_view(p).substr(0, slash));
    });
  }
  for (auto it = changes.deleted.begin(); it != changes.deleted.end();) {
    if (!seen.contains(*it)) {
      ++it;
      continue;
    }
    if (!changes.added.contains(*it)) changes.modified.insert(*it);
    it = changes.deleted.erase(it);
  }
  for (auto* set : {&changes.added, &changes.modified}) {
    for (auto it = set->begin(); it != set->end();) {
      if (seen.contains(*it)) {
        ++it;
        continue;
      }
      changes.deleted.insert(*it);
      it = set->erase(it);
    }
  }
}

// The files edited in place that a pass patches (JavaScript, TypeScript,
// Go, C and C++), sorted, when they are all the change brings to the other
// languages' passes: no file of theirs added or removed, none of another
// pass, no test file (the tested_by edges of other files follow a test's
// imports). Empty otherwise.
std::vector<std::string> edited_head_files(const change_set::ChangeSet& changes, const manifest::FileTimes& before,
                                           const manifest::FileTimes& now) {
  std::vector<std::string> out;
  for (const std::string& path : changes.other) {
    if (!multilang::has_file_patch(path) || multilang::is_test_file(path) || !before.contains(path) ||
        !now.contains(path)) {
      return {};
    }
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path graph_image_of(const fs::path& graph_file) { return files::with_extension(graph_file, "image"); }

Result<PendingUpdate> prepare_update(const std::string& repo_root, const fs::path& graph_file,
                                     const fs::path& incr_file, const UpdateOptions& options,
                                     ast::FallbackNotes& notes) {
  const auto from_scratch = [&] {
    return rebuild(repo_root, options, manifest::current_state(repo_root, options.cli_version), notes);
  };
  if (options.force_rebuild || !path_exists(graph_file) || !path_exists(incr_file)) return from_scratch();
  auto incr_text = files::read_file(incr_file);
  auto stored = incr_text ? manifest::parse_incremental_meta(*incr_text)
                           : Result<manifest::IncrementalMeta>(incr_text.error());
  if (!stored) return from_scratch();

  // HEAD is read once, first: the change set is computed against that
  // commit, and it is the one recorded. git tells what the commits changed
  // while the files are walked.
  manifest::IncrementalMeta state = manifest::head_state(repo_root, options.cli_version);
  std::future<Result<change_set::ChangeSet>> committed;
  if (options.use_git && stored->git_commit && is_object_name(*stored->git_commit) && state.git_commit &&
      is_object_name(*state.git_commit)) {
    committed = std::async(std::launch::async, [&repo_root, from = *stored->git_commit, to = *state.git_commit] {
      return change_set::git_diff_changes(repo_root, from, to);
    });
  }
  manifest::take_file_times(state, repo_root);
  const change_set::ChangeSet by_time = change_set::compare_file_times(stored->manifest, state.manifest);
  std::optional<change_set::ChangeSet> changes;
  UpdateMode mode = UpdateMode::IncrementalGit;
  if (committed.valid()) {
    if (auto git = committed.get()) changes = with_file_time_changes(std::move(*git), by_time);
  }
  if (!changes) {
    if (stored->manifest.empty()) return rebuild(repo_root, options, std::move(state), notes);
    changes = by_time;
    mode = UpdateMode::IncrementalMtime;
  }
  match_working_tree(*changes, state.manifest);
  const std::vector<std::string> head_edited = edited_head_files(*changes, stored->manifest, state.manifest);
  if (changes->other_changed && head_edited.empty()) {
    return rebuild_after_other_changes(repo_root, options, std::move(state), stored->manifest, *changes, notes);
  }
  const size_t n = changes->size();
  const size_t python_files = static_cast<size_t>(std::count_if(
      stored->manifest.begin(), stored->manifest.end(), [](const auto& member) { return member.first.ends_with(".py"); }));
  const double ratio = static_cast<double>(n) / static_cast<double>(std::max<size_t>(python_files, 1));
  if (n > 0 && ratio > options.rebuild_threshold) return rebuild(repo_root, options, std::move(state), notes);

  PendingUpdate out;
  out.update.mode = mode;
  out.update.n_changed = static_cast<int64_t>(n + head_edited.size());
  // Files no pass of the graph reads change their facts alone: those the
  // walk saw are read again, the others are gone.
  if (!changes->facts_only.empty()) {
    std::vector<std::string> present;
    for (const std::string& p : changes->facts_only) {
      if (state.manifest.contains(p)) present.push_back(p);
    }
    std::sort(present.begin(), present.end());
    const auto start = std::chrono::steady_clock::now();
    out.facts = tree_facts::of_files(repo_root, present);
    if (env::get("QUORVEL_PROFILE")) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "  [profile] code facts of the other languages done (%.2fs elapsed total %.2fs)\n", seconds,
                   seconds);
    }
    out.facts_gone.insert(changes->facts_only.begin(), changes->facts_only.end());
  }
  out.state = std::move(state);
  if (n == 0 && head_edited.empty() && !options.load_unchanged) {
    out.update.graph_loaded = false;
    return out;
  }
  // The changed Python files are read and parsed while the stored graph is
  // read; their facts go on at once when someone waits for them.
  std::future<graph_patch::ParsedFiles> parsing;
  if (n > 0) {
    for (const auto* set : {&changes->added, &changes->modified, &changes->deleted}) {
      out.facts_gone.insert(set->begin(), set->end());
    }
    parsing = std::async(std::launch::async, [&, commit = out.state.git_commit] {
      std::vector<std::string> files(changes->added.begin(), changes->added.end());
      files.insert(files.end(), changes->modified.begin(), changes->modified.end());
      std::sort(files.begin(), files.end());
      files.erase(std::unique(files.begin(), files.end()), files.end());
      graph_patch::ParsedFiles parsed = graph_patch::parse_files(repo_root, files, options.tree_sitter_only, notes);
      if (options.changed_facts_read) {
        ChangedFacts changed{std::move(out.facts), out.facts_gone, commit};
        out.facts.clear();
        for (const std::string& f : files) {
          auto& facts = parsed.at(f).analysis.code_facts;
          if (facts) changed.facts.push_back(std::move(*facts));
          facts.reset();
        }
        options.changed_facts_read(std::move(changed));
      }
      return parsed;
    });
  }
  // The stored graph is read only now, once it is known to be needed; an
  // unreadable one means a full build, as it would earlier.
  if (auto imaged = graph::read_graph_image(graph_image_of(graph_file), graph_file)) {
    out.update.graph = std::move(*imaged);
  } else {
    auto loaded = graph::read_serialized_graph(graph_file);
    if (!loaded) {
      if (parsing.valid()) parsing.wait();  // its facts are handed over before the build's
      return rebuild(repo_root, options, std::move(out.state), notes);
    }
    out.update.graph = std::move(*loaded);
  }
  if (n == 0 && head_edited.empty()) return out;
  if (n > 0) {
    graph_patch::ParsedFiles parsed = parsing.get();
    graph_patch::apply_changes(out.update.graph, repo_root, changes->added, changes->modified, changes->deleted,
                               options.tree_sitter_only, notes, &out.facts, &parsed);
  }
  // The other languages' passes run after the Python part: so do their patches.
  for (const std::string& id : head_edited) {
    if (!multilang::patch_file(out.update.graph, repo_root, id)) {
      return rebuild_after_other_changes(repo_root, options, std::move(out.state), stored->manifest, *changes, notes);
    }
  }
  multilang::add_tested_by_edges(out.update.graph);
  out.graph_changed = true;
  return out;
}

}  // namespace incremental
