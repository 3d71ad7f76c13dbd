// What the section of one looked-up file shows: the relations of its kg.json
// entry that pass the filters, orderings and limits of LookupLimits, as data
// for related_block to render. An entry with "callers", "callees",
// "processes" or "community" takes the detailed form (Callers, Callees, else
// Imports/calls and Imported/called by, then Flow); any other object the
// one-line form (imports/calls, imported/called by).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/kg_lookup_limits.hpp"
#include "index/kg_reader.hpp"

namespace kg_lookup {

using kg_reader::FileEntry;
using kg_reader::FlowStep;
using kg_reader::Relation;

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

// What one section shows of a looked-up file; each list as shown: filtered,
// ordered and cut.
struct Section {
  std::string file;  // as the search named it
  bool detailed = false;
  std::optional<std::string> cluster;  // the detailed form's community label
  std::vector<Relation> callers;
  std::vector<Relation> callees;
  std::vector<Relation> imports;      // "dependencies"; detailed: only without callers and callees
  std::vector<Relation> imported_by;  // "dependents"; likewise
  std::vector<FlowStep> flows;        // the detailed form's first processes
  std::vector<std::string> related_files;  // the files the lists name, each once, in list order
  RelationCounts counts;                   // the detailed form's items; the one-line form counts none
};

// The section of a file's entry; nullopt when it would show no line.
std::optional<Section> section_of(std::string_view file, const FileEntry& entry, const LookupLimits& limits);

// All items when min <= 0; else those whose confidence (missing: 1.0) is at
// least min. A NaN minimum keeps nothing.
std::vector<Relation> filter_min_confidence(const std::vector<Relation>& items, double min);

// Whether a related file is left out: examples, benchmarks and setup.py
// always; non-Python paths with python_only; documentation, configuration,
// shell, Dockerfile and Makefile paths with strict_source.
bool is_excluded_path(std::string_view path, const LookupLimits& limits);

}  // namespace kg_lookup
