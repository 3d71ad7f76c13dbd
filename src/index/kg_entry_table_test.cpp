/*
 * Tests kg_entry_table end to end in a temporary directory: it writes kg.json, refreshes its table
 * and opens the table with the matching identity. It checks lookups by key and by base name on a
 * kg.json with spacing, escapes, a repeated key, a non-object value and keys with no base name. It
 * checks that a table with a changed stamp, or a damaged table or kg.json, is refused. It checks
 * that serialize_placed over kg_index's writer output gives the same bytes as parsing those bytes.
 */
#include "index/kg_entry_table.hpp"

#include <gtest/gtest.h>

#include "index/kg_index.hpp"
#include "support/files.hpp"
#include "testenv/test_env.hpp"

namespace kg_entry_table {
namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// Writes kg.json and its table; the identity the table is stamped with.
index_stamp::FileIdentity write_index(const fs::path& dir, const std::string& kg_json) {
  testenv::write_file(dir / "kg.json", kg_json);
  // The identity returned is read after refresh, the same one Table::open must be given.
  EXPECT_TRUE(refresh(dir).ok());
  return *index_stamp::identify(dir / "kg.json");
}

TEST(KgEntryTable, FindsEveryEntryByKeyAndBaseName) {
  TempDir dir;
  const std::string kg = R"({"b/x.py":{"dependencies":[]}, "a.py" : {"c":1},"n.py":[1],"c\u00e9/x.py":{},)"
                         R"("b/x.py":{"last":true},"/":{},"..":{}})";
  const auto identity = write_index(dir.path(), kg);
  const auto table = Table::open(dir / kFileName, identity);
  ASSERT_TRUE(table);
  // Seven keys, one of them repeated, give six records.
  EXPECT_EQ(table->size(), 6u);
  // A value's range holds exactly its object; a repeated key keeps its first
  // place and its last value; a value that is no object has no range.
  const auto object_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto e = table->find(key);
    if (!e) return std::nullopt;
    // A non-object's range of 0,0 makes this an empty string.
    return kg.substr(e->offset, e->length);
  };
  EXPECT_EQ(object_of("a.py"), R"({"c":1})");
  EXPECT_EQ(object_of("b/x.py"), R"({"last":true})");
  // The UTF-8 bytes of the unescaped é, which is how keys are stored and compared.
  EXPECT_EQ(object_of("c\xC3\xA9/x.py"), "{}");
  EXPECT_EQ(object_of("n.py"), "");
  EXPECT_EQ(object_of("x.py"), std::nullopt);
  EXPECT_EQ(object_of(""), std::nullopt);

  const auto keys = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.emplace_back(e.key);
    return out;
  };
  // "b/x.py" stays first although its last occurrence comes fifth.
  EXPECT_EQ(keys(table->all()), (std::vector<std::string>{"b/x.py", "a.py", "n.py", "c\xC3\xA9/x.py", "/", ".."}));
  EXPECT_EQ(keys(table->with_base_name("x.py")), (std::vector<std::string>{"b/x.py", "c\xC3\xA9/x.py"}));
  EXPECT_EQ(keys(table->with_base_name("a.py")), (std::vector<std::string>{"a.py"}));
  // Keys without a base name match as a whole.
  EXPECT_EQ(keys(table->with_base_name("/")), (std::vector<std::string>{"/"}));
  EXPECT_EQ(keys(table->with_base_name("..")), (std::vector<std::string>{".."}));
  EXPECT_TRUE(table->with_base_name("y.py").empty());
}

TEST(KgEntryTable, OnlyATableThatMatchesItsKgJsonIsUsed) {
  TempDir dir;
  const auto identity = write_index(dir.path(), R"({"a.py":{}})");
  ASSERT_TRUE(Table::open(dir / kFileName, identity));
  // Each case changes one field of the identity, and any such change must make open fail.
  struct Case {
    const char* name;
    index_stamp::FileIdentity kg;
  } cases[] = {
      {"other size", {identity.device, identity.inode, identity.size + 1, identity.mtime_ns}},
      {"other time", {identity.device, identity.inode, identity.size, identity.mtime_ns + 1}},
      {"other file", {identity.device, identity.inode + 1, identity.size, identity.mtime_ns}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Table::open(dir / kFileName, c.kg)) << c.name;

  // A kg.json rewritten after the table makes it stale; refreshing matches again.
  testenv::write_file(dir / "kg.json", R"({"b.py":{"dependencies":[]}})");
  const auto now = *index_stamp::identify(dir / "kg.json");
  EXPECT_FALSE(Table::open(dir / kFileName, now));
  ASSERT_TRUE(refresh(dir.path()).ok());
  const auto table = Table::open(dir / kFileName, now);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->find("b.py"));
  EXPECT_FALSE(table->find("a.py"));
}

TEST(KgEntryTable, RejectsDamagedTablesAndKgJson) {
  TempDir dir;
  const auto identity = write_index(dir.path(), R"({"a.py":{},"b.py":{}})");
  const std::string good = *files::read_file(dir / kFileName);
  // A missing final byte, an extra byte, a different magic, a file shorter than the header and an
  // empty file.
  for (const std::string& bad : {good.substr(0, good.size() - 1), good + "x", std::string("QKGTAB02") + good.substr(8),
                                 good.substr(0, 20), std::string()}) {
    testenv::write_file(dir / kFileName, bad);
    EXPECT_FALSE(Table::open(dir / kFileName, identity)) << bad.size();
  }
  // An array root, an unclosed object, trailing text and empty input.
  for (const char* kg : {"[]", R"({"a.py":{})", R"({"a.py":{}} x)", ""}) {
    EXPECT_FALSE(serialize(kg, identity).ok()) << kg;
  }
}

TEST(KgEntryTable, PlacedEntriesGiveTheTableOfTheBytesRead) {
  // Arbitrary, since no file is read here.
  const index_stamp::FileIdentity identity{1, 2, 3, 4};
  const auto placed_table = [&](const kg_index::KgIndex& index) {
    const kg_index::SerializedIndex written = kg_index::serialize_kg_json_placed(index);
    // Confirms the placed writer emits exactly the plain serializer's bytes.
    EXPECT_EQ(written.bytes, kg_index::serialize_kg_json(index));
    std::vector<Placed> entries;
    for (size_t i = 0; i < index.size(); ++i) {
      entries.push_back({index[i].first, written.objects[i].first, written.objects[i].second});
    }
    return std::make_pair(serialize_placed(written.bytes, entries, identity), serialize(written.bytes, identity));
  };
  kg_index::FileIndex entry;
  entry.community = kg_index::CommunityInfo{7, "Q\"uote\x01", 0.5};
  // Enough entries to be written in several blocks; escapes, a repeated key,
  // keys with and without a base name.
  kg_index::KgIndex index;
  // 300 entries span five blocks of 64, so the ranges cross the points where blocks are joined.
  for (int i = 0; i < 300; ++i) index.emplace_back("d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".py", entry);
  // "d3/f3.py" repeats the key written at i = 3, and "" is an empty key.
  for (const char* key : {"t\tab\"q\\.py", "c\xC3\xA9/x.py", "/", "..", "", "d3/f3.py"}) index.emplace_back(key, entry);
  index.emplace_back("empty.py", kg_index::FileIndex{});
  const auto [placed, read] = placed_table(index);
  ASSERT_TRUE(placed.ok() && read.ok());
  EXPECT_EQ(*placed, *read);
  // An empty index gives "{}" and a table with no records on both paths.
  EXPECT_EQ(*placed_table({}).first, *placed_table({}).second);
  // Bytes a reader rejects get no table either way.
  const auto [bad_placed, bad_read] = placed_table({{"bad\xFF.py", entry}});
  EXPECT_FALSE(bad_placed.ok());
  EXPECT_FALSE(bad_read.ok());
}

}  // namespace
}  // namespace kg_entry_table
