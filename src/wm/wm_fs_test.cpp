/*
 * Tests WorkloadFs and store_schema. The cases cover the initial empty snapshot, install's history
 * of older versioned snapshots (newest first, at most two), and the unchanged outcome for a
 * repeated version. They also check that a held snapshot outlives later installs, that concurrent
 * readers only see whole snapshots, and that the stored schema is pretty-printed and rejected on
 * bad input. snapshot_of gives each snapshot a single file, so snapshots can be told apart by that
 * file's name.
 */
#include "wm/wm_fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using wm_fs::InstallOutcome;
using wm_fs::WorkloadFs;
using wm_fs::WorkloadSnapshot;

// The file defaults to a.json; tests that need to tell snapshots apart pass a name tied to the
// version.
std::shared_ptr<const WorkloadSnapshot> snapshot_of(std::string version, std::string file = "a.json") {
  auto s = std::make_shared<WorkloadSnapshot>();
  s->version = std::move(version);
  s->files[file] = "{}";
  return s;
}

using Versions = std::vector<std::string>;

TEST(WmFs, FreshStoreIsEmpty) {
  WorkloadFs store;
  const auto s = store.snapshot();
  EXPECT_EQ(s->version, "");
  EXPECT_TRUE(s->files.empty());
  EXPECT_FALSE(s->schema);
  EXPECT_TRUE(s->metadata->is_null());
  // Only the current, empty, version is listed, since nothing is retained yet.
  EXPECT_EQ(store.versions(), Versions{""});
}

TEST(WmFs, InstallsRetainTwoOlderVersionsNewestFirst) {
  // Each step: the version installed, the outcome, the versions afterwards.
  struct Step {
    std::string version;
    InstallOutcome outcome;
    Versions after;
  };
  // Trace for D: installing it over C with history B,A pushes C and drops A, leaving D,C,B.
  const Step steps[] = {
      {"", InstallOutcome::installed, {""}},  // over the initial snapshot, even with an empty version
      {"A", InstallOutcome::installed, {"A"}},
      {"B", InstallOutcome::installed, {"B", "A"}},
      {"B", InstallOutcome::unchanged, {"B", "A"}},
      {"C", InstallOutcome::installed, {"C", "B", "A"}},
      {"D", InstallOutcome::installed, {"D", "C", "B"}},
      {"", InstallOutcome::installed, {"", "D", "C"}},
      {"", InstallOutcome::installed, {"", "D", "C"}},  // an empty version is never retained
      {"E", InstallOutcome::installed, {"E", "D", "C"}},
  };
  WorkloadFs store;
  for (const Step& step : steps) {
    EXPECT_EQ(store.install(snapshot_of(step.version)), step.outcome) << step.version;
    EXPECT_EQ(store.versions(), step.after) << step.version;
  }
}

// Install compares versions only, never files.
TEST(WmFs, SameVersionKeepsTheCurrentSnapshotEvenWithOtherFiles) {
  WorkloadFs store;
  ASSERT_EQ(store.install(snapshot_of("B", "first.json")), InstallOutcome::installed);
  // The second snapshot, with the same version, is discarded, so first.json stays current and
  // second.json never appears.
  EXPECT_EQ(store.install(snapshot_of("B", "second.json")), InstallOutcome::unchanged);
  EXPECT_EQ(store.snapshot()->files.count("first.json"), 1u);
  EXPECT_EQ(store.snapshot()->files.count("second.json"), 0u);
}

TEST(WmFs, ReaderKeepsItsSnapshotAcrossInstalls) {
  WorkloadFs store;
  ASSERT_EQ(store.install(snapshot_of("A", "a.json")), InstallOutcome::installed);
  // By the time D is installed, A has left the history (C,B remain); this reference alone keeps it
  // alive.
  const auto held = store.snapshot();
  for (const char* v : {"B", "C", "D"})
    ASSERT_EQ(store.install(snapshot_of(v, std::string(v) + ".json")), InstallOutcome::installed);
  EXPECT_EQ(held->version, "A");
  EXPECT_EQ(held->files.begin()->first, "a.json");
}

TEST(WmFs, ConcurrentReadersSeeWholeSnapshots) {
  WorkloadFs store;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto s = store.snapshot();
        // Each snapshot's only file is named after its version. A mismatch would mean a reader saw
        // parts of two different snapshots.
        if (!s->version.empty() && s->files.begin()->first != s->version + ".json") ++torn;
        (void)store.versions();
      }
    });
  }
  // Runs while the readers loop, so snapshot and versions race with install.
  for (int i = 0; i < 2000; ++i) (void)store.install(snapshot_of(std::to_string(i), std::to_string(i) + ".json"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // After installs 0 to 1999, the current one is 1999 and the two retained ones are 1998 and 1997.
  EXPECT_EQ(store.versions(), (Versions{"1999", "1998", "1997"}));
}

TEST(WmFs, SchemaIsStoredPrettyInDocumentOrder) {
  WorkloadSnapshot s;
  // Keys stay in document order, b before a. Empty containers stay {} and [] on one line.
  ASSERT_TRUE(wm_fs::store_schema(s, R"({"b":1,"a":[1,2],"c":{},"d":[]})").ok());
  ASSERT_TRUE(s.schema);
  EXPECT_EQ(*s.schema, "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": []\n}");

  // Truncated input fails to parse. The error carries the context prefix and then the parser's
  // position.
  const auto bad = wm_fs::store_schema(s, "{\"x\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().chain().starts_with("schema is not valid JSON: ")) << bad.error().chain();
  EXPECT_NE(bad.error().chain().find("at line 1 column"), std::string::npos) << bad.error().chain();
  // The snapshot still holds the schema stored by the successful call above.
  EXPECT_EQ(s.schema->substr(0, 7), "{\n  \"b\"") << "a failed store keeps the earlier schema";
}

}  // namespace
