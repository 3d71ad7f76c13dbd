// Many clients at once against a daemon that keeps re-syncing between two
// topology versions: every reply is complete and comes wholly from one
// version.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
namespace fs = std::filesystem;

// A topology of `count` workloads "svc-NN", each carrying its generation.
std::string topology(const std::string& generation, int count) {
  // The version is "v" plus the generation, so generation "A" installs as "vA", which is what the
  // status check in the clients expects after "current=".
  std::string out = "{\"version\":\"v" + generation + "\",\"workloads\":[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Only ids below 10 get a leading zero: i=3 gives "svc-03" and i=12 gives "svc-12". The reads
    // below name svc-00 to svc-09, which exist in both the 20- and the 25-workload topology.
    out += "{\"id\":\"svc-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\",\"generation\":\"" + generation +
           "\",\"outbound_calls\":[{\"target\":{\"host\":\"db-" + std::to_string(i) + "\"}}]}";
  }
  return out + "]}";
}

struct Reply {
  bool complete = false;
  int64_t exit = -1;
  std::string out;
  bool has_error = true;
};

Reply ask(const fs::path& socket, const std::string& line) {
  Reply r;
  const std::string wire = testenv::exchange(socket, line);
  // A reply counts as complete only when it ends in a newline and holds no other. A reply that was
  // cut, or two replies run together, leave complete false and exit at -1.
  if (wire.empty() || wire.back() != '\n' || wire.find('\n') != wire.size() - 1) return r;
  auto doc = json::parse(text::trim(wire));
  if (!doc || !doc->root.is_object()) return r;
  r.complete = true;
  r.exit = doc->root.value("exit", int64_t{-1});
  r.out = doc->root.value("stdout", std::string());
  r.has_error = doc->root.contains("error");
  return r;
}

// The generation a reply comes from, when all of it agrees: "A" (20
// workloads) or "B" (25); "" when it mixes or does not fit either.
std::string generation_of_lines(const std::vector<std::string_view>& lines, std::string_view marker_a,
                                std::string_view marker_b) {
  // Each line that holds a marker is counted. The markers are quoted, so a line is counted by the
  // generation value it carries. For example, 20 lines with "A" give "A", while 19 with "A" and
  // one with "B" give "".
  size_t a = 0;
  size_t b = 0;
  for (auto l : lines) {
    if (l.find(marker_a) != std::string_view::npos) ++a;
    if (l.find(marker_b) != std::string_view::npos) ++b;
  }
  if (a == 20 && b == 0) return "A";
  if (b == 25 && a == 0) return "B";
  return "";
}

// Empty pieces are dropped, so the trailing newline of a reply adds no line to the count.
std::vector<std::string_view> lines_of(std::string_view out) {
  std::vector<std::string_view> lines;
  for (auto l : text::split(out, '\n')) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

TEST(DaemonLoad, RepliesStayWholeWhileTheTopologyChanges) {
  DaemonUser user;
  const fs::path topo = user.root() / "topology.json";
  testenv::replace_file(topo, topology("A", 20));
  testenv::write_file(user.cache() / "config.json", "{\"mockTopologyPath\":\"" + topo.string() + "\"}");
  user.start();
  ASSERT_EQ(ask(user.socket(), "{\"cmd\":\"sync\"}\n").exit, 0);
  const std::string skill = ask(user.socket(), "{\"cmd\":\"skill\"}\n").out;
  ASSERT_FALSE(skill.empty());

  std::atomic<bool> clients_done{false};
  std::atomic<int> syncs{0};
  std::thread resync([&] {
    // Alternate the versions until every client is done, and at least a few times.
    for (int i = 0; !clients_done || i < 4; ++i) {
      // Even turns write B (25 workloads) and odd turns write A. Since A is already installed,
      // every sync sees a new version, which is why each one must report "installed".
      testenv::replace_file(topo, i % 2 == 0 ? topology("B", 25) : topology("A", 20));
      const Reply r = ask(user.socket(), "{\"cmd\":\"sync\"}\n");
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_EQ(r.out.rfind("installed version=v", 0), 0u) << r.out;
      ++syncs;
    }
  });

  // The counters are atomic because 200 client threads update them at once. Only the list of
  // examples needs the mutex, and it keeps at most five.
  struct Tally {
    std::atomic<int> failures{0};
    std::atomic<int> a{0};
    std::atomic<int> b{0};
    std::mutex mu;
    std::vector<std::string> examples;
    void bad(const std::string& what) {
      ++failures;
      std::lock_guard lock(mu);
      if (examples.size() < 5) examples.push_back(what);
    }
    void seen(const std::string& generation, const std::string& what) {
      if (generation == "A") {
        ++a;
      } else if (generation == "B") {
        ++b;
      } else {
        bad(what);
      }
    }
  } tally;
  std::vector<std::thread> clients;
  for (int c = 0; c < 200; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        const Reply status = ask(user.socket(), "{\"cmd\":\"status\"}\n");
        if (!status.complete || status.exit != 0) {
          tally.bad("status: " + status.out);
        } else if (status.out.rfind("current=vA workloads=20 ", 0) == 0) {
          ++tally.a;
        } else if (status.out.rfind("current=vB workloads=25 ", 0) == 0) {
          ++tally.b;
        } else {
          tally.bad("status: " + status.out);
        }
        const Reply sk = ask(user.socket(), "{\"cmd\":\"skill\"}\n");
        if (!sk.complete || sk.exit != 0 || sk.out != skill) tally.bad("skill");
        const Reply ls = ask(user.socket(), "{\"cmd\":\"ls\",\"args\":[\"-l\"]}\n");
        const auto files = lines_of(ls.out);
        // ls -l gives one line per workload, so either version is fine. Any other count means the
        // listing mixed the two versions or was cut.
        if (!ls.complete || ls.exit != 0 || (files.size() != 20 && files.size() != 25)) tally.bad("ls: " + ls.out);
        const Reply grep = ask(user.socket(), "{\"cmd\":\"grep\",\"args\":[\"generation\"]}\n");
        if (!grep.complete || grep.exit != 0) {
          tally.bad("grep: " + grep.out);
        } else {
          tally.seen(generation_of_lines(lines_of(grep.out), "\"A\"", "\"B\""), "grep: " + grep.out);
        }
        // c % 10 picks one of svc-00 to svc-09, so the id is present whichever version is
        // installed.
        const std::string id = "svc-0" + std::to_string(c % 10);
        const Reply read =
            ask(user.socket(), "{\"cmd\":\"read\",\"args\":[\"" + id + "\",\"--field\",\"generation\"]}\n");
        if (!read.complete || read.exit != 0 || (read.out != "A\n" && read.out != "B\n"))
          tally.bad("read: " + read.out);
      }
    });
  }
  for (auto& t : clients) t.join();
  clients_done = true;
  resync.join();
  // gtest streams the message only when the check fails, so the examples are gathered only then.
  EXPECT_EQ(tally.failures, 0) << [&] {
    std::string all;
    for (const auto& e : tally.examples) all += e.substr(0, 300) + "\n---\n";
    return all;
  }();
  EXPECT_GE(syncs, 4);
  // In each round, status and grep each add exactly one to a, b or failures: 200 × 3 × 2 = 1200. A
  // failure in skill, ls or read adds one more, pushing the sum past 1200.
  EXPECT_EQ(tally.a + tally.b + tally.failures, 200 * 3 * 2);
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0);
  // The daemon's stderr from the whole run must not mention a failed connection.
  EXPECT_EQ(ended.err.find("conn error"), std::string::npos) << ended.err;
}

}  // namespace
