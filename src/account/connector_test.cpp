/*
 * Checks connector resolution end to end, using real files in temporary directories and a
 * secret-tool script that account_env puts first on PATH and steers through environment variables.
 * Table-driven tests feed in connector file text and keychain answers, then compare a one-line
 * description of each result. Other tests check the arguments passed to secret-tool, the
 * five-second deadline, the order config_path follows, that no error chain carries the token, and
 * the warnings. The once-per-process warnings are checked in child processes, so each check starts
 * with the warning flags unset.
 */
#include "account/connector.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::EnvChanges;
using testenv::ScopedEnv;
using testenv::TempDir;

// Used to build expected messages, since the library's messages contain this byte sequence.
const std::string kDash = "\xE2\x80\x94";

// QUORVEL_SOURCE_DIR comes from the build; this directory holds the secret-tool script that
// account_env puts first on PATH.
std::string keychain_dir() { return std::string(QUORVEL_SOURCE_DIR) + "/tests/data/keychain"; }

// An isolated user whose connector file is <root>/connector.json and whose
// keychain is the stand-in secret-tool in the given mode.
EnvChanges account_env(const TempDir& root, const std::string& mode, const std::string& blob = "") {
  // HOME points inside root, the other home variables are removed, and the config variable points
  // at root/connector.json, so config_path chooses that file. The script reads its mode, blob and
  // log path from the variables set here, and its stderr variable is cleared.
  const char* path = std::getenv("PATH");
  return {{"HOME", (root / "home").string()},
          {"USERPROFILE", std::nullopt},
          {"QUORVEL_HOME", std::nullopt},
          {"QUORVEL_CONNECTOR_CONFIG", (root / "connector.json").string()},
          {"PATH", keychain_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"FAKE_SECRET_TOOL_MODE", mode},
          {"FAKE_SECRET_TOOL_BLOB", blob},
          {"FAKE_SECRET_TOOL_STDERR", std::nullopt},
          {"FAKE_SECRET_TOOL_LOG", (root / "secret-tool.log").string()}};
}

// The default mode 0600 keeps the readable-token warning quiet unless a test asks for another
// mode.
void write_config(const TempDir& root, const std::string& content, mode_t mode = 0600) {
  testenv::write_file(root / "connector.json", content);
  ::chmod((root / "connector.json").c_str(), mode);
}

// One line per outcome: "none", "error: <chain>", or the connection's fields.
std::string describe(const support::Result<std::optional<connector::ActiveConnection>>& r) {
  // A value left unset prints as "-", for example "wm=- id=-" when there is no world model URL or
  // installation id.
  if (!r) return "error: " + r.error().chain();
  if (!*r) return "none";
  const auto& c = **r;
  return "name=" + c.name + " url=" + c.url + " token=" + c.access_token +
         " wm=" + c.world_model_url.value_or("-") + " id=" + c.installation_id.value_or("-");
}

// One table row: the connector file's text, the keychain script's mode and blob, and the expected
// describe line.
struct Case {
  const char* what;
  std::string file;
  std::string keychain_mode;
  std::string blob;
  std::string expected;  // "{path}" stands for the connector file's path
};

std::string with_path(std::string text, const fs::path& path) {
  const std::string key = "{path}";
  // The search restarts from the beginning after each replacement.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), path.string());
  return text;
}

TEST(ConnectorTest, ResolvesTheActiveConnectionFromFileAndKeychain) {
  const std::string corrupted = "error: parsing connector config at {path} " + kDash +
                                " file appears corrupted; remove it and re-run `quorvel login`: ";
  // Notable rows: "empty portalUrl stops the search" expects "url=", because a present portalUrl
  // wins even when empty; "byte-order mark" loads normally; parse errors carry the fixed
  // corruption prefix and a line and column, such as column 0 for an empty file.
  const std::vector<Case> cases = {
      {"default record, keychain without entry", R"({"connections":{"default":{"portalUrl":"https://p.example/","accessToken":"file-tok"}}})",
       "none", "", "name=default url=https://p.example token=file-tok wm=- id=-"},
      {"active names a missing record", R"({"active":"work","connections":{"default":{"portalUrl":"https://p","accessToken":"t"}}})",
       "none", "", "none"},
      {"no connections at all", R"({"portalUrl":"https://p"})", "none", "", "none"},
      {"null connections", R"({"active":null,"connections":null})", "none", "", "none"},
      {"baseUrl only", R"({"connections":{"default":{"baseUrl":"https://old.example//","accessToken":"t"}}})", "none", "",
       "name=default url=https://old.example token=t wm=- id=-"},
      {"top-level portalUrl", R"({"portalUrl":"https://top/","connections":{"default":{"accessToken":"t"}}})", "none", "",
       "name=default url=https://top token=t wm=- id=-"},
      {"empty portalUrl stops the search", R"({"portalUrl":"https://top","connections":{"default":{"portalUrl":"","baseUrl":"https://b","accessToken":"t"}}})",
       "none", "", "name=default url= token=t wm=- id=-"},
      {"no address", R"({"connections":{"default":{"accessToken":"t"}}})", "none", "",
       "error: no portalUrl or baseUrl recorded for connection 'default' in {path} " + kDash + " run `quorvel login`"},
      {"active connection, world model and installation id",
       R"({"active":"work","connections":{"work":{"portalUrl":"https://w","worldModelUrl":"https://wm.example/","installationID":"inst-1","accessToken":"t"}}})",
       "none", "", "name=work url=https://w token=t wm=https://wm.example id=inst-1"},
      {"installation_id is another name", R"({"connections":{"default":{"portalUrl":"https://p","installation_id":"inst-2","accessToken":"t"}}})",
       "none", "", "name=default url=https://p token=t wm=- id=inst-2"},
      {"empty world model and installation id are absent",
       R"({"connections":{"default":{"portalUrl":"https://p","worldModelUrl":"","installationID":"","accessToken":"t"}}})", "none", "",
       "name=default url=https://p token=t wm=- id=-"},
      {"both installation id names", R"({"connections":{"default":{"portalUrl":"https://p","installationID":"a","installation_id":"b"}}})",
       "none", "", corrupted + "duplicate field `installationID` at line 1 column 93"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"t"}}})", "none", "",
       "name=default url=https://p token=t wm=- id=-"},
      {"empty file", "", "none", "", corrupted + "EOF while parsing a value at line 1 column 0"},
      {"repeated key", R"({"active":"a","active":"b"})", "none", "", corrupted + "duplicate field `active` at line 1 column 22"},
      {"wrong shape", R"([1])", "none", "", corrupted + "invalid type: sequence, expected struct ConnectorConfig at line 1 column 3"},
      {"text after the object", R"({} x)", "none", "", corrupted + "trailing characters at line 1 column 4"},
      {"not UTF-8", "{\"active\":\"\xff\"}", "none", "", "error: reading connector config at {path}: stream did not contain valid UTF-8"},
      {"keychain token wins", R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})", "blob",
       R"({"accessToken":"kc-tok","refreshToken":"x"})", "name=default url=https://p token=kc-tok wm=- id=-"},
      {"blank keychain answer falls back", R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})", "blob",
       "  ", "name=default url=https://p token=file-tok wm=- id=-"},
      {"no token anywhere", R"({"connections":{"default":{"portalUrl":"https://p"}}})", "none", "",
       "error: connection 'default' has no accessToken " + kDash + " run `quorvel login`"},
      {"empty file token counts as none", R"({"connections":{"default":{"portalUrl":"https://p","accessToken":""}}})", "none", "",
       "error: connection 'default' has no accessToken " + kDash + " run `quorvel login`"},
  };
  // Each row gets a fresh directory and environment, and SCOPED_TRACE names the row in any
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ScopedEnv env(account_env(root, c.keychain_mode, c.blob));
    write_config(root, c.file);
    EXPECT_EQ(describe(connector::load_active_connection()), with_path(c.expected, root / "connector.json"));
  }
}

// The file holds a usable token in every row, yet each bad keychain answer must still end in an
// error rather than a fallback.
TEST(ConnectorTest, RejectsKeychainAnswersThatAreNoCredentialBlob) {
  const std::string file = R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})";
  const std::string ctx = "error: parsing credential blob for connection 'default': ";
  // A non-object blob is reported as missing the field; "not JSON" shows that the parse error does
  // not echo the raw secret; "other keychain failure" shows a nonzero exit with stderr becoming an
  // error.
  const std::vector<Case> cases = {
      {"empty token", file, "blob", R"({"accessToken":""})", ctx + "credential blob has an empty 'accessToken' string"},
      {"number", file, "blob", R"({"accessToken":5})", ctx + "credential blob 'accessToken' is the wrong type (expected string, got number)"},
      {"boolean", file, "blob", R"({"accessToken":true})", ctx + "credential blob 'accessToken' is the wrong type (expected string, got boolean)"},
      {"array", file, "blob", R"({"accessToken":[]})", ctx + "credential blob 'accessToken' is the wrong type (expected string, got array)"},
      {"object", file, "blob", R"({"accessToken":{}})", ctx + "credential blob 'accessToken' is the wrong type (expected string, got object)"},
      {"null", file, "blob", R"({"accessToken":null})", ctx + "credential blob 'accessToken' is null"},
      {"no such key", file, "blob", R"({"token":"x"})", ctx + "credential blob has no 'accessToken' field"},
      {"a JSON array", file, "blob", R"([1])", ctx + "credential blob has no 'accessToken' field"},
      {"not JSON", file, "blob", "kc-raw-secret", ctx + "expected value at line 1 column 1"},
      {"invalid UTF-8", file, "badutf8", "",
       "error: reading keychain for connection 'default': keychain CLI stdout is not valid UTF-8: invalid utf-8 sequence of 1 "
       "bytes from index 16 " + kDash + " possible corruption or tampering"},
      {"other keychain failure", file, "fail", "",
       "error: reading keychain for connection 'default': `secret-tool lookup` exited 1 for service=quorvel-code "
       "account=default: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ScopedEnv env(account_env(root, c.keychain_mode, c.blob));
    write_config(root, c.file);
    EXPECT_EQ(describe(connector::load_active_connection()), c.expected);
  }
}

TEST(ConnectorTest, AsksTheKeychainForTheActiveConnection) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  // An active name containing a space must reach secret-tool as a single account argument.
  write_config(root, R"({"active":"my work","connections":{"my work":{"portalUrl":"https://p","accessToken":"t"}}})");
  ASSERT_TRUE(connector::load_active_connection().ok());
  const std::string log = testenv::read_file(root / "secret-tool.log");
  // The log's first field, up to the first space, is a process id (the hang test reads it), so
  // only the rest is compared.
  EXPECT_EQ(log.substr(log.find(' ') + 1), "lookup service quorvel-code account my work\n");
}

TEST(ConnectorTest, MissingSecretToolIsAnErrorWithoutFallback) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  // This second scope overrides the PATH set by account_env, pointing it at an empty directory so
  // that secret-tool cannot be spawned.
  ScopedEnv no_path({{"PATH", (root / "empty").string()}});
  write_config(root, R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})");
  // The file holds a token, yet the load fails with the spawn error.
  EXPECT_EQ(describe(connector::load_active_connection()),
            "error: reading keychain for connection 'default': spawning secret-tool: No such file or directory (os error 2)");
}

TEST(ConnectorTest, HangingKeychainIsKilledAfterFiveSeconds) {
  TempDir root;
  ScopedEnv env(account_env(root, "hang"));
  write_config(root, R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})");
  const auto started = std::chrono::steady_clock::now();
  const auto r = connector::load_active_connection();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(describe(r), "error: reading keychain for connection 'default': keychain CLI timed out after 5s " + kDash +
                             " the keychain may be locked or the secret service hung");
  // The elapsed time shows the deadline was waited out, not cut short.
  EXPECT_GE(waited, std::chrono::seconds(5));
  // The stand-in replaced itself with the sleeping process, which must be gone.
  const std::string log = testenv::read_file(root / "secret-tool.log");
  const pid_t pid = std::stoi(log.substr(0, log.find(' ')));
  // Signal 0 only checks whether the process exists; ESRCH means the deadline left no process
  // behind.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ConnectorTest, FindsTheFileByTheFirstRuleThatApplies) {
  TempDir root;
  const fs::path home = root / "home";
  struct PathCase {
    EnvChanges env;
    fs::path expected;
  };
  // Rows in order: an explicit path wins; an empty one falls to the home variable; an empty home
  // variable falls to HOME/.quorvel; an empty HOME falls to USERPROFILE; no variables give a
  // relative path; a non-UTF-8 explicit value is ignored.
  const std::vector<PathCase> cases = {
      {{{"QUORVEL_CONNECTOR_CONFIG", "/x/c.json"}, {"QUORVEL_HOME", "/qh"}}, "/x/c.json"},
      {{{"QUORVEL_CONNECTOR_CONFIG", ""}, {"QUORVEL_HOME", "/qh"}}, "/qh/connector.json"},
      {{{"QUORVEL_CONNECTOR_CONFIG", std::nullopt}, {"QUORVEL_HOME", ""}}, home / ".quorvel/connector.json"},
      {{{"QUORVEL_HOME", std::nullopt}, {"HOME", ""}, {"USERPROFILE", "/up"}}, "/up/.quorvel/connector.json"},
      {{{"QUORVEL_HOME", std::nullopt}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}}, ".quorvel/connector.json"},
      {{{"QUORVEL_CONNECTOR_CONFIG", "\xff"}, {"QUORVEL_HOME", "/qh"}}, "/qh/connector.json"},
  };
  for (const auto& c : cases) {
    // Resets all four variables before each row, so one row's values cannot leak into the next.
    ScopedEnv base({{"HOME", home.string()}, {"USERPROFILE", std::nullopt}, {"QUORVEL_HOME", std::nullopt},
                    {"QUORVEL_CONNECTOR_CONFIG", std::nullopt}});
    ScopedEnv env(c.env);
    EXPECT_EQ(connector::config_path(), c.expected);
  }
}

TEST(ConnectorTest, OnlyTheChosenPathIsTried) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  ScopedEnv missing({{"QUORVEL_CONNECTOR_CONFIG", (root / "missing.json").string()}});
  testenv::write_file(root / "home/.quorvel/connector.json",
                      R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"t"}}})");
  // A missing explicit file means "none", even though the home directory holds a valid one.
  EXPECT_EQ(describe(connector::load_active_connection()), "none");
}

TEST(ConnectorTest, UnreadableFileIsAnError) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  // A directory passes the ENOENT check but cannot be read, so the read error surfaces with its OS
  // code.
  fs::create_directories(root / "connector.json");
  EXPECT_EQ(describe(connector::load_active_connection()),
            "error: reading connector config at " + (root / "connector.json").string() + ": Is a directory (os error 21)");
}

TEST(ConnectorTest, MessagesNeverHoldTheToken) {
  const std::string secret = "s3cr3t-t0ken-value";
  struct SecretCase {
    const char* what;
    std::string file;
    std::string mode;
    std::string blob;
    std::string stderr_text;
  };
  // Each row must fail, and its error chain must not contain the secret: type errors must not
  // quote the value, parse errors of the keychain answer must not echo it, and a failing
  // secret-tool's stderr must have the file token redacted.
  const std::vector<SecretCase> cases = {
      {"record is a string", R"({"connections":{"default":")" + secret + R"("}})", "none", "", ""},
      {"connections is a string", R"({"connections":")" + secret + R"("})", "none", "", ""},
      {"token of the wrong type in the file", R"({"connections":{"default":{"portalUrl":"https://p","accessToken":[")" + secret + R"("]}}})",
       "none", "", ""},
      {"keychain answer is the bare token", R"({"connections":{"default":{"portalUrl":"https://p"}}})", "blob", secret, ""},
      {"keychain answer is broken JSON", R"({"connections":{"default":{"portalUrl":"https://p"}}})", "blob",
       R"({"accessToken":")" + secret, ""},
      {"keychain failure echoes the file token", R"({"connections":{"default":{"portalUrl":"https://p","accessToken":")" + secret + R"("}}})",
       "fail", "", "bad token " + secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ScopedEnv env(account_env(root, c.mode, c.blob));
    // The stderr variable is set only when a row supplies text; otherwise it stays unset.
    ScopedEnv err({{"FAKE_SECRET_TOOL_STDERR", c.stderr_text.empty() ? std::nullopt : std::optional(c.stderr_text)}});
    write_config(root, c.file);
    const auto r = connector::load_active_connection();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain().find(secret), std::string::npos) << r.error().chain();
  }
}

// Loads the connection `calls` times and returns how often the needle was
// written to standard error, or -1 when a load did not give the file token.
int times_printed(const std::string& needle, int calls) {
  testing::internal::CaptureStderr();
  bool all_ok = true;
  for (int i = 0; i < calls; ++i) {
    // -1 flags a load that did not produce the file token, so a broken load cannot pass as a count
    // of zero warnings.
    all_ok = all_ok && describe(connector::load_active_connection()) == "name=default url=https://p token=file-tok wm=- id=-";
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  if (!all_ok) return -1;
  int n = 0;
  // Counts matches starting one position past each previous one.
  for (size_t at = printed.find(needle); at != std::string::npos; at = printed.find(needle, at + 1)) ++n;
  return n;
}

// The once-per-process warnings are checked in fresh copies of this test
// program, where nothing has been printed yet.
#define EXPECT_PRINTED_TIMES(needle, calls, times)                                          \
  do {                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(std::exit(times_printed(needle, calls)), testing::ExitedWithCode(times), ""); \
  } while (false)

// A private-by-default file whose token is the fallback in every warning test.
const std::string kFileWithToken = R"({"connections":{"default":{"portalUrl":"https://p","accessToken":"file-tok"}}})";

TEST(ConnectorDeathTest, MissingSecretServiceWarnsOnceAndUsesTheFileToken) {
  TempDir root;
  ScopedEnv env(account_env(root, "dbus"));
  write_config(root, kFileWithToken);
  const std::string warning =
      "quorvel-code: warning: D-Bus secret-service (gnome-keyring/kwallet) is not running on this host. Falling back to "
      "connector.json's accessToken field, which is the documented recovery path for headless servers (Docker, WSL "
      "minimal, CI runners). To restore keychain-backed auth instead, install + start gnome-keyring-daemon (Ubuntu: "
      "`sudo apt install gnome-keyring && eval \"$(gnome-keyring-daemon --start --components=secrets --daemonize)\"`) and "
      "re-run `quorvel login`. (secret-tool stderr: secret-tool: The name org.freedesktop.secrets was not provided by any "
      ".service files)\n";
  // Two loads in one child process must print the warning exactly once, and the loads still
  // succeed through the file token. The child's exit code carries the count.
  EXPECT_PRINTED_TIMES(warning, 2, 1);
}

TEST(ConnectorDeathTest, TokenInAFileOthersCanReadWarnsOnce) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  const std::string path = (root / "connector.json").string();
  write_config(root, kFileWithToken, 0644);
  // Two loads of a 0644 file print the warning exactly once.
  EXPECT_PRINTED_TIMES("quorvel-code: warning: " + path +
                           " holds an access token and can be read by other users; make it private with `chmod 600 " +
                           path + "`\n",
                       2, 1);
  // Only read access matters: private files and files others may only
  // write to or search are not "readable by other users".
  for (const mode_t mode : {0600, 0620, 0602, 0711}) {
    // Each mode runs in a fresh child, so an earlier warning cannot hide a later one.
    write_config(root, kFileWithToken, mode);
    EXPECT_PRINTED_TIMES("holds an access token", 1, 0);
  }
  write_config(root, kFileWithToken, 0604);
  // Read access for others alone, as in 0604, is enough to warn.
  EXPECT_PRINTED_TIMES("holds an access token", 1, 1);
}

TEST(ConnectorTest, MixedAddressesWarnOncePerPair) {
  TempDir root;
  ScopedEnv env(account_env(root, "none"));
  // Addresses unique to this test: the set of warned pairs lives for the process.
  const std::string portal = "https://portal-" + root.path().filename().string() + ".example";
  const std::string base = "https://legacy-" + root.path().filename().string() + ".example";
  // A name containing a quote checks that the message quotes and escapes the name. The extra
  // trailing slashes must not appear in the printed addresses.
  write_config(root, R"({"active":"w\"k","connections":{"w\"k":{"portalUrl":")" + portal + R"(/","baseUrl":")" + base +
                         R"(//","accessToken":"t"}}})");
  testing::internal::CaptureStderr();
  const auto first = connector::load_active_connection();
  const auto second = connector::load_active_connection();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(describe(first), "name=w\"k url=" + portal + " token=t wm=- id=-");
  EXPECT_TRUE(second.ok());
  // Both loads together print a single warning.
  EXPECT_EQ(printed, "quorvel-code wm: connection \"w\\\"k\" has both portalUrl=" + portal + " and baseUrl=" + base +
                         " (likely from mixed PKCE + legacy login flows); using portalUrl. If you recently ran `quorvel "
                         "login` against " + base + " and are getting 401s, run `quorvel logout` then re-login.\n");

  // The two addresses differ only in trailing slashes, so they count as equal and nothing is
  // printed.
  write_config(root, R"({"connections":{"default":{"portalUrl":")" + portal + R"(","baseUrl":")" + portal +
                         R"(///","accessToken":"t"}}})");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(connector::load_active_connection().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ConnectorTest, TrimsEveryTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a/", "https://a"}, {"https://a//", "https://a"}, {"/", ""}, {"", ""}, {"https://a/b", "https://a/b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(connector::trim_trailing_slashes(in), out) << in;
}

}  // namespace
