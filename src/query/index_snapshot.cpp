/*
 * Loads one build's index as a shared, read-only Snapshot, and tells whether a directory holds an
 * index at all. load takes the identities of kg.refs, kg.json and meta.json, opens the reference
 * layer, reads kg.json and the commit, and then takes the identities again. When they differ, a
 * build replaced a file during the read, so the whole load starts over after a growing pause.
 */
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
  return {index_stamp::identify(index_dir / code_refs::kFileName), index_stamp::identify(index_dir / "kg.json"),
          index_stamp::identify(index_dir / "meta.json")};
}

// Any one of the three files counts. A directory with only kg.json or kg.graph.json therefore has
// an index, yet load still refuses it for lacking a reference layer.
bool has_index(const fs::path& index_dir) {
  return index_stamp::identify(index_dir / code_refs::kFileName) || index_stamp::identify(index_dir / "kg.json") ||
         index_stamp::identify(index_dir / "kg.graph.json");
}

namespace {

constexpr size_t kMaxMetaBytes = 1 << 16;

// Only the first 64 KiB of meta.json are read. A missing file, text that does not parse, a root
// that is not an object, or a git_head that is not a string all give no commit rather than an
// error.
std::optional<std::string> read_commit(const fs::path& meta_file) {
  auto text = files::read_prefix(meta_file, kMaxMetaBytes);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  const auto it = doc->root.find("git_head");
  if (it == doc->root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::shared_ptr<const Snapshot>> load(const fs::path& index_dir, int tries) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The first try does not wait; with the default five tries, the later ones wait 20, 40, 60 and
    // 80 ms.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    const Identities before = identities_of(index_dir);
    if (!before.refs) {
      return Error("the index has no reference layer (an earlier version made it)");
    }
    auto refs = code_refs::Refs::open(index_dir);
    if (!refs) {
      // When the open fails and the identities moved meanwhile, the failure is taken for a
      // straddled build and the load is tried again. When the identities did not move, the file
      // itself cannot be read and the error is returned.
      if (identities_of(index_dir) != before) continue;
      return std::move(refs).error().context("the index's reference layer cannot be read (another version made it, or it is damaged)");
    }
    auto s = std::make_shared<Snapshot>(Snapshot{index_dir, before, std::move(*refs), std::nullopt, std::nullopt});
    s->kg = kg_reader::KgReader::load(index_dir / "kg.json");
    // The commit recorded in the reference layer wins; meta.json is read only when that commit is
    // empty.
    if (!s->refs.commit().empty()) {
      s->commit = std::string(s->refs.commit());
    } else {
      s->commit = read_commit(index_dir / "meta.json");
    }
    if (identities_of(index_dir) != before) continue;
    return std::shared_ptr<const Snapshot>(std::move(s));
  }
  return Error("the index kept changing while it was read (a build is running): try again");
}

}  // namespace index_snapshot
