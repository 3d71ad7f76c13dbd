/*
 * A Probe notes wall time and process CPU time when made; each mark prints both spent since its
 * last mark to stderr, then restarts from now.
 */
#pragma once
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
// User plus system CPU seconds of the whole process.
inline double probe_cpu() { rusage u{}; getrusage(RUSAGE_SELF, &u); return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6; }
struct Probe { const char* n; std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now(); double c = probe_cpu();
  void mark(const char* what) { auto now = std::chrono::steady_clock::now(); double cc = probe_cpu(); std::fprintf(stderr, "    probe %s %s %.3f cpu %.3f\n", n, what, std::chrono::duration<double>(now - t).count(), cc - c); t = now; c = cc; } };
