#include "graph/scope_index.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_set>

#include "graph/scope.hpp"

namespace graph {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Containers are listed this many to a task, into one store.
constexpr size_t kContainersPerBlock = 256;

// A hash of a short name, eight bytes at a time: the names are short.
uint64_t name_hash(std::string_view s) {
  uint64_t h = static_cast<uint64_t>(s.size()) << 56;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = RefTable::hash_u64(h ^ w);
  }
  uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  return RefTable::hash_u64(h ^ w);
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The (name, position) pairs of the entries with that name, in position order.
template <class Pairs>
auto name_range(const Pairs& by_name, uint32_t name) {
  return std::equal_range(by_name.begin(), by_name.end(), std::pair<uint32_t, uint32_t>{name, 0},
                          [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

// What a container holds through "contains" edges, in pre-order, entering
// classes: the list without any skip, where each entry's subtree ends, and
// the positions of each short name. The lists of a block of containers
// are kept one after another in a ContainedBlock.
struct ScopeIndex::Contained {
  std::span<const NodeRef> list;
  std::span<const uint32_t> end;
  std::span<const std::pair<uint32_t, uint32_t>> by_name;  // (short name, position), sorted
};
struct ScopeIndex::ContainedBlock {
  std::vector<NodeRef> list;
  std::vector<uint32_t> end;
  std::vector<std::pair<uint32_t, uint32_t>> by_name;
};

// The part of a scope that depends only on the file: the package files it
// reaches and what it and they import.
struct ScopeIndex::FileScope {
  std::vector<std::pair<uint32_t, uint32_t>> by_name;  // (short name, node) in scope order, stably sorted
  // Short name -> its last node in scope order, where a run that came again
  // makes that another than the last of its by_name entries.
  std::unordered_map<uint32_t, NodeRef> last;
  std::unordered_map<std::string, NodeRef, TextHash, std::equal_to<>> aliases;
};

ScopeIndex::~ScopeIndex() = default;

// Reads what each of the nodes is and where it hangs, and gives every short
// name an id. The names are split by hash among shards that number their names in
// node order on their own, so all of it runs on the pool and the ids come
// out the same whatever the threads do.
void ScopeIndex::name_short_ids(const CodeGraph& g, std::span<const NodeRef> nodes) {
  constexpr size_t kBlock = 4096;
  constexpr size_t kShards = 64;
  const auto shard_of = [](uint64_t hash) { return static_cast<size_t>(hash >> 58); };
  std::vector<std::string_view> names(nodes.size());
  std::vector<uint64_t> hashes(nodes.size());
  std::vector<std::array<std::vector<uint32_t>, kShards>> by_shard((nodes.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, by_shard.size(), [&](size_t block) {
    const size_t last = std::min(nodes.size(), (block + 1) * kBlock);
    for (size_t i = block * kBlock; i < last; ++i) {
      const NodeRef n = nodes[i];
      names[i] = build::short_name(g.id(n));
      hashes[i] = name_hash(names[i]);
      by_shard[block][shard_of(hashes[i])].push_back(static_cast<uint32_t>(i));
      type_[n] = g.type(n);
      for (const Neighbor nb : g.pred(n)) {
        if (nb.edges.has_kind(EdgeKind::Contains)) {
          parent_[n] = nb.node;
          break;
        }
      }
      if (type_[n] == NodeType::Directory) continue;
      for (const Neighbor nb : g.succ(n)) {
        if (nb.edges.has_kind(EdgeKind::Contains)) {
          contained_[n] = 0;  // a container: its place is given later
          break;
        }
      }
    }
  });
  struct Shard {
    std::vector<std::string_view> names;
    std::vector<uint64_t> hashes;
    RefTable index;
  };
  std::vector<Shard> shards(kShards);
  std::vector<uint32_t> local(nodes.size());
  tbb::parallel_for(size_t{0}, kShards, [&](size_t s) {
    Shard& shard = shards[s];
    for (const auto& block : by_shard) {
      for (const uint32_t i : block[s]) {
        auto id = shard.index.find(hashes[i], [&](uint32_t k) { return shard.names[k] == names[i]; });
        if (!id) {
          id = static_cast<uint32_t>(shard.names.size());
          shard.names.push_back(names[i]);
          shard.hashes.push_back(hashes[i]);
          shard.index.insert(hashes[i], *id);
        }
        local[i] = *id;
      }
    }
  });
  std::array<uint32_t, kShards> offset{};
  for (size_t s = 0; s < kShards; ++s) {
    offset[s] = static_cast<uint32_t>(name_count());
    for (size_t k = 0; k < shards[s].names.size(); ++k) {
      name_chars_.append(shards[s].names[k]);
      name_start_.push_back(static_cast<uint32_t>(name_chars_.size()));
      name_index_.insert(shards[s].hashes[k], offset[s] + static_cast<uint32_t>(k));
    }
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), kBlock), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) short_id_[nodes[i]] = offset[shard_of(hashes[i])] + local[i];
  });
}

// The part of a graph that some definitions' lookups meet: the nodes whose
// names they compare, the containers whose lists they read and the files
// whose scopes they read (the last two by NodeRef).
struct ScopeIndex::Part {
  std::vector<NodeRef> nodes;
  std::vector<char> container;
  std::vector<char> file;
};

namespace {

std::optional<NodeRef> contains_parent(const CodeGraph& g, NodeRef n) {
  for (const Neighbor nb : g.pred(n)) {
    if (nb.edges.has_kind(EdgeKind::Contains)) return nb.node;
  }
  return std::nullopt;
}

}  // namespace

ScopeIndex::ScopeIndex(const CodeGraph& g) { index(g, g.nodes(), nullptr); }

ScopeIndex::ScopeIndex(const CodeGraph& g, std::span<const NodeRef> definitions) {
  Part part;
  const size_t bound = g.ref_bound();
  part.container.assign(bound, 0);
  part.file.assign(bound, 0);
  std::vector<char> noted(bound, 0);
  std::vector<NodeRef> containers;
  const auto note = [&](NodeRef n) {
    if (!noted[n]) {
      noted[n] = 1;
      part.nodes.push_back(n);
    }
  };
  const auto note_container = [&](NodeRef n) {
    note(n);
    if (!part.container[n]) {
      part.container[n] = 1;
      containers.push_back(n);
    }
  };
  // The climb of each definition as look_from makes it, up to its file.
  std::vector<NodeRef> files;
  std::vector<NodeRef> climbed;
  for (const NodeRef d : definitions) {
    climbed.clear();
    NodeRef current = d;
    while (true) {
      note_container(current);
      climbed.push_back(current);
      if (g.type(current) == NodeType::File) {
        if (!part.file[current]) {
          part.file[current] = 1;
          files.push_back(current);
        }
        break;
      }
      const auto parent = contains_parent(g, current);
      if (!parent || std::find(climbed.begin(), climbed.end(), *parent) != climbed.end()) break;
      current = *parent;
    }
  }
  // What the files' scopes read: their package files, and what those and
  // the files themselves import.
  for (const NodeRef file : files) {
    std::vector<NodeRef> importers = reached_package_files(g, file);
    for (const NodeRef x : importers) note_container(x);
    importers.push_back(file);
    for (const NodeRef x : importers) {
      for (const Neighbor nb : g.succ(x)) {
        if (!nb.edges.has_kind(EdgeKind::Imports)) continue;
        const NodeType type = g.type(nb.node);
        if (type == NodeType::Class || type == NodeType::File) {
          note_container(nb.node);
        } else {
          note(nb.node);
        }
      }
    }
  }
  // What the containers hold, classes entered.
  std::vector<char> entered(bound, 0);
  std::vector<NodeRef> pending;
  for (const NodeRef c : containers) {
    if (g.type(c) == NodeType::Directory) continue;  // never listed
    pending.assign(1, c);
    while (!pending.empty()) {
      const NodeRef n = pending.back();
      pending.pop_back();
      for (const Neighbor nb : g.succ(n)) {
        if (!nb.edges.has_kind(EdgeKind::Contains)) continue;
        note(nb.node);
        if (g.type(nb.node) == NodeType::Class && !entered[nb.node]) {
          entered[nb.node] = 1;
          pending.push_back(nb.node);
        }
      }
    }
  }
  index(g, part.nodes, &part);
}

void ScopeIndex::index(const CodeGraph& g, std::span<const NodeRef> nodes, const Part* part) {
  const size_t bound = g.ref_bound();
  short_id_.assign(bound, kNone);
  type_.assign(bound, NodeType::None);
  parent_.assign(bound, kNone);
  contained_.assign(bound, kNone);
  file_scope_.assign(bound, kNone);
  name_short_ids(g, nodes);
  std::vector<NodeRef> containers, files;
  place_containers_and_files(nodes, part, containers, files);
  list_contained(g, containers);
  scope_files(g, files);
}

// The containers and files get their places in node order (in a part,
// only those its lookups read).
void ScopeIndex::place_containers_and_files(std::span<const NodeRef> nodes, const Part* part,
                                            std::vector<NodeRef>& containers, std::vector<NodeRef>& files) {
  for (const NodeRef n : nodes) {
    if (contained_[n] != kNone) {
      if (part != nullptr && !part->container[n]) {
        contained_[n] = kNone;
      } else {
        contained_[n] = static_cast<uint32_t>(containers.size());
        containers.push_back(n);
      }
    }
    if (type_[n] == NodeType::File && (part == nullptr || part->file[n])) {
      file_scope_[n] = static_cast<uint32_t>(files.size());
      files.push_back(n);
    }
  }
}

// Each block of containers is listed by one task, into one store, which
// the containers' lists then point into.
void ScopeIndex::list_contained(const CodeGraph& g, std::span<const NodeRef> containers) {
  contained_lists_.resize(containers.size());
  contained_blocks_.resize((containers.size() + kContainersPerBlock - 1) / kContainersPerBlock);
  tbb::parallel_for(size_t{0}, contained_blocks_.size(),
                    [&](size_t block) { list_contained_block(g, containers, block); });
}

// The walk down one container, and its scratch space, which the containers
// of a block share.
struct ScopeIndex::ContainerWalk {
  struct Frame {
    NodeRef node;
    size_t neighbor = 0;
    uint32_t entry = kNone;  // the node's own position in the list
  };
  std::vector<Frame> frames;
  std::vector<NodeRef> path;
  std::vector<NodeRef> list;
  std::vector<uint32_t> end;
};

void ScopeIndex::list_contained_block(const CodeGraph& g, std::span<const NodeRef> containers, size_t block) {
  ContainedBlock& store = contained_blocks_[block];
  ContainerWalk walk;
  const size_t first = block * kContainersPerBlock;
  const size_t last = std::min(containers.size(), first + kContainersPerBlock);
  std::vector<size_t> starts{0};
  for (size_t i = first; i < last; ++i) {
    walk_container(g, containers[i], walk);
    const std::vector<NodeRef>& list = walk.list;
    const size_t at = store.list.size();
    store.list.insert(store.list.end(), list.begin(), list.end());
    store.end.insert(store.end.end(), walk.end.begin(), walk.end.end());
    for (uint32_t p = 0; p < list.size(); ++p) store.by_name.emplace_back(short_id_[list[p]], p);
    std::sort(store.by_name.begin() + static_cast<ptrdiff_t>(at), store.by_name.end());
    starts.push_back(store.list.size());
  }
  for (size_t i = first; i < last; ++i) {
    const size_t from = starts[i - first];
    const size_t size = starts[i - first + 1] - from;
    contained_lists_[i] = {std::span<const NodeRef>(store.list).subspan(from, size),
                           std::span<const uint32_t>(store.end).subspan(from, size),
                           std::span<const std::pair<uint32_t, uint32_t>>(store.by_name).subspan(from, size)};
  }
}

// What container holds, in pre-order, classes entered, into walk.list, and
// where each entry's subtree ends, into walk.end.
void ScopeIndex::walk_container(const CodeGraph& g, NodeRef container, ContainerWalk& walk) const {
  std::vector<NodeRef>& list = walk.list;
  std::vector<uint32_t>& end = walk.end;
  list.clear();
  end.clear();
  walk.frames.assign(1, ContainerWalk::Frame{container});
  walk.path.assign(1, container);
  while (!walk.frames.empty()) {
    ContainerWalk::Frame& f = walk.frames.back();
    const AdjacencyRange succ = g.succ(f.node);
    // Parallel "contains" edges (a name defined twice) would list the same
    // run again right after the first: a repeat that changes no answer
    // (the first node of a name, or its last), so each child is listed once.
    std::optional<NodeRef> next;
    while (!next && f.neighbor < succ.size()) {
      const Neighbor nb = succ[f.neighbor++];
      if (nb.edges.has_kind(EdgeKind::Contains)) next = nb.node;
    }
    if (!next) {
      if (f.entry != kNone) end[f.entry] = static_cast<uint32_t>(list.size());
      walk.frames.pop_back();
      walk.path.pop_back();
      continue;
    }
    const auto pos = static_cast<uint32_t>(list.size());
    list.push_back(*next);
    end.push_back(pos + 1);
    // A class already being entered higher up (a damaged graph's cycle)
    // is listed, not entered again.
    if (type_[*next] == NodeType::Class && std::find(walk.path.begin(), walk.path.end(), *next) == walk.path.end()) {
      walk.frames.push_back({*next, 0, pos});
      walk.path.push_back(*next);
    }
  }
}

void ScopeIndex::scope_files(const CodeGraph& g, std::span<const NodeRef> files) {
  file_scopes_.resize(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) { scope_file(g, files[i], file_scopes_[i]); });
}

// The file part of a scope is a sequence of runs: what a package file
// holds, and what each import brings. A run that comes again (a package
// file reached and also imported, a module imported twice) holds the
// same nodes in the same order, so it changes no first node of a name
// and only moves where the last one lies: it is listed once, at its
// first place, and the place of its last occurrence is kept.
struct ScopeIndex::FileRuns {
  std::vector<NodeRef> flat;
  std::vector<uint32_t> run_last;  // by run: the place of its last occurrence
  std::vector<uint32_t> run_of;    // by position in flat
  std::unordered_map<uint64_t, uint32_t> run_at;  // (target, skip) -> run
  uint32_t place = 0;
  bool repeated = false;
};

void ScopeIndex::scope_file(const CodeGraph& g, NodeRef file, FileScope& fs) const {
  FileRuns runs;
  const std::vector<NodeRef> packages = reached_package_files(g, file);
  for (const NodeRef x : packages) {
    add_run(runs, x, file, true, false);
    add_import_runs(g, x, runs, fs);
  }
  add_import_runs(g, file, runs, fs);
  const std::vector<NodeRef>& flat = runs.flat;
  std::vector<uint64_t> keys(flat.size());
  for (size_t p = 0; p < flat.size(); ++p) keys[p] = (static_cast<uint64_t>(short_id_[flat[p]]) << 32) | p;
  std::sort(keys.begin(), keys.end());
  fs.by_name.reserve(keys.size());
  for (const uint64_t k : keys) fs.by_name.emplace_back(static_cast<uint32_t>(k >> 32), flat[k & 0xffffffffu]);
  if (runs.repeated) note_last_nodes(runs, keys, fs);
}

// The runs of what container imports, and the aliases it imports under.
void ScopeIndex::add_import_runs(const CodeGraph& g, NodeRef container, FileRuns& runs, FileScope& fs) const {
  for (const Neighbor nb : g.succ(container)) {
    for (size_t e = 0; e < nb.edges.size(); ++e) {
      if (nb.edges.kind(e) != EdgeKind::Imports) continue;
      const Attrs& attrs = nb.edges[e];
      if (const auto a = attrs.find("alias"); a != attrs.end() && a->is_string()) {
        fs.aliases[a->get_ref<const std::string&>()] = nb.node;
      }
      switch (g.type(nb.node)) {
        case NodeType::Function: add_run(runs, nb.node, kNone, false, true); break;
        case NodeType::Class: add_run(runs, nb.node, container, true, true); break;
        case NodeType::File: add_run(runs, nb.node, container, true, false); break;
        default: break;
      }
    }
  }
}

// Lists the run of target (what it holds, leaving out skip, then itself
// when with_self), or notes that it came again.
void ScopeIndex::add_run(FileRuns& runs, NodeRef target, NodeRef skip, bool contained, bool with_self) const {
  const uint64_t key = (static_cast<uint64_t>(target) << 32) | skip;
  const auto r = static_cast<uint32_t>(runs.run_last.size());
  const auto [at, fresh] = runs.run_at.try_emplace(key, r);
  if (!fresh) {
    runs.run_last[at->second] = runs.place++;
    runs.repeated = true;
    return;
  }
  runs.run_last.push_back(runs.place++);
  if (contained && contained_[target] != kNone) {
    const Contained& c = contained_lists_[contained_[target]];
    for (size_t p = 0; p < c.list.size(); ++p) {
      if (c.list[p] == skip) {
        p = c.end[p] - 1;
        continue;
      }
      runs.flat.push_back(c.list[p]);
    }
  }
  if (with_self) runs.flat.push_back(target);
  runs.run_of.resize(runs.flat.size(), r);
}

// The last node of a name goes by the last places of the runs; kept where
// it is not the last of the name's entries (keys: (name, position in flat),
// sorted).
void ScopeIndex::note_last_nodes(const FileRuns& runs, const std::vector<uint64_t>& keys, FileScope& fs) {
  const auto later = [&](uint32_t a, uint32_t b) {
    const uint32_t ra = runs.run_last[runs.run_of[a]];
    const uint32_t rb = runs.run_last[runs.run_of[b]];
    return ra != rb ? ra > rb : a > b;
  };
  for (size_t k = 0; k < keys.size();) {
    const auto name = static_cast<uint32_t>(keys[k] >> 32);
    auto best = static_cast<uint32_t>(keys[k] & 0xffffffffu);
    size_t end = k + 1;
    for (; end < keys.size() && static_cast<uint32_t>(keys[end] >> 32) == name; ++end) {
      const auto p = static_cast<uint32_t>(keys[end] & 0xffffffffu);
      if (later(p, best)) best = p;
    }
    if (best != static_cast<uint32_t>(keys[end - 1] & 0xffffffffu)) fs.last.emplace(name, runs.flat[best]);
    k = end;
  }
}

std::optional<uint32_t> ScopeIndex::name_id(std::string_view name) const {
  return name_index_.find(name_hash(name), [&](uint32_t k) { return name_text(k) == name; });
}

ScopeIndex::Lookup ScopeIndex::lookup(NodeRef definition) const {
  Lookup l;
  look_from(definition, l);
  return l;
}

void ScopeIndex::look_from(NodeRef definition, Lookup& l) const {
  l.index_ = this;
  l.climb_.clear();
  l.file_.reset();
  NodeRef skip = definition;
  NodeRef current = definition;
  while (true) {
    l.climb_.push_back({current, skip});
    if (type_[current] == NodeType::File) {
      l.file_ = current;
      return;
    }
    const uint32_t parent = parent_[current];
    const bool cycle = std::any_of(l.climb_.begin(), l.climb_.end(),
                                   [&](const Lookup::Segment& s) { return s.container == parent; });
    if (parent == kNone || cycle) return;  // a broken chain: no imports are looked at
    skip = current;
    current = parent;
  }
}

void ScopeIndex::matches_in(NodeRef container, NodeRef skip, uint32_t name, std::vector<NodeRef>& out,
                            std::vector<std::pair<uint32_t, uint32_t>>& skipped) const {
  if (contained_[container] == kNone) return;
  const Contained& c = contained_lists_[contained_[container]];
  const auto [first, last] = name_range(c.by_name, name);
  if (first == last) return;
  // The subtrees of skip's entries are left out.
  skipped.clear();
  const auto [sfirst, slast] = name_range(c.by_name, short_id_[skip]);
  for (auto it = sfirst; it != slast; ++it) {
    if (c.list[it->second] == skip) skipped.emplace_back(it->second, c.end[it->second]);
  }
  for (auto it = first; it != last; ++it) {
    const uint32_t p = it->second;
    const bool left_out = std::any_of(skipped.begin(), skipped.end(),
                                      [&](const auto& r) { return p >= r.first && p < r.second; });
    if (!left_out) out.push_back(c.list[p]);
  }
}

bool ScopeIndex::Lookup::has_aliases() const {
  return file_ && !index_->file_scopes_[index_->file_scope_[*file_]].aliases.empty();
}

void ScopeIndex::Lookup::targets(std::string_view name, bool all_candidates, std::vector<NodeRef>& out) const {
  targets(name, index_->name_id(name), all_candidates, out);
}

void ScopeIndex::Lookup::targets(std::string_view name, std::optional<uint32_t> id, bool all_candidates,
                                 std::vector<NodeRef>& out) const {
  out.clear();
  const FileScope* fs = file_ ? &index_->file_scopes_[index_->file_scope_[*file_]] : nullptr;
  std::vector<NodeRef>& found = found_;  // every visible node of that name, in scope order, repeats kept
  found.clear();
  if (id) {
    for (const Segment& s : climb_) index_->matches_in(s.container, s.skip, *id, found, skipped_);
    if (fs != nullptr) {
      const auto [first, last] = name_range(fs->by_name, *id);
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    }
  }
  std::optional<NodeRef> alias;
  if (fs != nullptr && !fs->aliases.empty()) {
    if (const auto a = fs->aliases.find(name); a != fs->aliases.end()) alias = a->second;
  }
  if (!all_candidates) {
    if (alias) {
      out.push_back(*alias);
      return;
    }
    if (fs != nullptr && id && !fs->last.empty()) {
      if (const auto l = fs->last.find(*id); l != fs->last.end()) {
        out.push_back(l->second);
        return;
      }
    }
    if (!found.empty()) out.push_back(found.back());
    return;
  }
  if (found.size() <= 32) {
    for (const NodeRef n : found) {
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  } else {
    std::unordered_set<NodeRef> seen;
    for (const NodeRef n : found) {
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  if (alias) out.push_back(*alias);
}

}  // namespace graph
