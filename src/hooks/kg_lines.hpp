// The lines that describe one file of the index inside a related-files
// section: the detailed form (Callers, Callees, Imports/calls, Imported/called
// by, Flow) and the one-line form, with the filters, orderings and limits of
// LookupLimits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/lookup_limits.hpp"

namespace kg_lookup {

// One item of a "callers", "callees", "dependencies" or "dependents" list,
// as far as the lines read it. A value of the wrong JSON type is absent; an
// item that is no JSON object has is_object false and nothing else.
struct Relation {
  bool is_object = false;
  std::optional<std::string> symbol;
  std::optional<std::string> entity;
  std::optional<std::string> file;
  std::optional<std::string> rel;
  std::optional<double> confidence;
};

// One item of "processes"; numbers that are no plain non-negative integer
// read as 0, a name that is no string as "".
struct FlowStep {
  std::string name;
  uint64_t step = 0;
  uint64_t total_steps = 0;
};

// One value of the index, as the lookup reads it. Lists of the wrong type
// are empty.
struct FileEntry {
  bool is_object = false;
  // Holds one of the keys "callers", "callees", "processes", "community",
  // whatever their values: such an entry takes the detailed form.
  bool detailed = false;
  std::vector<Relation> callers;
  std::vector<Relation> callees;
  std::vector<Relation> dependencies;
  std::vector<Relation> dependents;
  std::vector<FlowStep> processes;
  std::optional<std::string> community_label;
};

// The entries shown on a section's relation lines: "Callers", "Callees",
// and "Imports/calls" with "Imported/called by".
struct RelationCounts {
  uint64_t callers = 0;
  uint64_t callees = 0;
  uint64_t imports = 0;
  RelationCounts& operator+=(const RelationCounts& o) {
    callers += o.callers;
    callees += o.callees;
    imports += o.imports;
    return *this;
  }
};

// Lines, the related files they name (each once, in line order) and the
// entries they show.
struct Lines {
  std::vector<std::string> lines;
  std::vector<std::string> files;
  RelationCounts counts;
};

// All items when min <= 0; else those whose confidence (missing: 1.0) is at
// least min. A NaN minimum keeps nothing.
std::vector<Relation> filter_min_confidence(const std::vector<Relation>& items, double min);

// Whether a related file is left out: examples, benchmarks and setup.py
// always; non-Python paths with python_only; documentation, configuration,
// shell, Dockerfile and Makefile paths with strict_source.
bool is_excluded_path(std::string_view path, const LookupLimits& limits);

// "name @ file [0.9]", or "name [0.9]" without a file.
std::string format_symbol_entry(const Relation& item);

// The string "file"s of the items, each once, in item order.
std::vector<std::string> unique_files_of(const std::vector<Relation>& items);

// The one-line form "  {file}: imports/calls: ...; imported/called by: ...";
// an empty line when there is nothing to show.
std::pair<std::string, std::vector<std::string>> file_level_fallback_line(std::string_view file,
                                                                          const FileEntry& entry,
                                                                          const LookupLimits& limits);

// The detailed lines that follow a section header, each indented by four blanks.
Lines detailed_lines(const FileEntry& entry, const LookupLimits& limits);

}  // namespace kg_lookup
