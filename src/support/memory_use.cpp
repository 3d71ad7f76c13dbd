/*
 * Builds one line of memory figures: resident size now and at its peak, parsed from
 * /proc/self/status, and the heap's bytes in use and free, from glibc's mallinfo2, each printed in
 * whole megabytes.
 */
#include "support/memory_use.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/files.hpp"

namespace memory_use {

namespace {

// A "Vm...:   123 kB" line of /proc/self/status, in kB; 0 when missing.
unsigned long long status_kb(const std::string& status, const char* key) {
  const size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  // The key carries its colon so that find stops at the field itself; strtoull skips the spaces
  // after it and stops at " kB", so "VmRSS:   2048 kB" gives 2048.
  return std::strtoull(status.c_str() + at + std::char_traits<char>::length(key), nullptr, 10);
}

}  // namespace

std::string note() {
  constexpr size_t kStatusBytes = 16 * 1024;
  // A status file that cannot be read gives an empty text, so both system figures print as 0
  // rather than failing the note.
  const std::string status = files::read_prefix("/proc/self/status", kStatusBytes).value_or(std::string());
  const struct mallinfo2 m = ::mallinfo2();
  constexpr double kMb = 1024.0 * 1024.0;
  char out[160];
  std::snprintf(out, sizeof out, "rss %.0f MB, peak %.0f MB, heap in use %.0f MB, free in heap %.0f MB",
                static_cast<double>(status_kb(status, "VmRSS:")) / 1024.0,
                static_cast<double>(status_kb(status, "VmHWM:")) / 1024.0,
                static_cast<double>(m.uordblks + m.hblkhd) / kMb, static_cast<double>(m.fordblks) / kMb);
  return out;
}

}  // namespace memory_use
