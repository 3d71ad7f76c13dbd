/*
 * Tests KgReader by rendering everything it answers for a set of keys as one text. This lets a
 * reader that goes through the build's entry table be compared byte for byte with one that reads
 * kg.json whole. Further tests check that damage inside an entry the table addresses makes only
 * that entry unreadable. They also check how read_communities treats malformed files and community
 * values of the wrong type.
 */
#include "index/kg_reader.hpp"

#include <gtest/gtest.h>

#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace kg_reader {
namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// "-" marks an absent value, so a member of the wrong JSON type differs from an empty string.
std::string describe(const std::optional<std::string>& field) { return field ? "\"" + *field + "\"" : "-"; }

std::string describe(const std::vector<Relation>& list) {
  std::string out;
  for (const Relation& r : list) {
    // " other{" marks a list item that is no JSON object, which has every field absent.
    out += r.is_object ? " {" : " other{";
    out += describe(r.symbol) + " " + describe(r.entity) + " " + describe(r.file) + " " + describe(r.rel) + " " +
           (r.confidence ? std::to_string(*r.confidence) : "-") + "}";
  }
  return out;
}

// Everything read of an entry, as one text.
std::string describe(const KgReader& index, const std::string& key) {
  // A key that contains() rejects is never passed to entry(), whose result is only defined for
  // keys the index contains.
  if (!index.contains(key)) return "missing";
  const auto entry = index.entry(key);
  if (!entry) return "unreadable";
  std::string out = entry->is_object ? "object" : "other";
  if (entry->detailed) out += " detailed";
  out += "\ncallers" + describe(entry->callers) + "\ncallees" + describe(entry->callees);
  out += "\ndependencies" + describe(entry->dependencies) + "\ndependents" + describe(entry->dependents);
  out += "\nprocesses";
  for (const FlowStep& p : entry->processes) {
    out += " " + p.name + " " + std::to_string(p.step) + "/" + std::to_string(p.total_steps);
  }
  out += "\nlabel " + describe(entry->community_label);
  if (const auto c = index.community(key)) out += "\ncommunity " + std::to_string(c->id) + " " + c->label;
  return out;
}

// The output is the keys in file order joined by "|", then each asked name's base-name matches and
// its entry. Asking "b.py" shows pkg/b.py and x/b.py as matches while the key itself is "missing".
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
  // The cases are an empty index, entries of mixed kinds (an array, a null and an escaped key),
  // and a repeated key with spaces around the colon. The repeated key must keep its first place
  // and take the later value.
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
    // Refreshing writes the entry table, so the second load takes the table path rather than
    // reading the file whole.
    ASSERT_TRUE(kg_entry_table::refresh(dir.path()).ok());
    ASSERT_TRUE(fs::exists(dir / kg_entry_table::kFileName));
    const auto through_table = KgReader::load(dir / "kg.json");
    ASSERT_TRUE(through_table) << kg;
    EXPECT_EQ(describe_all(*through_table, asked), describe_all(*whole, asked)) << kg;
  }
}

// An entry that the table points at is checked whole before it is used:
// damaged anywhere, it cannot be read, as when kg.json is read whole; the
// other entries still can.
TEST(KgReader, EachEntryBehindTheTableIsCheckedWhole) {
  TempDir tmp;
  const fs::path kg = tmp / "kg.json";
  const fs::path table_file = tmp / kg_entry_table::kFileName;
  const std::string good = R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports"}]},"b.py":{}})";
  // begin and end bound a.py's object. Each byte in that span is overwritten in turn with each of
  // five characters, and the file length never changes.
  const size_t begin = good.find("{\"dependencies\"");
  const size_t end = good.find(",\"b.py\"");
  for (size_t at = begin; at < end; ++at) {
    for (const char c : {']', '}', ',', ' ', '"'}) {
      std::string damaged = good;
      damaged[at] = c;
      // The expected outcome comes from a full parse of the damaged slice: the entry must be
      // readable exactly when the slice is still one JSON object.
      const auto object = json::parse(std::string_view(damaged).substr(begin, end - begin));
      const bool readable = object.ok() && object->root.is_object();
      // The table made for the good bytes, stamped for the damaged file.
      testenv::write_file(kg, damaged);
      // The table is built from the good bytes but stamped with the damaged file's identity. The
      // reader therefore trusts the table and reads the offsets of damaged bytes.
      auto table = kg_entry_table::serialize(good, *index_stamp::identify(kg));
      ASSERT_TRUE(table.ok());
      ASSERT_TRUE(files::replace_file(table_file, *table, files::unique_temp_sibling(table_file)).ok());
      const auto index = KgReader::load(kg);
      ASSERT_TRUE(index);
      EXPECT_EQ(index->entry("a.py").has_value(), readable) << damaged;
      // b.py's object lies outside the damaged span, so it must stay readable in every case.
      EXPECT_TRUE(index->entry("b.py")) << damaged;
    }
  }
}

TEST(KgReader, CommunitiesOfAnIndex) {
  TempDir dir;
  const auto kg = dir / "kg.json";
  EXPECT_FALSE(read_communities(kg).has_value());  // missing
  // The bad inputs are an array root, trailing text, a cut-off object, an invalid UTF-8 key and an
  // empty file.
  for (const char* bad : {"[]", "{\"a\":1} x", "{\"a\":", "{\"\xFF\":1}", ""}) {
    testenv::write_file(kg, bad);
    EXPECT_FALSE(read_communities(kg).has_value()) << bad;
  }
  // White space around the root is accepted, and an index with no keys gives an empty list, not
  // nullopt.
  testenv::write_file(kg, " {} \n");
  ASSERT_TRUE(read_communities(kg).has_value());
  EXPECT_TRUE(read_communities(kg)->empty());

  // 4294967298 is 2^32 + 2, so its low 32 bits give id 2. For b.py, -3 gives id 0, label 7 gives
  // "" and a null cohesion gives 0. c.py, d.py (an array) and e.py (not an object) have no
  // community object and are skipped. f.py's id 2.0 is not an integer, so it reads as 0.
  testenv::write_file(kg, R"({"a.py":{"community":{"id":4294967298,"label":"L","cohesion":1}},)"
                          R"("b.py":{"community":{"id":-3,"label":7,"cohesion":null}},)"
                          R"("c.py":{"dependents":[]},"d.py":{"community":[1]},"e.py":5,)"
                          R"("f.py":{"community":{"id":2.0,"cohesion":0.25}}})");
  const auto m = read_communities(kg);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].first, "a.py");
  EXPECT_EQ((*m)[0].second.id, 2u);  // low 32 bits
  EXPECT_EQ((*m)[0].second.label, "L");
  EXPECT_EQ((*m)[0].second.cohesion, 1.0);
  EXPECT_EQ((*m)[1].second.id, 0u);
  EXPECT_EQ((*m)[1].second.label, "");
  EXPECT_EQ((*m)[1].second.cohesion, 0.0);
  EXPECT_EQ((*m)[2].first, "f.py");
  EXPECT_EQ((*m)[2].second.id, 0u);
  EXPECT_EQ((*m)[2].second.cohesion, 0.25);
}

}  // namespace
}  // namespace kg_reader
