// The published agent clients, Claude Code and Codex, driven non-interactively
// against a scripted model server on 127.0.0.1 (tests/data/mock_model_server.py)
// in a repository indexed by the real build, with the user's settings
// written by install. What reaches the model is read from the server's
// request log: the priming in the first request, and the related-files block
// in the request that follows each search. The clients come from
// scripts/fetch-agents.sh; without them the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/json.hpp"
#include "support/process.hpp"
#include "wm/priming.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::read_file;
using testenv::TempDir;
using testenv::write_file;

const fs::path kClients = QUORVEL_AGENT_CLIENTS_DIR;
const fs::path kClaude = kClients / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
const fs::path kCodex = kClients / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";

constexpr std::string_view kPriming = "FIXTURE-PRIMING: read the related-files block as part of the search output.";
constexpr std::string_view kHeading = "[Related files from dependency graph]\n  ";
// One section of the block; the sections follow the order of the search's
// hits, which ripgrep does not fix.
constexpr std::string_view kUtilSection = "  app/util.py (cluster: App):\n    Callers: run @ app/core.py [0.9]";

// The scripted model server running one of its scripts ("search" or
// "impact"); it ends when its standard input closes. Given a shell, Codex is
// asked to run its search in that shell.
class MockModelServer {
 public:
  explicit MockModelServer(const std::string& script = "search", const std::string& exec_shell = "") {
    process::DetachedOptions options;
    options.stdin_pipe = true;
    std::vector<std::string> argv{"python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/mock_model_server.py",
                                  dir_.path().string(), script};
    if (!exec_shell.empty()) argv.push_back(exec_shell);
    auto started = process::spawn_detached(argv, options);
    if (!started) {
      ADD_FAILURE() << "cannot start the model server: " << started.error().chain();
      return;
    }
    pipe_ = *started;
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = read_file(dir_ / "port");
    if (port_.empty()) ADD_FAILURE() << "the model server did not start";
  }
  ~MockModelServer() {
    if (pipe_ >= 0) ::close(pipe_);
  }
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + port_; }

  // The bodies of the POST requests to paths ending in suffix, in order.
  std::vector<json::Value> bodies(std::string_view suffix) const {
    std::vector<json::Value> out;
    const std::string log = read_file(dir_ / "requests.jsonl");
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; start = nl + 1, nl = log.find('\n', start)) {
      auto doc = json::parse(std::string_view(log).substr(start, nl - start));
      if (!doc) continue;
      const std::string path = doc->root.value("path", "");
      if (doc->root.value("method", "") == "POST" && path.substr(0, path.find('?')).ends_with(suffix)) {
        out.push_back(std::move(doc->root["body"]));
      }
    }
    return out;
  }

 private:
  TempDir dir_;
  int pipe_ = -1;
  std::string port_;
};

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kClaude) && !fs::exists(kCodex)) {
      GTEST_SKIP() << "no agent clients in " << kClients << " (scripts/fetch-agents.sh needs the npm registry)";
    }
    server_.emplace();
    write_file(repo_ / "app/__init__.py", "");
    write_file(repo_ / "app/core.py", "from app import util\n\n\ndef run():\n    return util.needle()\n");
    write_file(repo_ / "app/util.py", "def needle():\n    return \"needle\"\n");
    testenv::init_repo(repo_);
    testenv::RunSpec build;
    build.args = {"build", "--repo-path", repo_.string(), "--out-dir", (repo_ / ".git/quorvel-code").string()};
    build.env = {{"HOME", home_.string()}, {"QUORVEL_CACHE_DIR", std::nullopt}, {"QUORVEL_SKIP_DAEMON_WARM", "1"},
                 {"QUORVEL_SKIP_MIGRATIONS", "1"}, {"QUORVEL_TELEMETRY_DISABLED", "1"}};
    build.cwd = repo_.string();
    const auto built = testenv::run_cli(build);
    ASSERT_EQ(built.code, 0) << built.err;
    ASSERT_TRUE(fs::exists(repo_ / ".git/quorvel-code/kg.json"));
  }

  // What the clients and the hooks they start see of the environment: only
  // this, so that no setting of the machine's own agents leaks in.
  std::vector<std::string> base_env() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.string(), "LANG=C.UTF-8",
            "QUORVEL_SKIP_DAEMON_WARM=1", "QUORVEL_TELEMETRY_DISABLED=1", "QUORVEL_SKIP_MIGRATIONS=1"};
  }

  // The client with only the environment given; with at_terminal, at a
  // pseudo-terminal of its own (script(1)), as a person starts it.
  process::Outcome run_client(const std::vector<std::string>& env, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), args.begin(), args.end());
    if (at_terminal_) {
      std::string command;
      for (const auto& a : argv) {
        std::string quoted = "'";
        for (const char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += (command.empty() ? "" : " ") + quoted + "'";
      }
      argv = {"script", "-qec", command, "/dev/null"};
    }
    process::RunOptions options;
    options.cwd = repo_.string();
    auto r = process::run(argv, options);
    EXPECT_TRUE(r) << args[0];
    return r ? *r : process::Outcome{};
  }

  fs::path priming_file() const { return home_ / ".cache/quorvel-code/session-priming.json"; }

  // Claude Code asked where needle is, against the model server; the
  // requests of its main loop (those that offer the Grep tool), in order.
  std::vector<json::Value> run_claude(std::vector<std::string> env) const {
    env.insert(env.end(), {"ANTHROPIC_BASE_URL=" + server_->url(), "ANTHROPIC_API_KEY=sk-test-key",
                           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1",
                           "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1"});
    const auto r =
        run_client(env, {kClaude.string(), "-p", "Where is needle defined?", "--allowedTools", "Grep", "Bash"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<json::Value> turns;
    for (auto& body : server_->bodies("/v1/messages")) {
      const std::string tools = json::dump(body.value("tools", json::Value::array()));
      if (tools.find("\"Grep\"") != std::string::npos) turns.push_back(std::move(body));
    }
    return turns;
  }

  // Codex asked where needle is, with the model server as its provider
  // (root keys go before the first table of the config install wrote), and
  // the options given; the requests it made, in order.
  std::vector<json::Value> run_codex(const std::vector<std::string>& options, std::string_view prompt = "Where is needle defined?",
                                     const fs::path& codex_home_dir = {}) const {
    const fs::path codex_home = codex_home_dir.empty() ? home_ / ".codex" : codex_home_dir;
    const std::string config = read_file(codex_home / "config.toml");
    write_file(codex_home / "config.toml",
               "model = \"mock-model\"\nmodel_provider = \"mock\"\ncheck_for_update_on_startup = false\n" + config +
                   "\n[model_providers.mock]\nname = \"mock\"\nbase_url = \"" + server_->url() +
                   "/v1\"\nwire_api = \"responses\"\n");
    auto env = base_env();
    env.push_back("CODEX_HOME=" + codex_home.string());
    // No plugin sync and no analytics: nothing but the model server is asked.
    std::vector<std::string> args{kCodex.string(), "exec"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--disable", "plugins", "-c", "analytics.enabled=false", "--skip-git-repo-check",
                             std::string(prompt)});
    const auto r = run_client(env, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return server_->bodies("/responses");
  }

  // The shell functions in ~/.zshenv, put there by the start-up steps of a
  // command, after a line of the user's own that puts the program on the
  // path (an agent may start zsh with a path of its own). Returns the
  // directory that holds the program.
  fs::path with_shell_functions() const {
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    fs::create_symlink(testenv::bin_path(), bin / "quorvel-code");
    write_file(home_ / ".zshenv", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    testenv::RunSpec start;
    start.args = {"query", "app/core.py"};
    start.env = {{"HOME", home_.string()},          {"USERPROFILE", std::nullopt},
                 {"QUORVEL_CACHE_DIR", std::nullopt}, {"QUORVEL_SKIP_DAEMON_WARM", "1"},
                 {"QUORVEL_SKIP_MIGRATIONS", std::nullopt}, {"QUORVEL_TELEMETRY_DISABLED", "1"}};
    start.cwd = repo_.string();
    EXPECT_EQ(testenv::run_cli(start).code, 0);
    EXPECT_NE(read_file(home_ / ".zshenv").find("_quorvel_rg_shim"), std::string::npos);
    return bin;
  }

  // The user's agent settings, written by install itself (with the agents'
  // directory variables given, else without them).
  void install(const std::string& target, const testenv::EnvChanges& agent_dirs = {}) const {
    testenv::RunSpec how;
    how.args = {"install", "--target", target};
    how.env = {{"HOME", home_.string()},          {"USERPROFILE", std::nullopt},
               {"QUORVEL_CACHE_DIR", std::nullopt}, {"QUORVEL_SKIP_DAEMON_WARM", "1"},
               {"QUORVEL_SKIP_MIGRATIONS", "1"},    {"QUORVEL_TELEMETRY_DISABLED", "1"},
               {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}};
    how.env.insert(how.env.end(), agent_dirs.begin(), agent_dirs.end());
    how.cwd = tmp_.path().string();
    const auto r = testenv::run_cli(how);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  bool at_terminal_ = false;
  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path repo_ = tmp_ / "repo";
  std::optional<MockModelServer> server_;  // started once the clients are known to be there
};

// The text of a tool result in a Messages request: a string, or text blocks.
std::string tool_result_text(const json::Value& body, std::string_view tool_use_id) {
  std::string text;
  for (const auto& message : body.value("messages", json::Value::array())) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != tool_use_id) continue;
      const json::Value& content = block["content"];
      if (content.is_string()) text += content.get<std::string>();
      if (content.is_array()) {
        for (const auto& part : content) text += part.value("text", "");
      }
    }
  }
  return text;
}

TEST_F(RealClients, ClaudeCodeSeesThePrimingAndTheBlockAfterGrepAndBashSearches) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "Claude Code not fetched (scripts/fetch-agents.sh needs the npm registry)";
  install("claude");
  // The daemon keeps the priming file; here it is a fixture.
  write_file(priming_file(), R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")" +
                                 std::string(kPriming) + "\"}}\n");

  const auto turns = run_claude(base_env());
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_NE(json::dump(turns[0]).find(kPriming), std::string::npos) << json::dump(turns[0]).substr(0, 3000);
  EXPECT_EQ(tool_result_text(turns[0], "toolu_grep"), "");
  const std::string grep = tool_result_text(turns[1], "toolu_grep");
  EXPECT_NE(grep.find(kHeading), std::string::npos) << grep;
  EXPECT_NE(grep.find(kUtilSection), std::string::npos) << grep;
  const std::string rg = tool_result_text(turns[2], "toolu_bash_1");
  EXPECT_TRUE(rg.starts_with("app/")) << rg;
  EXPECT_NE(rg.find(kHeading), std::string::npos) << rg;
  EXPECT_NE(rg.find(kUtilSection), std::string::npos) << rg;
  // grep -r also searches .git, where the index lives: none of it is shown.
  const std::string grep_r = tool_result_text(turns[3], "toolu_bash_2");
  EXPECT_TRUE(grep_r.starts_with("./app/")) << grep_r;
  EXPECT_EQ(grep_r.find("quorvel-code"), std::string::npos) << grep_r;
  EXPECT_NE(grep_r.find("[Related files from dependency graph]"), std::string::npos) << grep_r;
}

TEST_F(RealClients, CodexSeesThePrimingAndTheBlockAfterExecCommand) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "Codex not fetched (scripts/fetch-agents.sh needs the npm registry)";
  install("codex");
  ASSERT_NE(read_file(home_ / ".codex/config.toml").find("[hooks.state."), std::string::npos);
  const auto turns = run_codex({});
  ASSERT_EQ(turns.size(), 2u);
  const std::string_view priming = priming::priming_text();
  const std::string first_line(priming.substr(0, priming.find('\n')));
  EXPECT_NE(json::dump(turns[0]).find(first_line), std::string::npos) << first_line;
  // After the exec_command call, the hook's context comes as a message of its own.
  const json::Value& items = turns[1]["input"];
  size_t call = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].value("type", "") == "function_call" && items[i].value("name", "") == "exec_command") call = i;
  }
  ASSERT_LT(call, items.size()) << json::dump(items);
  std::string after;
  for (size_t i = call + 1; i < items.size(); ++i) {
    if (items[i].value("type", "") == "message") after += json::dump(items[i]);
  }
  for (const std::string_view part : {kHeading, kUtilSection}) {
    const std::string quoted = json::dump(std::string(part));
    EXPECT_NE(after.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << json::dump(items);
  }
}

// Claude Code runs its Bash commands in the user's shell, here zsh, with
// their output going to a file it reads: the search goes through the shell
// functions of ~/.zshenv, which add the block there (no hook of ours is
// installed, so the block is theirs).
TEST_F(RealClients, ClaudeCodeBashSearchThroughZshGetsTheBlockFromTheShellFunctions) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "Claude Code not fetched (scripts/fetch-agents.sh needs the npm registry)";
  const auto zsh = process::run({"sh", "-c", "command -v zsh"});
  if (!zsh || !zsh->success()) GTEST_SKIP() << "no zsh";
  const fs::path bin = with_shell_functions();

  auto env = base_env();
  env[0] = "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin";
  env.push_back("SHELL=" + zsh->out.substr(0, zsh->out.find('\n')));
  // Started without a terminal, and at one, as a person starts it: either
  // way Claude Code runs each command in a session of its own.
  for (const bool at_terminal : {false, true}) {
    at_terminal_ = at_terminal;
    server_.emplace();
    const auto turns = run_claude(env);
    ASSERT_EQ(turns.size(), 4u) << "at a terminal: " << at_terminal;
    const std::string rg = tool_result_text(turns[2], "toolu_bash_1");
    EXPECT_TRUE(rg.starts_with("app/")) << rg;
    EXPECT_NE(rg.find(kHeading), std::string::npos) << rg;
    EXPECT_NE(rg.find(kUtilSection), std::string::npos) << rg;
    // grep -r also searches .git: the lines of the index are left out.
    const std::string grep_r = tool_result_text(turns[3], "toolu_bash_2");
    EXPECT_NE(grep_r.find(kHeading), std::string::npos) << grep_r;
    EXPECT_EQ(grep_r.find("kg.json:"), std::string::npos) << grep_r;
  }
}

// Codex runs its search in zsh when asked to (as it does for a user whose
// shell zsh is) and reads what it prints: the search goes through the shell
// functions of ~/.zshenv, which add the block to the command's own output.
// A sandbox that lets commands write temporary files is chosen, as the
// functions need one.
TEST_F(RealClients, CodexSearchThroughZshGetsTheBlockFromTheShellFunctions) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "Codex not fetched (scripts/fetch-agents.sh needs the npm registry)";
  const auto zsh = process::run({"sh", "-c", "command -v zsh"});
  if (!zsh || !zsh->success()) GTEST_SKIP() << "no zsh";
  install("codex");
  with_shell_functions();
  const std::string config = read_file(home_ / ".codex/config.toml");
  // Started without a terminal, and at one, as a person starts it: either
  // way Codex runs each command in a session of its own.
  for (const bool at_terminal : {false, true}) {
    at_terminal_ = at_terminal;
    server_.emplace("search", zsh->out.substr(0, zsh->out.find('\n')));
    write_file(home_ / ".codex/config.toml", config);
    const auto turns = run_codex({"--sandbox", "workspace-write"});
    ASSERT_EQ(turns.size(), 2u) << "at a terminal: " << at_terminal;
    std::string output;
    for (const auto& item : turns[1]["input"]) {
      if (item.value("type", "") == "function_call_output") output += item.value("output", "");
    }
    EXPECT_NE(output.find("app/util.py:1:def needle():\n"), std::string::npos) << output;
    EXPECT_NE(output.find(kHeading), std::string::npos) << output;
    EXPECT_NE(output.find(kUtilSection), std::string::npos) << output;
  }
}

// ---- The MCP server install registers, as each agent starts and calls it ----

// The callers of needle as the impact tool's structured answer gives them:
// the one function that calls it.
void expect_needle_callers(const std::string& answer) {
  const size_t open = answer.find('{');
  ASSERT_NE(open, std::string::npos) << answer;
  auto doc = json::parse(std::string_view(answer).substr(open));
  ASSERT_TRUE(doc.ok()) << answer;
  EXPECT_EQ(doc->root.value("target", ""), "app/util.py:needle") << answer;
  const json::Value& reached = doc->root["reached"];
  ASSERT_TRUE(reached.is_array() && reached.size() == 1) << answer;
  EXPECT_EQ(reached[0].value("id", ""), "app/core.py:run") << answer;
  EXPECT_EQ(reached[0].value("file", ""), "app/core.py") << answer;
  EXPECT_EQ(reached[0].value("depth", 0), 1) << answer;
}

// Claude Code, its user directory moved by CLAUDE_CONFIG_DIR, starts the
// server install registered in that directory's .claude.json; it names the
// tool without its schema until the model looks it up with ToolSearch, then
// runs the call and hands the structured answer to the model.
TEST_F(RealClients, ClaudeCodeCallsImpactThroughTheRegisteredServer) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "Claude Code not fetched (scripts/fetch-agents.sh needs the npm registry)";
  server_.emplace("impact");
  const fs::path profile = tmp_ / "claude-profile";
  install("claude", {{"CLAUDE_CONFIG_DIR", profile.string()}});
  ASSERT_NE(read_file(profile / ".claude.json").find("\"quorvel-code\""), std::string::npos);
  ASSERT_FALSE(fs::exists(home_ / ".claude.json"));

  auto env = base_env();
  env.insert(env.end(), {"CLAUDE_CONFIG_DIR=" + profile.string(), "ANTHROPIC_BASE_URL=" + server_->url(),
                         "ANTHROPIC_API_KEY=sk-test-key", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                         "DISABLE_AUTOUPDATER=1", "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1"});
  const auto r = run_client(env, {kClaude.string(), "-p", "Who calls needle?", "--allowedTools",
                                  "mcp__quorvel-code__impact"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::string answer;
  std::string deferred;
  for (const auto& body : server_->bodies("/v1/messages")) {
    if (answer.empty()) answer = tool_result_text(body, "toolu_impact");
    if (deferred.empty() && json::dump(body).find("mcp__quorvel-code__impact") != std::string::npos) {
      deferred = json::dump(body);
    }
  }
  EXPECT_FALSE(deferred.empty()) << "the tool was never offered to the model";
  expect_needle_callers(answer);
}

// Codex, its home moved by CODEX_HOME, starts the server install registered
// in that home's config.toml (in the repository, with only HOME, PATH and
// LC_CTYPE), offers its tools in the namespace mcp__quorvel_code, and runs
// the call without asking, the tools being read-only: the model gets the
// structured answer after a line of timing.
TEST_F(RealClients, CodexCallsImpactThroughTheRegisteredServer) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "Codex not fetched (scripts/fetch-agents.sh needs the npm registry)";
  server_.emplace("impact");
  const fs::path codex_home = tmp_ / "codex-home";
  install("codex", {{"CODEX_HOME", codex_home.string()}});
  ASSERT_NE(read_file(codex_home / "config.toml").find("[mcp_servers.quorvel-code]"), std::string::npos);
  ASSERT_FALSE(fs::exists(home_ / ".codex"));

  const auto turns = run_codex({}, "Who calls needle?", codex_home);
  ASSERT_EQ(turns.size(), 2u);
  bool offered = false;
  for (const auto& tool : turns[0].value("tools", json::Value::array())) {
    if (tool.value("name", "") == "mcp__quorvel_code" && json::dump(tool).find("\"impact\"") != std::string::npos) {
      offered = true;
    }
  }
  EXPECT_TRUE(offered) << json::dump(turns[0].value("tools", json::Value::array()));
  std::string answer;
  for (const auto& item : turns[1]["input"]) {
    if (item.value("type", "") != "function_call_output" || item.value("call_id", "") != "call_1") continue;
    const json::Value& output = item["output"];
    if (output.is_string()) answer += output.get<std::string>();
    if (output.is_array()) {
      for (const auto& part : output) answer += part.value("text", "");
    }
  }
  expect_needle_callers(answer);
}

}  // namespace
