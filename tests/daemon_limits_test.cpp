// The workload daemon against hostile sources and requests: a source that
// drips its answer, globs that make a backtracking matcher give up, many
// syncs at once, a read that names one workload thousands of times, output
// that grows past the size of what it came from, peers that read their
// replies slowly or never, topologies too large to store, a schema
// endpoint that fails, and ids that break lines. A real
// daemon on a short temporary cache directory; HTTP sources are a scripted
// local server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/topology_server.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
using testenv::log_of;
using testenv::log_shows;
using testenv::replace_file;
using testenv::serve;
using testenv::start_logging;
using testenv::topology_text;
using testenv::TopologyServer;
namespace fs = std::filesystem;

struct Reply {
  int64_t exit = -1;
  std::string out;
  std::string err;    // "stderr"
  std::string error;  // "error"
};

Reply ask(const DaemonUser& user, const std::string& cmd, const std::vector<std::string>& args = {}) {
  const json::Value request = {{"cmd", cmd}, {"args", args}};
  const std::string wire = testenv::exchange(user.socket(), json::dump(request) + "\n");
  auto doc = json::parse(text::trim(wire));
  if (!doc || !doc->root.is_object()) {
    ADD_FAILURE() << "not a reply: " << wire.substr(0, 200);
    return {};
  }
  return {doc->root.value("exit", int64_t{-1}), doc->root.value("stdout", std::string()),
          doc->root.value("stderr", std::string()), doc->root.value("error", std::string())};
}

TEST(DaemonLimits, ASourceThatDripsItsAnswerFailsTheSyncAtItsDeadline) {
  TopologyServer server;
  const std::string url = server.url("/t");
  server.route("/t", {{"content_type", "application/json"}, {"body", topology_text("v1", {{{"id", "a"}}})}});
  DaemonUser user;
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"topologyUrl", url}}));
  start_logging(user, {"QUORVEL_WM_TRANSFER_TIMEOUT_MS=300"});
  ASSERT_EQ(user.status_until("current=v1"), "current=v1 workloads=1 schema=absent retained=[v1]\n");
  // The start's own sync has ended: a sync asked now cannot share its result.
  ASSERT_TRUE(log_shows(user, "refresh: installed version=v1")) << log_of(user);
  // One byte every 25 ms: no wait for progress ever runs out, the whole
  // transfer's deadline does.
  const std::string body = topology_text("v2", {{{"id", "a"}, {"pad", std::string(2000, 'x')}}});
  struct Case {
    std::string drip;
    std::string error;
  };
  const Case cases[] = {
      {"all", "sync failed: HTTP GET " + url +
                  "?<redacted> failed: timed out: the transfer did not finish within 300 ms"},
      {"body", "sync failed: reading topology body from " + url +
                   ": timed out: the transfer did not finish within 300 ms"},
  };
  for (const Case& c : cases) {
    server.route("/t", {{"content_type", "application/json"}, {"body", body}, {"drip", c.drip}, {"drip_ms", 25}});
    const Reply r = ask(user, "sync");
    EXPECT_EQ(r.exit, 2) << c.drip;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(ask(user, "status").out, "current=v1 workloads=1 schema=absent retained=[v1]\n");
  }
}

TEST(DaemonLimits, GlobsThatWouldBacktrackGetTheRightAnswer) {
  // Matched only by taking the first a's for the stars: a backtracking
  // matcher tries the later ones first and gives up at its limit.
  const std::string tricky = std::string(30, 'a') + "-b" + std::string(40, 'a') + "-c";
  const std::string glob = "*a*a*a*a*a*a*-b*-c";
  std::vector<json::Value> workloads = {{{"id", tricky}, {"host", tricky}}};
  for (int i = 0; i < 50; ++i) {
    const std::string id = "svc-" + std::to_string(i) + "-" + std::string(60, 'a');
    workloads.push_back({{"id", id}, {"host", id}});
  }
  DaemonUser user;
  serve(user, "v1", workloads);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"find", "-name", glob + ".json"}, "./" + tricky + ".json\n"},
      {{"find", "-iname", "*A*A*A*A*A*A*-B*-C.JSON"}, "./" + tricky + ".json\n"},
      {{"find", "--has-value", "host=" + glob, "--print-id"}, tricky + "\n"},
      {{"grep", "-l", "-g", glob + ".json", "host"}, tricky + ".json\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"workloads"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = user.run(args);
    EXPECT_EQ(o.code, 0) << c.args[0] << " " << c.args[1] << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.args[0] << " " << c.args[1];
  }
}

TEST(DaemonLimits, SyncsThatComeWhileOneRunsWaitForItAndShareItsResult) {
  TopologyServer server;
  // The topology is answered only once the test lets it.
  server.route("/t", {{"content_type", "application/json"},
                      {"body", topology_text("v1", {{{"id", "a"}}, {{"id", "b"}}})},
                      {"hold", "release"}});
  DaemonUser user;
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"topologyUrl", server.url("/t")}}));
  start_logging(user);
  constexpr int kCallers = 8;
  std::vector<std::future<Reply>> syncs;
  for (int i = 0; i < kCallers; ++i) {
    syncs.push_back(std::async(std::launch::async, [&] { return ask(user, "sync"); }));
  }
  // The refresh at start and the eight requests: one sync runs, the eight
  // others wait for it, each on a thread of its own. The topology is let
  // go only once all of them wait (a bounded wait, not a time limit under
  // test): a thread of the daemon's is no sign that its sync has begun.
  ASSERT_TRUE(log_shows(user, "quorvel-code wm: a sync is under way; waiting for its result", kCallers))
      << log_of(user);
  const pid_t pid = testenv::daemon_pid(user.socket());
  ASSERT_GT(pid, 0);
  EXPECT_GE(testenv::threads_of(pid), 2u + kCallers) << "the main thread, the refresh and the syncs";
  server.release("release");
  for (auto& s : syncs) {
    const Reply r = s.get();
    EXPECT_EQ(r.exit, 0) << r.error;
    EXPECT_EQ(r.out, "installed version=v1 (2 workloads)\n");
  }
  size_t fetches = 0;
  for (const auto& request : server.requests()) fetches += request["request_line"] == "GET /t HTTP/1.1";
  EXPECT_EQ(fetches, 1u);
}

TEST(DaemonLimits, RepliesAreBoundedWhateverTheRequestAsks) {
  // One workload of 100 KB; and one whose 30 KB id starts each of the
  // 3,000 lines of its field when read with another: about 90 MB.
  const std::string long_id(30000, 'n');
  json::Value numbers = json::Value::array();
  for (int i = 0; i < 3000; ++i) numbers.push_back(1);
  DaemonUser user;
  const fs::path topo = user.root() / "topology.json";
  replace_file(topo, topology_text("v1", {{{"id", "big"}, {"pad", std::string(100000, 'x')}},
                                {{"id", long_id}, {"numbers", numbers}}}));
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"mockTopologyPath", topo.string()}}));
  start_logging(user);
  ASSERT_TRUE(user.status_until("current=v1").starts_with("current=v1 workloads=2"));

  // A 10 KB request naming one workload 2,000 times: answered once.
  const std::vector<std::string> ids(2000, "big");
  const Reply read = ask(user, "read", ids);
  EXPECT_EQ(read.exit, 0) << read.error;
  EXPECT_EQ(read.out, ask(user, "read", {"big"}).out);
  EXPECT_GT(read.out.size(), 100000u);
  EXPECT_LT(read.out.size(), 101000u);

  const Reply fields = ask(user, "read", {long_id, "big", "--field", "numbers"});
  EXPECT_EQ(fields.exit, 2);
  EXPECT_EQ(fields.out, "");
  EXPECT_EQ(fields.error,
            "read: the reply would pass its cap of 67108864 bytes; read fewer workloads at once, or one field of them "
            "with --field");
}

// A daemon serving `count` workloads, each with one line of about 1 KB
// holding "lorem": a grep for it answers about `count` KB, more than a
// socket takes at once.
void serve_lorem(DaemonUser& user, int count, const std::vector<std::string>& settings = {}) {
  std::vector<json::Value> workloads;
  for (int i = 0; i < count; ++i) {
    workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"text", "lorem " + std::string(1000, 'x')}});
  }
  serve(user, "lorem", workloads, settings);
}

const std::string kGrepLorem = "{\"cmd\":\"grep\",\"args\":[\"lorem\"]}\n";

// A peer that asks for a reply and does not read it (yet).
int unread_request(const DaemonUser& user, const std::string& line) {
  const int fd = testenv::connect_unix(user.socket());
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  testenv::send_bytes(fd, line);
  return fd;
}

// Polls until the reply on fd has begun to arrive, up to `until` (a bounded
// wait, not a time limit under test).
bool reply_begun(int fd, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1;
}

TEST(DaemonLimits, PeersThatDoNotReadTheirRepliesHoldUpNoOne) {
  DaemonUser user;
  // No peer is closed for reading nothing while the test runs.
  serve_lorem(user, 260, {"QUORVEL_WM_REPLY_TIMEOUT_MS=600000"});
  // More peers than there ever were threads to write replies.
  std::vector<int> peers;
  for (int i = 0; i < 300; ++i) peers.push_back(unread_request(user, kGrepLorem));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t begun = 0;
  for (int fd : peers) begun += reply_begun(fd, until);
  EXPECT_EQ(begun, peers.size()) << "every reply is under way";

  // Answered while every reply waits to be read.
  const auto status = user.run({"workloads", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "current=lorem workloads=260 schema=absent retained=[lorem]\n");
  EXPECT_EQ(user.run({"daemon", "ping"}).out, "pong");
  const auto grep = user.run({"workloads", "grep", "lorem"});
  EXPECT_EQ(grep.code, 0) << grep.err;
  EXPECT_GT(grep.out.size(), 260000u);
  // And each waiting reply is whole when read at last.
  const Reply held = [&] {
    const std::string wire = testenv::read_to_eof(peers.front());
    auto doc = json::parse(text::trim(wire));
    if (!wire.ends_with("\n") || !doc || !doc->root.is_object()) return Reply{};
    return Reply{doc->root.value("exit", int64_t{-1}), doc->root.value("stdout", std::string()), "", ""};
  }();
  EXPECT_EQ(held.exit, 0);
  EXPECT_TRUE(held.out == grep.out) << "the reply read at last is not the one read at once";

  const auto stop = user.run({"daemon", "shutdown"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "shutting down\n");
  for (int fd : peers) ::close(fd);
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0);
}

// The daemon serves as many connections as it may open descriptors for:
// started with a low soft limit, it raises it and serves every peer; with
// a low hard limit, each peer past what it can hold is told the daemon is
// busy rather than left waiting for a descriptor. Every peer has an answer.
TEST(DaemonLimits, EveryPeerIsServedOrToldTheDaemonIsBusyWhateverItsDescriptorLimit) {
  constexpr int kPeers = 300;
  constexpr rlim_t kLow = 256;
  if (!testenv::allow_descriptors(2 * kPeers + 256)) GTEST_SKIP() << "the system allows too few open files";
  rlimit system{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &system), 0);
  struct Case {
    std::string name;
    std::string limits;  // the shell's ulimit arguments
    bool all_served;
  };
  const Case cases[] = {{"a low soft limit, raised", "-Sn " + std::to_string(kLow), system.rlim_max >= 20000},
                        {"a low hard limit", "-n " + std::to_string(kLow), false}};
  const std::string busy = "{\"exit\":2,\"stdout\":\"\",\"error\":\"daemon busy: ";
  for (const Case& c : cases) {
    DaemonUser user;
    std::vector<json::Value> workloads;
    for (int i = 0; i < 260; ++i) {
      workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"text", "lorem " + std::string(1000, 'x')}});
    }
    serve(user, "lorem", workloads, {"QUORVEL_WM_REPLY_TIMEOUT_MS=600000"}, c.limits);
    const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
    ASSERT_GT(whole.size(), 260000u) << c.name;
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(unread_request(user, kGrepLorem));
    // Each peer's first bytes, once they come (a bounded wait, not a time
    // limit under test): a reply under way, or the refusal whole.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t served = 0;
    size_t refused = 0;
    std::string unanswered;
    for (int fd : peers) {
      if (!reply_begun(fd, until)) {
        unanswered += " " + std::to_string(fd);
        continue;
      }
      std::string first(busy.size(), '\0');
      const ssize_t r = ::recv(fd, first.data(), first.size(), MSG_PEEK | MSG_WAITALL);
      first.resize(r > 0 ? static_cast<size_t>(r) : 0);
      if (first == whole.substr(0, first.size()) && !first.empty()) {
        ++served;
        continue;
      }
      const std::string refusal = testenv::read_to_eof(fd);
      if (!refusal.starts_with(busy)) {
        unanswered += " " + std::to_string(fd) + " (" + std::to_string(refusal.size()) + " bytes)";
        continue;
      }
      EXPECT_TRUE(refusal.ends_with("connections open, as many as it serves at once; try again\"}\n"))
          << c.name << ": " << refusal;
      ++refused;
    }
    EXPECT_EQ(unanswered, "") << c.name << ": peers closed or left without an answer: " << log_of(user);
    if (c.all_served) {
      EXPECT_EQ(refused, 0u) << c.name;
    } else {
      EXPECT_GT(served, 0u) << c.name;
      EXPECT_LE(served, kLow) << c.name;
      EXPECT_GE(refused, kPeers - kLow) << c.name;
    }
    // The replies under way are whole, and once their peers go the daemon
    // serves as ever.
    EXPECT_TRUE(testenv::read_to_eof(peers.front()) == whole) << c.name << ": the first reply is not whole";
    for (int fd : peers) ::close(fd);
    std::string after;
    for (int i = 0; i < 6000 && after != whole; ++i) {
      after = testenv::exchange(user.socket(), kGrepLorem);
      if (after != whole) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(after == whole) << c.name << ": not served once the peers left";
    const auto ended = user.shutdown();
    EXPECT_TRUE(ended.exited && ended.code == 0) << c.name << ": " << log_of(user);
  }
}

// Reads from fd until at least `count` bytes have come, or the stream ends.
std::string read_at_least(int fd, size_t count) {
  std::string out;
  char buf[65536];
  while (out.size() < count) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// A peer that reads three quarters of its reply and pauses, and one that
// reads nothing yet: neither is closed, and both replies come whole.
TEST(DaemonLimits, PeersThatPauseOrHaveNotReadYetKeepTheirReplies) {
  DaemonUser user;
  serve_lorem(user, 2000, {"QUORVEL_WM_REPLY_TIMEOUT_MS=600000"});
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 2000000u);
  const int reader = unread_request(user, kGrepLorem);
  std::string read = read_at_least(reader, whole.size() * 3 / 4);
  const int idle = unread_request(user, kGrepLorem);
  ASSERT_TRUE(reply_begun(idle, std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  read += testenv::read_to_eof(reader);
  EXPECT_EQ(read.size(), whole.size());
  EXPECT_TRUE(read == whole) << "the reading peer's reply was cut";
  EXPECT_TRUE(testenv::read_to_eof(idle) == whole) << "the idle peer's reply was cut";
  ::close(reader);
  ::close(idle);
  EXPECT_EQ(log_of(user).find("conn error"), std::string::npos) << log_of(user);
}

// Peers that read slowly and peers that read nothing, side by side: each
// keeps its reply, the slow ones read it whole, and so do the others once
// they read at last.
TEST(DaemonLimits, PeersThatReadSlowlyOrNotAtAllKeepTheirReplies) {
  DaemonUser user;
  // With the settings of the rules for unread replies that are gone, which
  // let only 100,000 bytes wait and measured readers over 1.5 s: accepted,
  // and nothing hangs on them.
  serve_lorem(user, 600,
              {"QUORVEL_WM_REPLY_TIMEOUT_MS=600000", "QUORVEL_WM_UNREAD_REPLY_BYTES=100000",
               "QUORVEL_WM_UNREAD_STALL_MS=1500"});
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 600000u);
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(unread_request(user, kGrepLorem));
  for (int fd : idle) ASSERT_TRUE(reply_begun(fd, std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&user] {
      const int fd = unread_request(user, kGrepLorem);
      std::string read = testenv::read_to_eof(fd, 4096, std::chrono::milliseconds(50));  // 80 KB/s
      ::close(fd);
      return read;
    }));
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    const std::string read = readers[i].get();
    EXPECT_EQ(read.size(), whole.size()) << "reader " << i;
    EXPECT_TRUE(read == whole) << "reader " << i << " was cut";
  }
  for (int fd : idle) {
    EXPECT_TRUE(testenv::read_to_eof(fd) == whole) << "a peer that had read nothing was cut";
    ::close(fd);
  }
}

TEST(DaemonLimits, EveryRequestOfABurstIsAnswered) {
  // Far more requests at once than the daemon has workers, and more than a
  // queue of 1,024 would hold: each a search that reads every workload to
  // its end.
  constexpr size_t kBurst = 1500;
  if (!testenv::allow_descriptors(2 * kBurst + 256)) GTEST_SKIP() << "the system allows too few open files for the burst";
  std::string text;
  for (int k = 0; k < 40; ++k) text += "lorem ipsum dolor sit amet ";
  std::vector<json::Value> workloads;
  for (int i = 0; i < 2000; ++i) {
    workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"description", text + std::to_string(i)}});
  }
  DaemonUser user;
  // Each search may take its time on a loaded machine: what is checked is
  // that every one is answered, not how fast.
  serve(user, "lorem", workloads, {"QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
  const std::string grep = json::dump(json::Value{{"cmd", "grep"}, {"args", {"-c", "[a-z]+ [a-z]+ [0-9]"}}}) + "\n";
  const std::string expected = testenv::exchange(user.socket(), grep);
  ASSERT_TRUE(expected.starts_with("{\"exit\":0,")) << expected;

  std::vector<int> peers;
  for (size_t i = 0; i < kBurst; ++i) {
    const int fd = testenv::connect_unix(user.socket());
    ASSERT_GE(fd, 0) << "connection " << i;
    testenv::send_bytes(fd, grep);
    peers.push_back(fd);
  }
  size_t answered = 0;
  std::string first_other;
  for (int fd : peers) {
    const std::string reply = testenv::read_to_eof(fd);
    if (reply == expected) {
      ++answered;
    } else if (first_other.empty()) {
      first_other = reply.empty() ? "(nothing)" : reply.substr(0, 300);
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst) << "first other reply: " << first_other;
  EXPECT_EQ(log_of(user).find("dropped"), std::string::npos) << log_of(user);
}

TEST(DaemonLimits, TopologiesTooLargeToStoreAreRefusedAndTheLastGoodOneKept) {
  DaemonUser user;
  const fs::path topo = user.root() / "topology.json";
  replace_file(topo, topology_text("v1", {{{"id", "a"}}}));
  testenv::write_file(user.cache() / "config.json",
                      json::dump(json::Value{{"mockTopologyPath", topo.string()}, {"refreshIntervalSecs", 0}}));
  start_logging(user);
  ASSERT_EQ(user.status_until("current=v1"), "current=v1 workloads=1 schema=absent retained=[v1]\n");

  // 90 levels of nesting: each level a line of its own, indented.
  const std::string deep = R"({"version":"v2","workloads":[{"id":"a","deep":)" + std::string(90, '[') +
                           std::string(90, ']') + "}]}";
  const std::string refused = "topology refused: pretty-printed it would take more than " +
                              std::to_string(8 * deep.size()) + " bytes (8 times its " + std::to_string(deep.size()) +
                              " bytes)";
  replace_file(topo, deep);
  ASSERT_TRUE(log_shows(user, "quorvel-code wm: refresh failed: " + refused + "\n")) << log_of(user);
  EXPECT_EQ(ask(user, "sync").error, "sync failed: " + refused);
  EXPECT_EQ(ask(user, "status").out, "current=v1 workloads=1 schema=absent retained=[v1]\n");

  // A file past the cap of an HTTP source (sparse: it takes no disk).
  fs::resize_file(topo, (64u << 20) + 1);
  EXPECT_EQ(ask(user, "sync").error, "sync failed: reading mock topology " + topo.string() +
                                         ": the file holds 67108865 bytes, more than the cap of 67108864");
  EXPECT_EQ(ask(user, "status").out, "current=v1 workloads=1 schema=absent retained=[v1]\n");
}

TEST(DaemonLimits, ASchemaThatCouldNotBeLoadedIsKeptOrFilledInLater) {
  TopologyServer server;
  server.route("/t", {{"content_type", "application/json"}, {"body", topology_text("v1", {{{"id", "a"}}})}});
  server.route("/s", {{"status", 503}});
  DaemonUser user;
  testenv::write_file(user.cache() / "config.json",
                      json::dump(json::Value{{"topologyUrl", server.url("/t")}, {"schemaUrl", server.url("/s")}}));
  start_logging(user);
  ASSERT_EQ(user.status_until("current=v1"), "current=v1 workloads=1 schema=absent retained=[v1]\n");
  ASSERT_TRUE(log_shows(user, "refresh: installed version=v1")) << log_of(user);
  EXPECT_EQ(user.run({"workloads", "schema"}).code, 2);

  // The same version again, the schema back: filled in.
  server.route("/s", {{"content_type", "application/json"}, {"body", R"({"version":"1.0"})"}});
  EXPECT_EQ(ask(user, "sync").out, "unchanged version=v1, schema loaded\n");
  const auto schema = user.run({"workloads", "schema"});
  EXPECT_EQ(schema.code, 0);
  EXPECT_EQ(schema.out, "{\n  \"version\": \"1.0\"\n}\n");

  // A new version while the schema is broken or down: the last good one stays.
  const std::pair<std::string, json::Value> broken[] = {
      {"v2", {{"content_type", "application/json"}, {"body", "{not json"}}},
      {"v3", {{"status", 503}}},
  };
  for (const auto& [version, answer] : broken) {
    server.route("/t", {{"content_type", "application/json"}, {"body", topology_text(version, {{{"id", "a"}}})}});
    server.route("/s", answer);
    EXPECT_TRUE(ask(user, "sync").out.starts_with("installed version=" + version)) << version;
    EXPECT_EQ(user.run({"workloads", "schema"}).out, schema.out) << version;
  }
}

TEST(DaemonLimits, IdsThatWouldBreakLinesAreSkipped) {
  DaemonUser user;
  const fs::path topo = user.root() / "topology.json";
  replace_file(topo, topology_text("v1", {{{"id", "line\nbreak"}},
                                {{"id", std::string("nul\0", 4)}},
                                {{"id", ""}},
                                {{"id", "esc\x1b[31m"}},
                                {{"id", "ok"}, {"n", 1}},
                                {{"id", "ok"}, {"n", 2}}}));
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"mockTopologyPath", topo.string()}}));
  start_logging(user);
  ASSERT_TRUE(user.status_until("current=v1").starts_with("current=v1 workloads=1 "));
  EXPECT_EQ(ask(user, "ls").out, "ok.json\n");
  EXPECT_EQ(ask(user, "find", {"--print-id"}).out, "ok\n");
  EXPECT_EQ(ask(user, "read", {"ok", "--field", "n"}).out, "2\n") << "the later of two with one id wins";
  const std::string log = log_of(user);
  const std::string rule = ": an id must be a non-empty text without control characters\n";
  for (const std::string shown : {"\"line\\nbreak\"", "\"nul\\0\"", "\"\"", "\"esc\\u{1b}[31m\""}) {
    EXPECT_NE(log.find("quorvel-code wm: skipping workload with id " + shown + rule), std::string::npos)
        << shown << "\n" << log;
  }
  EXPECT_NE(log.find("quorvel-code wm: WARNING duplicate workload id \"ok\": the later one is kept\n"),
            std::string::npos)
      << log;
}

}  // namespace
