// The lines that describe one file of the index inside a related-files
// section: the detailed form (Callers, Callees, Imports/calls, Imported/called
// by, Flow) and the one-line form, with the filters, orderings and limits
// tuned by QUORVEL_KG_TOPK, QUORVEL_KG_MIN_CONFIDENCE, QUORVEL_KG_PYTHON_ONLY
// and QUORVEL_KG_STRICT_SOURCE (read on every call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Lines, the related files they name (each once, in line order) and the
// entries they show.
struct Lines {
  std::vector<std::string> lines;
  std::vector<std::string> files;
  RelationCounts counts;
};

// QUORVEL_KG_MIN_CONFIDENCE as a decimal floating-point number; 0.0 when
// unset or unparsable.
double min_confidence();

// All items when min <= 0; else those whose confidence (missing: 1.0) is at
// least min. A NaN minimum keeps nothing.
std::vector<Relation> filter_min_confidence(const std::vector<Relation>& items, double min);

// Whether a related file is left out: examples, benchmarks and setup.py
// always; non-Python paths with QUORVEL_KG_PYTHON_ONLY; documentation,
// configuration, shell, Dockerfile and Makefile paths with
// QUORVEL_KG_STRICT_SOURCE.
bool is_excluded_path(std::string_view path);

// "name @ file [0.9]", or "name [0.9]" without a file.
std::string format_symbol_entry(const Relation& item);

// The string "file"s of the items, each once, in item order.
std::vector<std::string> unique_files_of(const std::vector<Relation>& items);

// The one-line form "  {file}: imports/calls: ...; imported/called by: ...";
// an empty line when there is nothing to show.
std::pair<std::string, std::vector<std::string>> file_level_fallback_line(std::string_view file,
                                                                          const FileEntry& entry);

// The detailed lines that follow a section header, each indented by four blanks.
Lines detailed_lines(const FileEntry& entry);

}  // namespace kg_lookup
