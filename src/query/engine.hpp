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
  Json index_state(const index_snapshot::Snapshot& s);

  std::filesystem::path root_;
  std::optional<std::filesystem::path> index_dir_;
  std::shared_ptr<const index_snapshot::Snapshot> snap_;
};

}  // namespace query
