#include "query/index_snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/files.hpp"
#include "support/json.hpp"

namespace index_snapshot {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

Identities identities_of(const fs::path& index_dir) {
  return {index_stamp::identify(index_dir / "kg.graph.json"), index_stamp::identify(index_dir / "kg.json"),
          index_stamp::identify(index_dir / "meta.json")};
}

namespace {

constexpr size_t kMaxMetaBytes = 1 << 16;

std::optional<std::string> read_commit(const fs::path& meta_file) {
  auto text = files::read_prefix(meta_file, kMaxMetaBytes);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  const auto it = doc->root.find("git_head");
  if (it == doc->root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether the files read belong to one build: the stamp the build wrote
// last names this graph and this kg.json.
bool one_build(const fs::path& index_dir, const Identities& ids) {
  const auto stamp = index_stamp::read(index_dir);
  if (!stamp) return true;  // an index without a stamp has nothing to compare
  return ids.graph == stamp->graph && ids.kg == stamp->kg;
}

}  // namespace

const std::vector<Snapshot::NameEntry>& Snapshot::names() const {
  std::call_once(names_made_, [this] {
    for (graph::NodeRef n : graph.nodes()) {
      if (!is_definition(n)) continue;
      const std::string_view id = graph.id(n);
      const size_t colon = id.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view qualified = id.substr(colon + 1);
      names_.emplace_back(qualified, n);
      for (size_t dot = qualified.find('.'); dot != std::string_view::npos; dot = qualified.find('.', dot + 1)) {
        names_.emplace_back(qualified.substr(dot + 1), n);
      }
    }
    std::sort(names_.begin(), names_.end());
  });
  return names_;
}

std::vector<graph::NodeRef> Snapshot::named(std::string_view name) const {
  const auto& all = names();
  std::vector<graph::NodeRef> found;
  auto it = std::lower_bound(all.begin(), all.end(), NameEntry{name, 0});
  for (; it != all.end() && it->first == name; ++it) found.push_back(it->second);
  return found;
}

std::vector<std::string_view> Snapshot::all_names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, n] : names()) {
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

std::vector<graph::NodeRef> Snapshot::definitions_of(std::string_view file) const {
  std::vector<graph::NodeRef> out;
  const auto f = graph.find(file);
  if (!f) return out;
  std::vector<graph::NodeRef> stack{*f};
  while (!stack.empty()) {
    const graph::NodeRef at = stack.back();
    stack.pop_back();
    for (graph::Neighbor nb : graph.succ(at)) {
      if (!nb.edges.has_kind(graph::EdgeKind::Contains) || !is_definition(nb.node)) continue;
      if (graph::file_part(graph.id(nb.node)) != file) continue;
      out.push_back(nb.node);
      stack.push_back(nb.node);
    }
  }
  return out;
}

Result<std::shared_ptr<const Snapshot>> load(const fs::path& index_dir, int tries) {
  const fs::path graph_file = index_dir / "kg.graph.json";
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    const Identities before = identities_of(index_dir);
    if (!before.graph) return Error("no index");
    auto s = std::make_shared<Snapshot>();
    s->index_dir = index_dir;
    s->ids = before;
    if (auto imaged = graph::read_graph_image(files::with_extension(graph_file, "image"), graph_file)) {
      s->graph = std::move(*imaged);
    } else {
      auto loaded = graph::read_serialized_graph(graph_file);
      if (!loaded) {
        if (identities_of(index_dir) != before) continue;
        return std::move(loaded).error().context("reading " + graph_file.string());
      }
      s->graph = std::move(*loaded);
    }
    s->kg = kg_reader::KgReader::load(index_dir / "kg.json");
    s->commit = read_commit(index_dir / "meta.json");
    if (identities_of(index_dir) != before) continue;
    // A build between its graph and its stamp: wait for it, but not forever
    // (the graph alone answers every question but community and flows).
    if (!one_build(index_dir, before) && attempt + 1 < tries) continue;
    return std::shared_ptr<const Snapshot>(std::move(s));
  }
  return Error("the index kept changing while it was read (a build is running): try again");
}

}  // namespace index_snapshot
