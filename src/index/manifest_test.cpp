/*
 * Tests the manifest code: which files the walk keeps and with what times, that the record lists
 * files in sequential walk order, that times round-trip exactly and the bytes are fixed, that the
 * reader refuses anything off the format, and that writing records a real repository's commit and
 * branch.
 */
#include "index/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "graph/walk.hpp"
#include "testenv/test_env.hpp"

namespace manifest {
namespace {

namespace fs = std::filesystem;

TEST(Manifest, WalkKeepsRegularPythonFilesOutsideGitDirectories) {
  testenv::TempDir dir;
  const auto root = dir / "repo";
  // The names probe each filter. x.github and .gitignore.py only resemble git names and are kept.
  // .git, .github and pkg/.git are skipped. UPPER.PY is expected to be left out. pkg/.py is kept.
  for (const char* f : {"setup.py", "pkg/__init__.py", "pkg/sub/m.py", "x.github/ok.py", ".gitignore.py",
                        ".git/hooks/h.py", ".github/workflows/w.py", "pkg/.git/inner.py", "UPPER.PY", "notes.md",
                        "pkg/.py"}) {
    testenv::write_file(root / f, "pass\n");
  }
  // The expected keys contain neither link.py nor anything under linked_pkg.
  fs::create_symlink(root / "setup.py", root / "link.py");
  fs::create_directory_symlink(root / "pkg", root / "linked_pkg");

  const FileTimes m = build_manifest(root.string());
  std::vector<std::string> keys;
  // The keys are sorted because this test checks membership, not the map's order.
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // notes.md is read by the documentation pass, so its time is kept too.
  EXPECT_EQ(keys, (std::vector<std::string>{".gitignore.py", "notes.md", "pkg/.py", "pkg/__init__.py", "pkg/sub/m.py",
                                            "setup.py", "x.github/ok.py"}));

  struct stat st{};
  ASSERT_EQ(::lstat((root / "pkg/sub/m.py").c_str(), &st), 0);
  // Exact equality holds because build_manifest sums the same two lstat fields in the same way.
  EXPECT_EQ(m.at("pkg/sub/m.py"),
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
  // A missing root gives an empty map, not an error.
  EXPECT_TRUE(build_manifest((dir / "missing").string()).empty());
}

// The files' times are taken on the pool, yet the record lists them as a
// walk one directory after another puts them in the table.
TEST(Manifest, RecordOrderIsTheWalkOrder) {
  testenv::TempDir dir;
  const auto root = dir / "repo";
  // 400 files spread over 13 by 5 directories; for example, i = 27 goes to p1/q2/m27.py.
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    testenv::write_file(root / ("p" + std::to_string(i % 13)) / ("q" + std::to_string(i % 5)) / ("m" + n + ".py"), "");
  }
  FileTimes walked;
  // Entries are inserted in the order the walk visits them, giving the reference order the pooled
  // build must reproduce.
  walk::walk_tree(root, [&](const walk::Entry& e) {
    if (e.kind == walk::Kind::File) {
      struct stat st{};
      EXPECT_EQ(::lstat(e.path.c_str(), &st), 0);
      walked.insert_or_assign(std::string(e.rel), static_cast<double>(st.st_mtim.tv_sec) +
                                                      static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    }
    return true;
  });
  IncrementalMeta want;
  want.manifest = walked;
  IncrementalMeta got;
  got.manifest = build_manifest(root.string());
  // Comparing serialized text checks iteration order, which map equality would ignore.
  EXPECT_EQ(serialize_incremental_meta(got), serialize_incremental_meta(want));
}

TEST(Manifest, RecordRoundTripsExactly) {
  IncrementalMeta meta;
  meta.cli_version = "0.20.0";
  meta.git_commit = "abc";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Each time is about 1.7e9 plus up to 100000 whole seconds plus a nanosecond-scale fraction,
    // so many need every digit of a double to round-trip.
    const double t = 1.7e9 + static_cast<double>(rng() % 1000000000) / 1e9 + static_cast<double>(rng() % 100000);
    meta.manifest["f" + std::to_string(i) + ".py"] = t;
  }
  // whole.py and zero.py check that integral values are written with a trailing .0, as the finds
  // below require.
  meta.manifest["whole.py"] = 1700000000.0;
  meta.manifest["zero.py"] = 0.0;
  meta.ts = 1700000000.123456789;
  const std::string text = serialize_incremental_meta(meta);
  EXPECT_NE(text.find("\"whole.py\":1700000000.0"), std::string::npos);
  EXPECT_NE(text.find("\"zero.py\":0.0"), std::string::npos);
  // The comparisons below use ==, so the round trip must give bit-equal doubles.
  auto back = parse_incremental_meta(text);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(back->manifest, meta.manifest);
  EXPECT_EQ(back->ts, meta.ts);
  EXPECT_EQ(back->git_commit, meta.git_commit);
  // git_branch was never set, so it is written as null and read back empty.
  EXPECT_FALSE(back->git_branch.has_value());
}

TEST(Manifest, ByteForm) {
  IncrementalMeta meta;
  meta.cli_version = "0.20.0";
  // The quote checks escaping, and the UTF-8 bytes in the path are expected to pass through
  // unescaped.
  meta.git_branch = "ma\"in";
  meta.manifest["d\xC3\xA9/a.py"] = 12.5;
  meta.ts = 3.0;
  EXPECT_EQ(serialize_incremental_meta(meta),
            "{\"version\":\"1\",\"cli_version\":\"0.20.0\",\"git_commit\":null,\"git_branch\":\"ma\\\"in\","
            "\"manifest\":{\"d\xC3\xA9/a.py\":12.5},\"ts\":3.0}");
}

TEST(Manifest, ReaderAcceptsOnlyTheFormat) {
  const std::string base = R"("version":"1","cli_version":"0.20.0","manifest":{"a.py":1.5},"ts":2.0)";
  // Each text is paired with whether it must parse. Unknown keys, trailing whitespace and repeated
  // paths inside manifest are allowed. Repeated top-level keys, trailing text, wrong types, nulls,
  // missing members, a non-object and empty input are all refused.
  const std::pair<std::string, bool> cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"git_commit":"c","git_branch":null,"other":[1])" + "}\n\t ", true},
      {R"({"version":"1","cli_version":"x","manifest":{"a.py":1,"a.py":2},"ts":5})", true},
      {"{}", false},
      {"{" + base + "} x", false},
      {"{" + base + R"(,"ts":3.0)" + "}", false},
      {"{" + base + R"(,"other":1,"other":2)" + "}", false},
      {R"({"version":1,"cli_version":"0.20.0","manifest":{},"ts":2.0})", false},
      {R"({"version":"1","cli_version":"0.20.0","manifest":{"a.py":null},"ts":2.0})", false},
      {R"({"version":"1","cli_version":"0.20.0","manifest":{},"ts":null})", false},
      {R"({"version":"1","cli_version":"0.20.0","ts":2.0})", false},
      {R"({"version":"1","cli_version":"0.20.0","manifest":{},"ts":2.0,"git_commit":5})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_incremental_meta(text).ok(), valid) << text;
  // The repeated path keeps the later value.
  auto dup = parse_incremental_meta(R"({"version":"1","cli_version":"x","manifest":{"a.py":1,"a.py":2},"ts":5})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->manifest.at("a.py"), 2.0);
}

TEST(Manifest, WriteRecordsTheRepositoryState) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  testenv::write_file(repo / "a.py", "x = 1\n");
  testenv::init_repo(repo);
  const auto incr = dir / "idx" / "deeper" / "kg.incr.json";
  // The index path's parent directories do not exist beforehand, yet the write is expected to
  // succeed.
  ASSERT_TRUE(write_incremental_meta(incr, current_state(repo.string(), "0.20.0")).ok());
  auto back = parse_incremental_meta(testenv::read_file(incr));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->git_branch, std::optional<std::string>("main"));
  ASSERT_TRUE(back->git_commit.has_value());
  // After init_repo the commit must be a 40-character id.
  EXPECT_EQ(back->git_commit->size(), 40u);
  EXPECT_EQ(back->manifest.size(), 1u);
  // ts must be a current time, above 1.6e9 seconds.
  EXPECT_GT(back->ts, 1.6e9);

  // Outside a repository both git fields are null.
  testenv::write_file(dir / "plain" / "b.py", "");
  ASSERT_TRUE(write_incremental_meta(dir / "plain.incr.json", current_state((dir / "plain").string(), "0.20.0")).ok());
  auto plain = parse_incremental_meta(testenv::read_file(dir / "plain.incr.json"));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->git_commit.has_value());
  EXPECT_FALSE(plain->git_branch.has_value());
}

}  // namespace
}  // namespace manifest
