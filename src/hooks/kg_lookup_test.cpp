/*
 * Exercises the lookup end to end. normalize_file and language_of_files are checked on plain
 * strings; sections_for, query_text, query_file and look_up run against temporary git repositories
 * whose kg.json each test writes. Most cases compare the full related-block text, so any change in
 * normalization, key resolution, the validity check of the index or rendering shows up as a
 * difference in text. LookupRepo creates one indexed repository, and index() replaces its kg.json
 * between cases. SearchLookup adds a fixed three-entry index and drives look_up with SearchRequest
 * values. Further tests cover limits, damaged indexes, the build stamp, the entry table,
 * worktrees, odd repository paths and a fuzz loop over KgReader.
 */
#include "hooks/kg_lookup.hpp"

#include <gtest/gtest.h>

#include <random>

#include "hooks/kg_lookup_keys.hpp"
#include "hooks/related_block.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "index/kg_reader.hpp"
#include "support/repo.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace kg_lookup {
namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// An index whose entries name, in the one-line form, where they were found:
// key K lists the dependency "<K>-dep".
std::string one_line_index(const std::vector<std::string>& keys) {
  // The JSON is built without escaping, so keys must hold no quote or backslash. Each entry has
  // only dependencies, which puts it in the one-line form, and its dependency names the key
  // itself, so the rendered text shows which key was resolved.
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += "\"" + keys[i] + "\":{\"dependencies\":[{\"file\":\"" + keys[i] + "-dep\",\"rel\":\"imports\"}]}";
  }
  return out + "}";
}

// dir serves as the working directory of the lookup. The result is "" when nothing is found, and
// otherwise the block preceded by a newline.
std::string related_text(const std::vector<std::string>& files, const fs::path& dir) {
  return query_text(files, dir.string());
}

// Each section is rendered alone, without the block header, so one section can be compared at a
// time.
std::vector<std::string> rendered(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& s : sections) out.push_back(related_block::render_section(s));
  return out;
}

// The cases show the rules. Quotes and surrounding blanks are stripped, backslashes become
// slashes, and relative paths are normalized by their text. A path that climbs above the root, or
// names the root itself, is rejected. An absolute path counts only when it lies under top as a
// whole piece (/w/repository does not), it keeps its "a/../b.py" unchanged, and an empty top
// rejects it.
TEST(KgLookup, NormalizesFileStrings) {
  struct Case {
    std::string file;
    std::string top;
    std::optional<std::string> want;
  } cases[] = {
      {"src/a.py", "/w/repo", "src/a.py"},
      {"  src\\a.py  ", "/w/repo", "src/a.py"},
      {"'src/a.py'", "/w/repo", "src/a.py"},
      {"\"src/a.py\"", "/w/repo", "src/a.py"},
      {"' src/a.py '", "/w/repo", "src/a.py"},
      {"'", "/w/repo", "'"},
      {"''", "/w/repo", std::nullopt},
      {"   ", "/w/repo", std::nullopt},
      {"./src//pkg/../a.py", "/w/repo", "src/a.py"},
      {"a/", "/w/repo", "a"},
      {"../a.py", "/w/repo", std::nullopt},
      {"a/../../b.py", "/w/repo", std::nullopt},
      {"a/..", "/w/repo", std::nullopt},
      {".", "/w/repo", std::nullopt},
      {"/w/repo/src/a.py", "/w/repo", "src/a.py"},
      {"/w/repo/src/a.py", "/w/repo/", "src/a.py"},
      {"/w/repo", "/w/repo", std::nullopt},
      {"/w/repository/a.py", "/w/repo", std::nullopt},
      {"/w/repo/a/../b.py", "/w/repo", "a/../b.py"},
      {"/w/repo/src/", "/w/repo", "src"},
      {"/w/repo/..", "/w/repo", std::nullopt},
      {"/w/repo/../x.py", "/w/repo", std::nullopt},
      {"/w/repo/src/a.py", "", std::nullopt},
      {"C:\\w\\repo\\x.py", "C:/w/repo", "x.py"},
      {"//?/C:/w/repo/x.py", "//?/C:\\w\\repo", "x.py"},
      {"\xC3\xA9:/x.py", "/w/repo", std::nullopt},  // a drive letter of two bytes
      {"caf\xC3\xA9/na\xC3\xAFve file.py", "/w/repo", "caf\xC3\xA9/na\xC3\xAFve file.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_file(c.file, c.top), c.want) << c.file << " in " << c.top;
}

// The cases show that files without a known extension are skipped and that extensions are compared
// without case, so README and x.MD do not count against app.TSX.
TEST(KgLookup, LanguageOfFiles) {
  EXPECT_EQ(language_of_files({"README", "docs/x.MD", "src/app.TSX"}), "typescript");
  EXPECT_EQ(language_of_files({"Makefile", "a.py"}), "python");
  EXPECT_EQ(language_of_files({"docs.v2/README", "x."}), std::nullopt);  // the extension is "v2/README"
  EXPECT_EQ(language_of_files({"a.hpp", "b.go"}), "cpp");
  EXPECT_EQ(language_of_files({}), std::nullopt);
}

class LookupRepo : public ::testing::Test {
 protected:
  // Every test starts from an indexed repository whose index is an empty object. index() then
  // overwrites kg.json in place.
  void SetUp() override {
    testenv::make_indexed_repo(repo_, "{}");
  }
  void index(const std::string& kg_json) { testenv::write_file(testenv::kg_json_path(repo_), kg_json); }

  TempDir tmp_;
  // Declared after tmp_, so tmp_ is already constructed when this initializer runs. Swapping the
  // two declarations would read an unconstructed TempDir.
  fs::path repo_ = tmp_ / "repo";
};

// The cases walk the fallbacks in turn: the file itself as a key; the file with or without a
// leading src/, lib/ or source/ piece, where src/ wins over lib/; a key that is a suffix of the
// file, or a key of which the file is a plain suffix; and a base name held by only one key.
// Wherever two keys fit equally, nothing is shown. Even a path of twenty thousand empty pieces
// returns and finds no key.
TEST_F(LookupRepo, ResolvesFilesToKeys) {
  struct Case {
    std::vector<std::string> keys;
    std::string file;
    std::optional<std::string> key;  // the key the file resolves to
  } cases[] = {
      {{"src/a.py", "a.py"}, "src/a.py", "src/a.py"},  // the file itself first
      {{"pkg/a.py"}, "src/pkg/a.py", "pkg/a.py"},
      {{"m.py"}, "lib/m.py", "m.py"},
      {{"m.py"}, "source/m.py", "m.py"},
      {{"lib/m.py", "src/m.py"}, "m.py", "src/m.py"},
      {{"lib/m.py"}, "m.py", "lib/m.py"},
      {{"pkg/a.py"}, "a.py", "pkg/a.py"},  // the only key with that base name
      {{"x/a.py", "y/a.py"}, "a.py", std::nullopt},
      {{"x/a.py", "y/a.py"}, "x/a.py", "x/a.py"},
      {{"x/a.py", "y/a.py"}, "q/x/a.py", "x/a.py"},
      {{"ab/c.py", "d/c.py"}, "b/c.py", "ab/c.py"},  // a plain suffix, not aligned to '/'
      {{"a/x/c.py", "b/x/c.py"}, "x/c.py", std::nullopt},
      {{"pkg/a.py"}, "pkg/a.py/", "pkg/a.py"},
      {{"pkg/a.py"}, "b.py", std::nullopt},
      {{"xab/c.py", "yb/c.py"}, "ab/c.py", "xab/c.py"},  // all of P as the suffix
      // An absolute path keeps its empty pieces.
      {{"x/a.py", "y/a.py"}, repo_.string() + "/q//x/a.py", "x/a.py"},
      {{"x/a.py", "y/a.py"}, repo_.string() + "/z" + std::string(20000, '/') + "a.py", std::nullopt},
  };
  // Each case rewrites the index first, so no key from an earlier case can match. The expected
  // text names the winning key's "-dep" dependency, which proves which key was chosen.
  for (const auto& c : cases) {
    index(one_line_index(c.keys));
    // When no key fits, there is no block at all, not even the header.
    const std::string want = c.key ? "\n[Related files from dependency graph]\n  " + c.file +
                                         ": imports/calls: " + *c.key + "-dep"
                                   : "";
    EXPECT_EQ(related_text({c.file}, repo_), want) << c.file;
  }
}

// An absolute path inside the work tree is resolved to its key, while the section header repeats
// the path exactly as it was given.
TEST_F(LookupRepo, AbsolutePathsAndTheirRepository) {
  index(one_line_index({"src/a.py"}));
  EXPECT_EQ(related_text({(repo_ / "src/a.py").string()}, repo_),
            "\n[Related files from dependency graph]\n  " + (repo_ / "src/a.py").string() +
                ": imports/calls: src/a.py-dep");
  // Any directory of the work tree will do.
  fs::create_directories(repo_ / "src" / "deep");
  // The lookup starts in a subdirectory of the work tree and still finds the repository and its
  // index.
  EXPECT_EQ(related_text({"src/a.py"}, repo_ / "src" / "deep"),
            "\n[Related files from dependency graph]\n  src/a.py: imports/calls: src/a.py-dep");
  // An absolute path outside the work tree gives no block.
  EXPECT_EQ(related_text({"/elsewhere/src/a.py"}, repo_), "");
}

TEST_F(LookupRepo, SectionsKeepInputOrderAndRepeats) {
  index(R"({"a.py":{"dependents":[{"file":"b.py","rel":"imports"}]},)"
        R"("b.py":{"callees":[{"symbol":"f","file":"a.py","confidence":1}],"community":{"label":"core"}}})");
  // The three names keep their input order, and the repeat gives a second section. The
  // blank-padded, quoted name resolves to a.py but is printed as given. b.py is in the detailed
  // form because it has callees and a community; a.py has only dependents, so it is in the
  // one-line form.
  const std::vector<Section> r = sections_for({"b.py", " 'a.py' ", "b.py"}, repo_.string(), {});
  EXPECT_EQ(rendered(r), (std::vector<std::string>{"  b.py (cluster: core):\n    Callees: f @ a.py [1.0]",
                                                   "   'a.py' : imported/called by: b.py",
                                                   "  b.py (cluster: core):\n    Callees: f @ a.py [1.0]"}));
  // render puts the header first and joins the sections with newlines. Unlike query_text, it adds
  // no leading newline.
  EXPECT_EQ(related_block::render(r),
            "[Related files from dependency graph]\n"
            "  b.py (cluster: core):\n    Callees: f @ a.py [1.0]\n"
            "   'a.py' : imported/called by: b.py\n"
            "  b.py (cluster: core):\n    Callees: f @ a.py [1.0]");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].related_files, std::vector<std::string>{"a.py"});
  EXPECT_EQ(r[1].related_files, std::vector<std::string>{"b.py"});
  // Entries shown on the detailed lines; the one-line form counts none.
  EXPECT_EQ(r[0].counts.callees, 1u);
  EXPECT_EQ(r[0].counts.callers + r[0].counts.imports, 0u);
  EXPECT_EQ(r[1].counts.callers + r[1].counts.callees + r[1].counts.imports, 0u);
}

// The cases show how malformed values are handled. A field of the wrong type is ignored, a
// non-object item prints as an empty name, and a non-numeric confidence prints as 0.0. Steps of
// 2.0, -1, 1e2 or one past 2^64-1 all print as 0. A confidence of 2 prints as 2.0, not clamped.
// Only a label that is a string gives a cluster. An entry that is not an object gives nothing.
TEST_F(LookupRepo, EntryForms) {
  struct Case {
    std::string entry;
    std::string want;  // the section of "f.py", "" for none
  } cases[] = {
      {R"({"callers":[]})", ""},  // detailed, but the header alone yields nothing
      {R"({"callers":[],"dependencies":[{"file":"d.py","confidence":0.5}]})",
       "  f.py:\n    Imports/calls: d.py [0.5]"},
      {R"({"dependents":[{"file":"u.py"}]})", "  f.py: imported/called by: u.py"},
      {R"({"callers":"not a list","community":{"label":7}})", ""},
      {R"({"callers":["x",{"symbol":"s","file":"a.py","confidence":"high"}]})",
       "  f.py:\n    Callers:  [0.0], s @ a.py [0.0]"},
      {R"({"processes":[{"name":"main","step":2.0,"total_steps":5},{"name":1,"step":-1,"total_steps":1e2}]})",
       "  f.py:\n    Flow: main (step 0/5),  (step 0/0)"},
      {R"({"processes":[{"name":"big","step":18446744073709551616,"total_steps":3}]})",
       "  f.py:\n    Flow: big (step 0/3)"},
      {R"({"community":{"id":1,"label":"c\u00e9","cohesion":null},"callees":[{"symbol":"g","file":"q.py","confidence":2}]})",
       "  f.py (cluster: c\xC3\xA9):\n    Callees: g @ q.py [2.0]"},
      {R"({"callers":[{"symbol":"a","symbol":"b","file":"x.py","confidence":0.5}]})",
       "  f.py:\n    Callers: b @ x.py [0.5]"},  // a repeated key: the last value counts
      {R"([1,2])", ""},
      {R"("text")", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    index(R"({"f.py":)" + c.entry + "}");
    // A found block always starts with a newline before the header, so the expected text is built
    // the same way.
    const std::string want = c.want.empty() ? "" : "\n[Related files from dependency graph]\n" + c.want;
    EXPECT_EQ(related_text({"f.py"}, repo_), want) << c.entry;
  }
}

TEST_F(LookupRepo, MaxLookupSetting) {
  index(one_line_index({"a1.py", "a2.py", "a3.py", "a4.py", "a5.py", "a6.py", "a7.py", "a8.py", "a9.py"}));
  const std::vector<std::string> files = {"a1.py", "a2.py", "a3.py", "a4.py", "a5.py",
                                          "a6.py", "a7.py", "a8.py", "a9.py"};
  const auto sections = [&](LookupLimits limits) { return sections_for(files, repo_.string(), limits).size(); };
  // With default limits only eight of the nine files get a section. Setting max_lookup to 20 shows
  // the cap, not the index, stops the ninth.
  EXPECT_EQ(sections({}), 8u);
  EXPECT_EQ(sections({.max_lookup = 0}), 0u);
  EXPECT_EQ(sections({.max_lookup = 3}), 3u);
  EXPECT_EQ(sections({.max_lookup = 20}), 9u);
  // The ninth file is never looked at, even when the eight before it resolve to nothing.
  EXPECT_EQ(related_text({"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "a9.py"}, repo_), "");
}

// Any JSON error anywhere in kg.json, even in entries or keys the lookup never reads, gives no
// block at all. Nesting five thousand arrays deep is refused as well.
TEST_F(LookupRepo, DamagedOrMissingIndexGivesNothing) {
  const std::string good = one_line_index({"a.py"});
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"array root", "[1,2]"},
      {"trailing text", good + " x"},
      {"second document", good + "{}"},
      {"truncated", good.substr(0, good.size() - 3)},
      {"invalid UTF-8", R"({"a.py":{"dependencies":[{"file":"\xff"}]}})"},
      {"mismatched brackets", R"({"a.py":{"dependencies":[{"file":"x"}}})"},
      {"bad number in the entry", R"({"a.py":{"dependencies":[{"file":"x","confidence":1e999}]}})"},
      {"bad escape in the entry", R"({"a.py":{"dependencies":[{"file":"\q"}]}})"},
      {"empty file", ""},
      {"deep nesting", R"({"a.py":{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}"},
      // Damage where the lookup does not read is damage all the same.
      {"bad atom in an unread key", R"({"a.py":{"dependencies":[{"file":"x"}],"x":tru}})"},
      {"leading zero in another entry", good.substr(0, good.size() - 1) + R"(,"b.py":[01]})"},
      {"leading zero in a flow step", R"({"a.py":{"processes":[{"name":"main","step":01,"total_steps":2}]}})"},
      {"bad escape in an unread key", R"({"a.py":{"dependencies":[{"file":"x"}],"x":"\q"}})"},
      {"number without exponent digits", R"({"a.py":{"dependencies":[{"file":"x"}],"x":1.5e}})"},
      {"empty array element", R"({"a.py":{"dependencies":[{"file":"x"}],"x":[1,,2]}})"},
      {"lone surrogate", R"({"a.py":{"dependencies":[{"file":"x"}],"x":"\ud800"}})"},
      {"bad escape in a key", R"({"a.py":{"dependencies":[{"file":"x"}]},"\q":1})"},
  };
  for (const auto& c : cases) {
    index(c.bytes);
    EXPECT_EQ(related_text({"a.py"}, repo_), "") << c.name;
  }
  index(good);
  // The good bytes do give a block, which shows that every case above failed because of its damage
  // alone.
  EXPECT_EQ(related_text({"a.py"}, repo_), "\n[Related files from dependency graph]\n  a.py: imports/calls: a.py-dep");
  // Valid forms that the check must accept.
  index(good.substr(0, good.size() - 1) +
        R"(,"b.py":{"n":[18446744073709551616,-0,1E+2,2.5e-3,null,true,false],"s":"\ud83d\ude00\u00e9\/"}})");
  EXPECT_EQ(related_text({"a.py"}, repo_), "\n[Related files from dependency graph]\n  a.py: imports/calls: a.py-dep");
  // White space after the root object is fine.
  index(good + " \n\t");
  EXPECT_NE(related_text({"a.py"}, repo_), "");

  // A directory where kg.json should be, a start outside any work tree and an empty working
  // directory each give nothing, not an error.
  fs::remove(testenv::kg_json_path(repo_));
  fs::create_directories(testenv::kg_json_path(repo_));  // a directory in its place
  EXPECT_EQ(related_text({"a.py"}, repo_), "");
  EXPECT_EQ(related_text({"a.py"}, tmp_.path()), "");  // outside any work tree
  EXPECT_EQ(related_text({"a.py"}, ""), "");
}

// The whole-file check is skipped for the kg.json that the build stamped
// (its device, inode, size and time), and only for that one: a stamped file
// damaged where the lookup does not read is still used, once changed it is
// not.
TEST_F(LookupRepo, StampedIndexIsNotCheckedAgain) {
  const std::string damaged = R"({"a.py":{"dependencies":[{"file":"x"}],"x":tru}})";
  const std::string want = "\n[Related files from dependency graph]\n  a.py: imports/calls: x";
  const fs::path kg = testenv::kg_json_path(repo_);
  index(damaged);
  // Unstamped, the damaged file is checked whole and refused.
  EXPECT_EQ(related_text({"a.py"}, repo_), "");
  const auto identity = index_stamp::identify(kg);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(index_stamp::write(kg.parent_path(), {{}, *identity, {}, std::nullopt, true, 0, 0, 0}));
  EXPECT_EQ(related_text({"a.py"}, repo_), want);
  // Appending one space changes the file's size, so its identity no longer matches the stamp. The
  // whole-file check runs again and refuses the file.
  index(damaged + " ");
  EXPECT_EQ(related_text({"a.py"}, repo_), "");
}

// Mangled index files, read in process: any outcome but a crash (run under
// the sanitizers too).
TEST(KgReaderFuzz, ReadsAnyBytes) {
  TempDir tmp;
  const std::string good =
      R"({"a.py":{"dependents":[{"file":"b.py","rel":"imports","entity":"f","confidence":0.95}],)"
      R"("callers":[{"symbol":"g","file":"b.py","confidence":1}],"processes":[{"name":"p","step":1,"total_steps":2}],)"
      R"("community":{"id":1,"label":"c","cohesion":0.5}},"b.py":{"dependencies":[{"file":"a.py"}]},"c\u00e9.py":[]})";
  // A fixed seed makes the 2000 mangled inputs the same on every run, so a crash reproduces.
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::string m = good;
    // Each input gets one to four edits: one byte overwritten from a fixed set of characters, one
    // to eight bytes erased, or a copy of up to eleven bytes from elsewhere inserted. The loop
    // stops once m is empty, since rng() % m.size() would then divide by zero.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n && !m.empty(); ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = "{}[]\",:\\0e-.tfn \xff"[rng() % 17]; break;
        case 1: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, m.substr(rng() % m.size(), rng() % 12)); break;
      }
    }
    testenv::write_file(tmp / "kg.json", m);
    const auto index = KgReader::load(tmp / "kg.json");
    // A failed load is an accepted outcome. Only the reads after a successful load are exercised.
    if (!index) continue;
    for (const char* key : {"a.py", "b.py", "c\xC3\xA9.py"}) {
      if (!index->contains(key)) continue;
      // Each key is read only when the index reports it, and the section is built only when an
      // entry comes back.
      if (auto entry = index->entry(key)) (void)section_of(key, *entry, {});
    }
    (void)index->keys_with_base_name("a.py");
  }
}

// An entry that the table points at but that is not well-formed JSON is
// damage: the lookup shows nothing, as it does when kg.json is read whole.
TEST(KgLookup, ADamagedEntryBehindTheTableGivesNoBlock) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  const std::string good = R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"}]},"b.py":{}})";
  testenv::make_indexed_repo(repo, good);
  const fs::path kg = testenv::kg_json_path(repo);
  // The entry table is built for the good index, and the first lookup proves the table path works
  // before anything is damaged.
  ASSERT_TRUE(kg_entry_table::refresh(kg.parent_path()).ok());
  EXPECT_EQ(query_file("a.py", repo.string()), "\n[Related files from dependency graph]\n  a.py: imports/calls: b.py");

  // Each variant breaks the JSON at or just after a.py's entry, at a different spot.
  for (const std::string damaged : {
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"]]},"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"}]]}"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports",]},"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel": imports }]},"b.py":{}})",
       }) {
    // The damaged text keeps the good one's length, so the byte ranges the table records for the
    // good bytes fall on the same ranges of the damaged file.
    ASSERT_EQ(damaged.size(), good.size());
    // The table made for the good bytes, stamped for the damaged file.
    testenv::write_file(kg, damaged);
    // The table is stamped with the damaged file's identity, so the lookup trusts the table and
    // must notice the damage in the entry it reads.
    auto table = kg_entry_table::serialize(good, *index_stamp::identify(kg));
    ASSERT_TRUE(table.ok());
    testenv::write_file(kg.parent_path() / kg_entry_table::kFileName, *table);
    EXPECT_EQ(query_file("a.py", repo.string()), "") << damaged;
  }
}

TEST_F(LookupRepo, LinkedWorktreeSharesTheIndex) {
  testenv::write_file(repo_ / "a.py", "x = 1\n");
  testenv::git(repo_, {"add", "a.py"});
  testenv::git(repo_, {"commit", "-q", "-m", "a"});
  // The worktree is added before the index is written, and the index is written only in the main
  // repository. The lookup from the linked tree can therefore succeed only by reaching the shared
  // common directory.
  testenv::git(repo_, {"worktree", "add", "-q", (tmp_ / "linked").string()});
  index(one_line_index({"a.py"}));
  EXPECT_EQ(query_file("a.py", (tmp_ / "linked").string()),
            "\n[Related files from dependency graph]\n  a.py: imports/calls: a.py-dep");
  // Absolute paths are taken relative to the worktree's own top level.
  EXPECT_EQ(query_file((tmp_ / "linked" / "a.py").string(), (tmp_ / "linked").string()),
            "\n[Related files from dependency graph]\n  " + (tmp_ / "linked" / "a.py").string() +
                ": imports/calls: a.py-dep");
}

TEST_F(LookupRepo, RepositoryPathsWithLineBreaksAndBlanks) {
  // A line break, blanks, non-ASCII bytes and quotes in the repository path must survive the trip
  // through git and back, for both relative and absolute file names.
  for (const char* name : {"line\nbreak", " blank inside", "caf\xC3\xA9 'q'"}) {
    const fs::path odd = tmp_ / name;
    testenv::make_indexed_repo(odd, one_line_index({"a.py"}));
    EXPECT_EQ(query_file("a.py", odd.string()),
              "\n[Related files from dependency graph]\n  a.py: imports/calls: a.py-dep")
        << name;
    EXPECT_EQ(query_file((odd / "a.py").string(), odd.string()),
              "\n[Related files from dependency graph]\n  " + (odd / "a.py").string() + ": imports/calls: a.py-dep")
        << name;
  }
}

TEST_F(LookupRepo, GitProbeFindsTheCommonDirectory) {
  auto dirs = repo::locate(repo_);
  ASSERT_TRUE(dirs);
  // The paths are compared by equivalence rather than as strings, so any spelling of the same
  // directory passes. toplevel must match exactly.
  EXPECT_TRUE(fs::equivalent(dirs->common_dir, repo_ / ".git"));
  EXPECT_EQ(dirs->toplevel, repo_.string());
  EXPECT_FALSE(repo::locate(tmp_.path()));
}

// ---- the lookup of a search ----

SearchRequest request_of(std::optional<std::vector<std::string>> paths, std::string text, std::string cwd) {
  SearchRequest r;
  r.text = std::move(text);
  r.cwd = std::move(cwd);
  if (paths) {
    r.matches = std::vector<GrepMatch>{};
    for (auto& p : *paths) r.matches->push_back({p, {}, {}});
  }
  return r;
}

class SearchLookup : public LookupRepo {
 protected:
  void SetUp() override {
    LookupRepo::SetUp();
    testenv::write_file(repo_ / "pkg" / "a.py", "a\n");
    testenv::write_file(repo_ / "pkg" / "b.py", "b\n");
    index(R"({"pkg/a.py":{"callers":[{"symbol":"m","file":"pkg/b.py","confidence":0.9},{"symbol":"n","file":"c.py"}]},)"
          R"("pkg/b.py":{"dependents":[{"file":"pkg/a.py","rel":"imports"},{"file":"x.py"},{"file":"y.py"}],)"
          R"("processes":[{"name":"p","step":1,"total_steps":2}]},)"
          R"("pkg/c.py":{"dependents":[{"file":"z.ts","rel":"imports"}]}})");
  }
  LookupResult lookup(std::optional<std::vector<std::string>> paths, std::string text) {
    return look_up(request_of(std::move(paths), std::move(text), repo_.string()), {});
  }
};

TEST_F(SearchLookup, MatchesAreLookedUpOncePerPathInOrder) {
  // The empty path is skipped and the second pkg/b.py is not looked up again, so two sections come
  // out in first-seen order.
  const auto r = lookup(std::vector<std::string>{"pkg/b.py", "", "pkg/a.py", "pkg/b.py"}, "out");
  EXPECT_EQ(related_block::render(r.sections),
            "[Related files from dependency graph]\n"
            "  pkg/b.py:\n    Imported/called by: pkg/a.py [1.0], x.py [1.0], y.py [1.0]\n    Flow: p (step 1/2)\n"
            "  pkg/a.py:\n    Callers: m @ pkg/b.py [0.9], n @ c.py [0.0]");
  // related_files is merged across sections, each file once: b.py's pkg/a.py, x.py and y.py, then
  // a.py's pkg/b.py and c.py.
  EXPECT_EQ(r.related_files, (std::vector<std::string>{"pkg/a.py", "x.py", "y.py", "pkg/b.py", "c.py"}));
  const HookMetrics& m = r.metrics;
  EXPECT_TRUE(m.kg_applied);
  // files_surfaced equals the five merged related files. The callers are a.py's two, and the
  // imports are b.py's three dependents.
  EXPECT_EQ(m.files_surfaced, 5u);
  EXPECT_EQ(m.relationship_callers, 2u);
  EXPECT_EQ(m.relationship_callees, 0u);
  EXPECT_EQ(m.relationship_imports, 3u);
  EXPECT_EQ(m.repo_language, "python");
}

TEST_F(SearchLookup, OneLineFormCountsNothing) {
  const auto r = lookup(std::vector<std::string>{"pkg/c.py"}, "line\n");
  // z.ts still counts as a surfaced file, though the one-line form counts no relation.
  EXPECT_EQ(rendered(r.sections), std::vector<std::string>{"  pkg/c.py: imported/called by: z.ts"});
  EXPECT_EQ(r.metrics.relationship_imports, 0u);
  EXPECT_EQ(r.metrics.files_surfaced, 1u);
}

TEST_F(SearchLookup, CandidatesFromTextWithoutMatches) {
  // The text mixes a file name ending in ":" with other lines that also end in ":", and one line
  // ending in \r\n. Only the two file lines become sections, in text order.
  const std::string text = "Found 3 matches:\n" + (repo_ / "pkg/c.py").string() +
                           ":\n  Line 12: total:\n(Some results truncated):\npkg/b.py:\r\nplain line\n";
  const auto r = lookup(std::nullopt, text);
  EXPECT_EQ(rendered(r.sections),
            (std::vector<std::string>{"  " + (repo_ / "pkg/c.py").string() + ": imported/called by: z.ts",
                                      "  pkg/b.py:\n    Imported/called by: pkg/a.py [1.0], x.py [1.0], y.py [1.0]\n"
                                      "    Flow: p (step 1/2)"}));
  // An empty list of matches names no file, whatever the text says.
  const auto none = lookup(std::vector<std::string>{}, "pkg/b.py:\n");
  EXPECT_TRUE(none.sections.empty());
  EXPECT_FALSE(none.metrics.kg_applied);
  // With no candidates the language stays unknown.
  EXPECT_EQ(none.metrics.repo_language, std::nullopt);
}

TEST_F(SearchLookup, CandidatesOutsideIndexedRepositories) {
  // Neither candidate lies in an indexed repository, so nothing is applied, yet the language is
  // still taken from the candidates' names.
  const auto r = lookup(std::vector<std::string>{"README", (tmp_ / "other" / "x.TSX").string()}, "t");
  EXPECT_TRUE(r.sections.empty());
  EXPECT_FALSE(r.metrics.kg_applied);
  EXPECT_EQ(r.metrics.files_surfaced, 0u);
  EXPECT_EQ(r.metrics.repo_language, "typescript");  // from the candidates themselves
}

TEST_F(SearchLookup, DirectoriesMissingFilesAndSeveralRepositories) {
  TempDir other_tmp;
  const fs::path other = other_tmp / "other";
  testenv::make_indexed_repo(other, one_line_index({"lib.rs"}));
  // A missing file starts the upward search at its parent; a directory at itself.
  const auto r = lookup(std::vector<std::string>{"pkg/gone/c.py", (other / "lib.rs").string(), "pkg"}, "");
  EXPECT_EQ(rendered(r.sections), (std::vector<std::string>{"  pkg/gone/c.py: imported/called by: z.ts",
                                                            "  " + (other / "lib.rs").string() +
                                                                ": imports/calls: lib.rs-dep"}));
  // related_files is merged across sections that come from two different repositories.
  EXPECT_EQ(r.related_files, (std::vector<std::string>{"z.ts", "lib.rs-dep"}));
  EXPECT_EQ(r.metrics.repo_language, "python");
}

// A file of a repository nested in an indexed one, without an index of its
// own, is looked up in the index around it.
TEST_F(SearchLookup, NestedRepositoryWithoutAnIndex) {
  testenv::init_repo(repo_ / "pkg" / "sub");
  testenv::write_file(repo_ / "pkg" / "sub" / "c.py", "c\n");
  const auto r = lookup(std::vector<std::string>{"pkg/sub/c.py"}, "");
  EXPECT_EQ(rendered(r.sections), std::vector<std::string>{"  pkg/sub/c.py: imported/called by: z.ts"});
}

// A hostile or huge index or result costs bounded work: the paths looked
// up, the items read of each list and the size of the index read whole are
// capped.
TEST_F(SearchLookup, LimitsBoundTheWork) {
  // pkg/b.py is named twice, to show that a repeat does not use up a place under max_candidates.
  const auto request =
      request_of(std::vector<std::string>{"pkg/b.py", "pkg/b.py", "pkg/a.py", "pkg/c.py"}, "", repo_.string());
  const auto sections = [&](LookupLimits limits) { return rendered(look_up(request, limits).sections); };
  EXPECT_EQ(sections({}).size(), 3u);
  EXPECT_EQ(sections({.max_candidates = 2}).size(), 2u) << "the repeat counts once";
  EXPECT_EQ(sections({.max_candidates = 0}).size(), 0u);
  const auto text_request = request_of(std::nullopt, "pkg/a.py:\npkg/b.py:\n", repo_.string());
  // max_candidates also caps the names taken from text: the two file lines give one section.
  EXPECT_EQ(look_up(text_request, {.max_candidates = 1}).sections.size(), 1u);

  // max_entries caps the items read from each list: b.py shows two of its three dependents, and
  // its Flow line stays.
  const auto two = sections({.max_entries = 2});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], "  pkg/b.py:\n    Imported/called by: pkg/a.py [1.0], x.py [1.0]\n    Flow: p (step 1/2)");
  EXPECT_EQ(sections({.max_entries = 1})[1], "  pkg/a.py:\n    Callers: m @ pkg/b.py [0.9]");
  // After this rewrite the first caller has no confidence. With one item read, that caller is the
  // one shown, at 0.0.
  index(R"({"pkg/a.py":{"callers":[{"symbol":"m","file":"b.py"},{"symbol":"n","file":"c.py"}]}})");
  EXPECT_EQ(sections({.max_entries = 1}), std::vector<std::string>{"  pkg/a.py:\n    Callers: m @ b.py [0.0]"});

  // The size is taken after the rewrite above. A cap equal to the size still reads the index; one
  // byte less reads nothing.
  const uint64_t size = fs::file_size(testenv::kg_json_path(repo_));
  EXPECT_EQ(sections({.max_entries = 1, .max_index_bytes = size}).size(), 1u);
  EXPECT_EQ(sections({.max_entries = 1, .max_index_bytes = size - 1}).size(), 0u);
  // An index with its entry table is never read whole: no size cap applies.
  ASSERT_TRUE(kg_entry_table::refresh(testenv::kg_json_path(repo_).parent_path()).ok());
  EXPECT_EQ(sections({.max_entries = 1, .max_index_bytes = 1}).size(), 1u);
}

TEST_F(SearchLookup, OverlongPathsAreSkipped) {
  // One piece of PATH_MAX characters makes the path too long. It is skipped and the next candidate
  // is still looked up.
  const std::string deep = "pkg/" + std::string(PATH_MAX, 'x') + "/../a.py";
  const auto r = lookup(std::vector<std::string>{deep, "pkg/c.py"}, "");
  EXPECT_EQ(rendered(r.sections), std::vector<std::string>{"  pkg/c.py: imported/called by: z.ts"});
}

TEST_F(SearchLookup, NoOutputMeansNoCandidates) {
  // No matches and empty text give no candidates, so the kg is not applied.
  const auto r = look_up({.matches = std::nullopt, .text = "", .cwd = repo_.string()}, {});
  EXPECT_TRUE(r.sections.empty());
  EXPECT_FALSE(r.metrics.kg_applied);
}

}  // namespace
}  // namespace kg_lookup
