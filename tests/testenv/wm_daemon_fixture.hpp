// A real workload daemon for end-to-end tests: `quorvel-code daemon run` as
// a direct child in an isolated user (temporary HOME, short cache
// directory), and raw exchanges over its socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace testenv {

// Connects to the Unix socket at path; -1 when nobody listens.
inline int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return;  // the daemon may close early: that is what some tests check
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

// Everything the peer sends until it closes the connection; a slow peer
// reads `piece` bytes at a time and pauses after each.
inline std::string read_to_eof(int fd, size_t piece = 65536,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::string out;
  std::string buf(piece, '\0');
  while (true) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) return out;
    out.append(buf.data(), static_cast<size_t>(r));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Sends bytes on a fresh connection (then half-closes when asked) and
// returns all the daemon sent back before closing.
inline std::string exchange(const fs::path& socket, std::string_view bytes, bool half_close = false) {
  const int fd = connect_unix(socket);
  if (fd < 0) {
    ADD_FAILURE() << "nobody listens on " << socket;
    return {};
  }
  send_bytes(fd, bytes);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply = read_to_eof(fd);
  ::close(fd);
  return reply;
}

// Stops the daemon serving at `socket` once it answers, for tests whose
// commands start one in the background. Gives up after a bounded wait.
inline void stop_daemon_at(const fs::path& socket) {
  for (int i = 0; i < 3000; ++i) {
    const int fd = connect_unix(socket);
    if (fd >= 0) {
      send_bytes(fd, "{\"cmd\":\"shutdown\"}\n");
      const std::string reply = read_to_eof(fd);
      ::close(fd);
      if (!reply.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An isolated user with a daemon of its own.
class DaemonUser {
 public:
  DaemonUser() {
    env_ = isolated_env(root_.path());
    env_.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    env_.emplace_back("QUORVEL_SKIP_MIGRATIONS", "1");
    env_.emplace_back("QUORVEL_TELEMETRY_DISABLED", "1");
    fs::create_directories(root_ / "home");
  }
  ~DaemonUser() { stop(); }
  DaemonUser(const DaemonUser&) = delete;
  DaemonUser& operator=(const DaemonUser&) = delete;

  const fs::path& root() const { return root_.path(); }
  fs::path cache() const { return root_ / "cache"; }
  fs::path socket() const { return cache() / "wm.sock"; }
  const EnvChanges& env() const { return env_; }
  // Sets (a value) or removes (nullopt) a variable for every later run.
  void set_env(const std::string& name, std::optional<std::string> value) {
    for (auto& [n, v] : env_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    env_.emplace_back(name, std::move(value));
  }

  // Runs the program as this user.
  process::Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    return run_cli({std::move(args), env_, std::move(input), ""});
  }

  // Starts `daemon run` as a child (through `command` when given, which
  // ends with the program's arguments) and waits until it answers;
  // shutdown() gives how it ended.
  void start(std::vector<std::string> command = {}) {
    if (command.empty()) command = {bin_path(), "daemon", "run"};
    outcome_ = std::async(std::launch::async, [this, command] {
      process::RunOptions opts;
      opts.env = env_;
      opts.deadline = std::chrono::minutes(5);
      auto r = process::run(command, opts);
      return r ? std::move(r).value() : process::Outcome{};
    });
    ASSERT_TRUE(wait_until_answering()) << "the daemon did not come up";
  }

  // Polls until a ping is answered (a bounded wait, not a time limit under
  // test).
  bool wait_until_answering() const {
    for (int i = 0; i < 3000; ++i) {
      const int fd = connect_unix(socket());
      if (fd >= 0) {
        send_bytes(fd, "{\"cmd\":\"ping\"}\n");
        const std::string reply = read_to_eof(fd);
        ::close(fd);
        if (!reply.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Polls the daemon's status line over its socket until it starts with
  // `prefix` (a bounded wait, not a time limit under test); returns the last
  // line seen.
  std::string status_until(const std::string& prefix) const {
    std::string last;
    for (int i = 0; i < 6000; ++i) {
      auto reply = json::parse(exchange(socket(), "{\"cmd\":\"status\"}\n"));
      last = reply && reply->root.is_object() ? reply->root.value("stdout", std::string()) : std::string();
      if (last.starts_with(prefix)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  // How the child ended once it ends by itself, within a bounded wait (not
  // a time limit under test); nullopt while it still runs.
  std::optional<process::Outcome> ended() {
    if (!outcome_.valid() || outcome_.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      return std::nullopt;
    }
    return outcome_.get();
  }

  // Asks the daemon to stop and returns how the child ended.
  process::Outcome shutdown() {
    if (!outcome_.valid()) return {};
    const int fd = connect_unix(socket());
    if (fd >= 0) {
      send_bytes(fd, "{\"cmd\":\"shutdown\"}\n");
      read_to_eof(fd);
      ::close(fd);
    }
    return outcome_.get();
  }

  // Stops whatever daemon serves this user, started by us or not.
  void stop() {
    if (outcome_.valid()) {
      shutdown();
      return;
    }
    const int fd = connect_unix(socket());
    if (fd < 0) return;
    ::close(fd);
    stop_daemon_at(socket());
  }

 private:
  TempDir root_;
  EnvChanges env_;
  std::future<process::Outcome> outcome_;
};

// Replaces the file in one step, so that a sync never reads half of it.
inline void replace_file(const fs::path& path, const std::string& content) {
  write_file(path.string() + ".new", content);
  fs::rename(path.string() + ".new", path);
}

inline std::string topology_text(const std::string& version, const std::vector<json::Value>& workloads) {
  return json::dump(json::Value{{"version", version}, {"workloads", workloads}});
}

// The daemon, its standard error appended to <cache>/wm.log (as when a
// client starts it), with extra environment settings ("NAME=value"), and
// the shell's `ulimit` given `limits` when not empty ("-v 256000": KiB of
// address space; "-n 256": descriptors, soft and hard; "-Sn 256": soft).
inline void start_logging(DaemonUser& user, const std::vector<std::string>& settings = {},
                          const std::string& limits = "") {
  fs::create_directories(user.cache());
  std::vector<std::string> command = {"/usr/bin/env"};
  command.insert(command.end(), settings.begin(), settings.end());
  const std::string limit = limits.empty() ? "" : "ulimit " + limits + " && ";
  command.insert(command.end(), {"/bin/sh", "-c", limit + "exec \"$0\" daemon run 2>>\"$1\"", bin_path(),
                                 (user.cache() / "wm.log").string()});
  user.start(command);
}

// A daemon serving the topology of `workloads` from a file, with extra
// settings (and limits, as start_logging takes them), once it has loaded
// it.
inline void serve(DaemonUser& user, const std::string& version, const std::vector<json::Value>& workloads,
                  const std::vector<std::string>& settings = {}, const std::string& limits = "") {
  const fs::path topo = user.root() / "topology.json";
  replace_file(topo, topology_text(version, workloads));
  write_file(user.cache() / "config.json", json::dump(json::Value{{"mockTopologyPath", topo.string()}}));
  start_logging(user, settings, limits);
  const std::string loaded = "current=" + version + " workloads=" + std::to_string(workloads.size()) + " ";
  ASSERT_TRUE(user.status_until("current=" + version).starts_with(loaded));
}

inline std::string log_of(const DaemonUser& user) { return read_file(user.cache() / "wm.log"); }

// Polls (a bounded wait, not a time limit under test) until the daemon's
// log holds `needle` at least `times` times, the repeats it counted rather
// than wrote included (a line "<needle> (and 7 more like it)" stands for 7).
inline bool log_shows(const DaemonUser& user, const std::string& needle, size_t times = 1) {
  for (int i = 0; i < 6000; ++i) {
    const std::string log = log_of(user);
    size_t found = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      const size_t end = at + needle.size();
      unsigned long long more = 0;
      const bool counted = log.compare(end, 6, " (and ") == 0 && std::sscanf(log.c_str() + end + 6, "%llu", &more) == 1;
      found += counted ? more : 1;
    }
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process id of the daemon serving at `socket`, as its socket tells;
// -1 when nobody answers.
inline pid_t daemon_pid(const fs::path& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return known ? cred.pid : -1;
}

// Lets this process, and the daemons it starts, hold `count` descriptors;
// false when the system does not allow that many.
inline bool allow_descriptors(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < count) return false;
  limit.rlim_cur = std::max(limit.rlim_cur, count);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A number of /proc/<pid>/status ("Threads", "VmRSS" in KiB); 0 when the
// process is gone.
inline uint64_t status_number(pid_t pid, const std::string& key) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// A figure of a process's memory from /proc/<pid>/status ("VmRSS",
// "VmSize") in bytes; 0 when the process is gone.
inline size_t memory_of(pid_t pid, const std::string& key) { return status_number(pid, key) * 1024; }

inline size_t threads_of(pid_t pid) { return status_number(pid, "Threads"); }

}  // namespace testenv
