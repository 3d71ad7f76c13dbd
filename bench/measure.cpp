// Runs one command many times, each a fresh process with the same standard
// input (standard output discarded), and prints the median and 90th
// percentile of the wall time of a whole run (start to exit), the median CPU
// time (user + system) of a run, and the largest peak resident memory of any
// run. A small program of its own, so that the memory it has when it forks
// does not inflate the figures.
//
// With --against, a second command (a reference) runs in turn with the
// first, in alternating order, so that a change in the machine's load
// weighs on both alike; a line of figures is printed for each.
//
// Usage: quorvel_measure <runs> <stdin file or -> <command> [args...]
//          [--against <stdin file or -> <command> [args...]]
// Prints: median_ms=<x> p90_ms=<x> cpu_ms=<x> peak_rss_mb=<x> (a line a command)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

struct Run {
  double wall_ms;
  double cpu_ms;
  long peak_kb;
};

Run run_once(char** argv, const char* input) {
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    const int in = std::strcmp(input, "-") == 0 ? open("/dev/null", O_RDONLY) : open(input, O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const double wall = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measure: %s did not exit with 0\n", argv[0]);
    std::exit(1);
  }
  return {wall, ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Command {
  const char* input;
  std::vector<char*> argv;  // ends with nullptr
  std::vector<double> wall;
  std::vector<double> cpu;
  long peak_kb = 0;

  void record(const Run& r) {
    wall.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
    peak_kb = std::max(peak_kb, r.peak_kb);
  }
  void print() const {
    std::vector<double> sorted = wall;
    std::sort(sorted.begin(), sorted.end());
    const double p90 = sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
    std::printf("median_ms=%.2f p90_ms=%.2f cpu_ms=%.2f peak_rss_mb=%.1f\n", median(wall), p90, median(cpu),
                static_cast<double>(peak_kb) / 1024.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: quorvel_measure <runs> <stdin file or -> <command> [args...] "
      "[--against <stdin file or -> <command> [args...]]\n";
  if (argc < 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<Command> commands(1);
  commands[0].input = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--against") == 0 && commands.size() == 1) {
      if (i + 2 >= argc) {
        std::fputs(usage, stderr);
        return 2;
      }
      commands.emplace_back();
      commands[1].input = argv[++i];
      continue;
    }
    commands.back().argv.push_back(argv[i]);
  }
  for (Command& c : commands) c.argv.push_back(nullptr);
  for (int i = 0; i < 5; ++i) {  // warm the caches
    for (Command& c : commands) run_once(c.argv.data(), c.input);
  }
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so that neither always follows the other.
    for (size_t k = 0; k < commands.size(); ++k) {
      Command& c = commands[i % 2 == 0 ? k : commands.size() - 1 - k];
      c.record(run_once(c.argv.data(), c.input));
    }
  }
  for (const Command& c : commands) c.print();
  return 0;
}
