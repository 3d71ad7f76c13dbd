/*
 * Checks section_of, is_excluded_path and the rendered lines of both section forms against
 * FileEntry values built by hand. The helpers pass an entry through section_of and related_block,
 * so each case states its expectation as printed text: lines_of gives the detailed lines below the
 * header, one_line the whole one-line section. The cases cover which paths are dropped under the
 * default, strict_source and python_only limits, confidence filtering, sorting, top_k cuts, the
 * order of related_files, the RelationCounts, and the point where an entry yields no section at
 * all.
 */
#include "hooks/kg_lookup_sections.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "hooks/related_block.hpp"
#include "testenv/kg_fixture.hpp"

namespace kg_lookup {
namespace {

// Only strict_source is set; the designated initializer leaves every other limit at its default
// member value, so a case with these limits tests that one switch alone.
constexpr LookupLimits kStrict{.strict_source = true};
constexpr LookupLimits kPythonOnly{.python_only = true};

// An object entry in the detailed form that holds nothing but callers, the smallest input on which
// filtering, sorting and top_k can be seen.
FileEntry detailed(std::vector<Relation> callers) {
  FileEntry e;
  e.is_object = true;
  e.detailed = true;
  e.callers = std::move(callers);
  return e;
}

// The section's lines after its header, as rendered; none without a section.
std::vector<std::string> lines_of(const FileEntry& entry, const LookupLimits& limits) {
  // Every call names the file f.py, and that name appears only in the header, which is dropped
  // here, so the expected lines never mention it.
  const auto section = section_of("f.py", entry, limits);
  return section ? lines_after_header(*section) : std::vector<std::string>{};
}

// The one-line form as rendered; "" without a section.
std::string one_line(std::string_view file, const FileEntry& entry, const LookupLimits& limits) {
  const auto section = section_of(file, entry, limits);
  // A missing section becomes "", so a test can tell "no section" apart from any rendered one by
  // comparing with the empty string.
  return section ? related_block::render_section(*section) : "";
}

// The rows with empty limits show what is always dropped. The near misses show the rules:
// examples_util.py, mybench and setup.pyc are kept, so matching is by whole piece or file name,
// not by substring. An example directory counts anywhere in the path, bench only as the first
// piece. Extensions match without case (conf.TXT, A.PY), while MAKEFILE in capitals is kept.
TEST(KgLookupSections, ExcludedPaths) {
  struct Case {
    std::string path;
    LookupLimits limits;
    bool excluded;
  } cases[] = {
      {"examples/demo.py", {}, true},
      {"example/demo.py", {}, true},
      {"benchmarks/run.py", {}, true},
      {"bench/run.py", {}, true},
      {"asv_bench/x.py", {}, true},
      {"pkg/example/x.py", {}, true},
      {"setup.py", {}, true},
      {"pkg/setup.py", {}, true},
      {"pkg/examples_util.py", {}, false},
      {"mybench/x.py", {}, false},
      {"pkg/bench/x.py", {}, false},  // only a top-level bench directory
      {"setup.pyc", {}, false},
      {"README.md", {}, false},
      {"README.md", kStrict, true},
      {"docs/conf.TXT", kStrict, true},
      {"Dockerfile", kStrict, true},
      {"Dockerfile.dev", kStrict, true},
      {"app.dockerfile", kStrict, true},
      {"GNUmakefile", kStrict, true},
      {"Makefile.am", kStrict, true},
      {"ci/run.sh", kStrict, true},
      {"makefile.bak", kStrict, true},
      {"MAKEFILE", kStrict, false},
      {"pkg/a.pyi", kPythonOnly, true},
      {"pkg/A.PY", kPythonOnly, true},
      {"web/app.js", kPythonOnly, true},
      {"py", kPythonOnly, true},  // shorter than ".py", so not ending in it
      {"", kPythonOnly, true},
      {".py", kPythonOnly, false},
      {"pkg/a.py", kPythonOnly, false},
      {"web/app.js", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_path(c.path, c.limits), c.excluded) << c.path;
}

// One entry of five callers serves every case. examples/e.py is dropped by path before any limit
// applies, which is why it never shows, even with no minimum.
TEST(KgLookupSections, DetailedLinesFilterSortAndLimit) {
  const FileEntry entry = detailed({symbol_item("low", "l.py", 0.4), symbol_item("none", "n.py", std::nullopt),
                                    symbol_item("hi1", "h1.py", 0.9), symbol_item("hi2", "h2.py", 0.9),
                                    symbol_item("ex", "examples/e.py", 1.0)});
  struct Case {
    LookupLimits limits;
    std::vector<std::string> lines;
  } cases[] = {
      // Equal confidences keep their order; a missing confidence sorts last.
      {{}, {"    Callers: hi1 @ h1.py [0.9], hi2 @ h2.py [0.9], low @ l.py [0.4], none @ n.py [0.0]"}},
      {{.top_k = 2}, {"    Callers: hi1 @ h1.py [0.9], hi2 @ h2.py [0.9]"}},
      {{.top_k = 0}, {}},
      // A caller without a confidence passes every minimum.
      {{.min_confidence = 0.5}, {"    Callers: hi1 @ h1.py [0.9], hi2 @ h2.py [0.9], none @ n.py [0.0]"}},
      {{.min_confidence = -1},
       {"    Callers: hi1 @ h1.py [0.9], hi2 @ h2.py [0.9], low @ l.py [0.4], none @ n.py [0.0]"}},
      {{.min_confidence = NAN}, {}},
  };
  // With top_k 0 or a NaN minimum no caller survives. The entry has no other list, so section_of
  // returns nullopt and lines_of gives an empty vector.
  for (const auto& c : cases) EXPECT_EQ(lines_of(entry, c.limits), c.lines);
}

TEST(KgLookupSections, DetailedLinesOrderAndFiles) {
  FileEntry e = detailed({symbol_item("a", "x.py", 0.5), symbol_item("b", "x.py", 0.5)});
  e.callees = {symbol_item("c", "y.py", 1.0)};
  e.dependencies = {file_item("never.py")};  // not shown: Callers or Callees exist
  // Four processes go in but the Flow line shows the first three, in entry order. The empty name
  // prints as nothing before its step text.
  e.processes = {{"main", 2, 5}, {"", 0, 0}, {"third", 3, 3}, {"fourth", 4, 4}};
  EXPECT_EQ(lines_of(e, {}), (std::vector<std::string>{"    Callers: a @ x.py [0.5], b @ x.py [0.5]",
                                                        "    Callees: c @ y.py [1.0]",
                                                        "    Flow: main (step 2/5),  (step 0/0), third (step 3/3)"}));
  const auto section = section_of("f.py", e, {});
  ASSERT_TRUE(section);
  // Both callers name x.py, yet it appears once: related_files keeps the first mention, in the
  // order the lists are shown.
  EXPECT_EQ(section->related_files, (std::vector<std::string>{"x.py", "y.py"}));
  EXPECT_EQ(section->counts.callers, 2u);
  EXPECT_EQ(section->counts.callees, 1u);
  EXPECT_EQ(section->counts.imports, 0u);

  FileEntry deps;
  deps.is_object = true;
  deps.detailed = true;
  // Every caller lies under examples/, so the callers list is empty after exclusion. That lets the
  // Imports/calls and Imported/called by lines show, although the entry has callers.
  deps.callers = {symbol_item("gone", "examples/x.py", 1.0)};  // all excluded: no Callers line
  Relation no_file;
  no_file.is_object = true;
  deps.dependencies = {file_item("d.py", "imports", 0.95), no_file};
  deps.dependents = {file_item("u.py", "imports", 0.5), file_item("d.py")};
  // A missing confidence sorts as 0.0 but prints as 1.0 in these lines.
  EXPECT_EQ(lines_of(deps, {}), (std::vector<std::string>{"    Imports/calls: d.py [0.9],  [1.0]",
                                                           "    Imported/called by: u.py [0.5], d.py [1.0]"}));
  const auto dl = section_of("f.py", deps, {});
  ASSERT_TRUE(dl);
  // The item without a file adds nothing here, and d.py, named in both lists, is kept only at its
  // first place.
  EXPECT_EQ(dl->related_files, (std::vector<std::string>{"d.py", "u.py"}));
  // Both shown lists count as imports: two dependencies plus two dependents give 4. The item
  // without a file counts too.
  EXPECT_EQ(dl->counts.imports, 4u);
  EXPECT_EQ(dl->counts.callers, 0u);

  // top_k 0 empties every relation list but does not touch the processes, so the Flow line is the
  // only line left.
  EXPECT_EQ(lines_of(e, {.top_k = 0}), (std::vector<std::string>{"    Flow: main (step 2/5),  (step 0/0), third (step 3/3)"}));
  e.processes.clear();
  // With the processes cleared as well, only the header would remain, and section_of returns
  // nullopt.
  EXPECT_FALSE(section_of("f.py", e, {.top_k = 0})) << "a header alone is no section";
}

TEST(KgLookupSections, OneLineForm) {
  FileEntry e;
  e.is_object = true;
  e.dependencies = {file_item("a.py"), file_item("b.py")};
  EXPECT_EQ(one_line("f.py", e, {}), "  f.py: imports/calls: a.py, b.py");
  FileEntry gap = e;
  // A default Relation in the middle keeps its place and prints as an empty name, which gives the
  // doubled separator.
  gap.dependencies.insert(gap.dependencies.begin() + 1, Relation{});
  EXPECT_EQ(one_line("g.py", gap, {}), "  g.py: imports/calls: a.py, , b.py");

  FileEntry by_rel;
  by_rel.is_object = true;
  by_rel.dependents = {file_item("i.py", "inherits"), file_item("o.py", "other"), file_item("v.py", "invokes"),
                       file_item("m.py", "imports"), file_item("examples/z.py", "invokes")};
  Relation no_file;
  no_file.is_object = true;
  by_rel.dependencies = {file_item("a.py", "imports", 0.1), no_file, file_item("c.py", "imports")};
  // No minimum applies here, the strongest relation comes first, and the item
  // without a file (and without a relation) prints empty, last.
  EXPECT_EQ(one_line("'q.py'", by_rel, {.min_confidence = 0.5}),
            "  'q.py': imports/calls: a.py, c.py, ; imported/called by: v.py, i.py, m.py, o.py");
  // related_files follows the printed order across both lists. It leaves out the item without a
  // file and the excluded examples/z.py.
  const auto section = section_of("'q.py'", by_rel, {});
  ASSERT_TRUE(section);
  EXPECT_EQ(section->related_files, (std::vector<std::string>{"a.py", "c.py", "v.py", "i.py", "m.py", "o.py"}));
  EXPECT_EQ(section->counts.imports, 0u) << "the one-line form counts nothing";

  // top_k 0 leaves the one-line form with no items, so there is no section and one_line gives "".
  // A default FileEntry, which is not an object, gives none either.
  EXPECT_EQ(one_line("f.py", e, {.top_k = 0}), "");
  EXPECT_EQ(one_line("f.py", FileEntry{}, {}), "");
}

}  // namespace
}  // namespace kg_lookup
