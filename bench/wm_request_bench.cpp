// Times the workload daemon's answer to "ping" over its socket: connect,
// send the request line, read the reply to the end of the stream, as every
// client does. Prints the median and 90th percentile of many exchanges.
//
// Usage: wm_ping_bench <socket path> <runs>
// Prints: median_ms=<x> p90_ms=<x>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One exchange; false when it did not get the expected reply.
bool ping(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  static const char kRequest[] = "{\"cmd\":\"ping\",\"args\":[],\"color\":false}\n";
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) {
    ::close(fd);
    return false;
  }
  std::string reply;
  char buf[256];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return reply == "{\"exit\":0,\"stdout\":\"pong\"}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wm_ping_bench <socket path> <runs>\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  const int runs = std::max(1, std::atoi(argv[2]));
  for (int i = 0; i < 50; ++i) {
    if (!ping(addr)) {
      std::fprintf(stderr, "wm_ping_bench: no pong from %s\n", argv[1]);
      return 1;
    }
  }
  std::vector<double> times;
  times.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const double start = now_ms();
    if (!ping(addr)) {
      std::fprintf(stderr, "wm_ping_bench: no pong from %s\n", argv[1]);
      return 1;
    }
    times.push_back(now_ms() - start);
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("median_ms=%.3f p90_ms=%.3f\n", median, times[std::min(n - 1, n * 9 / 10)]);
  return 0;
}
