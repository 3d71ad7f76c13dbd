#include "query/index_snapshot.hpp"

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

void index_names(Snapshot& s) {
  const graph::CodeGraph& g = s.graph;
  s.by_name.reserve(g.node_count() * 2);
  for (graph::NodeRef n : g.nodes()) {
    if (!s.is_definition(n)) continue;
    const std::string_view id = g.id(n);
    const size_t colon = id.find(':');
    if (colon == std::string_view::npos) continue;
    s.by_file[id.substr(0, colon)].push_back(n);
    const std::string_view qualified = id.substr(colon + 1);
    s.by_name[qualified].push_back(n);
    for (size_t dot = qualified.find('.'); dot != std::string_view::npos; dot = qualified.find('.', dot + 1)) {
      s.by_name[qualified.substr(dot + 1)].push_back(n);
    }
  }
}

// Whether the files read belong to one build: the stamp the build wrote
// last names this graph and this kg.json.
bool one_build(const fs::path& index_dir, const Identities& ids) {
  const auto stamp = index_stamp::read(index_dir);
  if (!stamp) return true;  // an index without a stamp has nothing to compare
  return ids.graph == stamp->graph && ids.kg == stamp->kg;
}

}  // namespace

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
    index_names(*s);
    return std::shared_ptr<const Snapshot>(std::move(s));
  }
  return Error("the index kept changing while it was read (a build is running): try again");
}

}  // namespace index_snapshot
