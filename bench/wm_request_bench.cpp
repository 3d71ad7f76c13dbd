// Times the workload daemon's answer to one request over its socket:
// connect, send the request line, read the reply to the end of the stream,
// as every client does. Prints the median and 90th percentile of many
// exchanges. With a number of peers, each run sends the request on that
// many connections at once and reads every reply as it comes; a run's time
// is until the last reply has ended, and the replies that came whole are
// counted.
//
// Usage: wm_request_bench <socket path> <runs> [<request lines> [<peers> [<seconds>]]]
//   (the request is "ping" when none is given, and its reply must be "pong";
//   with several lines, one per line, the peers take them in turn; a run
//   of one is not warmed up first, to time a reply from a cold daemon)
// Prints: median_ms=<x> p90_ms=<x> reply_bytes=<n> whole=<replies whole>/<replies>
// With seconds, the requests are paced instead: `peers` of them sent at the
// start of every second for that many seconds, each timed from its sending
// to the end of its reply, all read as they come; the median and 90th
// percentile are of those times.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int connect_to(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_line(int fd, const std::string& line) {
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// A reply the daemon finished: one line holding a reply object.
bool whole(const std::string& reply, bool ping) {
  if (ping) return reply == "{\"exit\":0,\"stdout\":\"pong\"}\n";
  return reply.starts_with("{\"exit\":") && reply.ends_with("}\n");
}

struct Run {
  double ms = 0;
  size_t whole = 0;
  size_t bytes = 0;  // of the first reply
};

// Sends the requests on `peers` connections, each the next of `lines`,
// then reads all the replies as they come, each to its end.
Run run_once(const sockaddr_un& addr, const std::vector<std::string>& lines, size_t peers, bool ping) {
  static char buf[1 << 20];
  const double start = now_ms();
  std::vector<pollfd> fds;
  std::vector<std::string> replies(peers);
  for (size_t i = 0; i < peers; ++i) {
    const int fd = connect_to(addr);
    if (fd >= 0 && !send_line(fd, lines[i % lines.size()])) {
      ::close(fd);
      fds.push_back({-1, POLLIN, 0});
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  for (size_t open = peers; open > 0;) {
    open = 0;
    for (const pollfd& p : fds) open += p.fd >= 0;
    if (open == 0 || ::poll(fds.data(), fds.size(), -1) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        replies[i].append(buf, static_cast<size_t>(r));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
    }
  }
  Run run{now_ms() - start, 0, replies.empty() ? 0 : replies.front().size()};
  for (const std::string& reply : replies) run.whole += whole(reply, ping);
  return run;
}

// Sends `per_second` requests at the start of every second for `seconds`,
// reading every reply as it comes; the time of each, from its sending to
// the end of its reply.
Run paced(const sockaddr_un& addr, const std::vector<std::string>& lines, size_t per_second, int seconds,
          std::vector<double>& times) {
  static char buf[1 << 20];
  // Of each reply, only its size and ends are kept: the reader of many
  // large replies at once costs the daemon's measure little.
  struct Peer {
    double sent = 0;
    size_t size = 0;
    std::string head;
    std::string tail;
  };
  std::vector<pollfd> fds;
  std::vector<Peer> peers;
  Run run;
  const double start = now_ms();
  int batches = 0;
  while (true) {
    const double now = now_ms();
    if (batches < seconds && now >= start + batches * 1000.0) {
      for (size_t i = 0; i < per_second; ++i) {
        const int fd = connect_to(addr);
        if (fd < 0 || !send_line(fd, lines[(batches * per_second + i) % lines.size()])) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        fds.push_back({fd, POLLIN, 0});
        Peer peer;
        peer.sent = now_ms();
        peers.push_back(std::move(peer));
      }
      ++batches;
      continue;
    }
    size_t open = 0;
    for (const pollfd& p : fds) open += p.fd >= 0;
    if (open == 0 && batches == seconds) break;
    const double next = batches < seconds ? start + batches * 1000.0 : now + 60000;
    const int wait = static_cast<int>(std::max(0.0, next - now));
    if (::poll(fds.data(), fds.size(), open == 0 ? wait : std::min(wait, 1000)) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      Peer& peer = peers[i];
      if (r > 0) {
        const std::string_view got(buf, static_cast<size_t>(r));
        if (peer.head.size() < 16) peer.head.append(got.substr(0, 16 - peer.head.size()));
        peer.tail = (peer.tail + std::string(got.substr(got.size() - std::min<size_t>(got.size(), 16))));
        peer.tail = peer.tail.substr(peer.tail.size() - std::min<size_t>(peer.tail.size(), 16));
        peer.size += got.size();
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      times.push_back(now_ms() - peer.sent);
      run.whole += peer.head.starts_with("{\"exit\":") && peer.tail.ends_with("}\n");
      if (run.bytes == 0) run.bytes = peer.size;
    }
  }
  run.ms = now_ms() - start;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr, "usage: wm_request_bench <socket path> <runs> [<request line> [<peers> [<seconds>]]]\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  const int runs = std::max(1, std::atoi(argv[2]));
  const bool ping = argc < 4;
  std::vector<std::string> lines;
  for (std::string_view text = ping ? "{\"cmd\":\"ping\",\"args\":[],\"color\":false}" : argv[3]; !text.empty();) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) lines.push_back(std::string(text.substr(0, end)) + "\n");
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  if (lines.empty()) {
    std::fprintf(stderr, "wm_request_bench: no request line\n");
    return 2;
  }
  const size_t peers = argc >= 5 ? static_cast<size_t>(std::max(1, std::atoi(argv[4]))) : 1;
  const int warm = ping ? 50 : runs == 1 ? 0 : 3;
  for (int i = 0; i < warm; ++i) {
    if (run_once(addr, lines, 1, ping).whole != 1) {
      std::fprintf(stderr, "wm_request_bench: no whole reply from %s\n", argv[1]);
      return 1;
    }
  }
  std::vector<double> times;
  size_t whole_replies = 0;
  size_t bytes = 0;
  const int seconds = argc == 6 ? std::max(1, std::atoi(argv[5])) : 0;
  if (seconds > 0) {
    const Run run = paced(addr, lines, peers, seconds, times);
    whole_replies = run.whole;
    bytes = run.bytes;
  }
  for (int i = 0; seconds == 0 && i < runs; ++i) {
    const Run run = run_once(addr, lines, peers, ping);
    if (ping && run.whole != 1) {
      std::fprintf(stderr, "wm_request_bench: no pong from %s\n", argv[1]);
      return 1;
    }
    times.push_back(run.ms);
    whole_replies += run.whole;
    bytes = run.bytes;
  }
  if (times.empty()) times.push_back(0);  // nothing came back
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  const size_t asked = peers * static_cast<size_t>(seconds > 0 ? seconds : runs);
  std::printf("median_ms=%.3f p90_ms=%.3f reply_bytes=%zu whole=%zu/%zu\n", median, times[std::min(n - 1, n * 9 / 10)],
              bytes, whole_replies, asked);
  return 0;
}
