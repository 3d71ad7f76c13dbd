/*
 * Turns one file's index entry into a Section. Relations are filtered by the path exclusions
 * (detailed entries also by the minimum confidence), ordered and cut to top_k. Detailed entries
 * show callers and callees, fall back to imports and importers only when both are empty, and add
 * up to three flows; file-level entries show only imports and importers. An entry that leaves
 * nothing to show yields no section, and related_files and counts are derived last, from the lists
 * as cut.
 */
#include "hooks/kg_lookup_sections.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "support/regex.hpp"

namespace kg_lookup {

namespace {

constexpr size_t kMaxFlowSteps = 3;

// A missing confidence counts as 0.0 when sorting, so such items go last, but as 1.0 in
// filter_min_confidence, so the minimum never drops them.
double confidence_or(const Relation& item, double fallback) { return item.confidence ? *item.confidence : fallback; }

std::vector<Relation> without_excluded(std::vector<Relation> items, const LookupLimits& limits) {
  // An item without a file is never excluded.
  std::erase_if(items, [&](const Relation& item) { return item.file && is_excluded_path(*item.file, limits); });
  return items;
}

void keep_first(std::vector<Relation>& items, uint64_t n) {
  // A top_k of 0 empties the list.
  if (items.size() > n) items.resize(static_cast<size_t>(n));
}

// Filtered by the minimum confidence and the exclusions, highest confidence
// first (stable), cut to the limit.
std::vector<Relation> shown_detailed(const std::vector<Relation>& items, const LookupLimits& limits) {
  // The confidence filter runs before the exclusions, and the sort before the cut, so the top_k
  // kept are the highest of what survived.
  std::vector<Relation> kept = without_excluded(filter_min_confidence(items, limits.min_confidence), limits);
  // Stable, so items of equal confidence keep the index's order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Relation& a, const Relation& b) { return confidence_or(a, 0.0) > confidence_or(b, 0.0); });
  keep_first(kept, limits.top_k);
  return kept;
}

// An unknown relation ranks with a missing one, below "imports".
int rel_rank(const Relation& item) {
  if (!item.rel) return 0;
  if (*item.rel == "invokes") return 3;
  if (*item.rel == "inherits") return 2;
  if (*item.rel == "imports") return 1;
  return 0;
}

// Filtered by the exclusions, strongest relation first (stable), cut to the limit.
std::vector<Relation> shown_file_level(const std::vector<Relation>& items, const LookupLimits& limits) {
  std::vector<Relation> kept = without_excluded(items, limits);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Relation& a, const Relation& b) { return rel_rank(a) > rel_rank(b); });
  keep_first(kept, limits.top_k);
  return kept;
}

// The string "file"s of the section's lists, each once, in list order.
std::vector<std::string> files_named(const Section& s) {
  std::vector<std::string> files;
  std::unordered_set<std::string_view> seen;
  // Lists are walked in this order, so a file both a caller and an import is placed where it first
  // appears among the callers.
  for (const auto* list : {&s.callers, &s.callees, &s.imports, &s.imported_by}) {
    for (const Relation& item : *list) {
      if (item.file && seen.insert(*item.file).second) files.push_back(*item.file);
    }
  }
  return files;
}

}  // namespace

std::optional<Section> section_of(std::string_view file, const FileEntry& entry, const LookupLimits& limits) {
  // A non-object entry gives no section at all.
  if (!entry.is_object) return std::nullopt;
  Section s;
  s.file = file;
  s.detailed = entry.detailed;
  if (!entry.detailed) {
    s.imports = shown_file_level(entry.dependencies, limits);
    s.imported_by = shown_file_level(entry.dependents, limits);
    if (s.imports.empty() && s.imported_by.empty()) return std::nullopt;
    s.related_files = files_named(s);
    return s;
  }
  s.cluster = entry.community_label;
  s.callers = shown_detailed(entry.callers, limits);
  s.callees = shown_detailed(entry.callees, limits);
  // Imports and importers are shown only when no call relation survived the filters.
  if (s.callers.empty() && s.callees.empty()) {
    s.imports = shown_detailed(entry.dependencies, limits);
    s.imported_by = shown_detailed(entry.dependents, limits);
  }
  // Only the first kMaxFlowSteps processes are kept, in index order.
  s.flows.assign(entry.processes.begin(),
                 entry.processes.begin() + static_cast<std::ptrdiff_t>(std::min(entry.processes.size(), kMaxFlowSteps)));
  if (s.callers.empty() && s.callees.empty() && s.imports.empty() && s.imported_by.empty() && s.flows.empty()) {
    return std::nullopt;
  }
  s.related_files = files_named(s);
  // Imports and importers are summed into one count.
  s.counts = {s.callers.size(), s.callees.size(), s.imports.size() + s.imported_by.size()};
  return s;
}

std::vector<Relation> filter_min_confidence(const std::vector<Relation>& items, double min) {
  // A minimum of zero or below, infinitely negative included, keeps every item, even those with
  // negative confidence.
  if (min <= 0.0) return items;
  std::vector<Relation> kept;
  for (const auto& item : items) {
    if (confidence_or(item, 1.0) >= min) kept.push_back(item);  // false for a NaN minimum
  }
  return kept;
}

bool is_excluded_path(std::string_view path, const LookupLimits& limits) {
  // A path shorter than ".py" does not end in it either.
  if (limits.python_only && !path.ends_with(".py")) return true;
  // Benchmarks, examples and setup.py, in one pattern: a hook compiles it once.
  static const regex::Regex base = regex::Regex::fixed(
      R"(^asv_bench/|^bench(?:marks?)?/|^examples?/|/examples?/|setup\.py$)", "base pattern");
  // The base exclusions hold whatever the switches: "bench/x.py", "benchmarks/x.py" and
  // "pkg/examples/x.py" are all dropped.
  if (base.is_match(path)) return true;
  if (!limits.strict_source) return false;
  // The extension and Dockerfile patterns ignore case, while the Makefile one takes only
  // "Makefile", "makefile" and their "GNU" forms, each with an optional suffix.
  static const std::array<regex::Regex, 4> strict = {
      regex::Regex::fixed(R"((?i)\.(?:rst|md|txt|cfg|yml|yaml|ini|toml|sh|bash|zsh|fish|mk)$)", "strict pattern"),
      regex::Regex::fixed(R"((?i)(?:^|/)Dockerfile(?:\..+)?$)", "strict pattern"),
      regex::Regex::fixed(R"((?:^|/)(?:GNU)?[Mm]akefile(?:\..+)?$)", "strict pattern"),
      regex::Regex::fixed(R"((?i)\.dockerfile$)", "strict pattern"),
  };
  for (const auto& re : strict) {
    // Any one of the strict patterns matching excludes the path.
    if (re.is_match(path)) return true;
  }
  return false;
}

}  // namespace kg_lookup
