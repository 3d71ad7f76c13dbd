#include "index/kg_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hooks/kg_lookup.hpp"
#include "support/files.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace kg_lookup {
namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// Everything the lookup can ask of an entry, as one text.
std::string describe(const KgReader& index, const std::string& key) {
  if (!index.contains(key)) return "missing";
  const auto entry = index.entry(key);
  if (!entry) return "unreadable";
  std::string out = entry->is_object ? "object" : "other";
  if (entry->detailed) out += " detailed";
  for (const auto& line : detailed_lines(*entry).lines) out += "\n" + line;
  out += "\n" + file_level_fallback_line(key, *entry).first;
  if (const auto c = index.community(key)) out += "\ncommunity " + std::to_string(c->id) + " " + c->label;
  return out;
}

std::string describe_all(const KgReader& index, const std::vector<std::string>& asked) {
  std::string out;
  for (const auto k : index.keys()) out += std::string(k) + "|";
  for (const auto& name : asked) {
    out += "\n[" + name + "] bases:";
    for (const auto k : index.keys_with_base_name(name)) out += " " + std::string(k);
    out += "\n" + describe(index, name);
  }
  return out;
}

// The reader gives the same answers with the build's entry table as without it.
TEST(KgReader, AnswersTheSameThroughTheEntryTable) {
  const std::vector<std::string> indexes = {
      R"({})",
      R"({"a.py":{"dependents":[{"file":"b.py","rel":"imports","entity":"f","confidence":0.95}],)"
      R"("callers":[{"symbol":"g","file":"b.py","confidence":1}],"processes":[{"name":"p","step":1,"total_steps":2}],)"
      R"("community":{"id":7,"label":"c","cohesion":0.5}},"pkg/b.py":{"dependencies":[{"file":"a.py"}]},)"
      R"("c\u00e9.py":[],"x/b.py":{"dependencies":[{"file":"q.py","rel":"imports"}]},"n.py":null})",
      R"({"a.py":{"dependencies":[{"file":"old.py"}]}, "a.py" : {"dependencies":[{"file":"new.py"}]} })",
  };
  const std::vector<std::string> asked = {"a.py", "b.py", "pkg/b.py", "x/b.py", "c\xC3\xA9.py", "n.py", "zz.py"};
  for (const auto& kg : indexes) {
    TempDir dir;
    testenv::write_file(dir / "kg.json", kg);
    const auto whole = KgReader::load(dir / "kg.json");
    ASSERT_TRUE(whole) << kg;
    ASSERT_TRUE(kg_entry_table::refresh(dir.path()).ok());
    ASSERT_TRUE(fs::exists(dir / kg_entry_table::kFileName));
    const auto through_table = KgReader::load(dir / "kg.json");
    ASSERT_TRUE(through_table) << kg;
    EXPECT_EQ(describe_all(*through_table, asked), describe_all(*whole, asked)) << kg;
  }
}

// An entry that the table points at but that is not well-formed JSON is
// damage: the lookup shows nothing, as it does when kg.json is read whole.
TEST(KgReader, ADamagedEntryBehindTheTableGivesNoBlock) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  const std::string good = R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"}]},"b.py":{}})";
  testenv::make_indexed_repo(repo, good);
  const fs::path kg = testenv::kg_json_path(repo);
  const fs::path table_file = kg.parent_path() / kg_entry_table::kFileName;
  ASSERT_TRUE(kg_entry_table::refresh(kg.parent_path()).ok());
  EXPECT_EQ(query_file("a.py", repo.string()), "\n[Related files from dependency graph]\n  a.py: imports/calls: b.py");

  for (const std::string damaged : {
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"]]},"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"}]]}"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports",]},"b.py":{}})",
           R"({"a.py":{"dependencies":[{"file":"b.py","rel": imports }]},"b.py":{}})",
       }) {
    ASSERT_EQ(damaged.size(), good.size());
    // The table made for the good bytes, stamped for the damaged file.
    testenv::write_file(kg, damaged);
    auto table = kg_entry_table::serialize(good, *index_stamp::identify(kg));
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(files::replace_file(table_file, *table, files::unique_temp_sibling(table_file)).ok());
    EXPECT_EQ(query_file("a.py", repo.string()), "") << damaged;
    const auto index = KgReader::load(kg);
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->entry("a.py")) << damaged;
    EXPECT_TRUE(index->entry("b.py")) << damaged;
  }
}

}  // namespace
}  // namespace kg_lookup
