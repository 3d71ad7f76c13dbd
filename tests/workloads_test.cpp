// `workloads` and `session-priming-claude` as users and agents run them:
// help texts, forwarding to the daemon, reproducing its replies, and
// starting the daemon when none runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
namespace fs = std::filesystem;

std::string expected_help(const std::string& name) {
  return testenv::read_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/data/workloads_help" / (name + ".txt"));
}

TEST(Workloads, HelpTextsWithoutADaemon) {
  DaemonUser user;
  struct Case {
    std::vector<std::string> args;
    std::string help;
  };
  const Case cases[] = {
      {{}, "main"},
      {{"-h"}, "main"},
      {{"--help", "ls"}, "main"},
      {{"ls", "--help"}, "ls"},
      {{"find", "-name", "-h"}, "find"},
      {{"grep", "pattern", "-h"}, "grep"},
      {{"grep", "--", "--help"}, "grep"},
      {{"read", "a", "--field", "--help"}, "read"},
      {{"schema", "-h"}, "schema"},
      {{"skill", "--help"}, "skill"},
      {{"sync", "--help"}, "sync"},
      {{"status", "-h"}, "status"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"workloads"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = user.run(args);
    const std::string want = expected_help(c.help);
    ASSERT_FALSE(want.empty()) << c.help;
    EXPECT_EQ(o.code, 0) << c.help;
    EXPECT_EQ(o.out, want) << c.help;
    EXPECT_EQ(o.err, "") << c.help;
  }
  EXPECT_FALSE(fs::exists(user.socket())) << "help never starts the daemon";
}

TEST(Workloads, UnknownSubcommands) {
  DaemonUser user;
  for (const std::string word : {"help", "LS", "Status", "bogus", ""}) {
    const auto o = user.run({"workloads", word, "--help"});
    EXPECT_EQ(o.code, 2) << word;
    EXPECT_EQ(o.out, "") << word;
    EXPECT_EQ(o.err, "quorvel-code workloads: unknown subcommand '" + word + "'\n") << word;
  }
  EXPECT_FALSE(fs::exists(user.socket()));
}

TEST(Workloads, ColdStartStartsTheDaemonAndAnswers) {
  DaemonUser user;
  const auto status = user.run({"workloads", "status"});
  EXPECT_FALSE(status.timed_out) << "the started daemon must hold none of the client's pipes";
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "current=(none) workloads=0 schema=absent retained=[]\n");
  EXPECT_EQ(status.err, "");
  // The started daemon keeps running and logs privately.
  const auto schema = user.run({"workloads", "schema"});
  EXPECT_EQ(schema.code, 2);
  EXPECT_EQ(schema.out, "");
  EXPECT_EQ(schema.err, "schema: no schema loaded\n");
  struct stat st {};
  ASSERT_EQ(::stat((user.cache() / "wm.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(user.run({"daemon", "shutdown"}).out, "shutting down\n");
  EXPECT_NE(testenv::read_file(user.cache() / "wm.log").find("quorvel-code wm: daemon listening\n"), std::string::npos);
}

// A stand-in daemon in this process that answers every connection with
// one canned reply, for the client's handling of replies no real command
// gives.
class CannedDaemon {
 public:
  CannedDaemon(const fs::path& socket, std::string reply) : reply_(std::move(reply)) {
    fs::create_directories(socket.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    worker_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find('\n') == std::string::npos) {
        const ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        request_.append(buf, static_cast<size_t>(r));
      }
      testenv::send_bytes(c, reply_);
      ::close(c);
    });
  }
  ~CannedDaemon() {
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  std::string request() {
    if (worker_.joinable()) worker_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::string reply_;
  std::string request_;
  std::thread worker_;
};

TEST(Workloads, ReproducesTheReply) {
  struct Case {
    std::string reply;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"{\"exit\":0,\"stdout\":\"no newline\"}\n", 0, "no newline", ""},
      {"{\"exit\":2,\"stdout\":\"\",\"stderr\":\"x\\n\",\"error\":\"grep: bad flag\"}\n", 2, "",
       "x\nquorvel-code workloads: grep: bad flag\n"},
      // An error line keeps the reply's own exit status, even 0.
      {"{\"exit\":0,\"stdout\":\"o\",\"error\":\"e\"}\n", 0, "o", "quorvel-code workloads: e\n"},
      {"{\"exit\":-1,\"stdout\":\"a\"}\n", 0, "a", ""},
      {"{\"exit\":300}\n", 255, "", ""},
      {"{\"stdout\":\"x\"}\n", 1, "",
       "quorvel-code workloads: bad daemon response: missing field `exit` at line 1 column 14\n"},
      // A daemon too busy to take the request says so; one that closes the
      // connection without a whole reply is named for what it did.
      {"{\"exit\":2,\"stdout\":\"\",\"error\":\"daemon busy: 3 requests waiting; try again\"}\n", 2, "",
       "quorvel-code workloads: daemon busy: 3 requests waiting; try again\n"},
      {"", 1, "",
       "quorvel-code workloads: wm daemon closed the connection without a reply (it may be busy or shutting down); "
       "try again\n"},
      {"{\"exit\":0,\"stdout\":\"cut", 1, "",
       "quorvel-code workloads: wm daemon closed the connection after 23 bytes, before the end of its reply; try "
       "again\n"},
  };
  for (const auto& c : cases) {
    DaemonUser user;
    CannedDaemon daemon(user.socket(), c.reply);
    const auto o = user.run({"workloads", "grep", "-n", "--", "a b", "\xC3\xA9"});
    EXPECT_EQ(o.code, c.code) << c.reply;
    EXPECT_EQ(o.out, c.out) << c.reply;
    EXPECT_EQ(o.err, c.err) << c.reply;
    // Output to a pipe: no colour asked for; the arguments go unchanged.
    EXPECT_EQ(daemon.request(), "{\"cmd\":\"grep\",\"args\":[\"-n\",\"--\",\"a b\",\"\xC3\xA9\"],\"color\":false}\n");
  }
}

// A request too long for the daemon, sent whole by the client, gets the
// daemon's error reply, not a broken connection.
TEST(Workloads, ARequestOverTheLimitGetsTheErrorReply) {
  DaemonUser user;
  user.start();
  std::vector<std::string> args = {"workloads", "grep"};
  for (int i = 0; i < 16; ++i) args.push_back(std::string(100000, 'a'));
  const auto o = user.run(args);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "quorvel-code workloads: malformed request: request line longer than 1048576 bytes\n");
}

// A pattern that does not compile is an error (exit 2) for `find` as for
// `grep`, never an answer of nothing.
TEST(Workloads, APatternThatDoesNotCompileIsAnError) {
  DaemonUser user;
  testenv::serve(user, "v1", {{{"id", "a"}, {"x", 1}}});
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"workloads", "find", "--has", "/x~2"},
       "quorvel-code workloads: find: bad --has path '/x~2': not a JSON Pointer (a '~' is written '~0', a '/' in a "
       "key '~1')\n"},
      {{"workloads", "grep", "("},
       "quorvel-code workloads: grep: regex parse error in '(': missing closing parenthesis\n"},
  };
  for (const auto& c : cases) {
    const auto o = user.run(c.args);
    EXPECT_EQ(o.code, 2) << c.args[2];
    EXPECT_EQ(o.out, "") << c.args[2];
    EXPECT_EQ(o.err, c.err) << c.args[2];
  }
  EXPECT_EQ(user.run({"workloads", "find", "--has", "/x"}).out, "./a.json\n");
}

TEST(Workloads, AsksForColourOnlyOnATerminal) {
  DaemonUser user;
  CannedDaemon daemon(user.socket(), "{\"exit\":0,\"stdout\":\"x\"}\n");
  // Standard output a terminal: python's pty module runs the command on one.
  process::RunOptions opts;
  opts.env = user.env();
  opts.deadline = std::chrono::minutes(1);
  auto r = process::run({"python3", "-c", "import pty, sys; pty.spawn(sys.argv[1:])", testenv::bin_path(),
                         "workloads", "grep", "x"},
                        opts);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"grep\",\"args\":[\"x\"],\"color\":true}\n");
}

// `find -iname` takes characters for one another as Unicode's simple case
// folding does: the Kelvin sign for "k", the long s for "s", the three
// sigmas together, and neither the dotted nor the dotless i for "i".
TEST(Workloads, FindInameFoldsCaseAsUnicodeDoes) {
  const std::string kelvin = "\xE2\x84\xAA";
  const std::string long_s = "\xC5\xBF";
  const std::string dotted_i = "\xC4\xB0";
  const std::string dotless_i = "\xC4\xB1";
  const std::string capital_sigma = "\xCE\xA3";
  const std::string small_sigma = "\xCF\x83";
  const std::string final_sigma = "\xCF\x82";
  DaemonUser user;
  const std::vector<std::string> ids = {"I", "S", "api", "i", "k", "s", dotted_i,
                                        dotless_i, long_s, capital_sigma, final_sigma, small_sigma, kelvin};
  json::Value workloads = json::Value::array();
  for (const std::string& id : ids) workloads.push_back(json::Value{{"id", id}});
  const fs::path topology = user.root() / "topology.json";
  testenv::write_file(topology, json::dump(json::Value{{"version", "v1"}, {"workloads", workloads}}));
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"mockTopologyPath", topology.string()}}));
  user.start();
  const std::string status = user.status_until("current=v1");
  ASSERT_TRUE(status.starts_with("current=v1 workloads=13")) << status;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{"-iname", "[" + long_s + "].json"}, {"S", "s", long_s}},
      {{"-iname", "[" + final_sigma + "].json"}, {capital_sigma, final_sigma, small_sigma}},
      {{"-iname", "[K]*"}, {"k", kelvin}},
      {{"-iname", "[A-Z].json"}, {"I", "S", "i", "k", "s", long_s, kelvin}},
      {{"-iname", "i.json"}, {"I", "i"}},
      {{"-iname", "*" + dotted_i + "*"}, {dotted_i}},
      {{"-iname", "*" + dotless_i + "*"}, {dotless_i}},
      // Case-sensitive names compare characters as they are.
      {{"-name", "[" + long_s + "].json"}, {long_s}},
      {{"-name", "[A-Z].json"}, {"I", "S"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"workloads", "find"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string want;
    for (const std::string& id : c.ids) want += "./" + id + ".json\n";
    const auto o = user.run(args);
    EXPECT_EQ(o.code, 0) << c.args[1] << ": " << o.err;
    EXPECT_EQ(o.out, want) << c.args[0] << " " << c.args[1];
  }
}

TEST(SessionPrimingClaude, AddsTheSkillOnceADaemonRuns) {
  DaemonUser user;
  const auto first = user.run({"session-priming-claude", "ignored"});
  EXPECT_FALSE(first.timed_out) << "the started daemon must hold none of the hook's pipes";
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.err, "");
  ASSERT_FALSE(first.out.empty());
  EXPECT_EQ(first.out.find("\n---\n"), std::string::npos) << "no daemon answered, so no skill text";
  EXPECT_EQ(first.out.back(), '\n');
  // The first run started a daemon.
  ASSERT_TRUE(user.wait_until_answering());
  const auto second = user.run({"session-priming-claude"});
  EXPECT_EQ(second.code, 0);
  EXPECT_NE(second.out.find("name: workload-topology"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\\n\\n---\\n\\n"), std::string::npos) << second.out;
}

}  // namespace
