#include "index/index_update.hpp"

#include <tbb/parallel_for.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "graph/ast.hpp"
#include "graph/python_facts.hpp"
#include "graph/python_nodes.hpp"
#include "graph/tree_facts.hpp"
#include "index/build_lock.hpp"
#include "index/code_layer.hpp"
#include "index/code_refs.hpp"
#include "index/build_meta.hpp"
#include "index/enhanced_index.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "index/kg_index.hpp"
#include "index/kg_reader.hpp"
#include "index/manifest.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/memory_use.hpp"
#include "support/version.hpp"

namespace index_update {

using support::Error;
using support::Result;
using support::Status;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return std::chrono::duration<double>(elapsed).count();
}

// The files of an index directory.
struct IndexFiles {
  explicit IndexFiles(const std::filesystem::path& out_dir)
      : graph(out_dir / "kg.graph.json"), incr(out_dir / "kg.incr.json"), kg(out_dir / "kg.json"),
        meta(out_dir / "meta.json"), leiden(out_dir / "kg.leiden") {}
  std::filesystem::path graph;
  std::filesystem::path incr;
  std::filesystem::path kg;
  std::filesystem::path meta;
  std::filesystem::path leiden;  // community detection's last helper reply
};

// Removes the temporary files that a build killed while writing left
// beside the index files. Only for the holder of the lock: no other build
// is writing then, so every one of them is stale.
void remove_stale_temporaries(const std::filesystem::path& out_dir) {
  static constexpr std::string_view kIndexFiles[] = {"kg.json",  "kg.graph.json", "kg.graph.image", "kg.incr.json",
                                                     "meta.json", "kg.stamp",      "kg.table",
                                                     "kg.leiden", "kg.refs"};
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view file : kIndexFiles) {
      if (name.size() > file.size() + 5 && name.starts_with(file) && name.compare(file.size(), 5, ".tmp-") == 0) {
        stale.push_back(it->path());
        break;
      }
    }
  }
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

// Whether the kg.json beside the graph may be kept as it is: its stamp still
// holds for this program, the graph, kg.json itself and the helper.
bool kg_reusable(const Options& options, const IndexFiles& files, const std::optional<index_stamp::Stamp>& stamp,
                 const std::optional<index_stamp::FileIdentity>& program) {
  return stamp && program && stamp->program == *program && index_stamp::identify(files.graph) == stamp->graph &&
         index_stamp::identify(files.kg) == stamp->kg && (options.no_cluster || stamp->detected) &&
         index_stamp::helper_identity() == stamp->helper;
}

// Writes kg.graph.json (when the graph changed). With a new graph file, `image` is started once the graph's bytes are written and
// writes the image once the file is in place, and the file replaced is
// removed on `old_graph_removal`.
Status store_graph(incremental::PendingUpdate& pending, const IndexFiles& files, std::jthread& image,
                   std::jthread& old_graph_removal) {
  if (pending.graph_changed) {
    std::promise<bool> in_place;
    const std::shared_future<bool> graph_in_place = in_place.get_future().share();
    const auto start_image = [&] {
      image = std::jthread([&pending, graph_file = files.graph, graph_in_place] {
        const auto graph_written = [&]() -> Status {
          try {
            if (graph_in_place.get()) return {};
          } catch (const std::future_error&) {
          }
          return Error("the graph was not stored");
        };
        (void)graph::write_graph_image(incremental::graph_image_of(graph_file), graph_file, pending.update.graph,
                                       pending.spans, graph_written);
      });
    };
    const Status s = graph::write_serialized_graph(files.graph, pending.update.graph, &pending.spans, start_image,
                                                   &old_graph_removal);
    in_place.set_value(static_cast<bool>(s));
    if (!s) return s;
  }
  return {};
}

// The reference layer after the update, made from the facts the update
// read (`facts`, handed over as they are; `complete`: every file's) and,
// for the files it did not read again, the facts stored in the layer before
// (whose bytes it points into, as it points into `bytes`, where the facts
// read now are encoded); `gone`: the files whose stored facts no longer
// hold. nullopt when nothing in it changes.
std::optional<code_refs::Layer> updated_layer(const Options& options, bool complete,
                                              std::vector<code_facts::Facts>& facts, std::vector<std::string>& bytes,
                                              const std::unordered_set<std::string>& gone,
                                              const std::optional<code_refs::Refs>& stored) {
  if (!complete && gone.empty() && facts.empty()) return std::nullopt;
  // After a patch, only what the change touches is resolved again. The
  // facts read now are encoded, to be told apart from those stored; the
  // layer points into those bytes.
  if (!complete && stored) {
    bytes.resize(facts.size());
    tbb::parallel_for(size_t{0}, facts.size(), [&](size_t i) { bytes[i] = code_facts::encode(facts[i]); });
    std::vector<code_layer::FileInput> read_now;
    read_now.reserve(facts.size());
    for (size_t i = 0; i < facts.size(); ++i) read_now.push_back({std::move(facts[i]), bytes[i], true});
    std::vector<code_facts::Facts>().swap(facts);
    if (auto layer = code_layer::update(options.repo_path, read_now, gone, *stored)) return layer;
  }
  // The stored facts of the files not read again.
  std::vector<uint32_t> stored_index;
  if (!complete && stored) {
    for (uint32_t i = 0; i < stored->file_count(); ++i) {
      if (gone.contains(std::string(stored->file_path(i)))) continue;
      stored_index.push_back(i);
    }
  }
  // The facts read now: as they are, or from their bytes when a patch
  // encoded them.
  const bool encoded = !bytes.empty();
  const size_t fresh = encoded ? bytes.size() : facts.size();
  std::vector<std::optional<code_layer::FileInput>> decoded(fresh + stored_index.size());
  tbb::parallel_for(size_t{0}, decoded.size(), [&](size_t i) {
    if (i < fresh) {
      if (!encoded) {
        decoded[i] = code_layer::FileInput{std::move(facts[i]), {}, true};
      } else if (auto made = code_facts::decode(bytes[i])) {
        decoded[i] = code_layer::FileInput{std::move(*made), bytes[i], true};
      }
      return;
    }
    const uint32_t file = stored_index[i - fresh];
    const std::string_view kept = stored->file_facts(file);
    if (auto made = code_facts::decode(kept)) {
      decoded[i] = code_layer::FileInput{std::move(*made), kept};
      return;
    }
    // Damaged facts (or facts of another format) are read from the file again.
    const std::string path(stored->file_path(file));
    if (tree_facts::language_of(path)) {
      if (auto again = tree_facts::of_file(options.repo_path, path)) {
        decoded[i] = code_layer::FileInput{std::move(*again), {}, true};
      }
      return;
    }
    const auto text = python_nodes::read_source(std::filesystem::path(options.repo_path) / path);
    if (!text) return;
    if (auto made = python_facts::of_text(*text, path)) decoded[i] = code_layer::FileInput{std::move(*made), {}, true};
  });
  std::vector<code_facts::Facts>().swap(facts);
  std::vector<code_layer::FileInput> inputs;
  inputs.reserve(decoded.size());
  std::unordered_set<std::string> seen;
  for (auto& d : decoded) {
    // A file read now replaces what was stored of it.
    if (d && seen.insert(d->facts.path).second) inputs.push_back(std::move(*d));
  }
  return code_layer::make(options.repo_path, std::move(inputs));
}

// The files whose paths the layer's settings depend on, each with its
// language (code_layer::settings_of takes what it needs), in the order given.
using SettingsFiles = std::vector<std::pair<std::string_view, code_facts::Language>>;
SettingsFiles settings_files(const std::vector<std::string>& paths) {
  SettingsFiles out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (const std::optional<code_facts::Language> l = tree_facts::language_of(p)) out.emplace_back(p, *l);
  }
  return out;
}
SettingsFiles settings_files(const std::vector<code_facts::Facts>& facts) {
  SettingsFiles out;
  out.reserve(facts.size());
  for (const code_facts::Facts& f : facts) out.emplace_back(f.path, f.language);
  return out;
}

// kg.json as derived from a loaded graph, and its bytes.
struct DerivedIndex {
  kg_index::KgIndex index;
  bool detected = false;  // communities detected, not carried over
  kg_index::SerializedIndex serialized;
};

// Derives kg.json (and its bytes) from the graph when it was loaded; nullopt
// when it was not (kg.json is kept).
Result<std::optional<DerivedIndex>> derive_index(const Options& options, const IndexFiles& files,
                                                 const incremental::GraphUpdate& update) {
  if (!update.graph_loaded) return std::optional<DerivedIndex>();
  enhanced_index::IndexOptions index_options;
  index_options.community_cache = files.leiden;
  if (update.mode != incremental::UpdateMode::Full && options.no_cluster) {
    index_options.communities = kg_reader::read_communities(files.kg);
  }
  auto index = enhanced_index::build_enhanced_index(update.graph, index_options);
  if (!index) return std::move(index).error().context("build_enhanced_index");
  kg_index::SerializedIndex serialized = kg_index::serialize_kg_json_placed(*index);
  return std::optional<DerivedIndex>(
      DerivedIndex{std::move(*index), !index_options.communities.has_value(), std::move(serialized)});
}

// Writes kg.json with its entry table from the bytes just written, and
// stamps it with the graph and the program it came from.
Status store_index(const Options& options, const IndexFiles& files, const graph::CodeGraph& g,
                   const DerivedIndex& derived, const std::optional<index_stamp::FileIdentity>& program) {
  if (auto s = kg_index::write_serialized_kg_json(options.out_dir, derived.serialized); !s) return s;
  const kg_index::SerializedIndex* written = &derived.serialized;
  const auto kg_id = index_stamp::identify(files.kg);
  if (kg_id) {
    std::vector<kg_entry_table::Placed> entries(derived.index.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = {derived.index[i].first, written->objects[i].first, written->objects[i].second};
    }
    // Failing here leaves the table to the refresh that follows.
    (void)kg_entry_table::write_placed(options.out_dir, written->bytes, entries, *kg_id);
  }
  // Failing to stamp only costs the next unchanged build the derivation.
  const auto graph_id = index_stamp::identify(files.graph);
  if (graph_id && kg_id && program) {
    (void)index_stamp::write(options.out_dir, {*graph_id, *kg_id, *program, index_stamp::helper_identity(),
                                               derived.detected, g.node_count(), g.edge_count(), derived.index.size()});
  }
  return {};
}

// head: the commit the build started from, as the update saw it.
Status write_meta(const Options& options, const incremental::GraphUpdate& update,
                  const std::optional<std::string>& head, const std::filesystem::path& meta_file) {
  build_meta::BuildMeta meta;
  meta.repo_name = options.repo_name;
  meta.repo_root = options.repo_path;
  meta.git_head = head;
  meta.mode = std::string(incremental::mode_text(update.mode));
  meta.n_changed = update.n_changed;
  meta.built_at = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return build_meta::write_build_meta(meta_file, meta);
}

// What a build made and no longer needs: the graph and the index of its
// last round die with the process, their memory left to the system rather
// than freed piece by piece (a large repository's graph takes a good part
// of a second to free). Kept reachable, it is no leak.
using Leftovers = std::vector<std::shared_ptr<void>>;

template <class T>
void keep(Leftovers& leftovers, T&& value) {
  leftovers.push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

void leave_to_exit(Leftovers leftovers) {
  static auto* kept = new Leftovers();
  kept->insert(kept->end(), std::make_move_iterator(leftovers.begin()), std::make_move_iterator(leftovers.end()));
}

// One round, under the lock: the graph brought up to date, kg.json derived
// and written, meta.json last.
Status build_round(const Options& options, Progress& progress, Leftovers& leftovers) {
  const auto t0 = std::chrono::steady_clock::now();
  const IndexFiles index_files(options.out_dir);
  remove_stale_temporaries(options.out_dir);
  // When nothing changed, a kg.json whose stamp still holds is kept as it is.
  const std::optional<index_stamp::Stamp> stamp = index_stamp::read(options.out_dir);
  const std::optional<index_stamp::FileIdentity> program = index_stamp::program_identity();

  ast::FallbackNotes fallbacks;
  incremental::UpdateOptions update_options;
  update_options.cli_version = std::string(version::kVersion);
  update_options.rebuild_threshold = 0.3;
  update_options.use_git = true;
  update_options.force_rebuild = options.force;
  update_options.tree_sitter_only = options.tree_sitter_only;
  update_options.load_unchanged = !kg_reusable(options, index_files, stamp, program);
  // The reference layer is brought up to date from the one stored; without
  // a sound one, every file must be read again. A build from scratch reads
  // nothing of it: it is not opened (checking it maps and reads most of it).
  std::optional<code_refs::Refs> stored_refs;
  if (!options.force) {
    if (auto refs = code_refs::Refs::open(options.out_dir)) stored_refs.emplace(std::move(*refs));
  }
  if (!stored_refs) update_options.force_rebuild = true;
  bool patch_begun = false;  // a patch's layer is being made from the stored one
  // In a build from scratch the reference layer is made as soon as every
  // file's facts are read, beside the graph's resolution.
  const bool profile = env::get("QUORVEL_PROFILE").has_value();
  // The settings depend on the files' paths alone: they are read from the
  // list of files while the files are read.
  std::vector<std::string> listed_paths;  // what `listed` points into
  SettingsFiles listed;
  std::optional<code_layer::Settings> listed_settings;
  std::jthread early_settings;
  update_options.facts_listed = [&](const std::vector<std::string>& paths) {
    listed_paths = paths;
    listed = settings_files(listed_paths);
    early_settings = std::jthread([&] { listed_settings = code_layer::settings_of(options.repo_path, listed); });
  };
  std::optional<code_refs::Layer> early_layer;
  std::jthread early_layering;
  update_options.facts_read = [&](std::vector<code_facts::Facts>&& facts) {
    // The update turned into a build from scratch: the stored layer is read
    // no more (unless a patch begun before reads it still), and its pages
    // go back before the new one is made.
    if (!patch_begun) stored_refs.reset();
    early_layering = std::jthread([&, facts = std::move(facts)]() mutable {
      if (early_settings.joinable()) early_settings.join();
      // They hold for the files read unless one listed could not be read.
      const bool settings_hold = listed_settings && settings_files(facts) == listed;
      std::vector<code_layer::FileInput> inputs;
      inputs.reserve(facts.size());
      for (code_facts::Facts& f : facts) inputs.push_back({std::move(f), {}, true});
      std::vector<code_facts::Facts>().swap(facts);
      early_layer = settings_hold ? code_layer::make(*listed_settings, std::move(inputs))
                                  : code_layer::make(options.repo_path, std::move(inputs));
      // Until it is written, the layer holds its facts in their small form.
      code_refs::encode_facts(*early_layer);
      if (profile) std::fprintf(stderr, "  [profile] reference layer made (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
    });
  };
  // A patch hands over the facts of the files it reads again as soon as
  // they are read: the layer is brought up to date and written while the
  // stored graph is read and patched.
  incremental::ChangedFacts changed;
  std::vector<std::string> changed_bytes;
  std::optional<code_refs::Layer> patched_layer;
  Status patched_layered;
  std::jthread patch_layering;
  update_options.changed_facts_read = [&](incremental::ChangedFacts&& facts) {
    changed = std::move(facts);
    patch_begun = true;
    patch_layering = std::jthread([&] {
      patched_layer = updated_layer(options, false, changed.facts, changed_bytes, changed.gone, stored_refs);
      if (profile) std::fprintf(stderr, "  [profile] reference layer made (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
      if (!patched_layer) return;
      patched_layered = code_refs::write(options.out_dir, *patched_layer, changed.commit.value_or(""));
      if (profile) std::fprintf(stderr, "  [profile] reference layer written (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
    });
  };
  auto pending =
      incremental::prepare_update(options.repo_path, index_files.graph, index_files.incr, update_options, fallbacks);
  if (!pending) return std::move(pending).error().context("build_or_update_graph");
  const incremental::GraphUpdate& update = pending->update;
  Status stored;
  std::jthread image;
  std::jthread old_graph_removal;
  std::jthread storing([&] { stored = store_graph(*pending, index_files, image, old_graph_removal); });
  // The reference layer is made and written beside the graph's storing and
  // kg.json's derivation, from the facts the update read and those stored
  // (kept mapped until it is written). It is written before kg.incr.json:
  // a build stopped in between is done again from the same changes.
  Status layered;
  std::optional<code_refs::Layer> layer;
  // Once the layer is written, the replaced one is let go on a thread of
  // its own: unmapping a file no name holds frees its pages, which takes
  // a while on a large layer (the layer made points into it, but is read
  // no more).
  std::jthread stored_release;
  const auto release_stored = [&] {
    stored_release = std::jthread([refs = std::move(stored_refs)]() mutable { refs.reset(); });
  };
  std::jthread layering([&] {
    // A layer brought up to date from the facts handed over early holds
    // unless the update turned into a build from scratch.
    if (patch_layering.joinable()) {
      patch_layering.join();
      if (!pending->facts_complete) {
        layer = std::move(patched_layer);
        layered = std::move(patched_layered);
        release_stored();
        return;
      }
    }
    if (early_layering.joinable()) {
      early_layering.join();
      layer = std::move(early_layer);
    } else {
      layer = updated_layer(options, pending->facts_complete, pending->facts, pending->facts_bytes,
                            pending->facts_gone, stored_refs);
      if (profile) std::fprintf(stderr, "  [profile] reference layer made (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
    }
    if (!layer) return;
    layered = code_refs::write(options.out_dir, *layer, pending->state.git_commit.value_or(""));
    release_stored();
    if (profile) std::fprintf(stderr, "  [profile] reference layer written (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
  });
  const auto derive_start = std::chrono::steady_clock::now();
  auto derived = derive_index(options, index_files, update);
  const double derive_time = seconds_since(derive_start);
  storing.join();
  if (env::get("QUORVEL_PROFILE")) std::fprintf(stderr, "  [profile] graph stored, index derived (%.2fs since the round began; %s)\n", seconds_since(t0), memory_use::note().c_str());
  layering.join();
  if (!stored) return std::move(stored).error().context("build_or_update_graph");
  if (!layered) return std::move(layered).error().context("write the reference layer");
  if (auto s = manifest::write_incremental_meta(index_files.incr, pending->state); !s) {
    return std::move(s).error().context("build_or_update_graph");
  }
  // Nothing reads the graph's code any more: the replaced kg.graph.json's
  // pages are freed while the rest is written, not when the process ends.
  std::jthread releasing([&] {
    if (old_graph_removal.joinable()) old_graph_removal.join();
    pending->update.graph.release_stored_file();
  });

  GraphReport report;
  report.seconds = seconds_since(t0);
  report.parser_fallbacks = fallbacks.count();
  report.mode = update.mode;
  report.n_changed = update.n_changed;
  report.nodes = update.graph_loaded ? update.graph.node_count() : stamp->nodes;
  report.edges = update.graph_loaded ? update.graph.edge_count() : stamp->edges;
  progress.graph_stored(report);
  if (!derived) return std::move(derived).error();
  progress.index_derived(*derived ? (*derived)->index.size() : stamp->files, derive_time);
  if (*derived) {
    if (auto s = store_index(options, index_files, update.graph, **derived, program); !s) return s;
  }

  // Failing to write the entry table only makes lookups read kg.json whole.
  (void)kg_entry_table::refresh(options.out_dir);
  if (auto s = write_meta(options, update, pending->state.git_commit, index_files.meta); !s) return s;
  progress.round_written(seconds_since(t0));
  if (image.joinable()) image.join();
  releasing.join();
  keep(leftovers, std::move(*pending));
  keep(leftovers, std::move(*derived));
  keep(leftovers, std::move(layer));
  return {};
}

}  // namespace

Status run(const Options& options, Progress& progress) {
  auto locked = build_lock::take(options.out_dir, options.lock_wait_seconds, options.background);
  if (!locked) return std::move(locked).error();
  if (!*locked) return {};  // a background build; the running build does the work
  std::optional<build_lock::BuildLock> lock = std::move(*locked);
  Options round = options;
  Leftovers leftovers;
  while (true) {
    // This build covers every request made so far.
    if (auto cleared = build_lock::clear_request(options.out_dir); !cleared) return cleared;
    leftovers.clear();
    const Status built = build_round(round, progress, leftovers);
    lock.reset();
    if (!built) return built;
    // A build asked for meanwhile is this one's to do, unless another build
    // has taken the lock since, and with it the request.
    if (!build_lock::build_requested(options.out_dir)) break;
    auto again = build_lock::BuildLock::acquire(options.out_dir, std::chrono::seconds(0));
    if (!again || !*again) break;
    lock.emplace(std::move(**again));
    round.force = false;  // the state just built is sound: what changed since is all there is to do
    progress.building_again();
  }
  leave_to_exit(std::move(leftovers));
  return {};
}

}  // namespace index_update
