// The questions one may ask a repository's loaded index (context, impact,
// changes, find_symbol, related), answered as structured JSON through the
// code index (code_index.hpp); query_tools.hpp renders them. Name
// resolution, reach and its bound, and `changes` each live in a module of
// their own; this one holds the loaded index and what says how fresh it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/kg_lookup.hpp"
#include "query/answer.hpp"
#include "query/code_index.hpp"
#include "query/index_freshness.hpp"
#include "query/index_snapshot.hpp"
#include "support/repo.hpp"
#include "support/repo_head.hpp"

namespace query {

struct EngineOptions {
  // Keep watches on the indexed files' directories between questions (a
  // long-lived server); a single question looks at each file instead.
  bool watch_files = false;
  // The related-files lookup's knobs, read by the caller (the environment
  // is the commands' to read).
  kg_lookup::LookupLimits lookup;
};

class Engine {
 public:
  Engine(std::filesystem::path repo_root, EngineOptions options);

  Outcome<Json> context(std::string_view symbol, const Bound& bound);
  Outcome<Json> impact(std::string_view target, Direction direction, uint32_t depth, const Bound& bound);
  // base: a ref, or nullopt for HEAD; staged: the index against HEAD only.
  Outcome<Json> changes(bool staged, const std::optional<std::string>& base, const Bound& bound);
  Outcome<Json> find_symbol(std::string_view query, const Bound& bound);
  // The related-files block's sections for these files, as the hooks find them.
  Outcome<std::vector<kg_lookup::Section>> related(const std::vector<std::string>& paths);

  // The code index the questions read, loaded again when a build has
  // replaced the index since.
  Outcome<std::shared_ptr<const CodeIndex>> index();

 private:
  // Finds the repository's directories and its index directory, once found.
  void locate_index();
  // The command that builds this work tree's index, for messages.
  std::string build_command() const;
  Refusal no_index() const;
  Json index_state(const CodeIndex& index);

  std::filesystem::path root_;
  EngineOptions options_;
  std::optional<repo::RepoDirs> dirs_;
  std::optional<std::filesystem::path> index_dir_;
  std::shared_ptr<const index_snapshot::Snapshot> snapshot_;  // what index_ was made from
  std::shared_ptr<const CodeIndex> index_;
  std::optional<repo_head::HeadReader> head_;
  index_freshness::Freshness freshness_;
  bool index_refreshed_ = false;  // git's stat data of the work tree, once per engine
};

}  // namespace query
