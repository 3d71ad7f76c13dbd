/*
 * Tests how the workload daemon reads its settings. parse_config turns a JSON object into a config
 * with optional strings and second counts, and skips keys it does not know. load_config reads a
 * file and falls back to every default when the content is corrupt, writing one warning line to
 * stderr. A missing or unreadable path gives the defaults with no output. config_path puts
 * config.json in the cache directory.
 */
#include "wm/wm_config.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

TEST(WmConfig, ParsesEveryKeyAndIgnoresUnknownOnes) {
  // A null gives no value, but an empty string counts as a value. The "//" key is unknown and must
  // not make the parse fail.
  auto c = wm_config::parse_config(R"({"topologyUrl":"https://t","schemaUrl":null,"mockTopologyPath":"",
      "mockSchemaPath":"s.json","refreshIntervalSecs":0,"daemonIdleTimeoutSecs":10,"//":"a note"})");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(c->topologyUrl, "https://t");
  EXPECT_EQ(c->schemaUrl, std::nullopt);
  EXPECT_EQ(c->mockTopologyPath, "") << "an empty string is a value";
  EXPECT_EQ(c->mockSchemaPath, "s.json");
  // An explicit 0 is kept and is not swapped for the 3600 default.
  EXPECT_EQ(c->refreshIntervalSecs, 0u);
  EXPECT_EQ(c->daemonIdleTimeoutSecs, 10u);

  // An empty object gives the defaults: a refresh interval of 3600 and no optional value set.
  auto d = wm_config::parse_config("{}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->refreshIntervalSecs, 3600u);
  EXPECT_FALSE(d->topologyUrl || d->mockTopologyPath || d->daemonIdleTimeoutSecs);
}

TEST(WmConfig, InvalidFilesGiveDefaultsWithOneWarning) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  struct Case {
    std::string content;
    std::string message;  // empty: valid
    uint64_t interval;
  };
  // The first case is the only valid one. Every other case must give the 3600 default however far
  // parsing got.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"refreshIntervalSecs\":60}", "", 60},
      {"{\"refreshIntervalSecs\":-5,\"topologyUrl\":\"https://t\"}", "invalid value: integer, expected u64", 3600},
      {"{\"refreshIntervalSecs\":1.5}", "invalid type:", 3600},
      {"{\"refreshIntervalSecs\":\"60\"}", "invalid type:", 3600},
      {"{\"refreshIntervalSecs\":null}", "invalid type: null, expected u64", 3600},
      {"{\"topologyUrl\":5}", "invalid type:", 3600},
      {"{\"topologyUrl\":\"a\",\"topologyUrl\":\"b\"}", "duplicate", 3600},
      {"{} x", "trailing", 3600},
      {"", "EOF", 3600},
      {"[]", "expected struct WmConfig", 3600},
  };
  for (const Case& c : cases) {
    testenv::write_file(path, c.content);
    // Stderr is captured around the load alone, so only its warning is checked.
    testing::internal::CaptureStderr();
    const auto config = wm_config::load_config(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.refreshIntervalSecs, c.interval) << c.content;
    if (c.message.empty()) {
      EXPECT_EQ(err, "") << c.content;
      continue;
    }
    // The whole config falls back, so the topologyUrl read before the bad -5 is dropped too.
    EXPECT_FALSE(config.topologyUrl) << c.content;
    // The warning has a fixed prefix with the path, then the parser's message with its " at line "
    // position, and ends in one newline.
    EXPECT_TRUE(err.starts_with("quorvel-code: ignoring corrupt " + path.string() + ": ")) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.content << " -> " << err;
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));
  }
}

TEST(WmConfig, MissingOrUnreadableFilesGiveDefaultsSilently) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  // A path that does not exist and a directory are both treated as unreadable, not as corrupt.
  for (const fs::path& p : {tmp / "absent.json", tmp / "dir"}) {
    testing::internal::CaptureStderr();
    const auto config = wm_config::load_config(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << p;
    EXPECT_EQ(config.refreshIntervalSecs, 3600u);
  }
}

TEST(WmConfig, PathFollowsTheCacheDirectory) {
  // The path is config.json directly inside the directory named by the environment variable.
  testenv::ScopedEnv env("QUORVEL_CACHE_DIR", "/tmp/qc-example");
  EXPECT_EQ(wm_config::config_path(), fs::path("/tmp/qc-example/config.json"));
}

}  // namespace
