/*
 * Checks the exact text of the related-files block: each kind of symbol entry, both section forms
 * and the whole block. Items are built with symbol_item and file_item from the test fixture, and a
 * default Relation{} serves as an item with nothing set.
 */
#include "hooks/related_block.hpp"

#include <gtest/gtest.h>

#include "testenv/kg_fixture.hpp"

namespace related_block {
namespace {

using kg_reader::Relation;
using kg_lookup::Section;
using kg_lookup::file_item;
using kg_lookup::symbol_item;

TEST(RelatedBlock, FormatsSymbolItems) {
  Relation entity_only;
  entity_only.is_object = true;
  entity_only.entity = "Thing";
  entity_only.file = "x.py";
  // 0.25 is exact and ties to even, while the double nearest 0.35 lies below it; a missing
  // confidence prints 0.0 here, against 1.0 in the imports lists, and an empty file drops the " @
  // " part.
  struct Case {
    Relation item;
    std::string want;
  } cases[] = {
      {symbol_item("run", "a.py", 0.95), "run @ a.py [0.9]"},  // the double nearest 0.95 lies below it
      {symbol_item("f", "a.py", 0.25), "f @ a.py [0.2]"},
      {symbol_item("f", "a.py", 0.35), "f @ a.py [0.3]"},
      {symbol_item("f", "a.py", 1.0), "f @ a.py [1.0]"},
      {symbol_item("f", "a.py", std::nullopt), "f @ a.py [0.0]"},
      {symbol_item("f", "", 0.5), "f [0.5]"},
      {entity_only, "Thing @ x.py [0.0]"},
      {file_item("only.py"), "only.py @ only.py [0.0]"},
      {Relation{}, " [0.0]"},  // not an object
  };
  for (const auto& c : cases) EXPECT_EQ(format_symbol_entry(c.item), c.want);
}

// Each form of a section, and the block of several: the lines in their fixed
// order whatever the lists, an empty block without sections.
TEST(RelatedBlock, RendersSectionsInOrder) {
  Section detailed;
  detailed.file = "'a b.py'";
  detailed.detailed = true;
  // A non-ASCII label passes through byte for byte.
  detailed.cluster = "caf\xC3\xA9";
  detailed.flows = {{"main", 2, 5}, {"", 0, 0}};
  detailed.imported_by = {file_item("u.py", std::nullopt, 0.5), file_item("d.py")};
  // Relation{} shows as an empty file with the default confidence 1.0, hence the double blank
  // after the label.
  detailed.imports = {Relation{}};
  detailed.callees = {symbol_item("c", "y.py", 1.0)};
  // 2.0 is printed as given; confidences are not held to the range 0 to 1.
  detailed.callers = {symbol_item("a", "x.py", 0.25), symbol_item("b", "", 2.0)};
  EXPECT_EQ(render_section(detailed),
            "  'a b.py' (cluster: caf\xC3\xA9):\n"
            "    Callers: a @ x.py [0.2], b [2.0]\n"
            "    Callees: c @ y.py [1.0]\n"
            "    Imports/calls:  [1.0]\n"
            "    Imported/called by: u.py [0.5], d.py [1.0]\n"
            "    Flow: main (step 2/5),  (step 0/0)");

  Section one_line;
  one_line.file = "f.py";
  // The one-line form drops confidences, and the empty Relation leaves a trailing ", ".
  one_line.imported_by = {file_item("v.py", std::nullopt, 0.1), Relation{}};
  EXPECT_EQ(render_section(one_line), "  f.py: imported/called by: v.py, ");
  one_line.imports = {file_item("a.py")};
  EXPECT_EQ(render_section(one_line), "  f.py: imports/calls: a.py; imported/called by: v.py, ");

  EXPECT_EQ(render({}), "");
  // The block is the heading and each section joined by single newlines, in the order given, with
  // no newline at the end.
  EXPECT_EQ(render({one_line, detailed}),
            std::string(kHeading) + "\n" + render_section(one_line) + "\n" + render_section(detailed));
}

}  // namespace
}  // namespace related_block
