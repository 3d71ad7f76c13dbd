// The workload daemon's memory as its peers meet it: what a burst took
// goes back once the burst is over, whatever it was taken for (replies
// whose readers stopped early, request lines that never ended), and a
// request whose reply cannot get memory is answered while the daemon
// serves on. A real daemon on a temporary cache directory; its memory read
// from /proc, the quiet time before it gives memory back made short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
using testenv::memory_of;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1u << 20;

// 2,002 workloads of 100 lines each holding "lorem": a grep for it answers
// about 17 MB.
std::vector<json::Value> lorem_workloads() {
  std::vector<json::Value> workloads;
  for (int i = 0; i < 2002; ++i) {
    json::Value items = json::Value::array();
    for (int k = 0; k < 100; ++k) {
      items.push_back("lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(i) + " " +
                      std::to_string(k));
    }
    workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"items", items}});
  }
  return workloads;
}

// Polls (a bounded wait, not a time limit under test) until the daemon's
// resident memory is at most `bound`; returns the last reading.
size_t resident_once_at_most(pid_t pid, size_t bound) {
  size_t resident = memory_of(pid, "VmRSS");
  for (int i = 0; i < 1200 && resident > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident = memory_of(pid, "VmRSS");
  }
  return resident;
}

// Four `workloads grep lorem | head -c 100` at once: each reader stops
// after 100 bytes and leaves, each having read the first 100 bytes of the
// reply.
void greps_read_in_part(DaemonUser& user) {
  const auto whole = user.run({"workloads", "grep", "lorem"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  std::vector<std::future<process::Outcome>> greps;
  for (int i = 0; i < 4; ++i) {
    greps.push_back(std::async(std::launch::async, [&user] {
      process::RunOptions options;
      options.env = user.env();
      options.deadline = std::chrono::minutes(5);
      auto ran = process::run({"/bin/sh", "-c", "\"$0\" workloads grep lorem | head -c 100", testenv::bin_path()},
                              options);
      return ran ? std::move(ran).value() : process::Outcome{};
    }));
  }
  for (auto& grep : greps) {
    const auto ran = grep.get();
    EXPECT_EQ(ran.out, whole.out.substr(0, 100)) << ran.err;
  }
}

// 1,000 peers, 250 at a time, each sending 1 MB of a request line that
// never ends and then leaving.
void request_lines_left_unfinished(DaemonUser& user) {
  const std::string piece(64 << 10, 'x');
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<std::pair<int, size_t>> peers;  // descriptor, bytes sent
    for (int i = 0; i < 250; ++i) {
      const int fd = testenv::connect_unix(user.socket());
      ASSERT_GE(fd, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      peers.emplace_back(fd, 0);
    }
    // A piece to each in turn, so that the daemon reads them side by side.
    for (bool more = true; more;) {
      more = false;
      bool moved = false;
      for (auto& [fd, sent] : peers) {
        if (sent >= kMiB) continue;
        const ssize_t w = ::send(fd, piece.data(), std::min(piece.size(), kMiB - sent), MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) sent = kMiB;  // dropped by the daemon: nothing more to send
        moved = moved || w > 0;
        more = more || sent < kMiB;
      }
      if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& [fd, sent] : peers) ::close(fd);
  }
}

TEST(DaemonMemory, WhatABurstTookGoesBackOnceItIsOver) {
  if (testenv::kSanitized) GTEST_SKIP() << "a sanitizer's allocator maps memory of its own";
  struct Case {
    std::string name;
    std::function<void(DaemonUser&)> burst;
    size_t taken;  // at least, to be given back
  };
  const Case cases[] = {
      // Replies made as they are read take little.
      {"four greps whose readers stop after 100 bytes", greps_read_in_part, 0},
      {"1,000 request lines of 1 MB that never end, their peers gone", request_lines_left_unfinished, 40 * kMiB},
  };
  const auto workloads = lorem_workloads();
  for (const Case& c : cases) {
    DaemonUser user;
    // The searches' budget and the client's wait lifted: a loaded machine
    // may take longer.
    user.set_env("QUORVEL_WM_CLIENT_WAIT_MS", "600000");
    testenv::serve(user, "lorem", workloads,
                   {"QUORVEL_WM_MEMORY_QUIET_MS=200", "QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
    const pid_t pid = testenv::daemon_pid(user.socket());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the quiet time: idle
    const size_t idle = memory_of(pid, "VmRSS");
    testenv::write_file("/proc/" + std::to_string(pid) + "/clear_refs", "5");  // the peak starts afresh
    c.burst(user);
    EXPECT_GE(memory_of(pid, "VmHWM"), idle + c.taken) << c.name << ": the burst took no memory to give back";
    const size_t settled = resident_once_at_most(pid, idle + 16 * kMiB);
    EXPECT_LE(settled, idle + 16 * kMiB) << c.name << ": resident " << settled / kMiB << " MiB, idle " << idle / kMiB
                                         << " MiB";
    EXPECT_EQ(user.run({"daemon", "ping"}).out, "pong") << c.name;
    const auto grep = user.run({"workloads", "grep", "lorem"});
    EXPECT_EQ(grep.code, 0) << c.name << ": " << grep.err;
    EXPECT_GT(grep.out.size(), 16'000'000u) << c.name << ": the reply after the burst is not whole";
  }
}

// Peers that ask for replies of 17 MB and read none of them hold cursors,
// not copies: the daemon's memory grows by little while they wait (and
// the daemon answers all the while), and is back where it was once they
// leave. Each reply is whole for a peer that reads it at last. (The
// benchmark measures 600 such peers beside the build before.)
TEST(DaemonMemory, UnreadRepliesHoldACursorNotACopy) {
  if (testenv::kSanitized) GTEST_SKIP() << "a sanitizer's allocator maps memory of its own";
  constexpr size_t kPeers = 100;
  if (!testenv::allow_descriptors(2 * kPeers + 256)) GTEST_SKIP() << "the system allows too few open files";
  DaemonUser user;
  testenv::serve(user, "lorem", lorem_workloads(),
                 {"QUORVEL_WM_MEMORY_QUIET_MS=200", "QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
  const pid_t pid = testenv::daemon_pid(user.socket());
  ASSERT_GT(pid, 0);
  const std::string grep = "{\"cmd\":\"grep\",\"args\":[\"lorem\"]}\n";
  const std::string whole = testenv::exchange(user.socket(), grep);
  ASSERT_GT(whole.size(), 16'000'000u);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the quiet time: idle
  const size_t idle = memory_of(pid, "VmRSS");
  testenv::write_file("/proc/" + std::to_string(pid) + "/clear_refs", "5");
  std::vector<int> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    const int fd = testenv::connect_unix(user.socket());
    ASSERT_GE(fd, 0);
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    testenv::send_bytes(fd, grep);
    peers.push_back(fd);
  }
  for (int fd : peers) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 600000), 1) << "a reply never began (a bounded wait, not a time limit under test)";
  }
  EXPECT_EQ(user.status_until("current="), "current=lorem workloads=2002 schema=absent retained=[lorem]\n");
  const size_t peak = memory_of(pid, "VmHWM");
  EXPECT_LE(peak, idle + 32 * kMiB) << "peak " << peak / kMiB << " MiB, idle " << idle / kMiB << " MiB";
  // Read at last, four at a time.
  std::vector<std::future<size_t>> readers;
  for (size_t first = 0; first < 4; ++first) {
    readers.push_back(std::async(std::launch::async, [&, first] {
      size_t cut = 0;
      for (size_t i = first; i < peers.size(); i += 4) cut += testenv::read_to_eof(peers[i]) != whole;
      return cut;
    }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), 0u) << "replies read at last that are not whole";
  for (int fd : peers) ::close(fd);
  const size_t settled = resident_once_at_most(pid, idle + 16 * kMiB);
  EXPECT_LE(settled, idle + 16 * kMiB) << "resident " << settled / kMiB << " MiB, idle " << idle / kMiB << " MiB";
}

struct Reply {
  int64_t exit = -1;
  size_t out_bytes = 0;
  std::string error;
};

Reply ask(const DaemonUser& user, const std::string& cmd, const std::vector<std::string>& args) {
  const std::string wire = testenv::exchange(user.socket(), json::dump(json::Value{{"cmd", cmd}, {"args", args}}) + "\n");
  auto doc = json::parse(text::trim(wire));
  if (!doc || !doc->root.is_object()) return {};
  return {doc->root.value("exit", int64_t{-1}), doc->root.value("stdout", std::string()).size(),
          doc->root.value("error", std::string())};
}

// Lets the process `pid` map at most `headroom` bytes more than it has
// mapped now (its soft limit on address space); the hard limit stays.
void limit_address_space(pid_t pid, size_t headroom) {
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
  limit.rlim_cur = headroom == SIZE_MAX ? limit.rlim_max : memory_of(pid, "VmSize") + headroom;
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

TEST(DaemonMemory, ARequestThatCannotGetMemoryIsAnsweredAndTheDaemonServesOn) {
  if (testenv::kSanitized) GTEST_SKIP() << "a sanitizer's allocator maps memory of its own";
  DaemonUser user;
  // Beside the lorem workloads, one of 16 MB, whose field is read by
  // parsing all of it.
  auto workloads = lorem_workloads();
  workloads.push_back({{"id", "big"}, {"pad", std::string(16'000'000, 'x')}});
  // The searches' budget lifted: a loaded machine may take longer.
  testenv::serve(user, "lorem", workloads, {"QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
  const pid_t pid = testenv::daemon_pid(user.socket());
  ASSERT_GT(pid, 0);
  // No reply has taken a worker yet: first there is no room for a worker's
  // stack; then, once one has run, room for it but not for the large field.
  struct Case {
    std::string name;
    size_t headroom;
    std::vector<std::string> read;
  };
  const Case cases[] = {{"no room for a worker", 1 * kMiB, {"svc-1"}},
                        {"no room for the field", 24 * kMiB, {"big", "--field", "pad"}}};
  for (const auto& [name, headroom, args] : cases) {
    limit_address_space(pid, headroom);
    const Reply big = ask(user, "read", args);
    EXPECT_EQ(big.exit, 2) << name;
    EXPECT_EQ(big.out_bytes, 0u) << name;
    EXPECT_TRUE(big.error.starts_with("out of memory")) << name << ": " << big.error;
    // Serving on.
    EXPECT_EQ(ask(user, "ping", {}).exit, 0) << name;
    limit_address_space(pid, SIZE_MAX);
    const Reply small = ask(user, "grep", {"-c", "elit 77 77"});
    EXPECT_EQ(small.exit, 0) << name << ": " << small.error;
    EXPECT_EQ(small.out_bytes, 14u) << name;
  }
  // The large field is read once there is room for it.
  const Reply big = ask(user, "read", {"big", "--field", "pad"});
  EXPECT_EQ(big.exit, 0) << big.error;
  EXPECT_EQ(big.out_bytes, 16'000'001u);
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0) << ended.err;
  EXPECT_FALSE(fs::exists(user.socket()));
}

// Sends each peer up to `bytes` of a request line that never ends, a
// piece to each in turn, until all is sent or the daemon takes no more
// (it reads on only the lines it has room for, and the others wait).
void send_unended_lines(const std::vector<int>& peers, size_t bytes) {
  const std::string piece(64 << 10, 'x');
  std::vector<size_t> sent(peers.size(), 0);
  for (int idle_rounds = 0; idle_rounds < 50;) {
    bool moved = false;
    bool more = false;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (sent[i] >= bytes) continue;
      const ssize_t w = ::send(peers[i], piece.data(), std::min(piece.size(), bytes - sent[i]), MSG_NOSIGNAL);
      if (w > 0) sent[i] += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) sent[i] = bytes;  // closed by the daemon: nothing more to send
      moved = moved || w > 0;
      more = more || sent[i] < bytes;
    }
    if (!more) return;
    idle_rounds = moved ? 0 : idle_rounds + 1;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<int> connect_peers(const DaemonUser& user, size_t count) {
  std::vector<int> peers;
  for (size_t i = 0; i < count; ++i) {
    const int fd = testenv::connect_unix(user.socket());
    if (fd < 0) break;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    peers.push_back(fd);
  }
  return peers;
}

// 1,000 peers that each send 1 MB of a request line and wait, to a daemon
// that may map 160 MiB more than it has once loaded (the lines whole would
// take 1,000 MiB): the lines being read hold their bound at most, and the
// daemon answers all the while and after.
TEST(DaemonMemory, RequestLinesStillArrivingTakeBoundedMemoryAndTheDaemonServesOn) {
  if (testenv::kSanitized) GTEST_SKIP() << "a sanitizer's allocator maps memory of its own";
  constexpr size_t kPeers = 1000;
  if (!testenv::allow_descriptors(2 * kPeers + 256)) GTEST_SKIP() << "the system allows too few open files";
  DaemonUser user;
  testenv::serve(user, "lorem", lorem_workloads());
  const pid_t pid = testenv::daemon_pid(user.socket());
  ASSERT_GT(pid, 0);
  limit_address_space(pid, 160 * kMiB);
  const std::vector<int> peers = connect_peers(user, kPeers);
  ASSERT_EQ(peers.size(), kPeers);
  send_unended_lines(peers, kMiB);
  const std::string status = "current=lorem workloads=2002 schema=absent retained=[lorem]\n";
  EXPECT_EQ(user.status_until("current="), status);
  const Reply small = ask(user, "grep", {"-c", "elit 77 77"});
  EXPECT_EQ(small.exit, 0) << small.error;
  EXPECT_EQ(small.out_bytes, 14u);
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(user.status_until("current="), status);
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0) << ended.err << testenv::log_of(user);
}

// With no memory left to read request lines into, a line is answered that
// there is none, and the daemon serves on once the memory is back.
TEST(DaemonMemory, ARequestLineThatCannotGetMemoryIsAnsweredAndTheDaemonServesOn) {
  if (testenv::kSanitized) GTEST_SKIP() << "a sanitizer's allocator maps memory of its own";
  DaemonUser user;
  testenv::serve(user, "small", {{{"id", "a"}}});
  const pid_t pid = testenv::daemon_pid(user.socket());
  ASSERT_GT(pid, 0);
  limit_address_space(pid, 4 * kMiB);
  // 64 lines of 1 MB at once: within what the lines may hold together,
  // beyond what there is.
  const std::vector<int> peers = connect_peers(user, 64);
  send_unended_lines(peers, kMiB);
  size_t told = 0;
  for (int fd : peers) {
    std::string reply(1024, '\0');
    const ssize_t r = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    reply.resize(r > 0 ? static_cast<size_t>(r) : 0);
    auto doc = json::parse(text::trim(reply));
    told += doc && doc->root.is_object() && doc->root.value("exit", int64_t{-1}) == 2 &&
            doc->root.value("error", std::string()).starts_with("out of memory");
  }
  EXPECT_GT(told, 0u) << testenv::log_of(user);
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(ask(user, "ping", {}).exit, 0) << "serving on with the memory the lines gave back";
  limit_address_space(pid, SIZE_MAX);
  EXPECT_EQ(user.status_until("current="), "current=small workloads=1 schema=absent retained=[small]\n");
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0) << ended.err;
}

}  // namespace
