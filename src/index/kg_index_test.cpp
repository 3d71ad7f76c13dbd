/*
 * Tests serialize_kg_json and write_kg_json. The first three pin exact output bytes: the order of
 * entries and of members, which members are left out, how strings are escaped and how non-finite
 * numbers are written. The last two check that writing swaps in a new kg.json without leaving a
 * temporary beside it, and that a failed write reports the system error.
 */
#include "index/kg_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "testenv/test_env.hpp"

namespace kg_index {
namespace {

// The expected text shows members in a fixed order (dependencies, callees, processes, community)
// whatever order they were set in. Entries follow the index's own order, not sorted, so z.py comes
// before empty.py. Unset members are dropped, so an entry with none is {}, and whole numbers keep
// a fraction, as 1.0 and 0.0.
TEST(KgJson, EntriesAreCompactWithFixedMemberOrder) {
  FileIndex a;
  // Set in an order different from the file order on purpose.
  a.community = CommunityInfo{3, "SrcA", 0.0};
  a.callees = std::vector<SymbolRelation>{{"run", "b.py", 0.9}};
  a.dependencies = std::vector<FileRelation>{{"b.py", "imports", "b.py", 0.95}, {"c.py", "invokes", "f", 1.0}};
  a.processes = std::vector<ProcessMembership>{{"main", 1, 3}};
  FileIndex only_community;
  only_community.community = CommunityInfo{0, "Root", 1.0};
  const KgIndex index{{"a.py", a}, {"z.py", only_community}, {"empty.py", FileIndex{}}};
  EXPECT_EQ(serialize_kg_json(index),
            R"({"a.py":{"dependencies":[{"file":"b.py","rel":"imports","entity":"b.py","confidence":0.95},)"
            R"({"file":"c.py","rel":"invokes","entity":"f","confidence":1.0}],)"
            R"("callees":[{"symbol":"run","file":"b.py","confidence":0.9}],)"
            R"("processes":[{"name":"main","step":1,"total_steps":3}],)"
            R"("community":{"id":3,"label":"SrcA","cohesion":0.0}},)"
            R"("z.py":{"community":{"id":0,"label":"Root","cohesion":1.0}},"empty.py":{}})");
}

TEST(KgJson, ScalarsAndEscapes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  FileIndex e;
  e.dependents = std::vector<FileRelation>{{"d\xC3\xA9j\xC3\xA0/q\"b\\s.py", "imports", "tab\there\x01", nan}};
  e.callers = std::vector<SymbolRelation>{{"f", "x.py", inf}, {"g", "x.py", 0.33}};
  e.community = CommunityInfo{4294967295u, "L", -inf};
  EXPECT_EQ(serialize_kg_json({{"k\xC3\xBC\"\\.py", e}}),
            "{\"k\xC3\xBC\\\"\\\\.py\":{\"dependents\":[{\"file\":\"d\xC3\xA9j\xC3\xA0/q\\\"b\\\\s.py\",\"rel\":"
            "\"imports\",\"entity\":\"tab\\there\\u0001\",\"confidence\":null}],\"callers\":[{\"symbol\":\"f\","
            "\"file\":\"x.py\",\"confidence\":null},{\"symbol\":\"g\",\"file\":\"x.py\",\"confidence\":0.33}],"
            "\"community\":{\"id\":4294967295,\"label\":\"L\",\"cohesion\":null}}}");
}

TEST(KgJson, EmptyIndexIsTwoBytes) { EXPECT_EQ(serialize_kg_json({}), "{}"); }

TEST(KgJson, WriteReplacesTheFileAndLeavesNoTemporary) {
  testenv::TempDir dir;
  testenv::write_file(dir / "kg.json", "old");
  FileIndex e;
  e.community = CommunityInfo{1, "A", 0.5};
  ASSERT_TRUE(write_kg_json(dir.path(), {{"a.py", e}}).ok());
  EXPECT_EQ(testenv::read_file(dir / "kg.json"), R"({"a.py":{"community":{"id":1,"label":"A","cohesion":0.5}}})");
  size_t files = 0;
  // Counts every directory entry, so a temporary left beside kg.json would make this 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(KgJson, WriteFailureIsTheSystemError) {
  testenv::TempDir dir;
  // A directory standing where kg.json goes makes the replacement fail, and the test expects
  // exactly one message that contains "os error".
  std::filesystem::create_directories(dir / "blocked" / "kg.json");
  const auto blocked = write_kg_json(dir / "blocked", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().messages().size(), 1u);
  EXPECT_NE(blocked.error().message().find("os error"), std::string::npos) << blocked.error().message();
}

}  // namespace
}  // namespace kg_index
