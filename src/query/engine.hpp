// The answers of the query tools over one repository's loaded index, as
// structured JSON (query_tools.hpp renders their text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/index_snapshot.hpp"
#include "support/repo.hpp"

namespace query {

using Json = nlohmann::ordered_json;

// How big an answer may grow: with a limit, that many items of each list;
// without, as many as fit in about max_bytes of JSON.
struct Bound {
  std::optional<uint64_t> limit;
  uint64_t max_bytes = 8000;
};

// A failed question: 1 for an unknown or ambiguous symbol or a missing
// index, 2 for a usage error; the message holds the candidates.
struct Refusal {
  int status = 1;
  std::string message;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  Refusal refusal;
  Outcome(T v) : value(std::move(v)) {}  // NOLINT: an answer
  Outcome(Refusal r) : refusal(std::move(r)) {}  // NOLINT: a refusal
};

enum class Direction { up, down };

class Engine {
 public:
  explicit Engine(std::filesystem::path repo_root);

  Outcome<Json> context(std::string_view symbol, const Bound& bound);
  Outcome<Json> impact(std::string_view target, Direction direction, uint32_t depth, const Bound& bound);
  // base: a ref, or nullopt for HEAD; staged: the index against HEAD only.
  Outcome<Json> changes(bool staged, const std::optional<std::string>& base, const Bound& bound);
  Outcome<Json> find_symbol(std::string_view query, const Bound& bound);
  Outcome<Json> related(const std::vector<std::string>& paths);

 private:
  // The index as the last build left it, loaded again when a build has
  // replaced it since.
  Outcome<std::shared_ptr<const index_snapshot::Snapshot>> snapshot();
  // Finds the repository's directories and its index directory, once found.
  void locate_index();
  Json index_state(const index_snapshot::Snapshot& s);

  // The commit HEAD names, asked of git again only when a file it is read
  // from (HEAD, the ref, packed-refs) has another identity than last time.
  std::optional<std::string> head();
  // Whether a file the last build read has another time now, or is gone;
  // the build's record is read again only when it was replaced.
  bool files_changed_since(const index_snapshot::Snapshot& s);

  using Identity = std::optional<index_stamp::FileIdentity>;
  struct HeadMemo {
    std::vector<Identity> key;
    std::optional<std::string> head;
  };
  struct RecordMemo {
    Identity key;
    bool readable = false;
    std::vector<std::pair<std::string, double>> times;  // path, the time the build saw
  };

  std::filesystem::path root_;
  std::optional<repo::RepoDirs> dirs_;
  std::optional<std::filesystem::path> index_dir_;
  std::shared_ptr<const index_snapshot::Snapshot> snap_;
  std::optional<HeadMemo> head_memo_;
  std::optional<RecordMemo> record_memo_;
  bool index_refreshed_ = false;  // git's stat data of the work tree, once per engine
};

}  // namespace query
