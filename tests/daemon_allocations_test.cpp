// The workload daemon when allocations fail: the project's own failing-
// allocation library (tests/failalloc) preloaded into a real daemon makes
// every Nth allocation fail while a trigger file exists, under a mixed load
// of raw clients. The daemon never ends: each request is answered as in a
// quiet run, answered "out of memory", or its connection closed; once the
// failures stop it answers as before with the descriptors it had, and a
// "shutdown" stops it even while they go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>
#include <thread>

#include "support/json.hpp"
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
                    "QUORVEL_FAILALLOC_WHILE=" + trigger.string()});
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
    fs::remove(trigger);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the library looks every 10 ms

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

}  // namespace
