/*
 * Tests loading, parsing, saving and normalising the state. LoadTable points the cache variable at
 * a fresh temporary directory per case, writes that case's text, and captures standard error, so a
 * warning must appear exactly in the rows marked to warn. The other tests check the parse error
 * text, the exact pretty output, failure when the cache path is a file, and the normalising of
 * repository paths through links.
 */
#include "support/state.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(State, LoadTable) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    uint32_t version;
    std::vector<std::string> repos;
    bool warns;
  };
  // A warning row always expects the full default state, even when part of the file was valid:
  // schemaVersion 3 with a null enabledRepos still gives 0.
  const Case cases[] = {
      {std::nullopt, 0, {}, false},
      {"{}", 0, {}, false},
      {"\xEF\xBB\xBF{\"schemaVersion\":3}", 3, {}, false},
      {"{\"schemaVersion\":2,\"enabledRepos\":[\"\",\"/r\"],\"other\":[1]}", 2, {"/r"}, false},
      {"{\"schemaVersion\":null}", 0, {}, true},
      {"{\"schemaVersion\":3,\"enabledRepos\":null}", 0, {}, true},
      {"{\"schemaVersion\":-1}", 0, {}, true},
      {"{\"schemaVersion\":4294967296}", 0, {}, true},
      {"{\"schemaVersion\":1,\"schemaVersion\":2}", 0, {}, true},
      {"{\"enabledRepos\":[\"/a\",3]}", 0, {}, true},
      {"{\"schemaVersion\":\"3\"}", 0, {}, true},
      {"{\"schemaVersion\":1} trailing", 0, {}, true},
      {"[]", 0, {}, true},
      {"{\"schemaVersion\":1,\"enabledRepos\":[\"\xFF\"]}", 0, {}, true},
      {"", 0, {}, true},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", dir.path().string());
    if (c.content) testenv::write_file(dir / "state.json", *c.content);
    // Standard error is captured around load alone, so only its warning, if any, ends up in err.
    testing::internal::CaptureStderr();
    const state::QuorvelState st = state::load();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string label = c.content.value_or("(no file)");
    EXPECT_EQ(st.schemaVersion, c.version) << label;
    EXPECT_EQ(st.enabledRepos, c.repos) << label;
    if (c.warns) {
      const std::string prefix = "quorvel-code: warning: " + (dir / "state.json").string() + " is unreadable (";
      // rfind with a start position of 0 only matches at the very start, so this checks that the
      // warning begins with the prefix.
      EXPECT_EQ(err.rfind(prefix, 0), 0u) << label << ": " << err;
      EXPECT_NE(err.find("); treating as fresh install\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "") << label;
    }
  }
}

TEST(State, WrongDocumentTypeNamesTheRecord) {
  auto r = state::parse("[1]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "invalid type: sequence, expected struct QuorvelState at line 1 column 3");
}

TEST(State, SaveWritesPrettyFormAndDropsUnknownKeys) {
  testenv::TempDir dir;
  testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", (dir / "nested/cache").string());
  // The unknown key is accepted on load and then dropped, because serialize only writes the two
  // known members.
  testenv::write_file(dir / "nested/cache/state.json", "{\"schemaVersion\":1,\"extra\":true}");
  state::QuorvelState st = state::load();
  ASSERT_TRUE(state::save(st).ok());
  // The exact text fixes the format: two-space indent, an empty list written as [], and a final
  // newline.
  EXPECT_EQ(testenv::read_file(dir / "nested/cache/state.json"), "{\n  \"schemaVersion\": 1,\n  \"enabledRepos\": []\n}\n");
  st.schemaVersion = 3;
  // A quote inside an entry must come back escaped in the written JSON.
  st.enabledRepos = {"/a", "/b \"q\""};
  ASSERT_TRUE(state::save(st).ok());
  EXPECT_EQ(testenv::read_file(dir / "nested/cache/state.json"),
            "{\n  \"schemaVersion\": 3,\n  \"enabledRepos\": [\n    \"/a\",\n    \"/b \\\"q\\\"\"\n  ]\n}\n");
  // No temporary file named after this process may be left behind after a successful save.
  EXPECT_FALSE(fs::exists(dir / ("nested/cache/state.json.tmp-" + std::to_string(::getpid()))));
}

TEST(State, SaveFailsWhenTheCacheIsAFile) {
  testenv::TempDir dir;
  // The cache path exists as a regular file, so the directory cannot be made and save must fail.
  testenv::write_file(dir / "cache", "not a directory");
  testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", (dir / "cache").string());
  EXPECT_FALSE(state::save(state::QuorvelState{}).ok());
}

TEST(State, AddRepoNormalisesThroughSymbolicLinks) {
  testenv::TempDir dir;
  fs::create_directories(dir / "repo");
  fs::create_directory_symlink(dir / "repo", dir / "link");
  state::QuorvelState st;
  EXPECT_TRUE(state::add_repo(st, (dir / "repo").string()));
  // Both the link and the ".." spelling normalise to the stored path, so neither is added.
  EXPECT_FALSE(state::add_repo(st, (dir / "link").string()));
  EXPECT_FALSE(state::add_repo(st, (dir / "repo/../repo").string()));
  ASSERT_EQ(st.enabledRepos.size(), 1u);
  EXPECT_EQ(st.enabledRepos[0], (dir / "repo").string());
}

TEST(State, NormalizeRepoPath) {
  testenv::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "sym");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // A relative link is resolved against the current directory to the real directory it points to.
  EXPECT_EQ(state::normalize_repo_path("sym"), (dir / "real").string());
  EXPECT_EQ(state::normalize_repo_path("missing/x"), (dir / "missing/x").string());
  // An absolute path that does not exist is kept verbatim, ".." included.
  EXPECT_EQ(state::normalize_repo_path("/no/such/../dir"), "/no/such/../dir");
  // The EXPECTs above do not return, so the current directory is always restored here.
  fs::current_path(cwd);
}

}  // namespace
