/*
 * Renders the lookup's sections as plain text: a heading line, then one entry per section.
 * render_section picks either the one-line form, which lists only imports and importers by file,
 * or the detailed form, which adds a cluster label, callers, callees, confidences and flows. Items
 * are turned into text by small formatters and joined with ", ", and empty lists are left out. No
 * function here adds a trailing newline, so render's output ends with the last section's text.
 */
#include "hooks/related_block.hpp"

#include <array>
#include <charconv>

namespace related_block {

using kg_reader::FlowStep;
using kg_reader::Relation;
using kg_lookup::Section;

namespace {

// Fixed notation with one decimal, rounded from the exact value of the
// double with ties to even (0.95 prints as 0.9, 0.25 as 0.2).
std::string one_decimal(double d) {
  // 400 bytes hold any double in fixed notation with one decimal (the largest has 309 integer
  // digits), so to_chars has room and r.ptr marks the end of the digits.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, 1);
  return std::string(buf.data(), r.ptr);
}

template <class Item, class Format>
std::string joined(const std::vector<Item>& items, Format format) {
  std::string out;
  // The separator goes only between items; an empty list gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += format(items[i]);
  }
  return out;
}

// A missing file prints as nothing, so such an item leaves just its separator behind.
std::string file_of(const Relation& item) { return item.file ? *item.file : std::string(); }

// An Imports/calls or Imported/called by item; a missing confidence shows as 1.0.
std::string file_with_confidence(const Relation& item) {
  // format_symbol_entry, by contrast, shows a missing confidence as 0.0.
  return file_of(item) + " [" + one_decimal(item.confidence.value_or(1.0)) + "]";
}

std::string flow_step(const FlowStep& p) {
  return p.name + " (step " + std::to_string(p.step) + "/" + std::to_string(p.total_steps) + ")";
}

// Confidences, cluster, callers, callees and flows are left out of this form; with both lists
// empty the line ends at "file: ".
std::string one_line(const Section& s) {
  std::string parts;
  if (!s.imports.empty()) parts += "imports/calls: " + joined(s.imports, file_of);
  if (!s.imported_by.empty()) {
    if (!parts.empty()) parts += "; ";
    parts += "imported/called by: " + joined(s.imported_by, file_of);
  }
  return "  " + s.file + ": " + parts;
}

}  // namespace

std::string format_symbol_entry(const Relation& item) {
  // The name is the first of symbol, entity and file that is set; with none set the entry starts
  // with nothing, giving " [0.0]".
  const std::string* name = item.symbol   ? &*item.symbol
                            : item.entity ? &*item.entity
                            : item.file   ? &*item.file
                                          : nullptr;
  std::string out = name != nullptr ? *name : std::string();
  // A file-only item prints its file twice, as name and location ("only.py @ only.py").
  if (item.file && !item.file->empty()) out += " @ " + *item.file;
  out += " [" + one_decimal(item.confidence.value_or(0.0)) + "]";
  return out;
}

std::string render_section(const Section& s) {
  if (!s.detailed) return one_line(s);
  std::string out = "  " + s.file;
  if (s.cluster) out += " (cluster: " + *s.cluster + ")";
  out += ":";
  const auto line = [&](std::string_view label, const std::string& items) {
    out += "\n    ";
    out += label;
    out += items;
  };
  // The lines come in this fixed order, whatever order the lists were filled in.
  if (!s.callers.empty()) line("Callers: ", joined(s.callers, format_symbol_entry));
  if (!s.callees.empty()) line("Callees: ", joined(s.callees, format_symbol_entry));
  if (!s.imports.empty()) line("Imports/calls: ", joined(s.imports, file_with_confidence));
  if (!s.imported_by.empty()) line("Imported/called by: ", joined(s.imported_by, file_with_confidence));
  if (!s.flows.empty()) line("Flow: ", joined(s.flows, flow_step));
  return out;
}

std::string render(const std::vector<Section>& sections) {
  // No sections give an empty string, not a bare heading.
  if (sections.empty()) return "";
  std::string out(kHeading);
  for (const Section& s : sections) {
    out += '\n';
    out += render_section(s);
  }
  return out;
}

}  // namespace related_block
