// The one renderer of the lookup's sections: the "[Related files from
// dependency graph]" block that every road prints (the agent hooks' context,
// the shell shim's tail, post-grep's text and query's answer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hooks/kg_lookup_sections.hpp"

namespace related_block {

inline constexpr std::string_view kHeading = "[Related files from dependency graph]";

// The heading, then each section on its own line; empty without sections.
std::string render(const std::vector<kg_lookup::Section>& sections);

// One section, without a line break at its end: "  <file>: imports/calls:
// ...; imported/called by: ..." in the one-line form, else the header
// "  <file> (cluster: <label>):" and its lines, each indented by four blanks.
std::string render_section(const kg_lookup::Section& section);

// A Callers or Callees item: "name @ file [0.9]", or "name [0.9]" without a
// file.
std::string format_symbol_entry(const kg_reader::Relation& item);

}  // namespace related_block
