// The workload daemon when allocations fail: the project's own failing-
// allocation library (tests/failalloc) preloaded into a real daemon makes
// every Nth allocation fail while a trigger file exists, under a mixed load
// of raw clients, or every allocation for a window of time. The daemon
// never ends: each request is answered as in a quiet run, answered "out of
// memory", or its connection closed; "ping" and "status" are answered as
// ever; no request waits on another that failed; once the failures stop it
// answers as before with the descriptors it had, and a "shutdown" stops it
// even while they go on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>
#include <thread>

#include "support/json.hpp"
#include "testenv/topology_server.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
using testenv::kSanitized;
using testenv::log_of;
namespace fs = std::filesystem;

// How a reply came: as the quiet run's, "out of memory", cut short (the
// connection closed without a whole line), or anything else.
enum class Came { same, out_of_memory, cut, other };

Came judge(const std::string& reply, const std::string& quiet) {
  if (reply == quiet) return Came::same;
  if (reply.empty() || reply.back() != '\n') return Came::cut;
  auto doc = json::parse(reply);
  if (doc && doc->root.is_object() && doc->root.value("exit", int64_t{0}) == 2 &&
      doc->root.value("error", std::string()).starts_with("out of memory: ")) {
    return Came::out_of_memory;
  }
  return Came::other;
}

size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(DaemonAllocations, NoFailedAllocationEndsTheDaemon) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
  std::vector<json::Value> workloads;
  for (int i = 0; i < 300; ++i) {
    workloads.push_back({{"id", "svc-" + std::to_string(i)},
                         {"text", "lorem " + std::string(300, 'x')},
                         {"deps", {{{"to", "svc-" + std::to_string((i + 1) % 300)}, {"kind", "calls"}}}}});
  }
  const std::vector<std::string> requests = {
      "{\"cmd\":\"ping\"}\n",
      "{\"cmd\":\"status\",\"args\":[],\"color\":false}\n",
      "{\"cmd\":\"ls\",\"args\":[],\"color\":false}\n",
      "{\"cmd\":\"grep\",\"args\":[\"lorem\"],\"color\":false}\n",
      "{\"cmd\":\"grep\",\"args\":[\"-c\",\"svc-1[0-9]\"],\"color\":false}\n",
      "{\"cmd\":\"find\",\"args\":[\"svc-2*\"],\"color\":false}\n",
      "{\"cmd\":\"read\",\"args\":[\"svc-1\",\"svc-2\",\"svc-299\"],\"color\":false}\n",
      "{\"cmd\":\"nope\",\"args\":[]}\n",
      "{\"cmd\":\"ls\",\"args\":[\n",  // malformed
  };
  const size_t kEvery[] = {5, 50, 500, 5000};
  for (const size_t every : kEvery) {
    const std::string name = "every " + std::to_string(every) + "th allocation";
    DaemonUser user;
    const fs::path trigger = user.root() / "failing";
    testenv::serve(user, "v1", workloads,
                   {std::string("LD_PRELOAD=") + QUORVEL_FAILALLOC, "QUORVEL_FAILALLOC_EVERY=" + std::to_string(every),
                    "QUORVEL_FAILALLOC_WHILE=" + trigger.string(), "QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
    std::vector<std::string> quiet;
    for (const std::string& r : requests) quiet.push_back(testenv::exchange(user.socket(), r));
    for (size_t i = 0; i < quiet.size(); ++i) ASSERT_TRUE(quiet[i].ends_with("\n")) << requests[i] << quiet[i];
    const pid_t pid = testenv::daemon_pid(user.socket());
    ASSERT_GT(pid, 0);
    // The fewest it holds over a moment: a connection just answered or a
    // refresh reading its source holds one for a while.
    size_t descriptors = descriptors_of(pid);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      descriptors = std::min(descriptors, descriptors_of(pid));
    }

    testenv::write_file(trigger, "");
    // Sixteen clients, each asking for every kind of reply in turn.
    std::vector<std::future<std::array<size_t, 4>>> clients;
    for (int c = 0; c < 16; ++c) {
      clients.push_back(std::async(std::launch::async, [&, c] {
        std::array<size_t, 4> came{};
        for (size_t k = 0; k < 3 * requests.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(c)) % requests.size();
          const std::string reply = testenv::exchange(user.socket(), requests[i]);
          const Came how = judge(reply, quiet[i]);
          ++came[static_cast<size_t>(how)];
          if (how == Came::other) ADD_FAILURE() << name << ": " << requests[i] << " came as " << reply.substr(0, 300);
        }
        return came;
      }));
    }
    std::array<size_t, 4> came{};
    for (auto& client : clients) {
      const auto one = client.get();
      for (size_t k = 0; k < came.size(); ++k) came[k] += one[k];
    }
    std::cout << name << ": " << came[0] << " replies as quiet, " << came[1] << " out of memory, " << came[2]
              << " closed\n";
    // A ping and a status take no memory: answered as in a quiet run while
    // allocations fail.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(testenv::exchange(user.socket(), requests[0]), quiet[0]) << name;
      EXPECT_EQ(testenv::exchange(user.socket(), requests[1]), quiet[1]) << name;
    }
    fs::remove(trigger);
    // The library looks for the trigger every 10 ms: once a search is
    // answered as in the quiet run again, the failures have stopped (a
    // bounded wait, not a time limit under test).
    const size_t search = 3;
    for (int i = 0; i < 1000 && testenv::exchange(user.socket(), requests[search]) != quiet[search]; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // It serves as before, with the descriptors it had once the
    // connections are closed (a bounded wait, not a time limit under test).
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(testenv::exchange(user.socket(), requests[i]), quiet[i]) << name << ": " << requests[i];
    }
    size_t now = 0;
    for (int i = 0; i < 1000 && (now = descriptors_of(pid)) > descriptors; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(now, descriptors) << name;

    // A "shutdown" stops it while allocations fail.
    testenv::write_file(trigger, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 200 && testenv::daemon_pid(user.socket()) > 0; ++i) {
      testenv::exchange(user.socket(), "{\"cmd\":\"shutdown\",\"args\":[],\"color\":false}\n");
    }
    const auto ended = user.ended();
    ASSERT_TRUE(ended) << name << ": the daemon did not stop";
    EXPECT_EQ(ended->code, 0) << name << ": " << log_of(user);
    EXPECT_FALSE(fs::exists(user.socket())) << name;
    EXPECT_EQ(log_of(user).find("terminate called"), std::string::npos) << name << ": " << log_of(user);
    fs::remove(trigger);
  }
}

// What the daemon sends back to `line` on a fresh connection before it
// closes it; nullopt when it neither answers nor closes within a minute
// (a bounded wait, not a time limit under test: a caller left waiting).
std::optional<std::string> answer_to(const fs::path& socket, const std::string& line) {
  const int fd = testenv::connect_unix(socket);
  if (fd < 0) return "(no connection)";
  testenv::send_bytes(fd, line);
  std::string got;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return got;
}

const std::string kSync = "{\"cmd\":\"sync\",\"args\":[],\"color\":false}\n";

// Every allocation fails for a while, at different points of syncs (the
// hourly refresh runs the same): every caller that waited on a sync gets
// an answer, whatever it is, and the next sync runs and answers.
TEST(DaemonAllocations, NoSyncIsLeftWaitingAfterAWindowOfFailedAllocations) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
  constexpr int kCallers = 8;
  struct Case {
    std::string name;
    bool held;  // the syncs wait on a fetch that the window lets go
  };
  const Case cases[] = {{"a fetch let go while allocations fail, its callers waiting", true},
                        {"syncs coming and going while allocations fail", false}};
  for (const Case& c : cases) {
    testenv::TopologyServer server;
    json::Value route = {{"content_type", "application/json"},
                         {"body", testenv::topology_text("v1", {{{"id", "a"}}, {{"id", "b"}}})}};
    if (c.held) route["hold"] = "release";  // answered once the test lets it
    server.route("/t", route);
    DaemonUser user;
    const fs::path trigger = user.root() / "failing";
    testenv::write_file(user.cache() / "config.json",
                        json::dump(json::Value{{"topologyUrl", server.url("/t")}, {"refreshIntervalSecs", 3600}}));
    testenv::start_logging(user, {std::string("LD_PRELOAD=") + QUORVEL_FAILALLOC, "QUORVEL_FAILALLOC_EVERY=1",
                                  "QUORVEL_FAILALLOC_WHILE=" + trigger.string(), "QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
    std::vector<std::future<std::optional<std::string>>> syncs;
    for (int i = 0; i < kCallers; ++i) {
      syncs.push_back(std::async(std::launch::async, [&] { return answer_to(user.socket(), kSync); }));
      if (!c.held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (!c.held && i == 0) testenv::write_file(trigger, "");
    }
    if (c.held) {
      // One fetch runs (the refresh's, or a caller's) and the others wait on it.
      const pid_t pid = testenv::daemon_pid(user.socket());
      for (int i = 0; i < 6000 && testenv::threads_of(pid) < 2 + kCallers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      testenv::write_file(trigger, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the library looks every 10 ms
      server.release("release");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(trigger);
    for (auto& sync : syncs) EXPECT_TRUE(sync.get().has_value()) << c.name << ": a caller was left waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto after = answer_to(user.socket(), kSync);
    ASSERT_TRUE(after.has_value()) << c.name << ": the next sync was left waiting";
    EXPECT_TRUE(after->starts_with("{\"exit\":0,")) << c.name << ": " << *after;
    const auto ended = user.shutdown();
    EXPECT_TRUE(ended.exited && ended.code == 0) << c.name << ": " << log_of(user);
  }
}

}  // namespace
