// The knobs of a related-file lookup: bounds on its work, and the filters
// and limits of what a section shows. The commands read the QUORVEL_KG_*
// settings once, through from_environment, and pass them down; nothing below
// them reads the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kg_lookup {

struct LookupLimits {
  size_t max_candidates = 256;                     // distinct paths of one result looked up
  size_t max_entries = 10000;                      // items read of each list of a file's entry
  uint64_t max_index_bytes = uint64_t{256} << 20;  // a larger kg.json is not read
  uint64_t max_lookup = 8;        // files resolved per repository (QUORVEL_KG_MAX_LOOKUP)
  uint64_t top_k = 5;             // items per relation line (QUORVEL_KG_TOPK)
  double min_confidence = 0.0;    // lowest confidence of the detailed form (QUORVEL_KG_MIN_CONFIDENCE)
  bool python_only = false;       // only .py related files (QUORVEL_KG_PYTHON_ONLY=1)
  bool strict_source = false;     // no documentation, configuration or build files (QUORVEL_KG_STRICT_SOURCE=1)

  // The defaults with the settings of the environment applied: counts are
  // unsigned decimals (one leading '+' allowed), switches act on "1" only;
  // an unset or invalid value keeps the default.
  static LookupLimits from_environment();
};

// A QUORVEL_KG_MIN_CONFIDENCE value as a decimal floating-point number (inf
// and nan words included); 0.0 when it does not parse whole.
double parse_min_confidence(std::string_view value);

}  // namespace kg_lookup
