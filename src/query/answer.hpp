// What every question of the engine takes and gives: the bound of an
// answer, and an answer or the refusal that stands in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace query {

using Json = nlohmann::ordered_json;

// How big an answer may grow: with a limit, that many items of each list;
// without, as many as fit in about max_bytes of the structured JSON.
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

}  // namespace query
