/*
 * Table-driven checks of the line formatting. They cover the symbol format and its rounding, the
 * exclusion patterns under different limits, filtering, sorting and cutting of Callers, the switch
 * to dependency lines, the Flow cap, and the order and files of the one-line form. The helpers
 * build Relation and FileEntry values already marked as JSON objects.
 */
#include "hooks/kg_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kg_lookup {
namespace {

// Designated initializers leave every other LookupLimits field at its default.
constexpr LookupLimits kStrict{.strict_source = true};
constexpr LookupLimits kPythonOnly{.python_only = true};

// A relation with symbol and file set and no entity or rel.
Relation symbol(std::string name, std::string file, std::optional<double> confidence) {
  Relation r;
  r.is_object = true;
  r.symbol = std::move(name);
  r.file = std::move(file);
  r.confidence = confidence;
  return r;
}

// A relation with a file only, plus an optional rel and confidence; format_symbol_entry then falls
// back to the file as the name.
Relation file_rel(std::string file, std::optional<std::string> rel = std::nullopt,
                  std::optional<double> confidence = std::nullopt) {
  Relation r;
  r.is_object = true;
  r.file = std::move(file);
  r.rel = std::move(rel);
  r.confidence = confidence;
  return r;
}

// Marked detailed with callers only, so detailed_lines takes the Callers path.
FileEntry detailed(std::vector<Relation> callers) {
  FileEntry e;
  e.is_object = true;
  e.detailed = true;
  e.callers = std::move(callers);
  return e;
}

// Covers rounding to one decimal, the name fallback order and a missing or empty file.
TEST(KgLines, FormatsSymbolItems) {
  Relation entity_only;
  entity_only.is_object = true;
  entity_only.entity = "Thing";
  entity_only.file = "x.py";
  struct Case {
    Relation item;
    std::string want;
  } cases[] = {
      {symbol("run", "a.py", 0.95), "run @ a.py [0.9]"},  // the double nearest 0.95 lies below it
      {symbol("f", "a.py", 0.25), "f @ a.py [0.2]"},
      {symbol("f", "a.py", 0.35), "f @ a.py [0.3]"},
      {symbol("f", "a.py", 1.0), "f @ a.py [1.0]"},
      {symbol("f", "a.py", std::nullopt), "f @ a.py [0.0]"},
      {symbol("f", "", 0.5), "f [0.5]"},
      {entity_only, "Thing @ x.py [0.0]"},
      {file_rel("only.py"), "only.py @ only.py [0.0]"},
      {Relation{}, " [0.0]"},  // not an object
  };
  // Each case is checked on its own, and a failure names the expected string.
  for (const auto& c : cases) EXPECT_EQ(format_symbol_entry(c.item), c.want);
}

// Patterns anchored at the start against patterns matched at any depth, and the case sensitivity
// of each strict pattern.
TEST(KgLines, ExcludedPaths) {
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
  // The path is streamed into a failure message, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(is_excluded_path(c.path, c.limits), c.excluded) << c.path;
}

// Five callers. examples/e.py is excluded in every case, and a missing confidence sorts last but
// passes every minimum.
TEST(KgLines, DetailedLinesFilterSortAndLimit) {
  const FileEntry entry = detailed({symbol("low", "l.py", 0.4), symbol("none", "n.py", std::nullopt),
                                    symbol("hi1", "h1.py", 0.9), symbol("hi2", "h2.py", 0.9),
                                    symbol("ex", "examples/e.py", 1.0)});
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
  // top_k 0 and a NaN minimum both leave Callers empty, and with no dependencies or processes no
  // line is produced at all.
  for (const auto& c : cases) EXPECT_EQ(detailed_lines(entry, c.limits).lines, c.lines);
}

TEST(KgLines, DetailedLinesOrderAndFiles) {
  // Two callers in the same file check that x.py is listed only once.
  FileEntry e = detailed({symbol("a", "x.py", 0.5), symbol("b", "x.py", 0.5)});
  e.callees = {symbol("c", "y.py", 1.0)};
  e.dependencies = {file_rel("never.py")};  // not shown: Callers or Callees exist
  // Four processes, of which only three print; the empty name prints as nothing before " (step
  // 0/0)".
  e.processes = {{"main", 2, 5}, {"", 0, 0}, {"third", 3, 3}, {"fourth", 4, 4}};
  const Lines lines = detailed_lines(e, {});
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"    Callers: a @ x.py [0.5], b @ x.py [0.5]",
                                                   "    Callees: c @ y.py [1.0]",
                                                   "    Flow: main (step 2/5),  (step 0/0), third (step 3/3)"}));
  // Files follow line order: callers first, then callees.
  EXPECT_EQ(lines.files, (std::vector<std::string>{"x.py", "y.py"}));

  FileEntry deps;
  deps.is_object = true;
  deps.detailed = true;
  deps.callers = {symbol("gone", "examples/x.py", 1.0)};  // all excluded: no Callers line
  Relation no_file;
  no_file.is_object = true;
  // 0.95 prints as 0.9, and the item without a file prints empty with [1.0].
  deps.dependencies = {file_rel("d.py", "imports", 0.95), no_file};
  deps.dependents = {file_rel("u.py", "imports", 0.5), file_rel("d.py")};
  const Lines dl = detailed_lines(deps, {});
  // A missing confidence sorts as 0.0 but prints as 1.0 in these lines.
  EXPECT_EQ(dl.lines, (std::vector<std::string>{"    Imports/calls: d.py [0.9],  [1.0]",
                                                "    Imported/called by: u.py [0.5], d.py [1.0]"}));
  // d.py appears in both lists but is listed once; the item without a file adds nothing.
  EXPECT_EQ(dl.files, (std::vector<std::string>{"d.py", "u.py"}));

  // Flow survives even when top_k removes all relation lines.
  EXPECT_EQ(detailed_lines(e, {.top_k = 0}).lines, (std::vector<std::string>{"    Flow: main (step 2/5),  (step 0/0), third (step 3/3)"}));
}

TEST(KgLines, OneLineForm) {
  FileEntry e;
  e.is_object = true;
  e.dependencies = {file_rel("a.py"), file_rel("b.py")};
  // No rel on either item, so the order stays as given.
  EXPECT_EQ(file_level_fallback_line("f.py", e, {}).first, "  f.py: imports/calls: a.py, b.py");
  FileEntry gap = e;
  // Relation{} is not an object and has no file, so it prints as an empty name between the commas.
  gap.dependencies.insert(gap.dependencies.begin() + 1, Relation{});
  EXPECT_EQ(file_level_fallback_line("g.py", gap, {}).first, "  g.py: imports/calls: a.py, , b.py");

  FileEntry by_rel;
  by_rel.is_object = true;
  by_rel.dependents = {file_rel("i.py", "inherits"), file_rel("o.py", "other"), file_rel("v.py", "invokes"),
                       file_rel("m.py", "imports"), file_rel("examples/z.py", "invokes")};
  Relation no_file;
  no_file.is_object = true;
  by_rel.dependencies = {file_rel("a.py", "imports", 0.1), no_file, file_rel("c.py", "imports")};
  // The file name is passed through as given, quotes included.
  const auto [line, files] = file_level_fallback_line("'q.py'", by_rel, {});
  // No minimum applies here, the strongest relation comes first, and the item
  // without a file (and without a relation) prints empty, last.
  EXPECT_EQ(line, "  'q.py': imports/calls: a.py, c.py, ; imported/called by: v.py, i.py, m.py, o.py");
  // Files come in line order: dependencies, then dependents, with the file-less item left out.
  EXPECT_EQ(files, (std::vector<std::string>{"a.py", "c.py", "v.py", "i.py", "m.py", "o.py"}));

  // top_k 0 empties both lists, so the line is empty.
  EXPECT_EQ(file_level_fallback_line("f.py", e, {.top_k = 0}).first, "");
  // A default FileEntry is not an object.
  EXPECT_EQ(file_level_fallback_line("f.py", FileEntry{}, {}).first, "");
}

}  // namespace
}  // namespace kg_lookup
