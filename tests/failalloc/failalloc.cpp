// A library that makes allocations fail, for tests that preload it into a
// real program (LD_PRELOAD): every Nth allocation returns NULL (so operator
// new, which takes its memory from malloc, throws std::bad_alloc) while
// failing is on. Set by the environment it starts in:
//   QUORVEL_FAILALLOC_EVERY=N        N > 0: every Nth allocation fails (else none)
//   QUORVEL_FAILALLOC_AFTER_MS=T     only from T milliseconds after the program starts
//   QUORVEL_FAILALLOC_WHILE=PATH     only while a file exists at PATH (looked at
//                                    every 10 ms at most)
// Its own code takes no memory: it passes every call on to the C library's
// allocator.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<uint64_t> g_every{0};
std::atomic<int64_t> g_from_ns{0};
const char* g_while = nullptr;
std::atomic<uint64_t> g_count{0};
std::atomic<int64_t> g_looked_ns{0};
std::atomic<bool> g_exists{false};

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

uint64_t number(const char* text) {
  if (text == nullptr) return 0;
  uint64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + static_cast<uint64_t>(*text - '0');
  return n;
}

__attribute__((constructor)) void configure() {
  const uint64_t after_ms = number(::getenv("QUORVEL_FAILALLOC_AFTER_MS"));
  g_from_ns = now_ns() + static_cast<int64_t>(after_ms) * 1000000;
  g_while = ::getenv("QUORVEL_FAILALLOC_WHILE");
  if (g_while != nullptr && *g_while == '\0') g_while = nullptr;
  g_every = number(::getenv("QUORVEL_FAILALLOC_EVERY"));
}

bool failing_now() {
  const uint64_t every = g_every.load(std::memory_order_relaxed);
  if (every == 0) return false;
  const int64_t now = now_ns();
  if (now < g_from_ns.load(std::memory_order_relaxed)) return false;
  if (g_while != nullptr) {
    if (now - g_looked_ns.load(std::memory_order_relaxed) >= 10000000) {
      struct stat st {};
      g_exists.store(::stat(g_while, &st) == 0, std::memory_order_relaxed);
      g_looked_ns.store(now, std::memory_order_relaxed);
    }
    if (!g_exists.load(std::memory_order_relaxed)) return false;
  }
  return g_count.fetch_add(1, std::memory_order_relaxed) % every == every - 1;
}

void* refuse() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return failing_now() ? refuse() : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  return failing_now() ? refuse() : __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  if (p != nullptr && size == 0) return __libc_realloc(p, size);  // a free
  return failing_now() ? refuse() : __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  return failing_now() ? refuse() : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  return failing_now() ? refuse() : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  if (failing_now()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
