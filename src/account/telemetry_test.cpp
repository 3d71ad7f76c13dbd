/*
 * Google Test cases for raw-event encoding and parsing, the derived fields, build_event's use of
 * the state file, and that file's permissions. TelemetryStateTest points HOME and QUORVEL_HOME
 * into a fresh temporary directory and clears both session variables. Each of its tests therefore
 * starts with no state file and no session id from the environment. The helpers build a fully
 * filled sample event, read a file's permission bits, and parse JSON while reporting bad input as
 * a test failure.
 */
#include "account/telemetry_event.hpp"
#include "account/telemetry_post.hpp"
#include "account/telemetry_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;

// Every field is set, with distinct counts, so a swap of two counts shows in the output. The 42 ms
// latency falls in lt50.
telemetry::RawHookEvent sample_event(const std::string& cwd) {
  telemetry::RawHookEvent e;
  e.cmd = "claude-hook";
  e.agent = "claude";
  e.cwd = cwd;
  e.session_id = "sess-1";
  e.files_surfaced = 3;
  e.relationship_callers = 4;
  e.relationship_callees = 5;
  e.relationship_imports = 6;
  e.tokens_processed = 70;
  e.repo_language = "python";
  e.latency_ms = 42;
  return e;
}

mode_t file_mode(const fs::path& p) {
  struct stat st{};
  // Keeps only the permission and special bits. A file that cannot be stat'ed reads as 0.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

json::Value parse_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    // Records the failure but returns an empty value, so the calling test keeps running.
    ADD_FAILURE() << doc.error().chain();
    return {};
  }
  return std::move(doc->root);
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, val] : v.items()) keys.push_back(k);
  return keys;
}

TEST(TelemetryTest, RawEventRoundTrips) {
  telemetry::RawHookEvent e = sample_event("/w/r");
  EXPECT_EQ(telemetry::encode_raw_event(e),
            R"({"cmd":"claude-hook","agent":"claude","cwd":"/w/r","session_id":"sess-1","files_surfaced":3,)"
            R"("relationship_callers":4,"relationship_callees":5,"relationship_imports":6,"tokens_processed":70,)"
            R"("repo_language":"python","latency_ms":42})");
  auto back = telemetry::parse_raw_event(telemetry::encode_raw_event(e));
  ASSERT_TRUE(back.ok()) << back.error().chain();
  // Comparing re-encodings checks that parsing restored every field, both optionals included.
  EXPECT_EQ(telemetry::encode_raw_event(*back), telemetry::encode_raw_event(e));

  e.session_id.reset();
  e.repo_language.reset();
  EXPECT_EQ(telemetry::encode_raw_event(e),
            R"({"cmd":"claude-hook","agent":"claude","cwd":"/w/r","files_surfaced":3,"relationship_callers":4,)"
            R"("relationship_callees":5,"relationship_imports":6,"tokens_processed":70,"latency_ms":42})");
}

TEST(TelemetryTest, ReadsRawEvents) {
  const std::string counts = R"("files_surfaced":1,"relationship_callers":2,"relationship_callees":3,"relationship_imports":4)";
  const std::string tail = counts + R"(,"latency_ms":5)";
  struct Case {
    std::string input;
    std::string expected;  // the re-encoded event, or "error: <message>"
  };
  // The first case lists keys in reverse order, with surrounding whitespace and an unknown key
  // holding nested values. The second shows explicit nulls read as absent optionals. The rest pin
  // the message and position for a missing field, a negative count, a wrong type, trailing data,
  // empty input and a non-object root.
  const std::vector<Case> cases = {
      {"  {\"latency_ms\":5,\"tokens_processed\":6,\"cwd\":\"/d\",\"agent\":\"codex\",\"cmd\":\"codex-hook\","
       "\"relationship_imports\":4,\"relationship_callees\":3,\"relationship_callers\":2,\"files_surfaced\":1,"
       "\"extra\":[1,{}]}\n",
       R"({"cmd":"codex-hook","agent":"codex","cwd":"/d",)" + counts + R"(,"tokens_processed":6,"latency_ms":5})"},
      {R"({"cmd":"c","agent":"a","cwd":"/d","session_id":null,"repo_language":null,"tokens_processed":0,)" + tail + "}",
       R"({"cmd":"c","agent":"a","cwd":"/d",)" + counts + R"(,"tokens_processed":0,"latency_ms":5})"},
      {R"({"cmd":"c","agent":"a","cwd":"/d",)" + tail + "}", "error: missing field `tokens_processed` at line 1 column 143"},
      {R"({"cmd":"c","agent":"a","cwd":"/d","tokens_processed":-1,)" + tail + "}",
       "error: invalid value: integer, expected u64 at line 1 column 55"},
      {R"({"cmd":1})", "error: invalid type: integer, expected a string at line 1 column 8"},
      {R"({"cmd":"c"} {})", "error: trailing characters at line 1 column 13"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"[]", "error: invalid type: sequence, expected struct RawHookEvent at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = telemetry::parse_raw_event(c.input);
    // A successful parse is compared through encode_raw_event, so one expected string covers both
    // outcomes.
    EXPECT_EQ(r ? telemetry::encode_raw_event(*r) : "error: " + r.error().chain(), c.expected);
  }
}

TEST(TelemetryTest, DerivedFields) {
  const std::vector<std::pair<uint64_t, std::string>> buckets = {
      {0, "lt25"}, {24, "lt25"}, {25, "lt50"}, {49, "lt50"}, {50, "lt100"}, {99, "lt100"}, {100, "gte100"}, {5000, "gte100"}};
  for (const auto& [ms, bucket] : buckets) EXPECT_EQ(telemetry::latency_bucket(ms), bucket) << ms;

  // Fixed digests pin the input layout (salt, colon, identity) and the truncation to 16 digits.
  EXPECT_EQ(telemetry::repo_hash("00112233445566778899aabbccddeeff", "git@example.com:org/repo.git"), "7003dfe98fff171e");
  EXPECT_EQ(telemetry::repo_hash("s", "/tmp/x"), "8fc904fc1703d2c9");

  // Covers the smallest n, the two sizes build_event uses for the id and the salt, and the 32-byte
  // cap.
  for (size_t n : {1, 12, 16, 32}) {
    const std::string h = telemetry::random_hex(n);
    EXPECT_THAT(h, testing::MatchesRegex("[0-9a-f]*"));
    EXPECT_EQ(h.size(), 2 * n);
  }
  // Two separate 16-byte draws must differ.
  EXPECT_NE(telemetry::random_hex(16), telemetry::random_hex(16));
}

// A user whose quorvel home is <root>/qh.
class TelemetryStateTest : public testing::Test {
 protected:
  TempDir root;
  // With both session variables cleared, session_id comes only from the raw event unless a test
  // sets them.
  ScopedEnv env{{{"HOME", (root / "home").string()},
                 {"QUORVEL_HOME", (root / "qh").string()},
                 {"QUORVEL_SESSION_ID", std::nullopt},
                 {"TERM_SESSION_ID", std::nullopt}}};
  fs::path state_file() const { return root / "qh/telemetry-state.json"; }
};

TEST_F(TelemetryStateTest, BuildsTheTwentyOneKeyEvent) {
  const fs::path repo = root / "repo";
  testenv::init_repo(repo);
  // The origin URL becomes the repository identity. Starting from the sub directory exercises the
  // top-level lookup.
  testenv::git(repo, {"remote", "add", "origin", "git@example.com:org/repo.git"});
  fs::create_directories(repo / "sub");
  const json::Value e = telemetry::build_event(sample_event((repo / "sub").string()), std::nullopt);

  // ElementsAre checks order, so the event's keys must come out in the order build_event inserts
  // them.
  EXPECT_THAT(keys_of(e), testing::ElementsAre("event_uuid", "event_version", "ts", "installation_id", "session_id", "cmd",
                                               "agent", "enriched", "kg_hits", "files_surfaced", "tokens_processed",
                                               "relationship_callers", "relationship_callees", "relationship_imports",
                                               "latency_ms", "latency_bucket", "repo_hash", "repo_language", "platform",
                                               "quorvel_code_version", "exit_code"));
  EXPECT_THAT(e["event_uuid"].get<std::string>(),
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(e["event_version"], "quorvel_code_usage.v1");
  EXPECT_THAT(e["ts"].get<std::string>(),
              testing::MatchesRegex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z"));
  // No state file existed, so a fresh 24-digit local id was generated.
  EXPECT_THAT(e["installation_id"].get<std::string>(), testing::MatchesRegex("local-[0-9a-f]{24}"));
  const json::Value rest = parse_json(R"({"session_id":"sess-1","cmd":"claude-hook","agent":"claude","enriched":true,)"
                                              R"("kg_hits":3,"files_surfaced":3,"tokens_processed":70,"relationship_callers":4,)"
                                              R"("relationship_callees":5,"relationship_imports":6,"latency_ms":42,)"
                                              R"("latency_bucket":"lt50"})");
  // The fields copied or derived directly from the sample event are compared in one loop.
  for (const auto& [k, v] : rest.items()) EXPECT_EQ(e[k], v) << k;
  EXPECT_EQ(e["repo_language"], "python");
  EXPECT_THAT(e["platform"].get<std::string>(), testing::MatchesRegex("linux-(arm64|x64)"));
  EXPECT_EQ(e["quorvel_code_version"], "0.20.0");
  EXPECT_EQ(e["exit_code"], 0);

  // The new installation id and salt are kept, privately, and used again.
  const json::Value state = parse_json(testenv::read_file(state_file()));
  EXPECT_THAT(keys_of(state), testing::ElementsAre("installation_id", "repo_salt"));
  EXPECT_EQ(state["installation_id"], e["installation_id"]);
  EXPECT_THAT(state["repo_salt"].get<std::string>(), testing::MatchesRegex("[0-9a-f]{32}"));
  // The hash is recomputed from the stored salt and the remote URL, not from the directory path.
  EXPECT_EQ(e["repo_hash"], telemetry::repo_hash(state["repo_salt"].get<std::string>(), "git@example.com:org/repo.git"));
  // The file must have mode 0600 and hold exactly the pretty-printed JSON plus a newline.
  EXPECT_EQ(file_mode(state_file()), 0600u);
  EXPECT_EQ(testenv::read_file(state_file()), json::dump_pretty(state) + "\n");

  // A second call from the repository root reuses the id and the salt, so among these three fields
  // only the UUID differs.
  const json::Value again = telemetry::build_event(sample_event(repo.string()), std::nullopt);
  EXPECT_EQ(again["installation_id"], e["installation_id"]);
  EXPECT_EQ(again["repo_hash"], e["repo_hash"]);
  EXPECT_NE(again["event_uuid"], e["event_uuid"]);
}

TEST_F(TelemetryStateTest, HashesTheRepositoryIdentity) {
  // A pre-seeded salt makes the expected hashes computable, and the unknown "other" key must
  // survive the rewrite.
  testenv::write_file(state_file(), R"({"repo_salt":"s","other":[1]})");
  const fs::path plain = root / "plain";
  testenv::init_repo(plain);
  fs::create_directories(root / "nogit");
  struct Case {
    fs::path cwd;
    std::string identity;
  };
  // Without a remote, a nested directory, the top level itself, a non-repository directory and a
  // missing path each hash a path; the nested one resolves to the top level.
  for (const Case& c : {Case{plain / "deep", plain.string()}, Case{plain, plain.string()},
                        Case{root / "nogit", (root / "nogit").string()}, Case{root / "missing", (root / "missing").string()}}) {
    // The directory is created before each build_event call, so it exists for the first case.
    fs::create_directories(plain / "deep");
    EXPECT_EQ(telemetry::build_event(sample_event(c.cwd.string()), std::nullopt)["repo_hash"],
              telemetry::repo_hash("s", c.identity))
        << c.cwd;
  }
  // Unknown keys survive the rewrite that stores the new installation id.
  const json::Value state = parse_json(testenv::read_file(state_file()));
  EXPECT_THAT(keys_of(state), testing::ElementsAre("repo_salt", "other", "installation_id"));
}

TEST_F(TelemetryStateTest, InstallationIdOfTheConnectionIsNeverStored) {
  // A non-empty connection id is used as given and is not saved, so only the new salt is written.
  const json::Value e = telemetry::build_event(sample_event("/"), std::string("inst-from-login"));
  EXPECT_EQ(e["installation_id"], "inst-from-login");
  const json::Value state = parse_json(testenv::read_file(state_file()));
  EXPECT_THAT(keys_of(state), testing::ElementsAre("repo_salt"));
  // An empty connection id counts as absent and falls back to a local id.
  EXPECT_EQ(telemetry::build_event(sample_event("/"), std::string())["installation_id"].get<std::string>().substr(0, 6),
            "local-");
}

TEST_F(TelemetryStateTest, StateThatIsNoObjectIsLeftAlone) {
  // With a non-object state, both lookups miss and no key is set. Each call therefore makes a new
  // id, while the file still parses as [1,2].
  testenv::write_file(state_file(), "[1, 2]");
  const json::Value a = telemetry::build_event(sample_event("/"), std::nullopt);
  const json::Value b = telemetry::build_event(sample_event("/"), std::nullopt);
  EXPECT_NE(a["installation_id"], b["installation_id"]);
  EXPECT_EQ(parse_json(testenv::read_file(state_file())), parse_json("[1,2]"));
}

TEST_F(TelemetryStateTest, StateFileIsPrivateFromTheStart) {
  // With umask 0, any mode wider than requested would show, so the 0600 check is meaningful.
  const mode_t old_mask = ::umask(0);
  telemetry::save_state_value("installation_id", "local-1");
  EXPECT_EQ(file_mode(state_file()), 0600u);
  ::chmod(state_file().c_str(), 0644);
  telemetry::save_state_value("repo_salt", "s");
  ::umask(old_mask);
  EXPECT_EQ(file_mode(state_file()), 0600u);
  EXPECT_EQ(testenv::read_file(state_file()), "{\n  \"installation_id\": \"local-1\",\n  \"repo_salt\": \"s\"\n}\n");
  EXPECT_EQ(telemetry::load_state(), parse_json(R"({"installation_id":"local-1","repo_salt":"s"})"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "qh"), fs::directory_iterator()), 1);
}

// A link planted at the state file's name is replaced, never followed: its
// target keeps its mode and its bytes.
TEST_F(TelemetryStateTest, LinkAtTheStateFileIsNotFollowed) {
  const fs::path target = root / "elsewhere.txt";
  testenv::write_file(target, "mine");
  ::chmod(target.c_str(), 0644);
  fs::create_directories(root / "qh");
  // The symlink occupies the state file's name before the first save.
  fs::create_symlink(target, state_file());
  telemetry::save_state_value("installation_id", "local-1");
  EXPECT_EQ(file_mode(target), 0644u);
  EXPECT_EQ(testenv::read_file(target), "mine");
  EXPECT_FALSE(fs::is_symlink(state_file()));
  EXPECT_EQ(file_mode(state_file()), 0600u);
}

TEST_F(TelemetryStateTest, SessionIdFallsBackThroughTheEnvironment) {
  struct Case {
    std::optional<std::string> raw, quorvel, term;
    std::string expected;
  };
  const std::string pid = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"", "q", "t", ""},
      {std::nullopt, "q", "t", "q"},
      {std::nullopt, "", "t", "t"},
      {std::nullopt, std::nullopt, "", pid},
      {std::nullopt, std::nullopt, std::nullopt, pid},
  };
  for (const auto& c : cases) {
    ScopedEnv vars({{"QUORVEL_SESSION_ID", c.quorvel}, {"TERM_SESSION_ID", c.term}});
    telemetry::RawHookEvent raw = sample_event("/");
    raw.session_id = c.raw;
    EXPECT_EQ(telemetry::build_event(raw, std::nullopt)["session_id"], c.expected);
  }
}

TEST_F(TelemetryStateTest, EmptyCountsAndLanguage) {
  telemetry::RawHookEvent raw = sample_event("/");
  raw.files_surfaced = 0;
  raw.repo_language.reset();
  const json::Value e = telemetry::build_event(raw, std::nullopt);
  // A zero file count gives enriched false, and an absent language is sent as an empty string
  // rather than left out.
  EXPECT_EQ(e["enriched"], false);
  EXPECT_EQ(e["kg_hits"], 0);
  EXPECT_EQ(e["repo_language"], "");
}

}  // namespace
