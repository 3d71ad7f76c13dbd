/*
 * Turns a FileEntry into text lines in two forms. detailed_lines shows Callers and Callees. Only
 * when neither survives filtering does it show the dependency lists instead, and it always adds up
 * to three Flow steps. file_level_fallback_line builds one line from dependencies and dependents,
 * ordered by relation strength. Both forms drop excluded paths, stable-sort the items and cut each
 * list to top_k; only the detailed form also applies min_confidence. add_files gathers the shown
 * files with a seen set shared across a call's lists, so each file appears once, in line order.
 */
#include "hooks/kg_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "support/regex.hpp"

namespace kg_lookup {

namespace {

// Flow lists at most this many processes, whatever top_k says.
constexpr size_t kMaxFlowSteps = 3;

// The fallback varies by caller: 0.0 for sorting and symbol entries, 1.0 for the minimum filter
// and for file_with_confidence.
double confidence_or(const Relation& item, double fallback) { return item.confidence ? *item.confidence : fallback; }

// Fixed notation with one decimal, rounded from the exact value of the
// double with ties to even (0.95 prints as 0.9, 0.25 as 0.2).
std::string one_decimal(double d) {
  // 400 chars hold the fixed form of the largest finite double, which has 309 integer digits, plus
  // a sign, a point and one decimal.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, 1);
  return std::string(buf.data(), r.ptr);
}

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
  // Filtering comes before the cut, so top_k counts only the items that are kept.
  std::vector<Relation> kept = without_excluded(filter_min_confidence(items, limits.min_confidence), limits);
  // Stable, so equal confidences keep their input order; a missing confidence sorts as 0.0, behind
  // any positive confidence.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Relation& a, const Relation& b) { return confidence_or(a, 0.0) > confidence_or(b, 0.0); });
  keep_first(kept, limits.top_k);
  return kept;
}

// invokes > inherits > imports; any other or missing relation ranks 0, like an item without one.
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

template <class Format>
std::string joined(const std::vector<Relation>& items, Format format) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += format(items[i]);
  }
  return out;
}

std::string file_with_confidence(const Relation& item) {
  // A missing confidence prints as 1.0 here, while format_symbol_entry prints 0.0.
  return (item.file ? *item.file : std::string()) + " [" + one_decimal(confidence_or(item, 1.0)) + "]";
}

void add_files(std::vector<std::string>& files, std::unordered_set<std::string>& seen,
               const std::vector<Relation>& items) {
  // seen is shared across calls, so a file already listed from an earlier list is not added again.
  for (auto& f : unique_files_of(items)) {
    if (seen.insert(f).second) files.push_back(std::move(f));
  }
}

}  // namespace

std::vector<Relation> filter_min_confidence(const std::vector<Relation>& items, double min) {
  // Returns an unfiltered copy. A NaN minimum fails this test, and every >= below is then false.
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
  // The bench patterns match only at the start of the path, while example directories match at any
  // depth.
  if (base.is_match(path)) return true;
  if (!limits.strict_source) return false;
  // Built on first use. All but the Makefile pattern ignore case, so "MAKEFILE" passes.
  static const std::array<regex::Regex, 4> strict = {
      regex::Regex::fixed(R"((?i)\.(?:rst|md|txt|cfg|yml|yaml|ini|toml|sh|bash|zsh|fish|mk)$)", "strict pattern"),
      regex::Regex::fixed(R"((?i)(?:^|/)Dockerfile(?:\..+)?$)", "strict pattern"),
      regex::Regex::fixed(R"((?:^|/)(?:GNU)?[Mm]akefile(?:\..+)?$)", "strict pattern"),
      regex::Regex::fixed(R"((?i)\.dockerfile$)", "strict pattern"),
  };
  for (const auto& re : strict) {
    if (re.is_match(path)) return true;
  }
  return false;
}

std::string format_symbol_entry(const Relation& item) {
  // Prefers symbol, then entity, then file; with none of them the name is empty.
  const std::string* name = item.symbol   ? &*item.symbol
                            : item.entity ? &*item.entity
                            : item.file   ? &*item.file
                                          : nullptr;
  std::string out = name != nullptr ? *name : std::string();
  // An empty file string adds no " @ " part.
  if (item.file && !item.file->empty()) out += " @ " + *item.file;
  out += " [" + one_decimal(confidence_or(item, 0.0)) + "]";
  return out;
}

std::vector<std::string> unique_files_of(const std::vector<Relation>& items) {
  std::vector<std::string> files;
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    // seen holds views into the items' strings, which outlive this loop.
    if (item.file && seen.insert(*item.file).second) files.push_back(*item.file);
  }
  return files;
}

std::pair<std::string, std::vector<std::string>> file_level_fallback_line(std::string_view file,
                                                                          const FileEntry& entry,
                                                                          const LookupLimits& limits) {
  // A non-object entry gives an empty line and no files.
  if (!entry.is_object) return {};
  const std::vector<Relation> deps = shown_file_level(entry.dependencies, limits);
  const std::vector<Relation> dependents = shown_file_level(entry.dependents, limits);
  const auto file_of = [](const Relation& item) { return item.file ? *item.file : std::string(); };
  std::string parts;
  if (!deps.empty()) parts += "imports/calls: " + joined(deps, file_of);
  if (!dependents.empty()) {
    if (!parts.empty()) parts += "; ";
    parts += "imported/called by: " + joined(dependents, file_of);
  }
  // When exclusions or top_k leave both lists empty, the line is empty too.
  if (parts.empty()) return {};
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  add_files(files, seen, deps);
  add_files(files, seen, dependents);
  // The file name is inserted as given, without quoting.
  return {"  " + std::string(file) + ": " + parts, std::move(files)};
}

Lines detailed_lines(const FileEntry& entry, const LookupLimits& limits) {
  Lines out;
  std::unordered_set<std::string> seen;

  const std::vector<Relation> callers = shown_detailed(entry.callers, limits);
  if (!callers.empty()) out.lines.push_back("    Callers: " + joined(callers, format_symbol_entry));
  const std::vector<Relation> callees = shown_detailed(entry.callees, limits);
  if (!callees.empty()) out.lines.push_back("    Callees: " + joined(callees, format_symbol_entry));
  add_files(out.files, seen, callers);
  add_files(out.files, seen, callees);
  // Counts are taken after the cut, so they match what the lines show.
  out.counts.callers = callers.size();
  out.counts.callees = callees.size();

  // Dependency lines appear only when no caller or callee survives filtering; a list that is
  // entirely excluded also counts as empty.
  if (callers.empty() && callees.empty()) {
    const std::vector<Relation> deps = shown_detailed(entry.dependencies, limits);
    if (!deps.empty()) out.lines.push_back("    Imports/calls: " + joined(deps, file_with_confidence));
    const std::vector<Relation> dependents = shown_detailed(entry.dependents, limits);
    if (!dependents.empty()) {
      out.lines.push_back("    Imported/called by: " + joined(dependents, file_with_confidence));
    }
    add_files(out.files, seen, deps);
    add_files(out.files, seen, dependents);
    out.counts.imports = deps.size() + dependents.size();
  }

  // Flow ignores top_k and the path filters, so it shows even with top_k 0.
  if (!entry.processes.empty()) {
    std::string flows;
    for (size_t i = 0; i < entry.processes.size() && i < kMaxFlowSteps; ++i) {
      const FlowStep& p = entry.processes[i];
      if (i > 0) flows += ", ";
      // For example, {"main", 2, 5} prints "main (step 2/5)".
      flows += p.name + " (step " + std::to_string(p.step) + "/" + std::to_string(p.total_steps) + ")";
    }
    out.lines.push_back("    Flow: " + flows);
  }
  return out;
}

}  // namespace kg_lookup
